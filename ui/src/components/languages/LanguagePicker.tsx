import { X } from "lucide-react";
import { useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { cjkClass } from "../../../shared/languages";
import { cx } from "../settings/cx";
import {
  formatLanguageList,
  languageName,
  normalizeCode,
  searchLanguages,
  type LanguageEntry,
  type SpeechLanguages,
} from "./spokenLanguages";

export interface LanguagePickerOptions {
  value: readonly string[];
  onChange: (languages: string[]) => void;
  languages: SpeechLanguages;
  keepOne?: boolean;
  suggestion?: string;
}

// State and keys of a spoken-language picker, shared by its presentations.
export function useLanguagePicker({
  value,
  onChange,
  languages,
  keepOne = false,
  suggestion,
}: LanguagePickerOptions) {
  const { i18n } = useTranslation();
  const display = i18n.language;
  const [search, setSearch] = useState("");
  const inputRef = useRef<HTMLInputElement>(null);

  const matches = useMemo(() => {
    const found = searchLanguages(search, display, languages.entries);
    if (suggestion && !search.trim()) {
      const code = normalizeCode(suggestion);
      const entry = found.find((e) => e.code === code) ?? languages.entry(code);
      return [entry, ...found.filter((e) => e.code !== code)];
    }
    return found;
  }, [search, display, languages, suggestion]);

  const chosen = new Set(value.map(normalizeCode));
  const available = matches.filter((entry) => !chosen.has(entry.code));
  const removable = !keepOne || value.length > 1;

  const toggle = (code: string) => {
    const next = chosen.has(normalizeCode(code))
      ? value.filter((c) => normalizeCode(c) !== normalizeCode(code))
      : [...value, code];
    if (next.length === 0 && keepOne) return;
    onChange(next);
    setSearch("");
    inputRef.current?.focus({ preventScroll: true });
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.nativeEvent.isComposing || event.keyCode === 229) return;
    const hasSearch = search.trim() !== "";
    if (event.key === "Enter" && hasSearch) {
      event.preventDefault();
      if (available[0]) toggle(available[0].code);
    } else if (event.key === "Backspace" && search === "" && value.length > 0 && removable) {
      toggle(value[value.length - 1]);
    } else if (event.key === "Escape" && search !== "") {
      setSearch("");
    }
  };

  return {
    search,
    setSearch,
    inputRef,
    matches,
    available,
    removable,
    toggle,
    onKeyDown,
    name: (code: string) => languageName(code, display),
    focus: () => inputRef.current?.focus({ preventScroll: true }),
  };
}

function NativeName({ entry, className }: { entry: LanguageEntry; className?: string }) {
  return (
    <span lang={entry.code} className={cx(cjkClass(entry.nativeName), className)}>
      {entry.nativeName}
    </span>
  );
}

// The inline presentation: chips and search field in one row, the available
// languages in a grid below.
export function InlineLanguagePicker({
  noMatch,
  gridLabel,
  ...options
}: LanguagePickerOptions & { noMatch: (query: string) => ReactNode; gridLabel?: string }) {
  const { t, i18n } = useTranslation();
  const picker = useLanguagePicker(options);
  const { value, languages } = options;
  const hasSearch = picker.search.trim() !== "";
  const onlyChosen = hasSearch && picker.available.length === 0 && picker.matches.length > 0;

  return (
    <div className="rounded-(--radius-control) border border-(--color-line)">
      <div className="flex flex-wrap items-center gap-1.5 p-2" onClick={picker.focus}>
        {value.map((code) => {
          const entry = languages.entry(code);
          return (
            <span
              key={entry.code}
              className="inline-flex h-7 items-center gap-1 rounded-full bg-(--color-wash) px-3"
            >
              <bdi>
                <NativeName entry={entry} />
              </bdi>
              {picker.removable && (
                <button
                  type="button"
                  aria-label={t("languagePicker.remove", { language: picker.name(entry.code) })}
                  onMouseDown={(e) => e.preventDefault()}
                  onClick={(e) => {
                    e.stopPropagation();
                    picker.toggle(code);
                  }}
                >
                  <X size={12} aria-hidden="true" />
                </button>
              )}
            </span>
          );
        })}
        <input
          ref={picker.inputRef}
          type="text"
          autoComplete="off"
          spellCheck={false}
          aria-label={t("languagePicker.search")}
          placeholder={t(value.length > 0 ? "languagePicker.addAnother" : "languagePicker.search")}
          value={picker.search}
          onChange={(e) => picker.setSearch(e.target.value)}
          onKeyDown={picker.onKeyDown}
          className="min-w-[120px] flex-1 bg-transparent outline-none"
        />
      </div>
      <div
        role="group"
        aria-label={gridLabel}
        className="grid max-h-64 grid-cols-3 gap-1 overflow-y-auto border-t border-(--color-line) p-2"
      >
        {picker.available.map((entry, index) => {
          const name = picker.name(entry.code);
          return (
            <button
              key={entry.code}
              type="button"
              onClick={() => picker.toggle(entry.code)}
              className={cx(
                "flex flex-col items-start rounded-(--radius-control) border px-2 py-1 text-start",
                hasSearch && index === 0 ? "border-(--color-logo-primary)" : "border-transparent",
              )}
            >
              <NativeName entry={entry} className="font-semibold" />
              <span className="text-(length:--text-label) text-(--color-ink-2)">
                {name !== entry.nativeName ? name : "\u00a0"}
              </span>
            </button>
          );
        })}
        {picker.available.length === 0 && (
          <p className="col-span-3 text-(length:--text-small) text-(--color-ink-2)">
            {onlyChosen
              ? t("languagePicker.alreadyAdded", {
                  count: picker.matches.length,
                  languages: formatLanguageList(
                    picker.matches.map((m) => m.code),
                    i18n.language,
                  ),
                })
              : noMatch(picker.search.trim())}
          </p>
        )}
      </div>
    </div>
  );
}
