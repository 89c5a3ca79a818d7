// The model catalogue compiled into the interface (the same document the
// native side compiles), with the recommendation: which models suit a list of
// spoken languages best, faster and more accurately, and accuracy grades.
// The models that ship with Vumo lie outside the catalogue; their own
// measurements (shippedModels.json) grade them the same way.

import catalogDocument from "../../../src/catalog/catalog.json";
import shippedDocument from "./shippedModels.json";
import {
  buildSpeechLanguages,
  modelSupports,
  normalizeCode,
  SpeechLanguages,
} from "../components/languages/spokenLanguages";

export interface CatalogFile {
  filename?: string;
  size: number;
}

export interface CatalogModel {
  id: string;
  name: string;
  description: string;
  repository: string;
  role: string;
  curated?: boolean;
  languages: string[];
  capabilities?: { streaming?: boolean; translate?: boolean; languageDetection?: boolean };
  quant?: string;
  files?: Record<string, CatalogFile>;
}

export interface AccuracyCell {
  error: number;
  ciLower?: number;
}

export interface ModelResults {
  accuracy?: Record<string, AccuracyCell>;
  performance?: { accelerated?: number; cpu?: number };
}

export interface Methodology {
  dictationSeconds: number;
  freeWaitSeconds: number;
  waitWeight: number;
  overallMaxWaitSeconds: number;
  maxLanguageErrorPercent: number;
  noteMinErrorPercent: number;
  experimentalMaxErrorPercent: number;
  fastCpuMaxWaitSeconds: number;
  accurateMaxWaitSeconds: number;
}

export interface CatalogDocument {
  schema: number;
  methodology: Methodology;
  languageDetector: string;
  models: CatalogModel[];
  results: Record<string, ModelResults>;
  // Each speech language's name in its own language, when the build added them.
  nativeNames?: Record<string, string>;
}

// A model that ships with the program, described as a catalogue model with
// its results.
export interface ShippedModel {
  id: string;
  filename: string;
  name: string;
  description: string;
  family: string;
  languages: string[];
  capabilities: { streaming: boolean; translate: boolean; languageDetection: boolean };
  results: ModelResults;
}

export interface ShippedDocument {
  models: ShippedModel[];
}

export type SpeedTier = "accelerated" | "cpu";
export type CatalogRole = "best" | "fast" | "accurate";
export type GradeLetter = "A" | "B" | "C" | "D" | "F" | "none";

export interface Grade {
  letter: GradeLetter;
  label: string;
  unsupported?: boolean;
}

export interface Recommendation {
  model: CatalogModel;
  roles: CatalogRole[];
}

const D_LIMIT = 30;
const C_LIMIT = 20;
const BANDS: readonly [GradeLetter, number][] = [
  ["A", 5],
  ["B", 10],
  ["C", C_LIMIT],
];
const STEP = Math.cbrt(2);

// The grade of a word error percentage; the label carries an ASCII "-" (see
// shownGrade for the minus sign).
export function accuracyGrade(error: number): Grade {
  if (error >= D_LIMIT) return { letter: "F", label: "F" };
  if (error >= C_LIMIT) return { letter: "D", label: "D" };
  const [letter, limit] = BANDS.find(([, t]) => t > error)!;
  const suffix = error < limit / (STEP * STEP) ? "+" : error < limit / STEP ? "" : "-";
  return { letter, label: letter + suffix };
}

export function shownGrade(grade: Grade): Grade {
  return { ...grade, label: grade.label.replace("-", "\u2212") };
}

// Distinct normalised codes in first-seen order.
export function distinctLanguages(languages: readonly string[]): string[] {
  return [...new Set(languages.map(normalizeCode))];
}

export function geometricMean(values: readonly number[]): number {
  return Math.exp(values.reduce((sum, v) => sum + Math.log(v), 0) / values.length);
}

interface Candidate {
  model: CatalogModel;
  error: number;
  worstError: number;
  waitSeconds: number;
  cpuWaitSeconds: number | null;
  manual: boolean;
  score: number;
}

function lowest<T>(items: readonly T[], cost: (item: T) => number): T | undefined {
  let best: T | undefined;
  let bestCost = Infinity;
  for (const item of items) {
    const c = cost(item);
    if (c < bestCost) {
      best = item;
      bestCost = c;
    }
  }
  return best;
}

export class UiCatalog {
  readonly methodology: Methodology;
  readonly models: readonly CatalogModel[];
  readonly curatedModels: readonly CatalogModel[];
  readonly languageDetectionModel: CatalogModel;
  readonly speechLanguages: SpeechLanguages;
  // The shipped models, by their registry id.
  readonly shippedModels: ReadonlyMap<string, CatalogModel>;
  private readonly shippedResults: ReadonlyMap<CatalogModel, ModelResults>;

  constructor(
    readonly data: CatalogDocument,
    shipped: ShippedDocument = { models: [] },
  ) {
    this.methodology = data.methodology;
    this.models = data.models;
    const results = new Map<CatalogModel, ModelResults>();
    this.shippedModels = new Map(
      shipped.models.map((s) => {
        const model: CatalogModel = {
          id: s.id,
          name: s.name,
          description: s.description,
          repository: `shipped:${s.id}`,
          role: "asr",
          curated: false,
          languages: s.languages,
          capabilities: s.capabilities,
        };
        results.set(model, s.results);
        return [s.id, model];
      }),
    );
    this.shippedResults = results;
    this.curatedModels = data.models.filter((m) => m.curated === true && m.role === "asr");
    const detector = data.models.find((m) => m.id === data.languageDetector);
    if (!detector) throw new Error(`Catalog has no language detector ${data.languageDetector}`);
    const quant = detector.quant ?? "";
    if (!detector.files?.[quant]) throw new Error(`${detector.id} has no ${quant} file`);
    this.languageDetectionModel = detector;
    this.speechLanguages = new SpeechLanguages(buildSpeechLanguages(data.models, data.nativeNames));
  }

  results(model: CatalogModel): ModelResults | undefined {
    return this.shippedResults.get(model) ?? this.data.results[model.id];
  }

  languageError(model: CatalogModel, language: string): number | undefined {
    return this.results(model)?.accuracy?.[normalizeCode(language)]?.error;
  }

  languageAccuracyGrade(model: CatalogModel, language: string): Grade | undefined {
    const error = this.languageError(model, language);
    return error === undefined ? undefined : accuracyGrade(error);
  }

  modelWaitSeconds(model: CatalogModel, tier: SpeedTier = "accelerated"): number | undefined {
    const factor = this.results(model)?.performance?.[tier];
    if (!factor) return undefined;
    return this.methodology.dictationSeconds / factor;
  }

  // The languages of `languages` that a multi-language model without its own
  // detection needs Vumo's detector for, and that the detector lacks.
  private needsDetectorHelp(model: CatalogModel, languages: readonly string[]): boolean {
    if (model.capabilities?.languageDetection) return false;
    if (distinctLanguages(model.languages).length <= 1) return false;
    const detector = new Set(distinctLanguages(this.languageDetectionModel.languages));
    return languages.some((code) => modelSupports(model.languages, code) && !detector.has(code));
  }

  private candidates(languages: readonly string[], models: readonly CatalogModel[]): Candidate[] {
    const m = this.methodology;
    const out: Candidate[] = [];
    if (languages.length === 0) return out;
    for (const model of models) {
      if (!languages.every((code) => modelSupports(model.languages, code))) continue;
      const results = this.results(model);
      const accelerated = results?.performance?.accelerated;
      if (!results || !accelerated) continue;
      const errors = languages.map((code) => results.accuracy?.[code]?.error);
      if (errors.some((e) => e === undefined)) continue;
      const cells = errors as number[];
      const error = geometricMean(cells);
      const waitSeconds = m.dictationSeconds / accelerated;
      const cpu = results.performance?.cpu;
      out.push({
        model,
        error,
        worstError: Math.max(...cells),
        waitSeconds,
        cpuWaitSeconds: cpu ? m.dictationSeconds / cpu : null,
        manual: languages.length > 1 && this.needsDetectorHelp(model, languages),
        score: error + m.waitWeight * Math.max(0, waitSeconds - m.freeWaitSeconds),
      });
    }
    return out;
  }

  // The best, the fastest and the most accurate of `pool` (the curated
  // catalogue unless given) for the languages.
  recommend(spoken: readonly string[], pool: readonly CatalogModel[] = this.curatedModels): Recommendation[] {
    const m = this.methodology;
    const languages = distinctLanguages(spoken);
    if (languages.length === 0) return [];
    const candidates = this.candidates(languages, pool);
    if (candidates.length === 0) return this.unbenchmarked(languages, pool);

    const eligible = candidates.filter((c) => c.worstError < m.maxLanguageErrorPercent);
    const automatic = eligible.filter((c) => !c.manual);
    const chosen = eligible.length === 0 ? candidates : automatic.length > 0 ? automatic : eligible;

    let best: Candidate;
    let fast: Candidate;
    let accurate: Candidate;
    if (eligible.length > 0) {
      const quick = chosen.filter((c) => c.waitSeconds <= m.overallMaxWaitSeconds);
      best = lowest(quick.length > 0 ? quick : chosen, (c) => c.score)!;
      const withCpu = chosen.filter((c) => c.cpuWaitSeconds !== null);
      const fastCpu = withCpu.filter((c) => c.cpuWaitSeconds! <= m.fastCpuMaxWaitSeconds);
      fast =
        withCpu.length === 0
          ? best
          : fastCpu.length > 0
            ? lowest(fastCpu, (c) => c.error)!
            : lowest(withCpu, (c) => c.cpuWaitSeconds! + c.error / 1000)!;
      const patient = chosen.filter((c) => c.waitSeconds <= m.accurateMaxWaitSeconds);
      accurate = lowest(patient.length > 0 ? patient : chosen, (c) => c.error)!;
    } else {
      best = lowest(chosen, (c) => c.worstError + c.error / 1000)!;
      fast = best;
      accurate = best;
    }

    const out: Recommendation[] = [];
    const add = (candidate: Candidate, role: CatalogRole) => {
      const entry = out.find((r) => r.model === candidate.model);
      if (entry) entry.roles.push(role);
      else out.push({ model: candidate.model, roles: [role] });
    };
    add(best, "best");
    add(fast, "fast");
    add(accurate, "accurate");
    return out;
  }

  private unbenchmarked(languages: readonly string[], pool: readonly CatalogModel[]): Recommendation[] {
    const all = pool.filter((model) =>
      languages.every((code) => modelSupports(model.languages, code)),
    );
    const helped = all.filter((model) => languages.length === 1 || !this.needsDetectorHelp(model, languages));
    const chosen = (helped.length > 0 ? helped : all).slice();
    const count = (model: CatalogModel) => languages.filter((code) => modelSupports(model.languages, code)).length;
    chosen.sort((a, b) => count(b) - count(a) || a.name.localeCompare(b.name));
    return chosen.length === 0 ? [] : [{ model: chosen[0], roles: ["best", "fast", "accurate"] }];
  }

  // Languages no curated model hears with an error below the eligibility
  // limit (none measured, or the best measurement at or above it).
  weakLanguages(spoken: readonly string[]): string[] {
    return distinctLanguages(spoken).filter((code) => {
      const errors = this.curatedModels
        .filter((model) => modelSupports(model.languages, code))
        .map((model) => this.languageError(model, code))
        .filter((e): e is number => e !== undefined);
      return errors.length === 0 || Math.min(...errors) >= this.methodology.maxLanguageErrorPercent;
    });
  }
}

export const uiCatalog = new UiCatalog(
  catalogDocument as unknown as CatalogDocument,
  shippedDocument as unknown as ShippedDocument,
);
