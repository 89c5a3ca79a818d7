// Choosing the speech model: the recommendation as cards, the full table on
// demand, and the download that then runs on through the later steps.

import { AudioLines, Languages } from "lucide-react";
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import {
  GradeChip,
  HintTooltip,
  LinearProgress,
  ModelRow,
  ModelTable,
  SpeedBars,
  useModelFilters,
  type Section,
} from "../components/models/ModelTable";
import { languageName } from "../components/languages/spokenLanguages";
import type { CatalogModel } from "../models/catalog";
import { catalogDescription, DownloadFormat, formatModelSize, modelRowEntry, speedLevel, type ModelDownloadState } from "../models/views";
import { RadioMark } from "../pages/models/ModelsPage";
import { Frame } from "./Frame";
import type { OnboardingModels } from "./models";
import { onboardingStore, useOnboarding } from "./store";

type CardRole = "pick" | "faster" | "accurate" | "extra";
const ROLE_KEY: Record<CardRole, string> = { pick: "recommended", faster: "faster", accurate: "accurate", extra: "fromAll" };

export function ModelChoiceScreen({
  progress,
  models,
  onBack,
  onChoose,
}: {
  progress?: { step: number; count: number };
  models: OnboardingModels;
  onBack?: () => void;
  onChoose: (id: string) => void;
}) {
  const { t } = useTranslation();
  const { view, stateOf } = models;
  const modelId = useOnboarding((s) => s.modelId);
  const downloadId = useOnboarding((s) => s.downloadId);
  const storedExtra = useOnboarding((s) => s.extraModelId);
  const [full, setFull] = useState<string | null>(null);

  const idOf = (m: CatalogModel) => view.infoFor(m)?.id ?? m.id;
  const pickIds = view.picks.map((p) => idOf(p.model));
  const defaultPick = view.picks.find((p) => p.role === "pick") ?? view.picks[0];
  // A choice kept from before may name a model the engine cannot run.
  const choosable = (id: string | null) => {
    const model = id ? view.catalogFor(id) : undefined;
    return id !== null && (!model || view.runnable(model)) ? id : null;
  };
  const selected = choosable(modelId) ?? choosable(downloadId) ?? (defaultPick ? idOf(defaultPick.model) : null);
  const extra = selected && !pickIds.includes(selected) ? selected : storedExtra && pickIds.includes(storedExtra) ? null : storedExtra;
  useEffect(() => {
    if (view.picks.length > 0 && extra !== storedExtra) onboardingStore.getState().set({ extraModelId: extra });
  }, [extra, storedExtra, view.picks.length]);

  // Typing a letter opens the full list with it as the search.
  useEffect(() => {
    if (full !== null) return;
    const onKey = (event: KeyboardEvent) => {
      const target = event.target as HTMLElement | null;
      if (target && ["INPUT", "TEXTAREA", "SELECT"].includes(target.tagName)) return;
      if (event.key.length !== 1 || event.key === " " || event.ctrlKey || event.altKey || event.metaKey) return;
      event.preventDefault();
      setFull(event.key);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [full]);

  if (view.picks.length === 0 || !selected) return null;

  const select = (id: string) => onboardingStore.getState().set({ modelId: id });
  const selectedInfo = view.catalogFor(selected) ? view.infoFor(view.catalogFor(selected)!) : undefined;
  const selectedSize = formatModelSize(selectedInfo?.size_mb);
  const selectedState = stateOf(selected);
  const targetState = downloadId ? stateOf(downloadId) : null;
  const otherRunning = downloadId && downloadId !== selected && targetState?.state === "downloading";
  const isContinue = selectedState.state === "ready" || (selected === downloadId && selectedState.state !== "failed");
  const label = isContinue
    ? t("onboarding.shell.continue")
    : otherRunning
      ? t("onboarding.model.downloadInstead", { size: selectedSize })
      : t("onboarding.model.download", { size: selectedSize });
  const targetModel = downloadId ? view.catalogFor(downloadId) : undefined;
  const hint: ReactNode = otherRunning ? (
    <>
      <span className="block">
        {t("onboarding.model.pauses", {
          name: targetModel?.name ?? downloadId,
          percent: DownloadFormat.percent(targetState!),
        })}
      </span>
      <span className="block">{t("onboarding.model.resumeLater")}</span>
    </>
  ) : isContinue ? undefined : (
    t("onboarding.model.hint")
  );

  const cards: { model: CatalogModel; role: CardRole }[] = [
    ...view.picks.map((p) => ({ model: p.model, role: p.role as CardRole })),
    ...(extra && view.catalogFor(extra) ? [{ model: view.catalogFor(extra)!, role: "extra" as const }] : []),
  ];

  return (
    <Frame
      screen="model"
      progress={progress}
      top={full !== null}
      title={t("onboarding.model.title")}
      subtitle={t("onboarding.model.subtitle")}
      onBack={full !== null ? () => setFull(null) : onBack}
      hint={hint}
      primary={{ label, onClick: () => onChoose(selected) }}
    >
      {full !== null ? (
        <FullView models={models} initialQuery={full} selected={selected} onSelect={select} onClose={() => setFull(null)} />
      ) : (
        <div role="radiogroup" aria-label={t("onboarding.model.label")} className="flex flex-col gap-2">
          {cards.map(({ model, role }) => (
            <Card
              key={model.id}
              model={model}
              role={role}
              id={idOf(model)}
              models={models}
              selected={idOf(model) === selected}
              compact={cards.some((c) => c.role === "extra")}
              target={idOf(model) === downloadId}
              onSelect={() => select(idOf(model))}
            />
          ))}
          <button
            type="button"
            className="rounded-xl border border-dashed border-(--color-line-strong) py-2 text-(length:--text-small) text-(--color-ink-2) hover:bg-(--color-wash)"
            onClick={() => setFull("")}
          >
            {t("onboarding.model.showAll", { count: view.offered.length })}
          </button>
        </div>
      )}
    </Frame>
  );
}

function Tags({ model }: { model: CatalogModel }) {
  const { t } = useTranslation();
  return (
    <>
      {model.capabilities?.streaming && (
        <HintTooltip text={t("modelTable.tags.previewTitle")}>
          <span className="flex items-center gap-0.5 text-[11px] text-(--color-ink-2)">
            <AudioLines size={12} />
            {t("modelTable.tags.preview")}
          </span>
        </HintTooltip>
      )}
      {model.capabilities?.translate && (
        <HintTooltip text={t("modelTable.tags.translateTitle")}>
          <span className="flex items-center gap-0.5 text-[11px] text-(--color-ink-2)">
            <Languages size={12} />
            {t("modelTable.tags.translate")}
          </span>
        </HintTooltip>
      )}
    </>
  );
}

function Card({
  model,
  role,
  id,
  models,
  selected,
  compact,
  target,
  onSelect,
}: {
  model: CatalogModel;
  role: CardRole;
  id: string;
  models: OnboardingModels;
  selected: boolean;
  compact: boolean;
  target: boolean;
  onSelect: () => void;
}) {
  const { t, i18n } = useTranslation();
  const { grading } = models.view;
  const info = models.view.infoFor(model);
  const size = formatModelSize(info?.size_mb);
  const state: ModelDownloadState = target ? models.stateOf(id) : { state: "none" };
  const wait = grading.wait(model);
  const level = speedLevel(wait);
  const many = grading.langs.length > 5;
  const roleLabel = <span className="text-[11px] font-semibold uppercase tracking-wide text-(--color-ink-2)">{t(`modelTable.roles.${ROLE_KEY[role]}`)}</span>;
  const running = state.state === "downloading" || state.state === "checking";
  const dim = grading.missing(model).length > 0;

  if (selected) {
    const sizes = DownloadFormat.sizes(state, info?.size_mb);
    const speed = DownloadFormat.speed(state.bytesPerSec, t);
    const time = DownloadFormat.time(state.etaSeconds, i18n.language);
    const hideLine = many && target && (running || state.state === "failed");
    return (
      <div role="radio" aria-checked tabIndex={0} data-card={id} className="rounded-xl border-2 border-(--color-background-ui) p-3">
        <div className="flex items-center gap-2">
          {roleLabel}
          <Tags model={model} />
          <span className="ms-auto text-(length:--text-small) text-(--color-ink-2)">{size}</span>
        </div>
        <p className="mt-1 text-lg font-semibold">{model.name}</p>
        {!hideLine && (
          <p className="text-(length:--text-small) text-(--color-ink-2)">
            {role === "extra" ? catalogDescription(model, t) : t(`onboarding.model.lines.${ROLE_KEY[role]}`)}
          </p>
        )}
        <div className="mt-2 flex flex-wrap items-start gap-x-6 gap-y-1 text-(length:--text-small)">
          <div>
            <p className="mb-1 font-medium">{t("modelTable.accuracy")}</p>
            <div className="grid gap-x-3 gap-y-1" style={{ gridTemplateColumns: `repeat(${many ? 4 : 3}, auto)` }}>
              {grading.langs.map((code) => (
                <span key={code} className="flex items-center gap-1.5">
                  <GradeChip grade={grading.grade(model, code)} dense />
                  {many ? code.toUpperCase() : languageName(code, i18n.language)}
                </span>
              ))}
            </div>
          </div>
          <div>
            <p className="mb-1 font-medium">{t("modelTable.speed")}</p>
            <span className="flex items-center gap-2">
              <SpeedBars level={level} />
              {wait === undefined ? t("modelTable.speedUntested") : t(`modelTable.speedWords.${level}`)}
            </span>
          </div>
        </div>
        {target && state.state === "failed" && <p className="mt-2 text-(length:--text-small) text-(--color-warning)">{t("onboarding.download.failed")}</p>}
        {target && state.state === "downloading" && (
          <div className="mt-2">
            <LinearProgress value={state.progress ?? 0} />
            <p className="mt-1 flex justify-between text-(length:--text-small) text-(--color-ink-2)">
              <span>{t("onboarding.download.cardProgress", { percent: DownloadFormat.percent(state), ...sizes })}</span>
              <span>
                {speed && time ? t("onboarding.download.speedLeft", { speed, time }) : speed ?? (time ? t("onboarding.download.timeLeft", { time }) : "")}
              </span>
            </p>
          </div>
        )}
        {target && state.state === "checking" && (
          <div className="mt-2">
            <LinearProgress value={1} busy />
            <p className="mt-1 text-(length:--text-small) text-(--color-ink-2)">{t("onboarding.download.checking")}</p>
          </div>
        )}
      </div>
    );
  }

  return (
    <div
      role="radio"
      aria-checked={false}
      tabIndex={0}
      data-card={id}
      className="relative cursor-pointer overflow-hidden rounded-xl border border-(--color-line) px-3 py-2 hover:bg-(--color-wash)"
      onClick={onSelect}
      onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && (e.preventDefault(), onSelect())}
    >
      <div className="flex items-center gap-2">
        <RadioMark checked={false} />
        {roleLabel}
        <Tags model={model} />
        {compact ? (
          <span className="min-w-0 flex-1 truncate text-(length:--text-small)">
            {role === "extra" ? model.name : t(`onboarding.model.shorts.${ROLE_KEY[role]}`)}
          </span>
        ) : (
          <span className={`min-w-0 flex-1 truncate font-medium ${dim ? "opacity-60" : ""}`}>
            {model.name}
            {grading.langs.length <= 3 && <span className="font-normal text-(--color-ink-2)"> · {t(`onboarding.model.shorts.${ROLE_KEY[role]}`)}</span>}
          </span>
        )}
        <span className="flex items-center gap-2 text-(length:--text-small) text-(--color-ink-2)">
          {compact ? (
            <GradeChip grade={grading.overall(model)} dense />
          ) : (
            grading.langs.map((code) => <GradeChip key={code} grade={grading.grade(model, code)} dense />)
          )}
          <SpeedBars level={level} />
          {size}
        </span>
      </div>
      {running && (
        <div className="absolute inset-x-0 bottom-0">
          <LinearProgress value={state.state === "checking" ? 1 : (state.progress ?? 0)} busy={state.state === "checking"} className="h-[3px]" />
        </div>
      )}
    </div>
  );
}

function FullView({
  models,
  initialQuery,
  selected,
  onSelect,
  onClose,
}: {
  models: OnboardingModels;
  initialQuery: string;
  selected: string;
  onSelect: (id: string) => void;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const { view, stateOf } = models;
  const { filters, setFilters, matches } = useModelFilters(initialQuery);
  const downloadId = useOnboarding((s) => s.downloadId);
  const entries = useMemo(() => {
    const entry = (m: CatalogModel) => {
      const info = view.infoFor(m);
      return info ? [modelRowEntry(info, t)] : [];
    };
    return {
      main: [...view.groups.picks, ...view.groups.others].flatMap((r) => entry(r.model)),
      partial: view.groups.partial.flatMap((r) => entry(r.model)),
    };
  }, [view, t]);
  const sections: Section[] = [
    { key: "model", label: t("onboarding.model.model"), rows: entries.main.filter(matches) },
    { key: "partial", label: t("modelTable.missingLanguage"), rows: entries.partial.filter(matches) },
  ].filter((s) => s.rows.length > 0);
  return (
    <div className="flex h-[330px] min-h-0 flex-col">
      <ModelTable
        grading={view.grading}
        filters={filters}
        setFilters={setFilters}
        sections={sections}
        focusOnMount
        onEscape={onClose}
        renderRow={(entry) => {
          const state = entry.id === downloadId ? stateOf(entry.id) : null;
          const running = state && (state.state === "downloading" || state.state === "checking");
          return (
            <ModelRow
              key={entry.id}
              entry={entry}
              selected={entry.id === selected}
              mark={entry.info.is_runnable ? <RadioMark checked={entry.id === selected} /> : null}
              download={running ? { state: state!.state as "downloading" | "checking", percent: (state!.progress ?? 0) * 100 } : null}
              inert={!entry.info.is_runnable}
              onActivate={entry.info.is_runnable ? () => onSelect(entry.id) : undefined}
            />
          );
        }}
      />
    </div>
  );
}
