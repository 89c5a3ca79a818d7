// A binding drawn as keyboard keys.

import { useTranslation } from "react-i18next";
import { keycapLabels, keycapText, type KeyTranslate } from "./keys";
import { currentOs } from "./capture";

// Key names in the interface language, for the key helpers.
export function useKeyTranslate(): KeyTranslate {
  const { t } = useTranslation();
  return (key, options) => t(key, options);
}

type Size = "small" | "screen" | "line";
const SIZES: Record<Size, string> = {
  small: "h-6 min-w-6 px-1.5 text-xs",
  screen: "h-9 min-w-9 px-2.5 text-sm",
  line: "h-7 min-w-7 px-2 text-[13px]",
};

export function Keycaps({
  binding,
  size = "line",
  pressed = false,
  partial = false,
  lift = false,
}: {
  binding: string;
  size?: Size;
  pressed?: boolean;
  partial?: boolean;
  lift?: boolean;
}) {
  const os = currentOs();
  const keyT = useKeyTranslate();
  return (
    <span role="img" aria-label={keycapText(binding, os, keyT)} className={`group/caps inline-flex items-center gap-1 align-middle ${lift ? "" : ""}`}>
      {keycapLabels(binding, os, keyT).map((label, i) => (
        <kbd
          key={`${label}-${i}`}
          data-pressed={pressed || undefined}
          className={`inline-flex items-center justify-center rounded-md font-sans font-semibold transition-transform ${SIZES[size]} ${
            partial
              ? "translate-y-px border border-dashed border-(--color-ink-3)"
              : pressed
                ? "translate-y-px bg-(--color-logo-primary) text-black shadow-none"
                : "border border-(--color-line-strong) bg-(--color-background) shadow-[0_2px_0_var(--color-line-strong)]"
          } ${lift ? "group-hover/caps:-translate-y-0.5 group-focus-visible/caps:-translate-y-0.5" : ""}`}
        >
          {label}
        </kbd>
      ))}
    </span>
  );
}

// The keys typed so far in a capture, or an empty dashed slot.
export function PartialKeys({ partial, status, size = "line" }: { partial: string; status?: string; size?: Size }) {
  if (partial.split("+").some((p) => p !== "")) return <Keycaps binding={partial} size={size} partial />;
  return (
    <span className={`inline-flex items-center rounded-md border border-dashed border-(--color-ink-3) px-3 text-(--color-ink-2) ${SIZES[size]}`}>
      {status}
    </span>
  );
}
