import { Check, ChevronDown, Loader2, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { cx } from "../../components/settings/cx";

// A searchable select over model ids that also takes a typed name.
export function ModelSelect({
  options,
  value,
  placeholder,
  loading,
  disabled,
  onChange,
}: {
  options: string[];
  value: string;
  placeholder: string;
  loading: boolean;
  disabled: boolean;
  onChange: (model: string) => void;
}) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const rootRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!open) return;
    const onPointer = (e: MouseEvent) => {
      if (!rootRef.current?.contains(e.target as Node)) close();
    };
    document.addEventListener("mousedown", onPointer);
    return () => document.removeEventListener("mousedown", onPointer);
  }, [open]);

  const close = () => {
    setOpen(false);
    setQuery("");
  };
  const pick = (model: string) => {
    onChange(model.trim());
    close();
    inputRef.current?.blur();
  };
  const typed = query.trim();
  const matches = options.filter((o) => o.toLowerCase().includes(typed.toLowerCase()));
  const offerTyped = typed !== "" && !options.some((o) => o === typed);

  return (
    <div ref={rootRef} className="relative min-w-[380px] flex-1">
      <div
        className={cx(
          "flex h-10 items-center gap-2 rounded-(--radius-control) border border-(--color-line) bg-(--color-background) px-3",
          disabled && "opacity-50",
        )}
      >
        <input
          ref={inputRef}
          role="combobox"
          aria-expanded={open}
          aria-label={placeholder}
          disabled={disabled}
          value={open ? query : value}
          placeholder={value || placeholder}
          onFocus={() => setOpen(true)}
          onChange={(e) => {
            setQuery(e.target.value);
            setOpen(true);
          }}
          onKeyDown={(e) => {
            if (e.key === "Escape") close();
            if (e.key === "Enter" && typed !== "") pick(matches[0] && !offerTyped ? matches[0] : typed);
          }}
          className="min-w-0 flex-1 bg-transparent text-(length:--text-small) outline-none"
        />
        {loading && <Loader2 size={14} aria-hidden="true" className="animate-spin" />}
        {value && !disabled && (
          <button type="button" aria-label={t("common.clear")} onClick={() => pick("")} className="text-(--color-ink-2)">
            <X size={14} aria-hidden="true" />
          </button>
        )}
        <ChevronDown size={16} aria-hidden="true" />
      </div>
      {open && (matches.length > 0 || offerTyped) && (
        <ul role="listbox" className="absolute z-(--layer-popup) mt-1 max-h-60 w-full overflow-y-auto rounded-(--radius-control) border border-(--color-line) bg-(--color-background) py-1 shadow-lg">
          {matches.map((model) => (
            <li
              key={model}
              role="option"
              aria-selected={model === value}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => pick(model)}
              className="flex cursor-pointer items-center justify-between px-3 py-1.5 text-(length:--text-small) hover:bg-(--color-wash)"
            >
              {model}
              {model === value && <Check size={14} aria-hidden="true" />}
            </li>
          ))}
          {offerTyped && (
            <li
              role="option"
              aria-selected={false}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => pick(typed)}
              className="cursor-pointer px-3 py-1.5 text-(length:--text-small) hover:bg-(--color-wash)"
            >
              Use "{typed}"
            </li>
          )}
        </ul>
      )}
    </div>
  );
}
