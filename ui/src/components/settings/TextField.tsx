import type { InputHTMLAttributes, TextareaHTMLAttributes } from "react";
import { cx } from "./cx";

type Variant = "default" | "compact";

const base =
  "rounded-(--radius-control) border border-(--color-line) bg-(--color-background) text-(--color-text) placeholder:text-(--color-ink-3) focus:border-(--color-logo-primary) focus:outline-none disabled:cursor-not-allowed disabled:opacity-50";

export function TextField({
  variant = "default",
  className,
  ...props
}: InputHTMLAttributes<HTMLInputElement> & { variant?: Variant }) {
  return (
    <input
      type="text"
      {...props}
      className={cx(
        base,
        variant === "compact" ? "px-2 py-1 text-(length:--text-small)" : "px-3 py-2",
        className,
      )}
    />
  );
}

export function TextArea({
  variant = "default",
  className,
  ...props
}: TextareaHTMLAttributes<HTMLTextAreaElement> & { variant?: Variant }) {
  return (
    <textarea
      {...props}
      className={cx(
        base,
        "resize-y",
        variant === "compact" ? "min-h-20 px-2 py-1 text-(length:--text-small)" : "min-h-[100px] px-3 py-2",
        className,
      )}
    />
  );
}
