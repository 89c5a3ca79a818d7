import { ChevronDown, Download, Info, Loader2, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { commands, type LanguageStatus, type ModelInfo } from "../../../shared/bindings";
import { listen } from "../../../shared/bridge";
import {
  formatLanguageList,
  languageName,
  normalizeCode,
  searchLanguages,
  type SpeechLanguages,
} from "../../components/languages/spokenLanguages";
import { HintTooltip, ResetIconButton, SettingRow } from "../../components/settings";
import { cx } from "../../components/settings/cx";
import { useSettings } from "../../stores/settingsStore";
import { useLanguageDetector, usePageModels, type LanguageDetectorDownload } from "../pageModels";

// The language a status puts in force ("auto" for automatic detection).
export function statusLanguage(status: LanguageStatus | null, saved: string | undefined): string {
  if (!status) return saved ?? "auto";
  switch (status.kind) {
    case "auto":
      return "auto";
    case "detector_missing":
      return status.fallback;
    default:
      return status.language;
  }
}

// Why Auto cannot be chosen, or null when it can.
export function autoNote(t: TFunction, status: LanguageStatus | null, display: string): string | null {
  if (status?.kind === "detector_missing") return t("settings.general.language.detectorMissing");
  if (status?.kind !== "auto_unavailable") return null;
  const { reason } = status;
  if (reason.kind === "one_language") return t("settings.general.language.autoUnavailable.oneLanguage");
  if (reason.kind === "no_match") return t("settings.general.language.autoUnavailable.noMatch");
  return t("settings.general.language.autoUnavailable.undetectable", {
    languages: formatLanguageList(reason.languages, display),
  });
}

// The model's languages in speech-list order, the user's own first.
export function modelLanguageList(model: ModelInfo, speech: SpeechLanguages, spoken: readonly string[]): string[] {
  const own = model.supported_languages.length > 0 ? model.supported_languages : speech.entries.map((e) => e.code);
  const ordered = speech.order(own).map((e) => e.code);
  const mine = spoken.map(normalizeCode).filter((code, i, all) => ordered.includes(code) && all.indexOf(code) === i);
  return [...mine, ...ordered.filter((code) => !mine.includes(code))];
}

export function DetectorBadge({
  detector,
  hint,
  onStop,
}: {
  detector: LanguageDetectorDownload;
  hint?: string;
  onStop?: () => void;
}) {
  const { t } = useTranslation();
  const [hover, setHover] = useState(false);
  const tip = hint && hover ? <HintTooltip position="top">{hint}</HintTooltip> : null;
  if (detector.downloading) {
    const r = 6;
    const c = 2 * Math.PI * r;
    return (
      <span
        className="relative inline-flex items-center gap-1 text-(length:--text-label) tabular-nums"
        role="status"
        aria-label={t("modelSelector.downloading", { percentage: detector.percent })}
        onMouseEnter={() => setHover(true)}
        onMouseLeave={() => setHover(false)}
      >
        <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
          <circle cx="8" cy="8" r={r} fill="none" stroke="var(--color-line)" strokeWidth="2" />
          <circle
            cx="8"
            cy="8"
            r={r}
            fill="none"
            stroke="var(--color-logo-primary)"
            strokeWidth="2"
            strokeDasharray={c}
            strokeDashoffset={c * (1 - detector.percent / 100)}
            transform="rotate(-90 8 8)"
          />
        </svg>
        {detector.percent}%
        {onStop && (
          <button type="button" title={t("settings.general.language.stopDetectorDownload")} onClick={onStop}>
            <X size={12} aria-hidden="true" />
          </button>
        )}
        {tip}
      </span>
    );
  }
  return (
    <span
      className="relative inline-flex items-center gap-1 text-(length:--text-label) text-(--color-ink-2)"
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
    >
      {detector.sizeText}
      <span className="inline-flex h-4 w-4 items-center justify-center rounded-full border border-dashed border-current">
        <Download size={10} aria-hidden="true" />
      </span>
      {tip}
    </span>
  );
}

export function LanguageSelector() {
  const { t, i18n } = useTranslation();
  const display = i18n.language;
  const { settings, isUpdating, updateSetting, resetSetting } = useSettings();
  const { currentModel, models, speechLanguages } = usePageModels();
  const detector = useLanguageDetector();
  const model = models.find((m) => m.id === currentModel) ?? null;
  const [status, setStatus] = useState<LanguageStatus | null>(null);
  const [completions, setCompletions] = useState(0);
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const rootRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const spoken = settings?.spoken_languages;
  const spokenKey = (spoken ?? []).join(",");
  const saved = settings?.selected_language;
  const detection = settings?.language_detection;

  useEffect(() => {
    let stop: (() => Promise<void>) | undefined;
    let gone = false;
    void listen("model-download-complete", () => setCompletions((n) => n + 1))
      .then((s) => (gone ? void s() : (stop = s)))
      .catch((error) => console.error("Failed to listen for downloads:", error));
    return () => {
      gone = true;
      void stop?.();
    };
  }, []);

  useEffect(() => {
    if (!currentModel) return;
    let latest = true;
    commands
      .getLanguageStatus(currentModel)
      .then((answer) => latest && setStatus(answer))
      .catch((error) => console.error("Failed to get language status:", error));
    return () => {
      latest = false;
    };
  }, [currentModel, saved, spokenKey, detection, completions]);

  useEffect(() => {
    if (!open) return;
    const onPointer = (e: MouseEvent) => {
      if (!rootRef.current?.contains(e.target as Node)) {
        setOpen(false);
        setSearch("");
      }
    };
    document.addEventListener("mousedown", onPointer);
    return () => document.removeEventListener("mousedown", onPointer);
  }, [open]);

  const list = useMemo(
    () => (model ? modelLanguageList(model, speechLanguages, spoken ?? []) : []),
    [model, speechLanguages, spoken],
  );
  const current = statusLanguage(status, saved);
  const shownName = current === "auto" ? t("settings.general.language.auto") : languageName(normalizeCode(current), display);
  const note = autoNote(t, status, display);
  const query = search.trim().toLowerCase();
  const autoLabel = t("settings.general.language.auto");
  const showAuto = autoLabel.toLowerCase().includes(query);
  const matches = searchLanguages(search, display, list.map((code) => speechLanguages.entry(code)));
  const autoAvailable = note === null;
  const inForce = current === "auto" ? "auto" : normalizeCode(current);
  const title = t("settings.general.language.title");

  const choose = (language: string) => {
    void updateSetting("selected_language", language);
    setOpen(false);
    setSearch("");
  };

  let autoItem = null;
  if (showAuto) {
    if (autoAvailable) {
      autoItem = (
        <button type="button" role="option" aria-selected={inForce === "auto"} onClick={() => choose("auto")} className={itemClass(inForce === "auto")}>
          {autoLabel}
        </button>
      );
    } else if (status?.kind === "detector_missing") {
      autoItem = detector.downloading ? (
        <div className={cx(itemClass(false), "justify-between")}>
          {autoLabel}
          <DetectorBadge detector={detector} onStop={() => detector.cancel()} />
        </div>
      ) : (
        <AutoHint title={t("settings.general.language.detectorMissingTitle")} note={note ?? ""}>
          <button
            type="button"
            onClick={() => void detector.download().catch((error) => console.error("Failed to download the language detector:", error))}
            className={cx(itemClass(false), "justify-between")}
          >
            {autoLabel}
            <DetectorBadge detector={detector} />
          </button>
        </AutoHint>
      );
    } else {
      autoItem = (
        <AutoHint title={t("settings.general.language.autoUnavailable.title")} note={note ?? ""}>
          <div className={cx(itemClass(false), "justify-between opacity-50")} aria-disabled="true">
            {autoLabel}
            <Info size={14} aria-hidden="true" />
          </div>
        </AutoHint>
      );
    }
  }
  const firstAvailable = (autoAvailable && showAuto ? "auto" : undefined) ?? matches[0]?.code;
  const busy = isUpdating("selected_language");

  return (
    <SettingRow title={title} description={t("settings.general.language.description")} grouped>
      <div ref={rootRef} className="relative flex items-center gap-2">
        <button
          type="button"
          aria-haspopup="listbox"
          aria-expanded={open}
          disabled={busy}
          onClick={() => {
            setOpen(!open);
            setSearch("");
            if (!open) requestAnimationFrame(() => inputRef.current?.focus());
          }}
          className="flex min-w-[200px] items-center justify-between gap-2 rounded-(--radius-control) border border-(--color-line) bg-(--color-background) px-3 py-1.5 text-(length:--text-small) disabled:opacity-50"
        >
          <span className="truncate">{shownName}</span>
          <ChevronDown size={16} aria-hidden="true" />
        </button>
        <ResetIconButton label={t("common.resetSetting", { setting: title })} disabled={busy} onClick={() => void resetSetting("selected_language")} />
        {busy && (
          <span className="absolute inset-0 flex items-center justify-center" aria-hidden="true">
            <Loader2 size={14} className="animate-spin" />
          </span>
        )}
        {open && (
          <div className="absolute end-0 top-full z-(--layer-popup) mt-1 w-64 rounded-(--radius-control) border border-(--color-line) bg-(--color-background) p-2 shadow-lg">
            <input
              ref={inputRef}
              type="text"
              value={search}
              placeholder={t("settings.general.language.searchPlaceholder")}
              aria-label={t("settings.general.language.searchPlaceholder")}
              onChange={(e) => setSearch(e.target.value)}
              onKeyDown={(e) => {
                if (e.nativeEvent.isComposing || e.keyCode === 229) return;
                if (e.key === "Enter" && firstAvailable) {
                  e.preventDefault();
                  choose(firstAvailable);
                } else if (e.key === "Escape") {
                  e.preventDefault();
                  setOpen(false);
                  setSearch("");
                }
              }}
              className="mb-1 w-full rounded-(--radius-control) border border-(--color-line) bg-(--color-background) px-2 py-1 text-(length:--text-small) outline-none"
            />
            <div role="listbox" className="max-h-48 overflow-y-auto">
              {autoItem}
              {matches.map((entry) => (
                <button
                  key={entry.code}
                  type="button"
                  role="option"
                  aria-selected={inForce === entry.code}
                  onClick={() => choose(entry.code)}
                  className={itemClass(inForce === entry.code)}
                >
                  {languageName(entry.code, display)}
                </button>
              ))}
              {!autoItem && matches.length === 0 && (
                <p className="px-2 py-1 text-(length:--text-small) text-(--color-ink-2)">{t("settings.general.language.noResults")}</p>
              )}
            </div>
          </div>
        )}
      </div>
    </SettingRow>
  );
}

const itemClass = (active: boolean) =>
  cx(
    "flex w-full items-center gap-2 rounded-(--radius-control) px-2 py-1 text-start text-(length:--text-small) hover:bg-(--color-wash)",
    active && "bg-(--color-logo-primary)/15 font-semibold",
  );

function AutoHint({ title, note, children }: { title: string; note: string; children: React.ReactNode }) {
  const [hover, setHover] = useState(false);
  return (
    <div className="relative" onMouseEnter={() => setHover(true)} onMouseLeave={() => setHover(false)}>
      {children}
      {hover && (
        <HintTooltip position="bottom">
          <strong className="block">{title}</strong>
          {note}
        </HintTooltip>
      )}
    </div>
  );
}
