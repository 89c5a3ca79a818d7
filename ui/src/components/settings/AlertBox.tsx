import { AlertTriangle, CheckCircle2, Info, XCircle } from "lucide-react";
import type { ReactNode } from "react";
import { cx } from "./cx";

export type AlertVariant = "error" | "warning" | "info" | "success";

const looks: Record<AlertVariant, { box: string; Icon: typeof Info }> = {
  error: { box: "bg-(--color-error-wash) text-(--color-error)", Icon: XCircle },
  warning: { box: "bg-(--color-warning-wash) text-(--color-warning)", Icon: AlertTriangle },
  info: { box: "bg-(--color-wash) text-(--color-text)", Icon: Info },
  success: { box: "bg-(--color-moss-wash) text-(--color-moss)", Icon: CheckCircle2 },
};

export function AlertBox({
  variant = "error",
  contained = false,
  children,
}: {
  variant?: AlertVariant;
  contained?: boolean;
  children: ReactNode;
}) {
  const { box, Icon } = looks[variant];
  return (
    <div
      role={variant === "error" ? "alert" : "status"}
      className={cx(
        "flex items-start gap-2 px-3 py-2 text-(length:--text-small)",
        box,
        !contained && "rounded-(--radius-control)",
      )}
    >
      <Icon size={16} aria-hidden="true" className="mt-0.5 shrink-0" />
      <div className="min-w-0 flex-1">{children}</div>
    </div>
  );
}
