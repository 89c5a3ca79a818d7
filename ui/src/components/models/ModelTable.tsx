// The list in which the main window presents speech models with accuracy
// grades, speed and size: searchable, filterable, sectioned, a radio list.
// Callers decide the sections, rows and what activating a row does.

import { AudioLines, Languages, Search } from "lucide-react";
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type ReactElement,
  type ReactNode,
  type RefObject,
} from "react";
import { createPortal } from "react-dom";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { formatLanguageList, languageName } from "../languages/spokenLanguages";
import { useSettingsStore } from "../../stores/settingsStore";
import type { CatalogModel, Grade } from "../../models/catalog";
import { formatModelSize, speedLevel, type Grading, type ModelRowEntry } from "../../models/views";

export type Tag = "preview" | "translate";
export const TAGS: readonly Tag[] = ["preview", "translate"];
const TAG_ICON = { preview: AudioLines, translate: Languages };
const hasTag = (entry: ModelRowEntry, tag: Tag) => (tag === "preview" ? entry.streaming : entry.translate);

export interface Filters {
  query: string;
  preview: boolean;
  translate: boolean;
}
export const EMPTY_FILTERS: Filters = { query: "", preview: false, translate: false };

// Language names are costly to look up, so each entry's search text is kept.
const searchTexts = new WeakMap<ModelRowEntry, { key: string; text: string }>();

function searchText(entry: ModelRowEntry, t: TFunction, display: string): string {
  const key = `${display}|${t("modelTable.tags.preview")}`;
  const cached = searchTexts.get(entry);
  if (cached?.key === key) return cached.text;
  const text = [
    entry.name,
    entry.description,
    ...TAGS.filter((tag) => hasTag(entry, tag)).map((tag) => t(`modelTable.tags.${tag}`)),
    ...entry.languages.flatMap((code) => [languageName(code, display), languageName(code, "en")]),
  ]
    .join(" ")
    .toLowerCase();
  searchTexts.set(entry, { key, text });
  return text;
}

export function entryMatches(entry: ModelRowEntry, filters: Filters, t: TFunction, display: string): boolean {
  for (const tag of TAGS) if (filters[tag] && !hasTag(entry, tag)) return false;
  const query = filters.query.trim().toLowerCase();
  if (!query) return true;
  const text = searchText(entry, t, display);
  return query.split(/\s+/).every((word) => text.includes(word));
}

export function useModelFilters(initialQuery = "") {
  const { t, i18n } = useTranslation();
  const [filters, setFilters] = useState<Filters>({ ...EMPTY_FILTERS, query: initialQuery });
  const searching = filters.query.trim() !== "" || filters.preview || filters.translate;
  const matches = useCallback(
    (entry: ModelRowEntry) => entryMatches(entry, filters, t, i18n.language),
    [filters, t, i18n.language],
  );
  return { filters, setFilters, searching, matches };
}

export interface Section {
  key: string;
  label: ReactNode;
  rows: ModelRowEntry[];
  note?: ReactNode;
  after?: ReactNode;
}

type VtAttrs = (part: string) => Record<string, string>;

interface TableContext {
  grading: Grading;
  actions: boolean;
  highlighted: string | null;
}
const TableCtx = createContext<TableContext | null>(null);

// Grade area layout by the number of languages.
function layoutOf(n: number): "overall" | "dense" | "each" {
  return n > 5 ? "overall" : n > 3 ? "dense" : "each";
}

function gradeColumns(n: number): string {
  const layout = layoutOf(n);
  if (layout === "overall") return "44px 40px 52px";
  if (layout === "dense") return `repeat(${n}, 26px) 36px 50px`;
  return `${n > 0 ? `repeat(${n}, 32px) ` : ""}40px 52px`;
}

function gradeGap(n: number) {
  return layoutOf(n) === "dense" ? "3px" : "6px";
}

export function ModelTable({
  grading,
  filters,
  setFilters,
  sections,
  renderRow,
  actionsHead,
  footer,
  onEscape,
  focusOnMount = false,
  thinEdge = false,
}: {
  grading: Grading;
  filters: Filters;
  setFilters: (filters: Filters) => void;
  sections: Section[];
  renderRow: (entry: ModelRowEntry) => ReactElement;
  actionsHead?: ReactNode;
  footer?: ReactNode;
  onEscape?: () => void;
  focusOnMount?: boolean;
  thinEdge?: boolean;
}) {
  const { t } = useTranslation();
  const [highlighted, setHighlighted] = useState<string | null>(null);
  const [headerKey, setHeaderKey] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const frame = useRef<HTMLDivElement>(null);
  const header = useRef<HTMLDivElement>(null);
  const anyRows = sections.some((s) => s.rows.length > 0);
  const shown = anyRows ? sections : [];
  const actions = actionsHead !== undefined;
  const n = grading.langs.length;

  const change = (next: Filters) => {
    setFilters(next);
    setHighlighted(null);
    list.current?.scrollTo?.({ top: 0 });
  };

  const rowIds = () => [...(list.current?.querySelectorAll<HTMLElement>("[data-row]") ?? [])].map((el) => el.dataset.row!);
  const rowEl = (id: string) => list.current?.querySelector<HTMLElement>(`[data-row="${CSS.escape(id)}"]`);

  // Window keys while the table is shown.
  const state = useRef({ filters, highlighted, onEscape });
  state.current = { filters, highlighted, onEscape };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.isComposing || event.keyCode === 229) return;
      const { filters: f, onEscape: escape } = state.current;
      if (event.key === "Escape") {
        event.preventDefault();
        if (f.query !== "") change({ ...f, query: "" });
        else escape?.();
        return;
      }
      const target = event.target as HTMLElement | null;
      const inField = !!target && ["INPUT", "TEXTAREA", "SELECT"].includes(target.tagName);
      if (event.key.length === 1 && event.key !== " " && !event.metaKey && !event.ctrlKey && !event.altKey && !inField) {
        input.current?.focus({ preventScroll: true });
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  const onInputKey = (event: ReactKeyboardEvent<HTMLInputElement>) => {
    if (event.nativeEvent.isComposing) return;
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const ids = rowIds();
      if (ids.length === 0) return;
      const checked = list.current?.querySelector<HTMLElement>('[data-row][aria-checked="true"]')?.dataset.row ?? null;
      const from = highlighted ?? checked;
      const down = event.key === "ArrowDown";
      let next: string;
      if (from === null || !ids.includes(from)) next = down ? ids[0] : ids[ids.length - 1];
      else next = ids[Math.min(ids.length - 1, Math.max(0, ids.indexOf(from) + (down ? 1 : -1)))];
      setHighlighted(next);
      rowEl(next)?.scrollIntoView?.({ block: "nearest" });
    } else if (event.key === "Enter" && highlighted) {
      event.preventDefault();
      rowEl(highlighted)?.click();
    }
  };

  // Sticky header label, shadow and the fade at the end of the list.
  const measure = useCallback(() => {
    const el = list.current;
    if (!el) return;
    frame.current?.toggleAttribute("data-scrolled", el.scrollTop > 0);
    el.toggleAttribute("data-more", el.scrollHeight - el.clientHeight - el.scrollTop > 1);
    const bottom = header.current?.getBoundingClientRect().bottom ?? 0;
    let key: string | null = null;
    for (const divider of el.querySelectorAll<HTMLElement>("[data-section]")) {
      const box = divider.getBoundingClientRect();
      if (box.top + box.height / 2 < bottom) key = divider.dataset.section!;
    }
    setHeaderKey(key);
  }, []);
  useLayoutEffect(() => {
    measure();
  });
  useEffect(() => {
    const el = list.current;
    if (!el) return;
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    observer?.observe(el);
    return () => observer?.disconnect();
  }, [measure]);

  // First display: focus the search, bring the checked row into view.
  useEffect(() => {
    if (focusOnMount && input.current) {
      const field = input.current;
      field.focus();
      field.setSelectionRange(field.value.length, field.value.length);
    }
    let frames = 0;
    const tick = () => {
      const el = list.current;
      if (!el) return;
      if (el.clientHeight === 0 && frames++ < 10) {
        requestAnimationFrame(tick);
        return;
      }
      const checked = el.querySelector<HTMLElement>('[aria-checked="true"]');
      if (!checked) return;
      const over = checked.getBoundingClientRect().bottom - (el.getBoundingClientRect().bottom - 12);
      if (over > 0) el.scrollTop += over;
    };
    requestAnimationFrame(tick);
  }, []);

  const headerLabel = (shown.find((s) => s.key === headerKey) ?? shown[0])?.label;
  const ctx = useMemo(() => ({ grading, actions, highlighted }), [grading, actions, highlighted]);
  const query = filters.query.trim();
  const columns = `18px minmax(0,1fr) auto${actions ? " 24px" : ""}`;

  return (
    <TableCtx.Provider value={ctx}>
      <div
        ref={frame}
        className={`group/table flex min-h-0 flex-1 flex-col overflow-hidden rounded-xl ${
          thinEdge ? "border border-(--color-line)" : "border-[1.5px] border-(--color-line-strong)"
        }`}
        style={{ ["--n" as string]: n }}
      >
        <div className="flex h-[46px] flex-none items-center gap-2 border-b border-(--color-line) px-3">
          <Search size={16} className="flex-none text-(--color-ink-3)" />
          <input
            ref={input}
            type="search"
            value={filters.query}
            placeholder={t("modelTable.search")}
            aria-label={t("modelTable.search")}
            spellCheck={false}
            autoComplete="off"
            className="min-w-0 flex-1 bg-transparent outline-none"
            onChange={(e) => change({ ...filters, query: e.target.value })}
            onKeyDown={onInputKey}
          />
          <span className="h-5 w-px bg-(--color-line)" />
          {TAGS.map((tag) => {
            const Icon = TAG_ICON[tag];
            return (
              <HintTooltip key={tag} text={t(`modelTable.tags.${tag}Title`)} placement="below">
                <button
                  type="button"
                  aria-pressed={filters[tag]}
                  className={`flex items-center gap-1 rounded-full px-2 py-1 text-(length:--text-small) ${
                    filters[tag] ? "bg-(--color-text) text-(--color-background)" : "hover:bg-(--color-wash)"
                  }`}
                  onClick={() => change({ ...filters, [tag]: !filters[tag] })}
                >
                  <Icon size={14} />
                  {t(`modelTable.tags.${tag}`)}
                </button>
              </HintTooltip>
            );
          })}
        </div>
        {shown.length > 0 && (
          <div
            ref={header}
            className="grid flex-none items-center gap-[10px] border-b border-(--color-line) px-3 py-1.5 text-[11px] font-semibold uppercase tracking-[0.02em] text-(--color-ink-3) group-data-scrolled/table:shadow-md"
            style={{ gridTemplateColumns: columns }}
          >
            <span />
            <span className="truncate normal-case">{headerLabel}</span>
            <ColumnHeader languages={grading.langs} />
            {actions && <span className="flex justify-center">{actionsHead}</span>}
          </div>
        )}
        <div className="relative min-h-0 flex-1">
        <div
          ref={list}
          role="radiogroup"
          aria-label={t("modelTable.allLabel")}
          data-model-scroll
          className="h-full overflow-y-auto px-1.5 py-1 [scrollbar-width:none] data-more:[mask-image:linear-gradient(to_bottom,black_calc(100%-40px),transparent)]"
          onScroll={measure}
          onPointerMove={() => highlighted && setHighlighted(null)}
        >
          {shown.length === 0 ? (
            <p className="px-4 py-10 text-center text-(--color-ink-2)">
              {query ? t("modelTable.noMatch", { query }) : t("modelTable.noFilterMatch")}
            </p>
          ) : (
            shown.map((section, index) => (
              <div key={section.key}>
                {index > 0 && (
                  <div
                    data-section={section.key}
                    className="flex h-[33px] items-end border-t border-(--color-line) px-2 pb-1 text-[11px] font-semibold uppercase tracking-[0.02em] text-(--color-ink-3)"
                  >
                    {section.label}
                  </div>
                )}
                {section.note && <p className="px-2 py-1 text-(length:--text-small) text-(--color-ink-2)">{section.note}</p>}
                <div className="flex flex-col gap-1">{section.rows.map((entry) => renderRow(entry))}</div>
                {section.after}
              </div>
            ))
          )}
          {footer && shown.length > 0 && (
            <div className="mt-2 border-t border-(--color-line) px-2 py-2 text-(length:--text-small) text-(--color-ink-2)">{footer}</div>
          )}
        </div>
        <ListScrollbar list={list} />
        </div>
      </div>
    </TableCtx.Provider>
  );
}

const SHOW_AFTER_SCROLL_MS = 800;

// The list's own scroll thumb, shown while the pointer is over the list,
// while it scrolls and shortly after.
function ListScrollbar({ list }: { list: RefObject<HTMLDivElement | null> }) {
  const [box, setBox] = useState({ overflow: false, thumb: 32, offset: 3 });
  const [hover, setHover] = useState(false);
  const [recent, setRecent] = useState(false);
  const hide = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const drag = useRef<{ y: number; top: number } | null>(null);

  const measure = useCallback(() => {
    const el = list.current;
    if (!el) return;
    const range = el.scrollHeight - el.clientHeight;
    const visible = el.clientHeight - 6;
    const thumb = Math.max(32, (visible * visible) / Math.max(1, el.scrollHeight));
    const next = { overflow: range > 1, thumb, offset: 3 + (range > 0 ? el.scrollTop / range : 0) * (visible - thumb) };
    setBox((b) => (b.overflow === next.overflow && b.thumb === next.thumb && b.offset === next.offset ? b : next));
  }, [list]);
  // The rows may have changed with the parent's render.
  useLayoutEffect(() => measure());
  const poke = useCallback(() => {
    setRecent(true);
    clearTimeout(hide.current);
    hide.current = setTimeout(() => setRecent(false), SHOW_AFTER_SCROLL_MS);
  }, []);

  useEffect(() => {
    const el = list.current;
    if (!el) return;
    measure();
    const onScroll = () => {
      measure();
      poke();
    };
    const enter = () => setHover(true);
    const leave = () => setHover(false);
    el.addEventListener("scroll", onScroll);
    el.addEventListener("pointerenter", enter);
    el.addEventListener("pointerleave", leave);
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    observer?.observe(el);
    return () => {
      el.removeEventListener("scroll", onScroll);
      el.removeEventListener("pointerenter", enter);
      el.removeEventListener("pointerleave", leave);
      observer?.disconnect();
      clearTimeout(hide.current);
    };
  }, [list, measure, poke]);

  if (!box.overflow) return null;
  return (
    <div
      aria-hidden
      data-scrollbar
      className={`absolute end-0.5 top-0 w-1.5 rounded-full bg-(--color-ink-3)/60 transition-opacity ${hover || recent ? "opacity-100" : "opacity-0"}`}
      style={{ top: box.offset, height: box.thumb }}
      onPointerDown={(e) => {
        e.currentTarget.setPointerCapture(e.pointerId);
        drag.current = { y: e.clientY, top: list.current?.scrollTop ?? 0 };
      }}
      onPointerMove={(e) => {
        const el = list.current;
        if (!drag.current || !el) return;
        const range = el.scrollHeight - el.clientHeight;
        el.scrollTop = drag.current.top + ((e.clientY - drag.current.y) * range) / (el.clientHeight - 6 - box.thumb);
        poke();
      }}
      onPointerUp={() => (drag.current = null)}
    />
  );
}

function ColumnHeader({ languages }: { languages: string[] }) {
  const { t, i18n } = useTranslation();
  const n = languages.length;
  return (
    <div className="grid items-center text-center" style={{ gridTemplateColumns: gradeColumns(n), gap: gradeGap(n) }}>
      {layoutOf(n) === "overall" ? (
        <span title={t("modelTable.accuracy")}>{t("modelTable.allLanguages")}</span>
      ) : (
        languages.map((code) => (
          <span key={code} title={languageName(code, i18n.language)}>
            {code.toUpperCase()}
          </span>
        ))
      )}
      <span>{t("modelTable.speed")}</span>
      <span>{t("modelTable.size")}</span>
    </div>
  );
}

export function useModelTable(): TableContext {
  const ctx = useContext(TableCtx);
  if (!ctx) throw new Error("A model row must be inside a ModelTable");
  return ctx;
}

export interface RowDownload {
  state: "downloading" | "checking";
  percent: number;
}

export function ModelRow({
  entry,
  selected,
  mark,
  download,
  line,
  slot,
  tail,
  onActivate,
  onKeyDown,
  hint,
  inert = false,
  onDisk = false,
  vt,
}: {
  entry: ModelRowEntry;
  selected: boolean;
  mark?: ReactNode;
  download?: RowDownload | null;
  line?: ReactNode;
  slot?: ReactNode;
  tail?: ReactNode;
  onActivate?: () => void;
  onKeyDown?: (event: ReactKeyboardEvent<HTMLDivElement>) => boolean | void;
  hint?: string;
  inert?: boolean;
  onDisk?: boolean;
  vt?: VtAttrs;
}) {
  const { t } = useTranslation();
  const { grading, actions, highlighted } = useModelTable();
  const debug = useSettingsStore((s) => s.settings?.debug_mode === true);
  const role = grading.roleOf(entry.model);
  const roleKey = role === "pick" ? "recommended" : role;
  const dim = !tail && ((!onDisk && grading.missing(entry.model).length > 0) || !entry.info.is_runnable);

  let second: ReactNode;
  if (line !== undefined) second = line;
  else if (download?.state === "downloading")
    second = t("modelTable.downloadingLine", { percent: Math.round(download.percent), total: formatModelSize(entry.sizeMb) });
  else if (download?.state === "checking") second = t("onboarding.download.checking");
  else if (!entry.info.is_runnable) second = t("modelTable.notRunnable");
  else if (entry.kind === "custom") second = t("modelTable.customLine");
  else if (entry.kind === "legacy") second = t("modelTable.legacyLine");
  else second = entry.description;

  return (
    <div
      role="radio"
      aria-checked={selected}
      aria-disabled={inert || undefined}
      tabIndex={0}
      title={hint}
      data-row={entry.id}
      data-vt-row={vt ? "" : undefined}
      className={`grid min-h-[50px] items-center gap-[10px] rounded-lg px-1.5 py-1.5 outline-none focus-visible:ring-2 focus-visible:ring-(--color-logo-primary) ${
        tail
          ? "bg-(--color-wash)"
          : selected
            ? "cursor-default bg-(--color-line)"
            : `${inert ? "cursor-default" : "cursor-pointer"} hover:bg-(--color-wash) ${highlighted === entry.id ? "bg-(--color-wash)" : ""}`
      }`}
      style={{ gridTemplateColumns: `18px minmax(0,1fr) auto${actions ? " 24px" : ""}` }}
      onClick={onActivate}
      onKeyDown={(event) => {
        if (onKeyDown?.(event) === true || event.defaultPrevented) return;
        if (event.target !== event.currentTarget) return;
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          onActivate?.();
        }
      }}
    >
      <span className="flex items-center justify-center" {...vt?.("m")}>
        {download ? (
          <RingProgress value={download.state === "checking" ? 1 : download.percent / 100} size={18} pulse={download.state === "checking"} />
        ) : (
          <span className={inert ? "opacity-40" : ""}>{mark}</span>
        )}
      </span>
      <span className={`min-w-0 ${dim ? "opacity-60" : ""}`}>
        <span className="flex min-w-0 items-center gap-1.5" {...vt?.("n")}>
          <span className="min-w-0 font-semibold [overflow-wrap:anywhere]">{entry.name}</span>
          {roleKey && !tail && (
            <span className="flex-none rounded-full bg-(--color-logo-primary)/25 px-1.5 text-[11px] font-medium" {...vt?.("r")}>
              {t(`modelTable.roles.${roleKey}`)}
            </span>
          )}
          {entry.kind === "custom" && <Pill>{t("modelSelector.custom")}</Pill>}
          {entry.kind === "legacy" && <Pill>{t("onboarding.migration.oldFormat")}</Pill>}
          {TAGS.filter((tag) => hasTag(entry, tag)).map((tag) => {
            const Icon = TAG_ICON[tag];
            return (
              <HintTooltip key={tag} title={t(`modelTable.tags.${tag}`)} text={t(`modelTable.tags.${tag}Title`)}>
                <span className="flex-none text-(--color-ink-2)" aria-label={t(`modelTable.tags.${tag}`)}>
                  <Icon size={13} />
                </span>
              </HintTooltip>
            );
          })}
          {debug && entry.quant && <span className="flex-none font-mono text-[10px] text-(--color-ink-3)">{entry.quant}</span>}
        </span>
        {/* Read whole, the question beside the confirmation's buttons as
            much as a description: lines wrap rather than being cut. */}
        <span
          className="block text-(length:--text-small) text-(--color-ink-2)"
          title={typeof second === "string" ? second : undefined}
          {...vt?.("d")}
        >
          {second}
        </span>
      </span>
      {tail ?? (
        <GradeCells
          grading={grading}
          model={entry.model}
          streaming={entry.streaming}
          sizeMb={entry.sizeMb}
          faded={!entry.info.is_runnable}
          vt={vt}
        />
      )}
      {actions && !tail && <span className="flex items-center justify-center">{slot}</span>}
    </div>
  );
}

function Pill({ children }: { children: ReactNode }) {
  return <span className="flex-none rounded-full border border-(--color-line-strong) px-1.5 text-[11px] text-(--color-ink-2)">{children}</span>;
}

export function GradeCells({
  grading,
  model,
  streaming,
  sizeMb,
  faded = false,
  vt,
}: {
  grading: Grading;
  model: CatalogModel | null;
  streaming: boolean;
  sizeMb: number;
  // A model the engine cannot run: its grades are there to read, not to
  // outshine the ones that can be used.
  faded?: boolean;
  vt?: VtAttrs;
}) {
  const n = grading.langs.length;
  const layout = layoutOf(n);
  const wait = grading.wait(model);
  return (
    <span className={`grid items-center justify-items-center ${faded ? "opacity-40 grayscale" : ""}`} style={{ gridTemplateColumns: gradeColumns(n), gap: gradeGap(n) }} {...vt?.("g")}>
      {layout === "overall" ? (
        <AccuracyTip grading={grading} model={model} languages={grading.langs}>
          <GradeChip grade={grading.overall(model)} />
        </AccuracyTip>
      ) : (
        grading.langs.map((code) => (
          <AccuracyTip key={code} grading={grading} model={model} languages={[code]}>
            <GradeChip grade={grading.grade(model, code)} dense={layout === "dense"} />
          </AccuracyTip>
        ))
      )}
      <SpeedTip wait={wait} streaming={streaming}>
        <span className="flex h-[22px] w-9 items-center justify-center">
          <SpeedBars level={speedLevel(wait)} />
        </span>
      </SpeedTip>
      <span className="text-end text-(length:--text-small) tabular-nums text-(--color-ink-2)" {...vt?.("s")}>
        {sizeMb > 0 ? formatModelSize(sizeMb) : "\u2014"}
      </span>
    </span>
  );
}

const CHIP: Record<Grade["letter"], string> = {
  A: "bg-(--color-text) text-(--color-background) font-bold",
  B: "bg-(--color-line) font-bold",
  C: "border border-(--color-ink-3) font-bold",
  D: "border border-dashed border-(--color-ink-3) font-bold",
  F: "font-bold",
  none: "font-medium text-(--color-ink-3)",
};

export function GradeChip({ grade, dense = false }: { grade: Grade; dense?: boolean }) {
  return (
    <span
      data-grade={grade.letter}
      className={`inline-flex items-center justify-center rounded-md tabular-nums ${dense ? "h-5 min-w-[22px] text-[11px]" : "h-[22px] min-w-[28px] text-(length:--text-small)"} ${CHIP[grade.letter]}`}
    >
      {grade.label}
    </span>
  );
}

export function SpeedBars({ level }: { level: number }) {
  return (
    <span className="flex h-3.5 items-end gap-[2px]" aria-hidden>
      {[5, 8, 11, 14].map((height, i) => (
        <span
          key={height}
          className="w-1 rounded-[1px]"
          style={{ height, background: i < level ? "var(--color-ink-2)" : "var(--color-line)" }}
        />
      ))}
    </span>
  );
}

function AccuracyTip({
  grading,
  model,
  languages,
  children,
}: {
  grading: Grading;
  model: CatalogModel | null;
  languages: string[];
  children: ReactElement;
}) {
  const { t, i18n } = useTranslation();
  const display = i18n.language;
  const one = languages.length === 1;
  const grade = one ? grading.grade(model, languages[0]) : grading.overall(model);
  const language = formatLanguageList(languages, display);
  const title = one
    ? grade.letter !== "none"
      ? t("modelTable.rubric.gradeTitle", { language, grade: grade.label })
      : t("modelTable.rubric.accuracyTitle", { language })
    : grade.letter !== "none"
      ? t("modelTable.rubric.overallTitle", { grade: grade.label })
      : t("modelTable.rubric.overall");
  const lacking = grading.missing(model).filter((code) => languages.includes(code));
  const text =
    !model || (grade.letter === "none" && lacking.length === 0)
      ? t("modelTable.rubric.unrated", { language })
      : lacking.length > 0
        ? t("modelTable.rubric.unsupported", { language: formatLanguageList(lacking, display) })
        : t(`modelTable.rubric.meaning.${grade.letter}`);
  return (
    <HintTooltip title={title} text={text}>
      {children}
    </HintTooltip>
  );
}

function SpeedTip({ wait, streaming, children }: { wait: number | undefined; streaming: boolean; children: ReactElement }) {
  const { t } = useTranslation();
  if (wait === undefined) {
    return (
      <HintTooltip title={t("modelTable.speed")} text={t("modelTable.rubric.untimed")}>
        {children}
      </HintTooltip>
    );
  }
  const level = speedLevel(wait);
  const meaning = t(`modelTable.rubric.speedMeaning.${level}`);
  return (
    <HintTooltip
      title={t("modelTable.rubric.speedTitle", { speed: t(`modelTable.rubric.speedName.${level}`) })}
      text={streaming ? t("modelTable.rubric.speedPreview", { meaning }) : meaning}
    >
      {children}
    </HintTooltip>
  );
}

let lastClosed = 0;

export function HintTooltip({
  title,
  text,
  children,
  placement = "above",
  showOnPress = false,
  className,
}: {
  title?: string;
  text: ReactNode;
  children: ReactElement;
  placement?: "above" | "below";
  showOnPress?: boolean;
  className?: string;
}) {
  const [open, setOpen] = useState(false);
  const [position, setPosition] = useState<{ left: number; top: number; arrow: number; below: boolean } | null>(null);
  const anchor = useRef<HTMLSpanElement>(null);
  const tip = useRef<HTMLDivElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const id = useMemo(() => `tip-${Math.random().toString(36).slice(2)}`, []);

  const show = (delay: number) => {
    clearTimeout(timer.current);
    if (delay === 0 || Date.now() - lastClosed < 600) setOpen(true);
    else timer.current = setTimeout(() => setOpen(true), delay);
  };
  const hide = () => {
    clearTimeout(timer.current);
    setOpen((was) => {
      if (was) lastClosed = Date.now();
      return false;
    });
    setPosition(null);
  };
  useEffect(() => () => clearTimeout(timer.current), []);
  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && !event.defaultPrevented && !event.isComposing) {
        event.preventDefault();
        hide();
      }
    };
    window.addEventListener("scroll", hide, true);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("scroll", hide, true);
      window.removeEventListener("keydown", onKey);
    };
  }, [open]);
  useLayoutEffect(() => {
    if (!open || !anchor.current || !tip.current) return;
    const a = anchor.current.getBoundingClientRect();
    const b = tip.current.getBoundingClientRect();
    const margin = 8;
    const fitsAbove = a.top - 8 - b.height >= margin;
    const fitsBelow = a.bottom + 8 + b.height <= window.innerHeight - margin;
    const below = (placement === "below" && fitsBelow) || !fitsAbove;
    const left = Math.min(Math.max(margin, a.left + a.width / 2 - b.width / 2), window.innerWidth - margin - b.width);
    const arrow = Math.min(Math.max(12, a.left + a.width / 2 - left), b.width - 12);
    setPosition({ left, top: below ? a.bottom + 8 : a.top - 8 - b.height, arrow, below });
  }, [open, placement]);

  return (
    <span
      ref={anchor}
      className={className ?? "inline-flex"}
      aria-describedby={open ? id : undefined}
      onPointerEnter={(e) => e.pointerType === "mouse" && show(380)}
      onPointerLeave={hide}
      onPointerDown={() => (showOnPress ? show(0) : hide())}
      onFocus={(e) => e.target.matches(":focus-visible") && show(0)}
      onBlur={hide}
    >
      {children}
      {open &&
        createPortal(
          <div
            ref={tip}
            id={id}
            role="tooltip"
            className="pointer-events-none fixed z-[100] max-w-[248px] rounded-[9px] bg-(--color-plum) px-2.5 py-1.5 text-(length:--text-small) text-(--color-background) shadow-lg"
            style={{ left: position?.left ?? 0, top: position?.top ?? 0, visibility: position ? "visible" : "hidden" }}
          >
            {title && <div className="font-bold">{title}</div>}
            <div className={title ? "opacity-75" : ""}>{text}</div>
            {position && (
              <span
                aria-hidden
                className="absolute size-2 rotate-45 bg-(--color-plum)"
                style={{ left: position.arrow - 4, ...(position.below ? { top: -4 } : { bottom: -4 }) }}
              />
            )}
          </div>,
          document.body,
        )}
    </span>
  );
}

export function RingProgress({ value, size, pulse = false }: { value: number; size: number; pulse?: boolean }) {
  const r = size / 2 - 2;
  const c = 2 * Math.PI * r;
  const v = Math.min(1, Math.max(0, value));
  return (
    <svg width={size} height={size} className={pulse ? "motion-safe:animate-pulse" : ""} aria-hidden>
      <circle cx={size / 2} cy={size / 2} r={r} fill="none" stroke="var(--color-line)" strokeWidth={2.5} />
      <circle
        cx={size / 2}
        cy={size / 2}
        r={r}
        fill="none"
        stroke="var(--color-background-ui)"
        strokeWidth={2.5}
        strokeLinecap="round"
        strokeDasharray={`${c * v} ${c}`}
        transform={`rotate(-90 ${size / 2} ${size / 2})`}
        style={{ transition: "stroke-dasharray 120ms" }}
      />
    </svg>
  );
}

export function LinearProgress({ value, busy = false, className = "h-1.5" }: { value: number; busy?: boolean; className?: string }) {
  const v = Math.min(1, Math.max(0, value));
  return (
    <div className={`overflow-hidden rounded-full bg-(--color-line) ${className}`} role="progressbar" aria-valuenow={Math.round(v * 100)}>
      <div
        className={`h-full rounded-full bg-(--color-background-ui) transition-[width] duration-[120ms] ${busy ? "motion-safe:animate-pulse" : ""}`}
        style={{ width: `${(v * 100).toFixed(1)}%` }}
      />
    </div>
  );
}
