// The decisions of the onboarding flow that do not depend on drawing: the
// step sequence and navigation, the download target, the choose rule and the
// demo's sample sentences.

import type { ChineseScriptChoice } from "../components/languages/spokenLanguages";
import { isChinese, normalizeCode } from "../components/languages/spokenLanguages";
import type { CatalogForLanguages, ModelDownloadState } from "../models/views";
import { modelsStore } from "../stores/modelsStore";
import { onboardingStore, STEPS, type Step } from "./store";

export function stepSequence(permissionsNeeded: boolean, welcomeBack: boolean): Step[] {
  return STEPS.filter((s) => s !== "permissions" || permissionsNeeded || welcomeBack);
}

export function shownStep(step: Step, sequence: readonly Step[]): Step {
  return sequence.includes(step) ? step : sequence[0];
}

export function nextStep(sequence: readonly Step[], current: Step): Step | "finish" {
  const at = sequence.indexOf(current);
  return at + 1 < sequence.length ? sequence[at + 1] : "finish";
}

export function previousStep(sequence: readonly Step[], current: Step): Step | null {
  const at = sequence.indexOf(current);
  return at > 0 ? sequence[at - 1] : null;
}

// The step's change, clearing the return point when it is reached.
export function goTo(step: Step, returnTo: Step | null): { step: Step; returnTo?: null } {
  return step === returnTo ? { step, returnTo: null } : { step };
}

export type StateOf = (modelId: string) => ModelDownloadState;

// Which download the onboarding follows once the model list is known:
// a target that is neither running nor on disk has failed; without a target,
// a model already on disk becomes it (the selected one, else a recommended
// one, else the first).
export function downloadTargetChange(
  view: CatalogForLanguages,
  stateOf: StateOf,
  downloadId: string | null,
  selectedModel: string | null | undefined,
): { downloadFailed: true } | { downloadId: string } | null {
  if (downloadId) {
    const model = view.catalogFor(downloadId) ?? view.offered.find((m) => m.id === downloadId);
    const info = model ? view.infoFor(model) : undefined;
    if (info && stateOf(info.id).state === "none") return { downloadFailed: true };
    return null;
  }
  const onDisk = view.offered.filter((m) => {
    const info = view.infoFor(m);
    return info && view.runnable(m) ? stateOf(info.id).state === "ready" : false;
  });
  if (onDisk.length === 0) return null;
  const chosen =
    onDisk.find((m) => view.infoFor(m)?.id === selectedModel) ??
    onDisk.find((m) => view.picks.some((p) => p.model === m)) ??
    onDisk[0];
  return { downloadId: view.infoFor(chosen)!.id };
}

// Starts the download of the record of a catalogue model; marks the target
// failed when it ends without the model on disk.
export async function startDownload(recordId: string): Promise<void> {
  onboardingStore.getState().set({ downloadFailed: false });
  const ok = await modelsStore.getState().downloadModel(recordId);
  const onDisk = modelsStore.getState().models.find((m) => m.id === recordId)?.is_downloaded === true;
  if (!ok && !onDisk && onboardingStore.getState().downloadId === recordId) {
    onboardingStore.getState().set({ downloadFailed: true });
  }
}

// The choose rule of the model step: cancels another running target, starts
// this one unless it is on disk or already the target. Ids are registry ids.
export function chooseModel(view: CatalogForLanguages, stateOf: StateOf, chosenId: string, targetId: string | null): boolean {
  const model = view.catalogFor(chosenId);
  const info = model ? view.infoFor(model) : undefined;
  if (!model || !info) return false;
  if (targetId && targetId !== chosenId && view.catalogFor(targetId) && stateOf(targetId).state === "downloading") {
    void modelsStore.getState().cancelDownload(targetId);
  }
  const state = stateOf(chosenId).state;
  if ((state !== "ready" && chosenId !== targetId) || state === "failed") void startDownload(chosenId);
  return true;
}

// Sample sentences of the demo, per language.
const MESSAGES: Readonly<Record<string, string>> = {
  es: "¿Podemos mover la revisión de diseño de mañana a las tres? Necesito un poco más de tiempo para terminar los bocetos.",
  fr: "On peut décaler la revue de design de demain à quinze heures ? J'ai besoin d'un peu plus de temps pour finir les maquettes.",
  de: "Können wir das Design-Review morgen auf drei Uhr verschieben? Ich brauche noch etwas Zeit, um die Entwürfe fertigzustellen.",
  ja: "明日のデザインレビューを3時に変更できますか？モックアップを仕上げるのにもう少し時間が必要です。",
  ko: "내일 디자인 리뷰를 3시로 옮길 수 있을까요? 목업을 마무리하려면 시간이 조금 더 필요해요.",
  pt: "Podemos passar a revisão de design de amanhã para as três? Preciso de mais um pouco de tempo para terminar os protótipos.",
  ru: "Можно перенести завтрашний дизайн-ревью на три часа? Мне нужно ещё немного времени, чтобы закончить макеты.",
  it: "Possiamo spostare la revisione del design di domani alle tre? Mi serve ancora un po' di tempo per finire i mock-up.",
  "zh-Hans": "明天的设计评审能改到三点吗？我需要多一点时间完成样稿。",
  "zh-Hant": "明天的設計審查可以改到三點嗎？我需要多一點時間完成樣稿。",
  "zh-HK": "聽日嘅設計評審可唔可以改到三點？我需要多啲時間整完啲樣稿。",
};

const ENGLISH = [
  "Yes! Running ten minutes late, save me a seat.",
  "Picnic in the park on Saturday, then dinner at Rosa's. Bring the blue blanket and the good speaker.",
];

export type DemoMode = "hold" | "tap";

export function sampleSentence(mode: DemoMode, languages: readonly string[], script: ChineseScriptChoice): { text: string; lang: string } {
  const index = mode === "hold" ? 0 : 1;
  const list = languages.length > 0 ? languages : ["en"];
  const language = normalizeCode(list[index % list.length]);
  const key = isChinese(language) ? script : language;
  const message = MESSAGES[key];
  if (!message) return { text: ENGLISH[index], lang: "en" };
  const sentences = message.match(/[^?？。！!.]+[?？。！!.]*\s*/g)?.map((s) => s.trim()).filter(Boolean) ?? [message];
  return { text: sentences[index % sentences.length], lang: isChinese(language) ? script : language };
}
