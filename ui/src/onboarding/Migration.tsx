// Moving off old-format models: download the replacements, switch the model
// in use to its replacement and delete the old files; or choose another
// model on the onboarding model screen.

import { Check } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands, type ModelInfo, type RetiredModel } from "../../shared/bindings";
import { ActionButton } from "../components/settings/ActionButton";
import { RingProgress } from "../components/models/ModelTable";
import { DownloadFormat, formatModelSize, removeRetiredModel, replacementFor } from "../models/views";
import { modelsStore, useModels, type ModelsState } from "../stores/modelsStore";
import { notify } from "../stores/noticesStore";
import { settingsStore } from "../stores/settingsStore";
import { chooseModel } from "./flow";
import { Frame } from "./Frame";
import { ModelChoiceScreen } from "./ModelChoice";
import { useOnboardingModels } from "./models";
import { onboardingStore, useOnboarding } from "./store";

export interface Pair {
  retired: RetiredModel;
  replacement: ModelInfo;
}

export type Outcome = "done" | "failed";
export type RowState = "idle" | "ready" | "failed" | number;

type Slices = Pick<ModelsState, "models" | "downloadingModels" | "verifyingModels" | "downloadProgress">;

export function pairsOf(retired: readonly RetiredModel[], models: readonly ModelInfo[], inUse: string): Pair[] {
  const sorted = [...retired].sort((a, b) => Number(b.id === inUse) - Number(a.id === inUse));
  return sorted.flatMap((r) => {
    const replacement = replacementFor(models, r);
    return replacement ? [{ retired: r, replacement }] : [];
  });
}

const onDisk = (s: Slices, id: string) => s.models.find((m) => m.id === id)?.is_downloaded === true;

export function readyToFinish(s: Slices, id: string): boolean {
  return onDisk(s, id) && !s.downloadingModels[id] && !s.verifyingModels[id];
}

export function rowState(pair: Pair, chosen: boolean, migrating: boolean, outcome: Outcome | undefined, s: Slices): RowState {
  if (!chosen || !migrating) return "idle";
  if (outcome === "done") return "ready";
  if (outcome === "failed") return "failed";
  const id = pair.replacement.id;
  if (s.downloadingModels[id]) return s.downloadProgress[id]?.percentage ?? 0;
  return 100;
}

// The primary button of the choose phase.
export function choosePrimary(pairs: readonly Pair[], chosen: ReadonlySet<string>, s: Slices): { kind: "chooseAnother" } | { kind: "download"; sizeMb: number } | { kind: "continue" } {
  const picked = pairs.filter((p) => chosen.has(p.retired.id));
  if (picked.length === 0) return { kind: "chooseAnother" };
  const missing = picked.filter((p) => !onDisk(s, p.replacement.id));
  if (missing.length === 0) return { kind: "continue" };
  return { kind: "download", sizeMb: missing.reduce((sum, p) => sum + p.replacement.size_mb, 0) };
}

export function MigrationScreen({
  inUseId,
  onComplete,
  onChooseAnother,
}: {
  inUseId: string;
  onComplete: () => void;
  onChooseAnother: () => void;
}) {
  const { t, i18n } = useTranslation();
  const loading = useModels((s) => s.loading);
  const models = useModels((s) => s.models);
  const downloadingModels = useModels((s) => s.downloadingModels);
  const verifyingModels = useModels((s) => s.verifyingModels);
  const downloadProgress = useModels((s) => s.downloadProgress);
  const slices: Slices = { models, downloadingModels, verifyingModels, downloadProgress };
  const [retired, setRetired] = useState<RetiredModel[] | null>(null);
  const [migrating, setMigrating] = useState(false);
  const [chosen, setChosen] = useState<Set<string>>(new Set([inUseId]));
  const [outcomes, setOutcomes] = useState<Record<string, Outcome | undefined>>({});
  const finishing = useRef(new Set<string>());
  const completed = useRef(false);
  const loaded = useRef(false);

  useEffect(() => {
    if (loading || loaded.current) return;
    loaded.current = true;
    commands
      .getRetiredModels()
      .then((list) => setRetired(list))
      .catch((error) => {
        console.error("Failed to list retired models:", error);
        onChooseAnother();
      });
  }, [loading, onChooseAnother]);

  const pairs = useMemo(() => (retired ? pairsOf(retired, models, inUseId) : []), [retired, models, inUseId]);
  const chosenPairs = pairs.filter((p) => chosen.has(p.retired.id));
  const primaryPair = chosenPairs.find((p) => p.retired.id === inUseId) ?? chosenPairs[0];

  const download = (pair: Pair) => {
    setOutcomes((o) => ({ ...o, [pair.retired.id]: undefined }));
    void modelsStore
      .getState()
      .downloadModel(pair.replacement.id)
      .then((ok) => !ok && setOutcomes((o) => ({ ...o, [pair.retired.id]: "failed" })));
  };
  const start = () => {
    setMigrating(true);
    for (const pair of chosenPairs) if (!onDisk(modelsStore.getState(), pair.replacement.id)) download(pair);
  };

  // Finish every chosen pair whose replacement is ready.
  useEffect(() => {
    if (!migrating) return;
    for (const pair of chosenPairs) {
      const id = pair.retired.id;
      if (finishing.current.has(id) || outcomes[id] === "failed" || !readyToFinish(modelsStore.getState(), pair.replacement.id)) continue;
      finishing.current.add(id);
      void (async () => {
        if (pair === primaryPair && !(await modelsStore.getState().selectModel(pair.replacement.id))) {
          notify({ title: t("onboarding.errors.selectModel") });
          finishing.current.delete(id);
          setOutcomes((o) => ({ ...o, [id]: "failed" }));
          return;
        }
        await removeRetiredModel(id);
        setOutcomes((o) => ({ ...o, [id]: "done" }));
      })();
    }
  });

  // Completion, once.
  useEffect(() => {
    if (!migrating || completed.current) return;
    if (primaryPair && outcomes[primaryPair.retired.id] !== "done") return;
    if (!chosenPairs.every((p) => outcomes[p.retired.id])) return;
    completed.current = true;
    void (async () => {
      for (const pair of pairs) if (!chosen.has(pair.retired.id)) await removeRetiredModel(pair.retired.id);
      onComplete();
    })();
  });

  if (retired === null) return null;

  const retry = (pair: Pair) => {
    finishing.current.delete(pair.retired.id);
    setOutcomes((o) => ({ ...o, [pair.retired.id]: undefined }));
    if (!readyToFinish(modelsStore.getState(), pair.replacement.id)) download(pair);
  };
  const toggle = (id: string) =>
    setChosen((c) => {
      const next = new Set(c);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  let primary;
  let hint;
  if (!migrating) {
    const choice = choosePrimary(pairs, chosen, slices);
    primary =
      choice.kind === "chooseAnother"
        ? { label: t("onboarding.migration.chooseAnother"), onClick: onChooseAnother }
        : choice.kind === "download"
          ? { label: t("onboarding.migration.download", { size: formatModelSize(choice.sizeMb) }), onClick: start }
          : { label: t("onboarding.migration.continue"), onClick: start };
  } else {
    const primaryFailed = primaryPair && outcomes[primaryPair.retired.id] === "failed";
    const inProgress = chosenPairs.some((p) => !outcomes[p.retired.id]);
    if (primaryFailed && !inProgress) primary = { label: t("onboarding.migration.chooseAnother"), onClick: onChooseAnother };
    if (inProgress || !primaryFailed) {
      const running = chosenPairs.filter((p) => {
        const state = rowState(p, true, true, outcomes[p.retired.id], slices);
        return typeof state === "number" && state < 100;
      });
      const progress = running.map((p) => downloadProgress[p.replacement.id]);
      const speed = progress.reduce((sum, p) => sum + (p?.bytes_per_sec ?? 0), 0);
      const remaining = running.reduce((sum, p) => {
        const pr = downloadProgress[p.replacement.id];
        return sum + (pr && pr.total > 0 ? pr.total - pr.downloaded : p.replacement.size_mb * 1_048_576 * (1 - (pr?.percentage ?? 0) / 100));
      }, 0);
      const everySpeed = progress.length > 0 && progress.every((p) => (p?.bytes_per_sec ?? 0) > 0);
      const time = everySpeed && speed > 0 && remaining > 0 ? DownloadFormat.time(remaining / speed, i18n.language) : undefined;
      const parts = [time && t("onboarding.download.timeLeft", { time }), speed > 0 && DownloadFormat.speed(speed, t)].filter(Boolean);
      hint = (
        <span className="inline-flex items-center gap-2">
          <span className="size-3 animate-spin rounded-full border-2 border-(--color-line) border-t-(--color-text)" />
          {parts.join(" · ")}
        </span>
      );
    }
  }

  const many = pairs.length > 1;
  return (
    <Frame
      screen="migration"
      top
      title={t("onboarding.migration.title")}
      subtitle={t("onboarding.migration.description")}
      start={
        !migrating && chosen.size > 0 ? (
          <button type="button" className="text-(length:--text-small) underline" onClick={onChooseAnother}>
            {t("onboarding.migration.chooseAnother")}
          </button>
        ) : undefined
      }
      hint={hint}
      primary={primary}
    >
      <div className="max-h-[330px] overflow-y-auto rounded-xl border border-(--color-line)">
        {pairs.map((pair) => {
          const isChosen = chosen.has(pair.retired.id);
          const state = rowState(pair, isChosen, migrating, outcomes[pair.retired.id], slices);
          const clickable = many && !migrating;
          return (
            <div
              key={pair.retired.id}
              role={many ? "checkbox" : undefined}
              aria-checked={many ? isChosen : undefined}
              tabIndex={clickable ? 0 : undefined}
              data-pair={pair.retired.id}
              className={`flex items-center gap-3 border-b border-(--color-line) px-4 py-3 last:border-b-0 ${clickable ? "cursor-pointer hover:bg-(--color-wash)" : ""}`}
              onClick={() => clickable && toggle(pair.retired.id)}
              onKeyDown={(e) => {
                if (clickable && (e.key === " " || e.key === "Enter")) {
                  e.preventDefault();
                  toggle(pair.retired.id);
                }
              }}
            >
              {many && (
                <span className={`flex size-5 items-center justify-center rounded-full border ${isChosen ? "border-(--color-background-ui) bg-(--color-background-ui) text-white" : "border-(--color-ink-3)"} ${clickable ? "" : "opacity-50"}`}>
                  {isChosen && <Check size={12} />}
                </span>
              )}
              <div className="min-w-0 flex-1">
                <p className="font-medium">{pair.replacement.name}</p>
                <p className="flex items-center gap-2 text-(length:--text-small) text-(--color-ink-2)">
                  {t("onboarding.migration.replaces", { name: pair.retired.name })}
                  <span className="rounded-full border border-(--color-line-strong) px-1.5 text-[11px]">{t("onboarding.migration.oldFormat")}</span>
                </p>
              </div>
              {state === "failed" ? (
                <span className="flex items-center gap-2 text-(length:--text-small)">
                  <span className="text-(--color-error)">{t("onboarding.migration.failed")}</span>
                  <ActionButton size="sm" variant="outline" onClick={(e) => (e.stopPropagation(), retry(pair))}>
                    {t("onboarding.migration.retry")}
                  </ActionButton>
                </span>
              ) : state === "ready" || (isChosen && state === "idle" && onDisk(slices, pair.replacement.id)) ? (
                <span className="flex items-center gap-1 text-(length:--text-small) text-(--color-moss)" aria-label={t("modelSelector.modelReady")}>
                  <Check size={16} />
                  {t("modelSelector.modelReady")}
                </span>
              ) : typeof state === "number" ? (
                <span className="flex items-center gap-2 text-(length:--text-small) tabular-nums">
                  {Math.round(state)}%
                  <RingProgress value={state / 100} size={18} />
                </span>
              ) : (
                <span className="text-(length:--text-small) text-(--color-ink-2)">{formatModelSize(pair.replacement.size_mb)}</span>
              )}
            </div>
          );
        })}
      </div>
    </Frame>
  );
}

// The onboarding model screen as the way to pick a model instead of the
// replacements; completes once the chosen model is on disk and in use.
export function ReplacementChooser({ onBack, onComplete }: { onBack: () => void; onComplete: () => void }) {
  const models = useOnboardingModels();
  const downloadId = useOnboarding((s) => s.downloadId);
  const [started, setStarted] = useState(false);
  const armed = useRef(false);
  // Counts the choices, so that choosing the same model again after a failed
  // switch tries the switch again.
  const [choices, setChoices] = useState(0);

  useEffect(() => {
    const store = onboardingStore.getState();
    store.reset(false);
    const spoken = settingsStore.getState().settings?.spoken_languages ?? [];
    store.set({ ...(spoken.length > 0 ? { languages: spoken } : {}), modelId: null, extraModelId: null, downloadId: null });
    setStarted(true);
  }, []);

  const targetReady = downloadId ? models.stateOf(downloadId).state === "ready" : false;
  useEffect(() => {
    if (!armed.current || !downloadId || !targetReady) return;
    armed.current = false;
    void modelsStore
      .getState()
      .selectModel(downloadId)
      .then((ok) => {
        if (!ok) return;
        onboardingStore.getState().clear();
        onComplete();
      });
  }, [downloadId, targetReady, onComplete, choices]);

  if (!started) return null;
  return (
    <ModelChoiceScreen
      models={models}
      onBack={onBack}
      onChoose={(id) => {
        if (chooseModel(models.view, models.stateOf, id, onboardingStore.getState().downloadId)) {
          armed.current = true;
          onboardingStore.getState().set({ modelId: id, downloadId: id });
          setChoices((n) => n + 1);
        }
      }}
    />
  );
}
