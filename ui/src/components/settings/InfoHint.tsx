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

// The side a tooltip `height` tall goes to: the one asked for while it fits
// between the anchor (`anchorTop` to `anchorBottom`) and the visible area's
// edge (`areaTop`, `areaBottom`), else the other where that has more room.
export function fittingSide(
  position: TooltipPosition,
  height: number,
  anchorTop: number,
  anchorBottom: number,
  areaTop: number,
  areaBottom: number,
  margin = 8,
): TooltipPosition {
  const below = areaBottom - anchorBottom - margin;
  const above = anchorTop - areaTop - margin;
  if (position === "bottom") return height <= below || below >= above ? "bottom" : "top";
  return height <= above || above >= below ? "top" : "bottom";
}

// The nearest area that scrolls around `el`, or none (the window).
function scrollArea(el: HTMLElement): HTMLElement | null {
  for (let at = el.parentElement; at; at = at.parentElement) {
    const overflow = getComputedStyle(at).overflowY;
    if (overflow === "auto" || overflow === "scroll") return at;
  }
  return null;
}

// The right edge a box inside `el` must keep to: the inner edge of the
// nearest area that scrolls (its scroll bar is not room to draw in, and
// a box past it would widen it), else the window's.
function rightLimit(el: HTMLElement): number {
  const area = scrollArea(el);
  return area ? area.getBoundingClientRect().left + area.clientLeft + area.clientWidth : document.documentElement.clientWidth;
}

// The visible top and bottom of the area `el` is drawn in: what lies beyond
// them (the footer under the page, the header over it) hides the box.
function verticalLimits(el: HTMLElement): [number, number] {
  const area = scrollArea(el);
  const windowBottom = document.documentElement.clientHeight;
  if (!area) return [0, windowBottom];
  const r = area.getBoundingClientRect();
  return [Math.max(0, r.top + area.clientTop), Math.min(windowBottom, r.top + area.clientTop + area.clientHeight)];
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
  // The side asked for, or the other where the box would be cut there.
  const [side, setSide] = useState<TooltipPosition>(position);
  useLayoutEffect(() => {
    const el = box.current;
    const rect = el?.getBoundingClientRect();
    if (!el || !rect || rect.width === 0) return;
    setShift((current) => current + shiftInside(rect.left, rect.right, Math.min(rightLimit(el), document.documentElement.clientWidth)));
    const anchor = el.parentElement?.getBoundingClientRect();
    if (!anchor) return;
    const [areaTop, areaBottom] = verticalLimits(el);
    setSide(fittingSide(position, rect.height, anchor.top, anchor.bottom, areaTop, areaBottom));
  }, [children, position]);
  return (
    <span
      ref={box}
      id={id}
      role="tooltip"
      style={shift ? { marginLeft: shift } : undefined}
      className={cx(
        "absolute left-1/2 z-50 w-64 -translate-x-1/2 rounded-(--radius-control) border border-(--color-line) bg-(--color-background) px-3 py-2 text-(length:--text-small) leading-5 text-(--color-text) shadow-lg",
        side === "top" ? "bottom-full mb-2" : "top-full mt-2",
      )}
    >
      {children}
    </span>
  );
}
