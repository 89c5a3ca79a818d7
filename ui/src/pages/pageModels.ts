// What the settings pages need to know about models: the current model and
// the model list, the speech languages with the weakly served ones, and the
// language detector's download. The models store provides all of it; until it
// is connected (`providePageModels`), a small stand-in reads the same facts
// with the model commands once per page visit.

import { useCallback, useEffect, useMemo, useState } from "react";
import { commands, type ModelInfo } from "../../shared/bindings";
import { listen } from "../../shared/bridge";
import { buildSpeechLanguages, SpeechLanguages } from "../components/languages/spokenLanguages";
import { useSettingsStore } from "../stores/settingsStore";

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

function useCommandModels(): PageModels {
  const selected = useSettingsStore((s) => s.settings?.selected_model);
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [currentModel, setCurrentModel] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    void Promise.all([commands.getAvailableModels(), commands.getCurrentModel()])
      .then(([list, current]) => {
        if (gone) return;
        if (list.status === "ok") setModels(list.data);
        setCurrentModel(current.status === "ok" && current.data ? current.data : null);
      })
      .catch((error) => console.error("Failed to load models:", error));
    return () => {
      gone = true;
    };
  }, [selected]);
  const speechLanguages = useMemo(
    () =>
      new SpeechLanguages(
        buildSpeechLanguages(models.map((m) => ({ role: "asr", languages: m.supported_languages }))),
      ),
    [models],
  );
  return { currentModel, models, speechLanguages, weakLanguages: () => [] };
}

function useCommandDetector(): LanguageDetectorDownload {
  const [downloaded, setDownloaded] = useState<boolean | null>(null);
  const [downloading, setDownloading] = useState(false);
  const ask = useCallback(() => {
    commands
      .isLanguageDetectorDownloaded()
      .then(setDownloaded)
      .catch((error) => console.error("Failed to check the language detector:", error));
  }, []);
  useEffect(() => {
    ask();
    let stop: (() => Promise<void>) | undefined;
    let gone = false;
    void listen("model-download-complete", ask)
      .then((s) => (gone ? void s() : (stop = s)))
      .catch(() => undefined);
    return () => {
      gone = true;
      void stop?.();
    };
  }, [ask]);
  return {
    downloaded,
    downloading,
    percent: 0,
    sizeText: "",
    async download() {
      setDownloading(true);
      try {
        await commands.downloadLanguageDetector();
      } finally {
        setDownloading(false);
      }
      ask();
    },
    cancel() {
      setDownloading(false);
      void commands.cancelDownload("language-detector");
    },
  };
}

let modelsSource: () => PageModels = useCommandModels;
let detectorSource: () => LanguageDetectorDownload = useCommandDetector;

// Connects the pages to the models store; called once before the first render.
export function providePageModels(models: () => PageModels, detector: () => LanguageDetectorDownload): void {
  modelsSource = models;
  detectorSource = detector;
}

export const usePageModels = (): PageModels => modelsSource();
export const useLanguageDetector = (): LanguageDetectorDownload => detectorSource();
