// The Models section: the models on this computer, the ones that suit the
// spoken languages, downloads, switching, deletion, rescans, old-format
// models and how models are graded.

import { AlertTriangle, ChevronDown, ChevronUp, CircleHelp, Loader2, Lock, RefreshCw, Trash2, X, ArrowDown } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { commands, type RetiredModel } from "../../../shared/bindings";
import { ActionButton } from "../../components/settings/ActionButton";
import { systemLanguages } from "../../components/languages/spokenLanguages";
import {
  GradeChip,
  HintTooltip,
  ModelRow,
  ModelTable,
  SpeedBars,
  useModelFilters,
  type Section,
} from "../../components/models/ModelTable";
import { geometricMean, uiCatalog, type Grade } from "../../models/catalog";
import { useCatalogForLanguages } from "../../models/hooks";
import { missingShippedModels } from "../../models/names";
import {
  formatModelSize,
  modelDownloadState,
  modelRowEntry,
  removeRetiredModel,
  type Grading,
  type ModelRowEntry,
} from "../../models/views";
import { hasActiveJobs, useJobs } from "../../stores/jobsStore";
import { modelsStore, useModels } from "../../stores/modelsStore";
import { notify } from "../../stores/noticesStore";
import { useSettingsStore } from "../../stores/settingsStore";
import { activateModel, stopDownload, useModelSwitch } from "./modelSwitch";

const YOURS_SHOWN = 5;
const KIND_ORDER = { shipped: 0, curated: 0, catalog: 0, custom: 1, legacy: 2 } as const;

type RowState = "loading" | "checking" | "downloading" | "remote" | "active" | "ready";

export function ModelsPage({ onChangeLanguages }: { onChangeLanguages?: () => void }) {
  const { t } = useTranslation();
  const loading = useModels((s) => s.loading);
  const models = useModels((s) => s.models);
  const currentModel = useModels((s) => s.currentModel);
  const spoken = useSettingsStore((s) => s.settings?.spoken_languages);
  const languages = useMemo(
    () => (spoken && spoken.length > 0 ? spoken : systemLanguages(uiCatalog.speechLanguages)),
    [spoken],
  );
  const view = useCatalogForLanguages(languages);
  const { filters, setFilters, searching, matches } = useModelFilters();
  const [expanded, setExpanded] = useState(false);

  const entries = useMemo(
    () => models.filter((m) => !(m.source && typeof m.source === "object" && "Url" in m.source && !m.is_downloaded)).map((m) => modelRowEntry(m, t)),
    [models, t],
  );

  const grading = useMemo(() => {
    const sequence = [...view.groups.picks, ...view.groups.others, ...view.groups.partial].map((r) => r.model);
    const rankOf = (entry: ModelRowEntry) => {
      if (!entry.model) return 10000;
      const at = sequence.indexOf(entry.model);
      if (at >= 0) return at;
      const lacking = view.grading.missing(entry.model).length;
      const cells = view.grading.langs.map((code) => uiCatalog.languageError(entry.model!, code));
      const error = cells.some((e) => e === undefined) ? 99 : geometricMean(cells as number[]);
      return 1000 + 100 * lacking + error;
    };
    return { ...view.grading, rankOf } as Grading & { rankOf: (entry: ModelRowEntry) => number };
  }, [view]);

  const lists = useMemo(() => {
    const byRank = (a: ModelRowEntry, b: ModelRowEntry) => grading.rankOf(a) - grading.rankOf(b);
    const yours = entries
      .filter((e) => e.info.is_downloaded)
      .sort(
        (a, b) =>
          Number(b.id === currentModel) - Number(a.id === currentModel) ||
          KIND_ORDER[a.kind] - KIND_ORDER[b.kind] ||
          byRank(a, b),
      );
    const remote = entries.filter((e) => !e.info.is_downloaded);
    // The models the engine can run come first; the ones it cannot have a
    // section of their own below them.
    const curated = remote.filter((e) => e.kind === "curated" && e.info.is_runnable);
    return {
      yours,
      // The models that come with Vumo and are not on disk (deleted).
      putBack: missingShippedModels(models).flatMap((id) => uiCatalog.shippedModels.get(id) ?? []),
      fits: curated.filter((e) => grading.missing(e.model).length === 0).sort(byRank),
      partial: curated.filter((e) => grading.missing(e.model).length > 0).sort(byRank),
      untested: remote.filter((e) => e.kind !== "curated" && e.info.is_runnable).sort(byRank),
      notRunnable: remote
        .filter((e) => !e.info.is_runnable && (e.kind === "curated" || searching))
        .sort((a, b) => grading.missing(a.model).length - grading.missing(b.model).length || byRank(a, b)),
    };
  }, [entries, grading, currentModel, models, searching]);

  if (loading) {
    return (
      <div className="flex flex-1 items-center justify-center py-16">
        <Loader2 size={32} className="animate-spin text-(--color-logo-primary)" aria-label={t("common.loading")} />
      </div>
    );
  }

  let sections: Section[];
  let footer: ReactNode;
  if (searching) {
    sections = [
      { key: "yours", label: t("settings.models.sections.yours"), rows: lists.yours.filter(matches) },
      { key: "fits", label: t("settings.models.sections.fits"), rows: lists.fits.filter(matches) },
      { key: "partial", label: t("modelTable.missingLanguage"), rows: lists.partial.filter(matches) },
      {
        key: "untested",
        label: t("settings.models.sections.untested"),
        note: t("settings.models.untestedNote"),
        rows: filters.query.trim() ? lists.untested.filter(matches) : [],
      },
      { key: "notRunnable", label: t("modelTable.notRunnable"), rows: lists.notRunnable.filter(matches) },
    ];
  } else {
    const more = lists.yours.length - YOURS_SHOWN;
    sections = [
      {
        key: "yours",
        label: (
          <span className="flex items-center gap-2">
            {t("settings.models.sections.yours")}
            <RescanButton />
          </span>
        ),
        rows: expanded ? lists.yours : lists.yours.slice(0, YOURS_SHOWN),
        after: (
          <>
            {more > 0 && (
              <button
                type="button"
                className="mx-2 my-1 flex items-center gap-1 text-(length:--text-small) text-(--color-ink-2) hover:text-(--color-text)"
                onClick={() => setExpanded((e) => !e)}
              >
                {expanded ? t("settings.models.showFewer") : t("settings.models.showMore", { count: more })}
                {expanded ? <ChevronUp size={14} /> : <ChevronDown size={14} />}
              </button>
            )}
            {lists.putBack.map((model) => (
              <PutBack key={model.id} id={model.id} name={model.name} />
            ))}
            {/* "Pick one below" only where a model below is one the engine runs. */}
            {lists.yours.length === 0 && [...lists.fits, ...lists.partial].some((e) => e.info.is_runnable) && (
              <p className="px-2 py-3 text-(length:--text-small) text-(--color-ink-2)">{t("settings.models.emptyYours")}</p>
            )}
          </>
        ),
      },
      { key: "fits", label: t("settings.models.sections.fits"), rows: lists.fits },
      { key: "partial", label: t("modelTable.missingLanguage"), rows: lists.partial },
      { key: "notRunnable", label: t("modelTable.notRunnable"), rows: lists.notRunnable },
    ];
    if (lists.untested.length > 0) footer = t("settings.models.untestedHidden", { count: lists.untested.length });
  }
  // Only the "yours" section stays when empty, and only while not searching.
  sections = sections.filter((section) => section.rows.length > 0 || (!searching && section.key === "yours"));

  return (
    <div className="mx-auto flex h-full w-full max-w-[48rem] flex-col gap-3" data-page="models">
      <div className="flex items-baseline justify-between">
        <h1 className="text-(length:--text-title) font-semibold">{t("settings.models.title")}</h1>
        {onChangeLanguages && (
          <button type="button" className="text-(length:--text-small) underline" onClick={onChangeLanguages}>
            {t("settings.models.changeLanguages")}
          </button>
        )}
      </div>
      <RetiredModelsNotice />
      <ModelTable
        grading={grading}
        filters={filters}
        setFilters={setFilters}
        sections={sections}
        renderRow={(entry) => <PageRow key={entry.id} entry={entry} />}
        actionsHead={<GradingLegend tier={view.tier} />}
        footer={footer}
        thinEdge
      />
    </div>
  );
}

// A model that comes with Vumo and was deleted: the models folder gets it
// again from the program's own files (a rescan does that, as start-up does).
function PutBack({ id, name }: { id: string; name: string }) {
  const { t } = useTranslation();
  const rescanning = useModels((s) => s.isRescanning);
  const putBack = async () => {
    const store = modelsStore.getState();
    await store.rescanLocalModels();
    // Back on disk, it is also selected when no model was.
    await Promise.all([store.loadModels(), store.loadCurrentModel()]);
    if (!modelsStore.getState().models.some((m) => m.id === id && m.is_downloaded)) {
      notify({ title: t("settings.models.putBackFailed", { name }), level: "error" });
    }
  };
  return (
    <div className="flex items-center justify-between gap-3 px-2 py-3 text-(length:--text-small) text-(--color-ink-2)" data-put-back={id}>
      <span>{t("settings.models.shippedGone", { name })}</span>
      <ActionButton size="sm" variant="secondary" className="flex-none whitespace-nowrap" disabled={rescanning} onClick={() => void putBack()}>
        {rescanning ? <Loader2 size={14} className="animate-spin" /> : <RefreshCw size={14} />}
        {t("settings.models.putBack")}
      </ActionButton>
    </div>
  );
}

function PageRow({ entry }: { entry: ModelRowEntry }) {
  const { t } = useTranslation();
  const id = entry.id;
  const busy = useJobs(hasActiveJobs);
  const currentModel = useModels((s) => s.currentModel);
  const download = useModels((s) =>
    modelDownloadState(
      { models: s.models, downloadingModels: s.downloadingModels, verifyingModels: s.verifyingModels, downloadProgress: s.downloadProgress },
      id,
    ).state,
  );
  const percentage = useModels((s) => s.downloadProgress[id]?.percentage ?? 0);
  const switching = useModelSwitch((s) => s.switching);
  const target = useModelSwitch((s) => s.target);
  const [confirming, setConfirming] = useState(false);
  const [lockHint, setLockHint] = useState(false);
  const rowRef = useRef<HTMLDivElement>(null);
  const confirmRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!busy) setLockHint(false);
  }, [busy]);
  useEffect(() => {
    if (confirming) confirmRef.current?.querySelector("button")?.focus();
  }, [confirming]);

  const state: RowState =
    switching === id
      ? "loading"
      : download === "checking" || download === "downloading"
        ? download
        : !entry.info.is_downloaded
          ? "remote"
          : id === currentModel
            ? "active"
            : "ready";
  // A model the engine cannot run is listed, but never downloaded or used.
  const runnable = entry.info.is_runnable;
  const inert = (busy && state === "ready") || !runnable;
  const onDisk = state === "active" || state === "ready" || state === "loading";
  const running = state === "checking" || state === "downloading";
  const deletable = onDisk && !(busy && state === "active");

  let line: ReactNode | undefined;
  if (confirming) {
    line =
      entry.kind === "shipped"
        ? t("settings.models.deleteAskShipped", { name: entry.name })
        : state === "active"
          ? t("settings.models.deleteAskActive", { name: entry.name })
          : t("settings.models.deleteAsk", { name: entry.name, size: formatModelSize(entry.sizeMb) });
  } else if ((busy && state === "active") || (lockHint && inert)) {
    line = t("modelSelector.lockedWhileTranscribing");
  } else if (state === "loading") {
    line = t("settings.models.loading");
  } else if (state === "downloading" && target === id && !busy) {
    line = t("settings.models.downloadingThenUse", { percent: Math.round(percentage), total: formatModelSize(entry.sizeMb) });
  } else if (state === "remote" && !runnable) {
    // Its section's title says the engine cannot run it.
    line = entry.description;
  }

  let slot: ReactNode = null;
  if (running) {
    const label = t("settings.models.cancelDownload", { name: entry.name });
    slot = (
      <button type="button" title={label} aria-label={label} className="rounded p-0.5 hover:bg-(--color-line)" onClick={(e) => {
        e.stopPropagation();
        stopDownload(id);
      }}>
        <X size={15} />
      </button>
    );
  } else if (deletable) {
    const label = t("settings.models.deleteModel", { name: entry.name });
    slot = (
      <button
        type="button"
        title={label}
        aria-label={label}
        className="rounded p-0.5 opacity-30 group-hover/row:opacity-100 hover:bg-(--color-line) focus-visible:opacity-100"
        onClick={(e) => {
          e.stopPropagation();
          setConfirming(true);
        }}
      >
        <Trash2 size={15} />
      </button>
    );
  } else if (busy && state === "active") {
    slot = <Lock size={14} className="text-(--color-ink-3)" />;
  }

  const close = () => {
    setConfirming(false);
    rowRef.current?.querySelector<HTMLElement>("[data-row]")?.focus();
  };
  const tail = confirming ? (
    <div ref={confirmRef} className="flex items-center gap-1.5" onClick={(e) => e.stopPropagation()}>
      <ActionButton size="sm" variant="secondary" onClick={close}>
        {t("settings.models.cancel")}
      </ActionButton>
      <ActionButton
        size="sm"
        variant="danger"
        onClick={() => {
          setConfirming(false);
          void modelsStore.getState().deleteModel(id);
        }}
      >
        {t("common.delete")}
      </ActionButton>
    </div>
  ) : undefined;

  const mark =
    state === "active" ? (
      <RadioMark checked />
    ) : state === "ready" && runnable ? (
      <RadioMark checked={false} />
    ) : state === "loading" ? (
      <Loader2 size={15} className="animate-spin" />
    ) : state === "remote" && runnable ? (
      <span className="flex size-4 items-center justify-center rounded-full border border-dashed border-(--color-ink-3) group-hover/row:border-solid">
        <ArrowDown size={10} />
      </span>
    ) : null;

  const activate = () => {
    if (confirming || state === "active" || state === "loading" || !runnable) return;
    if (inert) {
      setLockHint(true);
      return;
    }
    void activateModel(id);
  };

  return (
    <div ref={rowRef} className="group/row">
      <ModelRow
        entry={entry}
        selected={state === "active"}
        mark={mark}
        download={running ? { state: state as "checking" | "downloading", percent: percentage } : null}
        line={line}
        slot={slot}
        tail={tail}
        inert={inert}
        onDisk={onDisk}
        hint={state === "remote" && runnable ? t("settings.models.download") : undefined}
        onActivate={activate}
        onKeyDown={(event) => {
          if (confirming && event.key === "Escape") {
            event.preventDefault();
            event.stopPropagation();
            event.nativeEvent.stopImmediatePropagation();
            close();
            return true;
          }
          if (event.target === event.currentTarget && (event.key === "Delete" || event.key === "Backspace") && deletable) {
            event.preventDefault();
            setConfirming(true);
            return true;
          }
        }}
      />
    </div>
  );
}

export function RadioMark({ checked }: { checked: boolean }) {
  return (
    <span
      className={`flex size-4 items-center justify-center rounded-full border-[1.5px] ${
        checked ? "border-(--color-background-ui)" : "border-(--color-ink-3)"
      }`}
    >
      {checked && <span className="size-2 rounded-full bg-(--color-background-ui)" />}
    </span>
  );
}

function RescanButton() {
  const { t } = useTranslation();
  const rescanning = useModels((s) => s.isRescanning);
  const label = t("settings.models.rescan.tooltip");
  return (
    <HintTooltip text={label}>
      <button
        type="button"
        aria-label={label}
        disabled={rescanning}
        className="flex size-[22px] items-center justify-center rounded-full hover:bg-(--color-wash) disabled:opacity-60"
        onClick={() => void modelsStore.getState().rescanLocalModels()}
      >
        <RefreshCw size={12} className={rescanning ? "animate-spin" : ""} />
      </button>
    </HintTooltip>
  );
}

function GradingLegend({ tier }: { tier: "accelerated" | "cpu" }) {
  const { t, i18n } = useTranslation();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const label = t("settings.models.legend.open");
  const num = (value: number) => value.toLocaleString(i18n.language, { maximumFractionDigits: 1 });
  useEffect(() => {
    if (!open) return;
    const onDown = (event: PointerEvent) => !box.current?.contains(event.target as Node) && setOpen(false);
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        setOpen(false);
      }
    };
    document.addEventListener("pointerdown", onDown, true);
    window.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("pointerdown", onDown, true);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [open]);
  const grades: [Grade["letter"], string][] = [
    ["A", t("modelTable.rubric.under", { max: num(5) })],
    ["B", t("modelTable.rubric.between", { min: num(5), max: num(10) })],
    ["C", t("modelTable.rubric.between", { min: num(10), max: num(20) })],
    ["D", t("modelTable.rubric.between", { min: num(20), max: num(30) })],
    ["F", t("modelTable.rubric.over", { min: num(30) })],
  ];
  const speeds: [number, string][] = [
    [4, t("modelTable.rubric.underSeconds", { max: num(2) })],
    [3, t("modelTable.rubric.betweenSeconds", { min: num(2), max: num(3.5) })],
    [2, t("modelTable.rubric.betweenSeconds", { min: num(3.5), max: num(7.5) })],
    [1, t("modelTable.rubric.betweenSeconds", { min: num(7.5), max: num(20) })],
  ];
  return (
    <div ref={box} className="relative normal-case tracking-normal">
      <HintTooltip text={label}>
        <button
          type="button"
          aria-label={label}
          aria-expanded={open}
          className="flex size-[22px] items-center justify-center rounded-full hover:bg-(--color-wash)"
          onClick={() => setOpen((o) => !o)}
        >
          <CircleHelp size={14} />
        </button>
      </HintTooltip>
      {open && (
        <div
          role="dialog"
          aria-label={label}
          className="absolute end-0 top-full z-50 mt-2 w-[330px] rounded-xl border border-(--color-line) bg-(--color-background) p-3 text-start text-(length:--text-small) font-normal text-(--color-text) shadow-xl"
        >
          <p className="font-semibold">{t("modelTable.accuracy")}</p>
          <p className="text-(--color-ink-2)">{t("settings.models.legend.accuracyNote")}</p>
          <div className="my-2 grid grid-cols-2 gap-1.5">
            {grades.map(([letter, band]) => (
              <span key={letter} className="flex items-center gap-2">
                <GradeChip grade={{ letter, label: letter }} />
                {band}
              </span>
            ))}
          </div>
          <p className="font-semibold">{t("modelTable.speed")}</p>
          <p className="text-(--color-ink-2)">{t(`settings.models.legend.speedNote.${tier}`)}</p>
          <div className="my-2 grid grid-cols-2 gap-1.5">
            {speeds.map(([level, band]) => (
              <span key={level} className="flex items-center gap-2">
                <SpeedBars level={level} />
                {band}
              </span>
            ))}
          </div>
          <p className="border-t border-(--color-line) pt-2 text-(--color-ink-2)">{t("settings.models.legend.marks")}</p>
        </div>
      )}
    </div>
  );
}

function RetiredModelsNotice() {
  const { t } = useTranslation();
  const currentModel = useModels((s) => s.currentModel);
  const [retired, setRetired] = useState<RetiredModel[]>([]);
  const [working, setWorking] = useState(false);
  const load = async () => {
    try {
      setRetired(await commands.getRetiredModels());
    } catch (error) {
      console.error("Failed to list retired models:", error);
    }
  };
  useEffect(() => {
    void load();
  }, []);
  const shown = retired.filter((m) => m.id !== currentModel);
  if (shown.length === 0) return null;
  const size = formatModelSize(shown.reduce((sum, m) => sum + m.size_mb, 0));
  const remove = async () => {
    setWorking(true);
    let deleted = 0;
    for (const model of shown) if (await removeRetiredModel(model.id)) deleted++;
    await load();
    setWorking(false);
    if (deleted < shown.length) notify({ title: t("settings.models.retiredNotice.deleteFailed"), level: "error" });
  };
  return (
    <div role="status" className="flex items-center gap-3 rounded-xl bg-(--color-warning-wash) px-3 py-2.5">
      <AlertTriangle size={18} className="flex-none text-(--color-warning)" />
      <div className="min-w-0 flex-1">
        <p className="font-semibold">{t("settings.models.retiredNotice.title")}</p>
        <p className="text-(length:--text-small) text-(--color-ink-2)">{t("settings.models.retiredNotice.description", { size })}</p>
      </div>
      <ActionButton size="sm" variant="warning" disabled={working} onClick={() => void remove()}>
        {working ? <Loader2 size={14} className="animate-spin" /> : <Trash2 size={14} />}
        {t("settings.models.retiredNotice.delete")}
      </ActionButton>
    </div>
  );
}
