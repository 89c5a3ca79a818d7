import { X } from "lucide-react";
import { useEffect, useId, useRef, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { cx } from "./cx";

const FOCUSABLE =
  'a[href], button:not([disabled]), textarea:not([disabled]), input:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusableIn(dialog: HTMLElement): HTMLElement[] {
  return Array.from(dialog.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) =>
      !el.hasAttribute("disabled") &&
      !el.closest('[aria-hidden="true"]') &&
      (el.offsetParent !== null || el.getClientRects().length > 0),
  );
}

export interface ModalDialogProps {
  open: boolean;
  onClose: () => void;
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  closeLabel?: string;
  dismissible?: boolean;
  closeOnBackdrop?: boolean;
  showCloseButton?: boolean;
  initialFocus?: RefObject<HTMLElement | null>;
  fadeEdges?: boolean;
}

// A modal dialog over a darkened backdrop. While open it keeps the focus
// inside itself and stops the page body from scrolling; on closing it gives
// the focus back to where it was.
export function ModalDialog({
  open,
  onClose,
  title,
  description,
  children,
  footer,
  closeLabel = "Close",
  dismissible = true,
  closeOnBackdrop = true,
  showCloseButton = true,
  initialFocus,
  fadeEdges = true,
}: ModalDialogProps) {
  const dialogRef = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const descriptionId = useId();
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useEffect(() => {
    if (!open) return;
    const previous = document.activeElement as HTMLElement | null;
    const overflow = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    const frame = requestAnimationFrame(() => {
      (initialFocus?.current ?? dialogRef.current)?.focus();
    });
    return () => {
      cancelAnimationFrame(frame);
      document.body.style.overflow = overflow;
      previous?.focus?.();
    };
  }, [open, initialFocus]);

  if (!open) return null;

  const onKeyDown = (e: React.KeyboardEvent) => {
    const dialog = dialogRef.current;
    if (!dialog) return;
    if (e.key === "Escape") {
      if (dismissible) {
        e.stopPropagation();
        onCloseRef.current();
      }
      return;
    }
    if (e.key !== "Tab") return;
    const items = focusableIn(dialog);
    e.preventDefault();
    if (items.length === 0) {
      dialog.focus();
      return;
    }
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next = e.shiftKey
      ? at <= 0
        ? items.length - 1
        : at - 1
      : at === -1 || at === items.length - 1
        ? 0
        : at + 1;
    items[next].focus();
  };

  const fade = fadeEdges
    ? {
        maskImage:
          "linear-gradient(to bottom, transparent, black 10px, black calc(100% - 20px), transparent)",
      }
    : undefined;

  return createPortal(
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 p-6"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && dismissible && closeOnBackdrop) onCloseRef.current();
      }}
    >
      <div
        ref={dialogRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={description ? descriptionId : undefined}
        tabIndex={-1}
        onKeyDown={onKeyDown}
        className="flex max-h-full w-full max-w-lg flex-col rounded-(--radius-panel) bg-(--color-background) text-(--color-text) shadow-2xl outline-none"
      >
        <div className="flex items-start justify-between gap-4 px-6 pt-5">
          <div>
            <h2 id={titleId} className="text-(length:--text-row) font-semibold">
              {title}
            </h2>
            {description && (
              <p id={descriptionId} className="mt-1 text-(length:--text-small) text-(--color-ink-2)">
                {description}
              </p>
            )}
          </div>
          {dismissible && showCloseButton && (
            <button
              type="button"
              aria-label={closeLabel}
              onClick={() => onCloseRef.current()}
              className="rounded-(--radius-chip) p-1 text-(--color-ink-2) hover:bg-(--color-wash)"
            >
              <X size={16} aria-hidden="true" />
            </button>
          )}
        </div>
        <div className={cx("min-h-0 flex-1 overflow-y-auto px-6 py-4")} style={fade}>
          {children}
        </div>
        {footer && (
          <div className="flex justify-end gap-2 border-t border-(--color-line) px-6 py-3">
            {footer}
          </div>
        )}
      </div>
    </div>,
    document.body,
  );
}
