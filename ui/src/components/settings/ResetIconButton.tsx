import { RotateCcw } from "lucide-react";

// A small square button with a circular arrow that puts a setting back to its
// default.
export function ResetIconButton({
  label,
  onClick,
  disabled = false,
}: {
  label: string;
  onClick: () => void;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      disabled={disabled}
      onClick={() => {
        if (!disabled) onClick();
      }}
      className="inline-flex h-7 w-7 items-center justify-center rounded-(--radius-chip) border border-(--color-line) text-(--color-ink-2) hover:bg-(--color-wash) hover:text-(--color-text) disabled:cursor-not-allowed disabled:opacity-50"
    >
      <RotateCcw size={14} aria-hidden="true" />
    </button>
  );
}
