import { Loader2 } from "lucide-react";
import type { ReactNode } from "react";
import { SettingRow, type DescriptionMode } from "./SettingRow";
import type { TooltipPosition } from "./InfoHint";

export interface SwitchRowProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  label: string;
  description?: ReactNode;
  disabled?: boolean;
  isUpdating?: boolean;
  descriptionMode?: DescriptionMode;
  grouped?: boolean;
  tooltipPosition?: TooltipPosition;
}

// An on/off switch: a checkbox drawn as a track with a knob that slides to the
// end side when on (the start side in right-to-left layouts).
export function Switch({
  checked,
  onChange,
  label,
  disabled,
}: {
  checked: boolean;
  onChange: (checked: boolean) => void;
  label: string;
  disabled?: boolean;
}) {
  return (
    <label className="relative inline-flex cursor-pointer items-center has-disabled:cursor-not-allowed has-disabled:opacity-50">
      <input
        type="checkbox"
        role="switch"
        className="peer sr-only"
        aria-label={label}
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange(e.target.checked)}
      />
      <span className="h-6 w-11 rounded-full bg-(--color-wash) ring-1 ring-(--color-line) transition-colors peer-checked:bg-(--color-background-ui) peer-focus-visible:outline-2 peer-focus-visible:outline-offset-2 peer-focus-visible:outline-(--color-logo-primary)" />
      <span className="absolute start-0.5 top-0.5 h-5 w-5 rounded-full bg-white shadow transition-transform peer-checked:translate-x-5 rtl:peer-checked:-translate-x-5" />
    </label>
  );
}

export function SwitchRow({
  checked,
  onChange,
  label,
  description,
  disabled = false,
  isUpdating = false,
  descriptionMode,
  grouped,
  tooltipPosition,
}: SwitchRowProps) {
  return (
    <SettingRow
      title={label}
      description={description}
      descriptionMode={descriptionMode}
      grouped={grouped}
      tooltipPosition={tooltipPosition}
    >
      <div className="relative inline-flex items-center">
        <Switch
          checked={checked}
          onChange={onChange}
          label={label}
          disabled={disabled || isUpdating}
        />
        {isUpdating && (
          <span className="absolute inset-0 flex items-center justify-center" aria-hidden="true">
            <Loader2 size={14} className="animate-spin text-(--color-text)" />
          </span>
        )}
      </div>
    </SettingRow>
  );
}
