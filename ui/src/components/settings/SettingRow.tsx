import type { ReactNode } from "react";
import { cx } from "./cx";
import { InfoHint, type TooltipPosition } from "./InfoHint";

export type DescriptionMode = "tooltip" | "inline";

export interface SettingRowProps {
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  descriptionMode?: DescriptionMode;
  grouped?: boolean;
  layout?: "horizontal" | "stacked";
  disabled?: boolean;
  tooltipPosition?: TooltipPosition;
  grow?: boolean;
}

// One setting: its title (with the description behind an information button,
// or under the title) and its control. The row holds no value: the page passes
// the control in.
export function SettingRow({
  title,
  description,
  children,
  descriptionMode = "tooltip",
  grouped = false,
  layout = "horizontal",
  disabled = false,
  tooltipPosition = "top",
  grow = false,
}: SettingRowProps) {
  const heading = (
    <div className={cx("min-w-0", disabled && "opacity-50")} data-testid="setting-row-title">
      <div className="flex items-center gap-1.5">
        <span className="text-(length:--text-body) font-medium">{title}</span>
        {description && descriptionMode === "tooltip" && (
          <InfoHint position={tooltipPosition}>{description}</InfoHint>
        )}
      </div>
      {description && descriptionMode === "inline" && (
        <p className="mt-0.5 text-(length:--text-small) leading-5 text-(--color-ink-2)">
          {description}
        </p>
      )}
    </div>
  );
  const frame = grouped ? "" : "rounded-(--radius-card) border border-(--color-line)";
  if (layout === "stacked") {
    return (
      <div className={cx("flex flex-col gap-2 px-4 py-3", frame)}>
        {heading}
        <div className="w-full">{children}</div>
      </div>
    );
  }
  return (
    <div className={cx("flex min-h-12 items-center justify-between gap-4 px-4 py-2", frame)}>
      <div className={cx("max-w-[66.666%]", grow ? "shrink-0" : "flex-1")}>{heading}</div>
      <div className={cx("flex items-center justify-end", grow && "min-w-0 flex-1")}>
        {children}
      </div>
    </div>
  );
}
