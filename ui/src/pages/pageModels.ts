// What the settings pages need to know about models: the current model and
// the model list, the speech languages with the weakly served ones, and the
// language detector's download. The page's start-up connects them to the
// models store (`providePageModels`) before the first render.

import type { ModelInfo } from "../../shared/bindings";
import type { SpeechLanguages } from "../components/languages/spokenLanguages";

export interface LanguageDetectorDownload {
  // null until known
  downloaded: boolean | null;
  downloading: boolean;
  percent: number;
  sizeText: string;
  download(): Promise<void>;
  cancel(): void;
}

export interface PageModels {
  currentModel: string | null;
  models: ModelInfo[];
  speechLanguages: SpeechLanguages;
  // The chosen languages that no model serves well.
  weakLanguages(codes: readonly string[]): string[];
}

function notConnected(): never {
  throw new Error("The settings pages' models are not connected: call providePageModels before the first render");
}

let modelsSource: () => PageModels = notConnected;
let detectorSource: () => LanguageDetectorDownload = notConnected;

// Connects the pages to the models store; called once before the first render.
export function providePageModels(models: () => PageModels, detector: () => LanguageDetectorDownload): void {
  modelsSource = models;
  detectorSource = detector;
}

export const usePageModels = (): PageModels => modelsSource();
export const useLanguageDetector = (): LanguageDetectorDownload => detectorSource();
