import { Info } from "lucide-react";
import { useId, useState, type ReactNode } from "react";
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

export function HintTooltip({
  id,
  position,
  children,
}: {
  id?: string;
  position: TooltipPosition;
  children: ReactNode;
}) {
  return (
    <span
      id={id}
      role="tooltip"
      className={cx(
        "absolute left-1/2 z-50 w-64 -translate-x-1/2 rounded-(--radius-control) border border-(--color-line) bg-(--color-background) px-3 py-2 text-(length:--text-small) leading-5 text-(--color-text) shadow-lg",
        position === "top" ? "bottom-full mb-2" : "top-full mt-2",
      )}
    >
      {children}
    </span>
  );
}
