import { Info } from "lucide-react";
import { useId, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { cx } from "./cx";

export type TooltipPosition = "top" | "bottom";

// A small round information button; pointing at it, focusing it or pressing it
// shows the description in a tooltip above the row (or below when asked).
export function InfoHint({
  children,
  position = "top",
}: {
  children: ReactNode;
  position?: TooltipPosition;
}) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const tipId = useId();
  return (
    <span
      className="relative inline-flex"
      onMouseEnter={() => setOpen(true)}
      onMouseLeave={() => setOpen(false)}
    >
      <button
        type="button"
        aria-label={t("common.moreInformation")}
        aria-describedby={open ? tipId : undefined}
        className="inline-flex h-5 w-5 items-center justify-center rounded-full text-(--color-ink-3) hover:text-(--color-text) focus-visible:outline-2 focus-visible:outline-(--color-logo-primary)"
        onFocus={() => setOpen(true)}
        onBlur={() => setOpen(false)}
        onClick={() => setOpen((v) => !v)}
      >
        <Info size={14} aria-hidden="true" />
      </button>
      {open && <HintTooltip id={tipId} position={position}>{children}</HintTooltip>}
    </span>
  );
}

// How far to move a box that spans `left` to `right` sideways so that it
// stays `margin` pixels inside a window `width` wide (its left edge wins when
// it is wider than that).
export function shiftInside(left: number, right: number, width: number, margin = 8): number {
  if (right > width - margin) return Math.max(margin - left, width - margin - right);
  if (left < margin) return margin - left;
  return 0;
}

// The right edge a box inside `el` must keep to: the inner edge of the
// nearest area that scrolls (its scroll bar is not room to draw in, and
// a box past it would widen it), else the window's.
function rightLimit(el: HTMLElement): number {
  for (let at = el.parentElement; at; at = at.parentElement) {
    const overflow = getComputedStyle(at).overflowY;
    if (overflow === "auto" || overflow === "scroll") return at.getBoundingClientRect().left + at.clientLeft + at.clientWidth;
  }
  return document.documentElement.clientWidth;
}

// A tooltip centred on its anchor, moved sideways where that would run past
// the window's edge or the scroll bar of the area it is in.
export function HintTooltip({
  id,
  position,
  children,
}: {
  id?: string;
  position: TooltipPosition;
  children: ReactNode;
}) {
  const box = useRef<HTMLSpanElement>(null);
  const [shift, setShift] = useState(0);
  useLayoutEffect(() => {
    const rect = box.current?.getBoundingClientRect();
    if (!rect || rect.width === 0) return;
    setShift((current) => current + shiftInside(rect.left, rect.right, Math.min(rightLimit(box.current!), document.documentElement.clientWidth)));
  }, [children]);
  return (
    <span
      ref={box}
      id={id}
      role="tooltip"
      style={shift ? { marginLeft: shift } : undefined}
      className={cx(
        "absolute left-1/2 z-50 w-64 -translate-x-1/2 rounded-(--radius-control) border border-(--color-line) bg-(--color-background) px-3 py-2 text-(length:--text-small) leading-5 text-(--color-text) shadow-lg",
        position === "top" ? "bottom-full mb-2" : "top-full mt-2",
      )}
    >
      {children}
    </span>
  );
}
