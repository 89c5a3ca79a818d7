// Views of the models that the model table, the Models page and onboarding
// share: picks, groups and grades for a list of languages, the download state
// of one model, and the texts of sizes, times and speeds.

import type { TFunction } from "i18next";
import i18n from "../../shared/i18n";
import type { DownloadProgress } from "../stores/modelsStore";
import { commands, type ModelInfo, type RetiredModel } from "../../shared/bindings";
import { modelSupports } from "../components/languages/spokenLanguages";
import {
  accuracyGrade,
  distinctLanguages,
  geometricMean,
  shownGrade,
  uiCatalog,
  type CatalogModel,
  type Grade,
  type SpeedTier,
  type UiCatalog,
} from "./catalog";
import { catalogDescription, hubRepo, modelDisplayDescription as describeModel, modelDisplayName } from "./names";

export type PickRole = "pick" | "faster" | "accurate";

export interface ModelPick {
  model: CatalogModel;
  role: PickRole;
}

export interface Grading {
  langs: string[];
  tier: SpeedTier;
  roleOf(model: CatalogModel | null | undefined): PickRole | null;
  grade(model: CatalogModel | null | undefined, language: string): Grade;
  overall(model: CatalogModel | null | undefined): Grade;
  wait(model: CatalogModel | null | undefined): number | undefined;
  missing(model: CatalogModel | null | undefined): string[];
}

export interface GroupRow {
  model: CatalogModel;
  role: PickRole | null;
  missing: string[];
  error: number | null;
  wait: number | undefined;
}

export interface CatalogForLanguages {
  tier: SpeedTier;
  offered: CatalogModel[];
  picks: ModelPick[];
  groups: { picks: GroupRow[]; others: GroupRow[]; partial: GroupRow[] };
  grading: Grading;
  infoFor(model: CatalogModel): ModelInfo | undefined;
  catalogFor(id: string): CatalogModel | undefined;
  // Whether the speech engine runs the model (only such models are picked,
  // downloaded or chosen).
  runnable(model: CatalogModel): boolean;
}

const UNKNOWN: Grade = { letter: "none", label: "?" };
const LACKING: Grade = { letter: "none", label: "\u2014" };

export function isLegacySource(info: Pick<ModelInfo, "source">): boolean {
  const source = info.source as unknown;
  return !!source && typeof source === "object" && "Url" in source;
}

const ROLE_MAP: readonly [("best" | "fast" | "accurate"), PickRole][] = [
  ["best", "pick"],
  ["fast", "faster"],
  ["accurate", "accurate"],
];

// A model on disk that the catalogue does not describe (the bundled default
// model, the user's own files), as a catalogue model without measurements.
function installedModel(info: ModelInfo): CatalogModel {
  return {
    id: info.id,
    name: info.name,
    description: info.description,
    repository: `installed:${info.id}`,
    role: "asr",
    curated: false,
    languages: info.supported_languages ?? [],
    capabilities: { streaming: info.supports_streaming, translate: info.supports_translation },
  };
}

export interface CatalogViewOptions {
  // Also offer the models on disk that are not curated catalogue models, so
  // that a machine without network can use what it has.
  installed?: boolean;
}

export function computeCatalogForLanguages(
  spoken: readonly string[],
  models: readonly ModelInfo[],
  tier: SpeedTier,
  catalog: UiCatalog = uiCatalog,
  options: CatalogViewOptions = {},
): CatalogForLanguages {
  const langs = distinctLanguages(spoken);

  const byRepo = new Map<string, ModelInfo>();
  for (const info of models) {
    if (info.is_custom) continue;
    const repo = hubRepo(info);
    if (repo && !byRepo.has(repo)) byRepo.set(repo, info);
  }
  const local = new Map<CatalogModel, ModelInfo>();
  const infoFor = (model: CatalogModel) => local.get(model) ?? byRepo.get(model.repository);
  const offered = catalog.curatedModels.filter((m) => byRepo.has(m.repository));
  // The shipped models are on offer wherever they are installed: they are
  // measured like the catalogue's and need no download.
  for (const info of models) {
    const shipped = catalog.shippedModels.get(info.id);
    if (!shipped || !info.is_downloaded) continue;
    local.set(shipped, info);
    offered.push(shipped);
  }
  if (options.installed) {
    const offeredIds = new Set(offered.map((m) => infoFor(m)!.id));
    for (const info of models) {
      if (!info.is_downloaded || offeredIds.has(info.id) || info.id === "language-detector") continue;
      const model = installedModel(info);
      local.set(model, info);
      offered.push(model);
    }
  }
  const offeredSet = new Set(offered);
  const catalogFor = (id: string) => offered.find((m) => infoFor(m)?.id === id);
  const runnable = (model: CatalogModel) => infoFor(model)?.is_runnable === true;

  // The recommendation leaves out the models the registry says the engine
  // cannot run. A curated model the registry lacks keeps its place, so a
  // missing best is never filled by another; the installed shipped models
  // compete with their own measurements.
  const pool = [
    ...catalog.curatedModels.filter((m) => byRepo.get(m.repository)?.is_runnable !== false),
    ...[...catalog.shippedModels.values()].filter((m) => offeredSet.has(m) && runnable(m)),
  ];
  const recommended = catalog.recommend(langs, pool);
  const picks: ModelPick[] = [];
  for (const entry of recommended) {
    if (!offeredSet.has(entry.model)) continue;
    const role = ROLE_MAP.find(([r]) => entry.roles.includes(r))?.[1];
    if (role) picks.push({ model: entry.model, role });
  }
  // No model the engine runs hears every language: the one that hears the
  // most of them is still the one to use.
  const usable = offered.filter(runnable);
  if (recommended.length === 0 && langs.length > 0 && usable.length > 0) {
    const heard = (model: CatalogModel) => langs.filter((code) => modelSupports(model.languages, code)).length;
    picks.push({ model: usable.reduce((a, b) => (heard(b) > heard(a) ? b : a)), role: "pick" });
  }
  const order: PickRole[] = ["pick", "faster", "accurate"];
  picks.sort((a, b) => order.indexOf(a.role) - order.indexOf(b.role));
  const roleOf = (model: CatalogModel | null | undefined) =>
    (model && picks.find((p) => p.model === model)?.role) || null;

  const missing = (model: CatalogModel | null | undefined) =>
    model ? langs.filter((code) => !modelSupports(model.languages, code)) : [];
  const errors = (model: CatalogModel) => langs.map((code) => catalog.languageError(model, code));
  const meanError = (model: CatalogModel): number | null => {
    const cells = errors(model);
    if (langs.length === 0 || cells.some((e) => e === undefined)) return null;
    return geometricMean(cells as number[]);
  };
  const wait = (model: CatalogModel | null | undefined) =>
    model ? catalog.modelWaitSeconds(model, tier) : undefined;

  const grading: Grading = {
    langs,
    tier,
    roleOf,
    grade(model, language) {
      if (!model) return UNKNOWN;
      if (!modelSupports(model.languages, language)) return { ...LACKING, unsupported: true };
      const grade = catalog.languageAccuracyGrade(model, language);
      return grade ? shownGrade(grade) : UNKNOWN;
    },
    overall(model) {
      if (!model) return UNKNOWN;
      if (missing(model).length > 0) return LACKING;
      const mean = meanError(model);
      return mean === null ? UNKNOWN : shownGrade(accuracyGrade(mean));
    },
    wait,
    missing,
  };

  // Ranking of the offered models that have every language, a cell for each
  // and a wait for the tier.
  const m = catalog.methodology;
  const ranked = offered.flatMap((model) => {
    const cells = errors(model);
    const w = wait(model);
    if (langs.length === 0 || missing(model).length > 0 || cells.some((e) => e === undefined) || w === undefined) {
      return [];
    }
    const values = cells as number[];
    const cost = geometricMean(values) + m.waitWeight * Math.max(0, w - m.freeWaitSeconds);
    return [{ model, cost, worst: Math.max(...values) }];
  });
  const fit = ranked.filter((r) => r.worst <= m.maxLanguageErrorPercent);
  const rankList = (fit.length > 0 ? fit : ranked).slice().sort((a, b) => a.cost - b.cost);
  const rank = new Map(rankList.map((r, i) => [r.model, i]));

  const rows: GroupRow[] = offered.map((model) => ({
    model,
    role: roleOf(model),
    missing: missing(model),
    error: meanError(model),
    wait: wait(model),
  }));
  const rowRank = (row: GroupRow) => rank.get(row.model) ?? 100 + (row.error ?? 99);
  const groups = {
    picks: picks.map((p) => rows.find((r) => r.model === p.model)!),
    others: rows.filter((r) => r.role === null && r.missing.length === 0).sort((a, b) => rowRank(a) - rowRank(b)),
    partial: rows
      .filter((r) => r.role === null && r.missing.length > 0)
      .sort((a, b) => a.missing.length - b.missing.length || (a.error ?? 99) - (b.error ?? 99)),
  };

  return { tier, offered, picks, groups, grading, infoFor, catalogFor, runnable };
}

// Download state of one model.
export type DownloadStateName = "checking" | "downloading" | "ready" | "none" | "failed";

export interface ModelDownloadState {
  state: DownloadStateName;
  progress?: number;
  etaSeconds?: number | null;
  downloaded?: number;
  total?: number;
  bytesPerSec?: number | null;
}

export interface DownloadSlices {
  models: readonly ModelInfo[];
  downloadingModels: Readonly<Record<string, true>>;
  verifyingModels: Readonly<Record<string, true>>;
  downloadProgress: Readonly<Record<string, DownloadProgress>>;
}

export function modelDownloadState(state: DownloadSlices, id: string): ModelDownloadState {
  if (state.verifyingModels[id]) return { state: "checking" };
  if (state.downloadingModels[id]) {
    const p = state.downloadProgress[id];
    const speed = p?.bytes_per_sec ?? 0;
    const downloaded = p?.downloaded ?? 0;
    const total = p?.total ?? 0;
    return {
      state: "downloading",
      progress: p ? p.percentage / 100 : 0,
      downloaded,
      total,
      bytesPerSec: speed > 0 ? speed : null,
      etaSeconds: total > 0 && speed > 0 ? (total - downloaded) / speed : null,
    };
  }
  const info = state.models.find((m) => m.id === id);
  return { state: info?.is_downloaded ? "ready" : "none" };
}

const MIB = 1_048_576;

export function formatModelSize(mb: number | null | undefined): string {
  if (mb === null || mb === undefined || !Number.isFinite(mb) || mb <= 0) return i18n.t("common.unknownSize");
  const fixed = (value: number, digits: number) =>
    value.toLocaleString(undefined, { minimumFractionDigits: digits, maximumFractionDigits: digits });
  if (mb >= 1024) {
    const gb = mb / 1024;
    return `${fixed(gb, gb >= 10 ? 0 : 1)} GB`;
  }
  return `${fixed(mb, mb >= 100 ? 0 : 1)} MB`;
}

export const DownloadFormat = {
  percent(state: ModelDownloadState): number {
    return Math.min(99, Math.floor((state.progress ?? 0) * 100));
  },
  sizes(state: ModelDownloadState, sizeMb: number | null | undefined): { done: string; total: string } {
    const total = state.total ?? 0;
    return {
      done: formatModelSize(Math.max(state.downloaded ?? 0, 1) / MIB),
      total: total > 0 ? formatModelSize(Math.max(total, 1) / MIB) : formatModelSize(sizeMb),
    };
  },
  time(seconds: number | null | undefined, language: string): string | undefined {
    if (seconds === null || seconds === undefined) return undefined;
    const minutes = seconds >= 60;
    const value = minutes ? Math.ceil(seconds / 60) : Math.ceil(seconds);
    const unit = minutes ? "minute" : "second";
    try {
      return new Intl.NumberFormat(language, { style: "unit", unit, unitDisplay: "short" }).format(value);
    } catch {
      return `${value} ${minutes ? "min" : "sec"}`;
    }
  },
  speed(bytesPerSec: number | null | undefined, t: TFunction): string | undefined {
    if (bytesPerSec === null || bytesPerSec === undefined) return undefined;
    return t("modelSelector.downloadSpeed", { speed: (bytesPerSec / MIB).toFixed(1) });
  },
};

// The catalogue's own copy is the default here; the footer's model control
// passes the catalogue once it has loaded it.
export function modelDisplayDescription(
  model: Pick<ModelInfo, "id" | "description" | "is_custom" | "source">,
  t: TFunction,
  catalog: UiCatalog = uiCatalog,
): string {
  return describeModel(model, t, catalog);
}

export { catalogDescription, hubRepo, modelDisplayName };

export function replacementFor(models: readonly ModelInfo[], retired: RetiredModel): ModelInfo | undefined {
  return models.find((m) => hubRepo(m) === retired.replacement_repo);
}

// Speed level of a wait: the number of edges above it.
const SPEED_EDGES = [2, 3.5, 7.5, 20];
export function speedLevel(wait: number | undefined): number {
  if (wait === undefined) return 0;
  return SPEED_EDGES.filter((edge) => edge > wait).length;
}

// The registry model as a row of the model table. A "shipped" model came
// with the program and is graded from its own measurements.
export type EntryKind = "shipped" | "custom" | "legacy" | "curated" | "catalog";

export interface ModelRowEntry {
  id: string;
  name: string;
  description: string;
  languages: string[];
  streaming: boolean;
  translate: boolean;
  sizeMb: number;
  quant: string | null;
  model: CatalogModel | null;
  kind: EntryKind;
  info: ModelInfo;
}

const QUANT = /[._-](IQ\d+_\w+|Q\d+(?:_\w+)?|F16|BF16|F32)\.gguf$/i;

export function modelRowEntry(info: ModelInfo, t: TFunction, catalog: UiCatalog = uiCatalog): ModelRowEntry {
  const shipped = catalog.shippedModels.get(info.id) ?? null;
  const repo = info.is_custom ? null : hubRepo(info);
  const model = shipped ?? (repo ? (catalog.models.find((m) => m.role === "asr" && m.repository === repo) ?? null) : null);
  const quant = info.filename?.match(QUANT)?.[1]?.toUpperCase() ?? model?.quant ?? null;
  const kind: EntryKind = shipped
    ? "shipped"
    : info.is_custom
    ? "custom"
    : isLegacySource(info)
      ? "legacy"
      : model?.curated
        ? "curated"
        : "catalog";
  return {
    id: info.id,
    name: modelDisplayName(info, t),
    description: modelDisplayDescription(info, t, catalog),
    languages: info.supported_languages ?? [],
    streaming: info.supports_streaming,
    translate: info.supports_translation,
    sizeMb: Number(info.size_mb),
    quant,
    model,
    kind,
    info,
  };
}

// Deletes the files of a retired model; reports whether that worked.
export async function removeRetiredModel(id: string): Promise<boolean> {
  const answer = await commands.deleteRetiredModel(id);
  if (answer.status === "error") {
    console.warn(`Failed to delete retired model ${id}:`, answer.error);
    return false;
  }
  return true;
}
