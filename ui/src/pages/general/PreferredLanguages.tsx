import { Check, Plus, X } from "lucide-react";
import { useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { cjkClass } from "../../../shared/languages";
import { useLanguagePicker } from "../../components/languages/LanguagePicker";
import { formatLanguageList, systemLanguages } from "../../components/languages/spokenLanguages";
import { SettingRow } from "../../components/settings";
import { cx } from "../../components/settings/cx";
import { useSettings } from "../../stores/settingsStore";
import { usePageModels } from "../pageModels";

const GAP = 4;

// How many chips fit in `available` pixels, keeping room for the "+N" badge
// while chips remain hidden.
export function fitChips(widths: readonly number[], badge: number, available: number): number {
  let used = 0;
  for (let i = 0; i < widths.length; i++) {
    const width = widths[i] + (i > 0 ? GAP : 0);
    const reserve = i + 1 < widths.length ? GAP + badge : 0;
    if (used + width + reserve > available) return i;
    used += width;
  }
  return widths.length;
}

export function PreferredLanguages() {
  const { t, i18n } = useTranslation();
  const { settings, updateSetting } = useSettings();
  const { speechLanguages, weakLanguages } = usePageModels();
  const value = useMemo(() => settings?.spoken_languages ?? [], [settings?.spoken_languages]);
  const suggestion = value.length === 0 ? systemLanguages(speechLanguages)[0] : undefined;
  const picker = useLanguagePicker({
    value,
    onChange: (languages) => void updateSetting("spoken_languages", languages),
    languages: speechLanguages,
    keepOne: true,
    suggestion,
  });
  const [open, setOpen] = useState(false);
  const [pinned, setPinned] = useState<string[]>([]);
  const [shown, setShown] = useState(value.length);
  const rowRef = useRef<HTMLDivElement>(null);
  const chipsRef = useRef<HTMLDivElement>(null);
  const measureRef = useRef<HTMLDivElement>(null);
  const addRef = useRef<HTMLButtonElement>(null);
  const display = i18n.language;

  const measure = useCallback(() => {
    const box = chipsRef.current;
    const probe = measureRef.current;
    if (!box || !probe) return;
    const items = Array.from(probe.children) as HTMLElement[];
    const badge = items.pop()?.getBoundingClientRect().width ?? 0;
    const widths = items.map((el) => el.getBoundingClientRect().width);
    setShown(fitChips(widths, badge, box.getBoundingClientRect().width));
  }, []);

  useLayoutEffect(() => {
    measure();
  }, [measure, value, display]);

  useLayoutEffect(() => {
    const box = chipsRef.current;
    if (!box || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => measure());
    observer.observe(box);
    void document.fonts?.ready.then(() => measure());
    return () => observer.disconnect();
  }, [measure]);

  const close = (focusAdd: boolean) => {
    setOpen(false);
    picker.setSearch("");
    if (focusAdd) addRef.current?.focus();
  };
  const toggleOpen = () => {
    if (open) {
      close(false);
      return;
    }
    setPinned(value.map((c) => speechLanguages.entry(c).code));
    setOpen(true);
    requestAnimationFrame(() => picker.focus());
  };

  const ordered = useMemo(() => {
    const pinnedEntries = pinned.flatMap((code) => picker.matches.filter((m) => m.code === code));
    return [...pinnedEntries, ...picker.matches.filter((m) => !pinned.includes(m.code))];
  }, [pinned, picker.matches]);
  const chosen = new Set(value.map((c) => speechLanguages.entry(c).code));
  const highlight =
    picker.search.trim() !== "" || suggestion ? ordered.find((entry) => !chosen.has(entry.code))?.code : undefined;

  const hidden = value.slice(shown);
  const hiddenNames = formatLanguageList(hidden, display);
  const weak = weakLanguages(value);

  const chip = (code: string, measuring = false) => {
    const entry = speechLanguages.entry(code);
    return (
      <span
        key={entry.code}
        className="inline-flex h-7 flex-none items-center gap-1 rounded-full bg-(--color-logo-primary)/15 px-3 text-(length:--text-small)"
      >
        <bdi lang={entry.code} className={cjkClass(entry.nativeName)}>
          {entry.nativeName}
        </bdi>
        {picker.removable && (
          <button
            type="button"
            tabIndex={measuring ? -1 : undefined}
            aria-label={t("languagePicker.remove", { language: picker.name(entry.code) })}
            onClick={() => picker.toggle(code)}
          >
            <X size={12} aria-hidden="true" />
          </button>
        )}
      </span>
    );
  };

  return (
    <div>
      <SettingRow
        title={t("settings.general.preferredLanguages.title")}
        description={t("settings.general.preferredLanguages.description")}
        grouped
        grow
      >
        <div
          ref={rowRef}
          className="relative flex min-w-0 flex-1 items-center justify-end gap-1"
          onBlur={(e) => {
            if (open && !rowRef.current?.contains(e.relatedTarget as Node | null)) close(false);
          }}
          onKeyDown={(e) => {
            if (e.key === "Escape" && open && !e.defaultPrevented) {
              e.preventDefault();
              close(true);
            }
          }}
        >
          <div ref={chipsRef} className="flex min-w-0 flex-1 items-center justify-end gap-1 overflow-hidden">
            {value.slice(0, shown).map((code) => chip(code))}
            {hidden.length > 0 && (
              <button
                type="button"
                title={hiddenNames}
                aria-label={hiddenNames}
                onClick={toggleOpen}
                className="h-7 flex-none rounded-full bg-(--color-wash) px-2 text-(length:--text-small)"
              >
                +{hidden.length}
              </button>
            )}
          </div>
          <div ref={measureRef} aria-hidden="true" className="invisible absolute -z-10 flex gap-1 whitespace-nowrap">
            {value.map((code) => chip(code, true))}
            <span className="h-7 rounded-full px-2 text-(length:--text-small)">+{value.length}</span>
          </div>
          <button
            ref={addRef}
            type="button"
            aria-label={value.length > 0 ? t("languagePicker.addAnother") : t("languagePicker.search")}
            aria-expanded={open}
            onClick={toggleOpen}
            className="inline-flex h-7 flex-none items-center gap-1 rounded-full border border-(--color-line) px-2 text-(length:--text-small) hover:bg-(--color-wash)"
          >
            <Plus size={14} aria-hidden="true" />
            {value.length === 0 && <span>{t("languagePicker.search")}</span>}
          </button>
          {open && (
            <div
              className="absolute end-0 top-full z-(--layer-popup) mt-1 w-[248px] rounded-(--radius-control) border border-(--color-line) bg-(--color-background) p-2 shadow-lg"
              onMouseDown={(e) => {
                if (e.target !== picker.inputRef.current) e.preventDefault();
              }}
            >
              <input
                ref={picker.inputRef}
                type="text"
                autoComplete="off"
                spellCheck={false}
                aria-label={t("languagePicker.search")}
                placeholder={t("languagePicker.search")}
                value={picker.search}
                onChange={(e) => picker.setSearch(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Escape" && picker.search !== "") e.preventDefault();
                  picker.onKeyDown(e);
                }}
                className="mb-1 w-full rounded-(--radius-control) border border-(--color-line) bg-(--color-background) px-2 py-1 text-(length:--text-small) outline-none focus:border-(--color-logo-primary)"
              />
              <div className="max-h-60 overflow-y-auto" role="listbox" aria-multiselectable="true">
                {ordered.map((entry) => {
                  const isChosen = chosen.has(entry.code);
                  const name = picker.name(entry.code);
                  return (
                    <button
                      key={entry.code}
                      type="button"
                      role="option"
                      aria-selected={isChosen}
                      disabled={isChosen && value.length === 1}
                      onClick={() => picker.toggle(entry.code)}
                      className={cx(
                        "flex w-full items-center gap-2 rounded-(--radius-control) px-2 py-1 text-start text-(length:--text-small) hover:bg-(--color-wash) disabled:opacity-50",
                        entry.code === highlight && "bg-(--color-logo-primary)/15",
                      )}
                    >
                      <span lang={entry.code} className={cx("font-medium", cjkClass(entry.nativeName))}>
                        {entry.nativeName}
                      </span>
                      {name !== entry.nativeName && <span className="text-(--color-ink-2)">{name}</span>}
                      {isChosen && <Check size={14} aria-hidden="true" className="ms-auto" />}
                    </button>
                  );
                })}
                {ordered.length === 0 && (
                  <p className="px-2 py-1 text-(length:--text-small) text-(--color-ink-2)">
                    {t("settings.general.preferredLanguages.noMatch", { query: picker.search.trim() })}
                  </p>
                )}
              </div>
            </div>
          )}
        </div>
      </SettingRow>
      {weak.length > 0 && (
        <p className="px-4 pb-2 text-end text-(length:--text-label) text-(--color-ink-2)">
          {t("settings.general.preferredLanguages.weak", { languages: formatLanguageList(weak, display) })}
        </p>
      )}
    </div>
  );
}
