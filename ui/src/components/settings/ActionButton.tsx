import type { ButtonHTMLAttributes } from "react";
import { cx } from "./cx";

export type ActionButtonVariant =
  | "primary"
  | "primary-soft"
  | "secondary"
  | "outline"
  | "warning"
  | "danger"
  | "danger-ghost"
  | "ghost";

const variants: Record<ActionButtonVariant, string> = {
  primary: "bg-(--color-background-ui) text-white hover:brightness-110",
  "primary-soft": "bg-(--color-background-ui)/15 text-(--color-background-ui) hover:bg-(--color-background-ui)/25",
  secondary: "bg-(--color-wash) text-(--color-text) hover:bg-(--color-line)",
  outline: "border border-(--color-line-strong) text-(--color-text) hover:bg-(--color-wash)",
  warning: "bg-(--color-warning) text-white hover:brightness-110",
  danger: "bg-(--color-error) text-white hover:brightness-110",
  "danger-ghost": "text-(--color-error) hover:bg-(--color-error-wash)",
  ghost: "text-(--color-text) hover:bg-(--color-wash)",
};

const sizes = {
  sm: "px-2.5 py-1 text-(length:--text-small)",
  md: "px-3.5 py-1.5 text-(length:--text-body)",
  lg: "px-5 py-2.5 text-(length:--text-row)",
};

export function ActionButton({
  variant = "primary",
  size = "md",
  className,
  type = "button",
  ...props
}: ButtonHTMLAttributes<HTMLButtonElement> & {
  variant?: ActionButtonVariant;
  size?: keyof typeof sizes;
}) {
  return (
    <button
      type={type}
      {...props}
      className={cx(
        "inline-flex items-center justify-center gap-1.5 rounded-(--radius-control) font-medium transition-colors disabled:cursor-not-allowed disabled:opacity-50",
        variants[variant],
        sizes[size],
        className,
      )}
    />
  );
}
