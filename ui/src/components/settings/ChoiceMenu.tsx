import { Check, ChevronDown } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { cx } from "./cx";

export interface DropdownOption {
  value: string;
  label: ReactNode;
  description?: ReactNode;
  disabled?: boolean;
}

export interface ChoiceMenuProps {
  options: DropdownOption[];
  selectedValue: string | null | undefined;
  onSelect: (value: string) => void;
  placeholder?: string;
  disabled?: boolean;
  onOpen?: () => void;
  placement?: "below" | "above";
  tone?: "brand" | "neutral";
  className?: string;
  menuClassName?: string;
}

// The part of the window where a menu below `button` can be seen: the
// nearest ancestor that clips its content (the page's scrolling area ends
// above the footer), else the window.
function visibleArea(button: HTMLElement): { top: number; bottom: number } {
  for (let node = button.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === "auto" || overflow === "scroll" || overflow === "hidden") {
      const box = node.getBoundingClientRect();
      return { top: Math.max(0, box.top), bottom: Math.min(window.innerHeight, box.bottom) };
    }
  }
  return { top: 0, bottom: window.innerHeight };
}

// Whether a menu placed below the button would run past the visible area
// while above it there is room for the whole menu.
function opensUpward(button: DOMRect, menuHeight: number, area: { top: number; bottom: number }): boolean {
  const gap = 4;
  return button.bottom + gap + menuHeight > area.bottom && button.top - gap - menuHeight >= area.top;
}

// A dropdown: the button shows the selected option's label (or the
// placeholder when no option has the selected value); the menu lists every
// option. Choosing an option, the selected one included, reports it. A menu
// placed below opens above instead when it would not be seen whole below.
export function ChoiceMenu({
  options,
  selectedValue,
  onSelect,
  placeholder,
  disabled = false,
  onOpen,
  placement = "below",
  tone = "brand",
  className,
  menuClassName,
}: ChoiceMenuProps) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const rootRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLUListElement>(null);
  const [upward, setUpward] = useState(placement === "above");
  const selected = options.find((o) => o.value === selectedValue);

  // Measured before the open menu is painted, so it never shows in the wrong place.
  useLayoutEffect(() => {
    if (!open) return;
    const button = buttonRef.current;
    const menu = menuRef.current;
    if (placement === "above" || !button || !menu) {
      setUpward(placement === "above");
      return;
    }
    setUpward(opensUpward(button.getBoundingClientRect(), menu.getBoundingClientRect().height, visibleArea(button)));
  }, [open, placement, options.length]);

  useEffect(() => {
    if (!open) return;
    const onPointer = (e: MouseEvent) => {
      if (!rootRef.current?.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || disabled) return;
      e.preventDefault();
      e.stopPropagation();
      setOpen(false);
      buttonRef.current?.focus();
    };
    document.addEventListener("mousedown", onPointer);
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("mousedown", onPointer);
      document.removeEventListener("keydown", onKey, true);
    };
  }, [open, disabled]);

  const toggle = () => {
    if (disabled) return;
    if (!open) onOpen?.();
    setOpen(!open);
  };

  const hover =
    tone === "brand"
      ? "hover:bg-(--color-logo-primary)/15"
      : "hover:bg-(--color-wash)";

  return (
    <div ref={rootRef} className={cx("relative", className)}>
      <button
        ref={buttonRef}
        type="button"
        aria-haspopup="listbox"
        aria-expanded={open}
        disabled={disabled}
        onClick={toggle}
        className={cx(
          "flex min-w-[200px] items-center justify-between gap-2 rounded-(--radius-control) border border-(--color-line) bg-(--color-background) px-3 py-1.5 text-start text-(length:--text-small)",
          "disabled:cursor-not-allowed disabled:opacity-50",
          !disabled && hover,
        )}
      >
        <span className="truncate">{selected ? selected.label : (placeholder ?? t("common.selectOption"))}</span>
        <ChevronDown
          size={16}
          aria-hidden="true"
          className={cx("shrink-0 transition-transform", open && "rotate-180")}
        />
      </button>
      {open && (
        <ul
          ref={menuRef}
          role="listbox"
          className={cx(
            "absolute end-0 z-(--layer-popup) max-h-[240px] min-w-full overflow-y-auto rounded-(--radius-control) border border-(--color-line) bg-(--color-background) py-1 shadow-lg",
            upward ? "bottom-full mb-1" : "top-full mt-1",
            menuClassName,
          )}
        >
          {options.length === 0 && (
            <li className="px-3 py-2 text-(length:--text-small) text-(--color-ink-2)">
              {t("common.noOptionsFound")}
            </li>
          )}
          {options.map((option) => {
            const isSelected = option.value === selectedValue;
            return (
              <li
                key={option.value}
                role="option"
                aria-selected={isSelected}
                aria-disabled={option.disabled || undefined}
                onClick={() => {
                  if (option.disabled) return;
                  onSelect(option.value);
                  setOpen(false);
                }}
                className={cx(
                  "flex cursor-pointer items-start gap-2 px-3 py-1.5 text-(length:--text-small)",
                  isSelected && "bg-(--color-logo-primary)/10 font-semibold",
                  option.disabled ? "cursor-not-allowed opacity-50" : hover,
                )}
              >
                <span className="flex min-w-0 flex-1 flex-col">
                  <span className="truncate">{option.label}</span>
                  {option.description && (
                    <span className="text-(length:--text-label) font-normal text-(--color-ink-2)">
                      {option.description}
                    </span>
                  )}
                </span>
                {isSelected && <Check size={14} aria-hidden="true" className="mt-1 shrink-0" />}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
