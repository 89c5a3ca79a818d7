import { X } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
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

  // `refocus` false keeps the focus where it is (a choice made by keyboard
  // in the option grid stays in the grid).
  const toggle = (code: string, refocus = true) => {
    const next = chosen.has(normalizeCode(code))
      ? value.filter((c) => normalizeCode(c) !== normalizeCode(code))
      : [...value, code];
    if (next.length === 0 && keepOne) return;
    onChange(next);
    setSearch("");
    if (refocus) inputRef.current?.focus({ preventScroll: true });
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

const GRID_COLUMNS = 3;

// Each option names its language in that language's own script, marked with
// its `lang`, and the web view works out a font fallback list for every
// language the first time it meets one (about 9 ms each on a small machine):
// a grid of a hundred languages drawn at once kept a new user's first screen
// blank for a second. The grid draws its first rows at once and the rest a
// few rows a frame after the first paint.
const FIRST_OPTIONS = 4 * GRID_COLUMNS;
const OPTIONS_PER_STEP = 4 * GRID_COLUMNS;

// How many of `total` options to draw now, and a way to draw them all.
function useOptionsDrawn(total: number): [number, () => void] {
  const [drawn, setDrawn] = useState(FIRST_OPTIONS);
  useEffect(() => {
    if (drawn >= total) return;
    // After the next paint, so the rows drawn so far show first.
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => setDrawn((n) => n + OPTIONS_PER_STEP), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [drawn, total]);
  return [Math.min(drawn, total), () => setDrawn(total)];
}

// The option index that a navigation key moves to from `at` in a grid of
// `count` options laid out `columns` wide, or null for any other key. Left
// and right follow the reading direction.
export function gridMove(key: string, at: number, count: number, columns: number, rtl: boolean): number | null {
  if (count === 0) return null;
  const last = count - 1;
  switch (key) {
    case "ArrowRight": return Math.min(last, Math.max(0, at + (rtl ? -1 : 1)));
    case "ArrowLeft": return Math.min(last, Math.max(0, at + (rtl ? 1 : -1)));
    case "ArrowDown": return at + columns <= last ? at + columns : at;
    case "ArrowUp": return at - columns >= 0 ? at - columns : at;
    case "Home": return 0;
    case "End": return last;
    default: return null;
  }
}

// The inline presentation: chips and search field in one row, the available
// languages in a grid below. The grid is a list box that takes one Tab stop:
// the arrow keys move between its options and Enter or Space adds one. The
// chips' remove buttons are for the pointer; Backspace in the search field
// removes languages from the keyboard.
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
  const [active, setActive] = useState(0);
  const listRef = useRef<HTMLDivElement>(null);
  const current = Math.min(active, Math.max(0, picker.available.length - 1));
  const [drawn, drawAll] = useOptionsDrawn(picker.available.length);

  const focusOption = (index: number) => {
    setActive(index);
    const option = () => listRef.current?.querySelectorAll<HTMLElement>('[role="option"]')[index];
    if (index < drawn) return option()?.focus();
    drawAll();
    requestAnimationFrame(() => option()?.focus());
  };
  const onOptionKeyDown = (event: KeyboardEvent<HTMLElement>, index: number, code: string) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      const left = picker.available.length - 1;
      picker.toggle(code, false);
      // The next option moves into the chosen one's place; with none left
      // the search field takes the focus.
      requestAnimationFrame(() => (left > 0 ? focusOption(Math.min(index, left - 1)) : picker.focus()));
      return;
    }
    const rtl = getComputedStyle(event.currentTarget).direction === "rtl";
    const next = gridMove(event.key, index, picker.available.length, GRID_COLUMNS, rtl);
    if (next === null) return;
    event.preventDefault();
    focusOption(next);
  };

  return (
    // A column that fits the height it is given: only the grid scrolls, so
    // the chips and the search field stay in view.
    <div className="flex max-h-full min-h-0 flex-col rounded-(--radius-control) border border-(--color-line)">
      <div className="flex flex-none flex-wrap items-center gap-1.5 p-2" onClick={picker.focus}>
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
                  tabIndex={-1}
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
          onChange={(e) => {
            picker.setSearch(e.target.value);
            setActive(0);
          }}
          onKeyDown={picker.onKeyDown}
          className="min-w-[120px] flex-1 bg-transparent outline-none"
        />
      </div>
      <div className="max-h-64 min-h-0 flex-1 overflow-y-auto border-t border-(--color-line) p-2">
        {picker.available.length > 0 ? (
          <div ref={listRef} role="listbox" aria-label={gridLabel} className="grid grid-cols-3 gap-1">
            {picker.available.slice(0, drawn).map((entry, index) => {
              const name = picker.name(entry.code);
              return (
                <div
                  key={entry.code}
                  role="option"
                  aria-selected={false}
                  tabIndex={index === current ? 0 : -1}
                  onClick={() => picker.toggle(entry.code)}
                  onFocus={() => setActive(index)}
                  onKeyDown={(event) => onOptionKeyDown(event, index, entry.code)}
                  className={cx(
                    "flex cursor-pointer flex-col items-start rounded-(--radius-control) border px-2 py-1 text-start",
                    "outline-none focus-visible:ring-2 focus-visible:ring-(--color-logo-primary)",
                    hasSearch && index === 0 ? "border-(--color-logo-primary)" : "border-transparent",
                  )}
                >
                  <NativeName entry={entry} className="font-semibold" />
                  <span className="text-(length:--text-label) text-(--color-ink-2)">
                    {name !== entry.nativeName ? name : "\u00a0"}
                  </span>
                </div>
              );
            })}
          </div>
        ) : (
          <p className="text-(length:--text-small) text-(--color-ink-2)">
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
