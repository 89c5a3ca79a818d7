import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { ResetIconButton } from "./ResetIconButton";
import { SettingRow, type DescriptionMode } from "./SettingRow";

export interface SliderRowProps {
  value: number;
  onChange: (value: number) => void;
  min: number;
  max: number;
  step?: number;
  disabled?: boolean;
  label: string;
  description?: ReactNode;
  descriptionMode?: DescriptionMode;
  grouped?: boolean;
  showValue?: boolean;
  formatValue?: (value: number) => string;
  onReset?: () => void;
  isResetting?: boolean;
}

// A range slider in a row. Every movement reports the new number at once, so
// a drag saves each intermediate step; there is no separate commit.
export function SliderRow({
  value,
  onChange,
  min,
  max,
  step = 0.01,
  disabled = false,
  label,
  description,
  descriptionMode,
  grouped,
  showValue = true,
  formatValue = (v) => v.toFixed(2),
  onReset,
  isResetting = false,
}: SliderRowProps) {
  const { t } = useTranslation();
  const span = max - min;
  const filled = span > 0 ? Math.min(100, Math.max(0, ((value - min) / span) * 100)) : 0;
  return (
    <SettingRow
      title={label}
      description={description}
      descriptionMode={descriptionMode}
      grouped={grouped}
      disabled={disabled}
    >
      <div className="flex items-center gap-3">
        <input
          type="range"
          aria-label={label}
          min={min}
          max={max}
          step={step}
          value={value}
          disabled={disabled}
          onChange={(e) => onChange(Number(e.target.value))}
          className="h-1.5 w-40 cursor-pointer appearance-none rounded-full accent-(--color-background-ui) disabled:cursor-not-allowed disabled:opacity-50"
          style={{
            background: `linear-gradient(to right, var(--color-background-ui) ${filled}%, var(--color-line) ${filled}%)`,
          }}
        />
        {showValue && (
          <span className="min-w-12 text-end text-(length:--text-small) tabular-nums">
            {formatValue(value)}
          </span>
        )}
        {onReset && (
          <ResetIconButton
            label={t("common.resetSetting", { setting: label })}
            onClick={onReset}
            disabled={isResetting}
          />
        )}
      </div>
    </SettingRow>
  );
}
