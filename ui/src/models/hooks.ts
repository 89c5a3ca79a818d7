// Reactive accessors over the models store for the model views.

import { useEffect, useMemo, useState } from "react";
import { commands } from "../../shared/bindings";
import { listen } from "../../shared/bridge";
import { modelsStore, useModels } from "../stores/modelsStore";
import { useSettingsStore } from "../stores/settingsStore";
import { formatModelSize } from "./views";
import { uiCatalog, type SpeedTier } from "./catalog";
import {
  computeCatalogForLanguages,
  modelDownloadState,
  type CatalogForLanguages,
  type CatalogViewOptions,
  type ModelDownloadState,
} from "./views";

// Whether a GPU is present is asked once per view; one is assumed until the
// answer arrives.
export function useSpeedTier(): SpeedTier {
  const accelerator = useSettingsStore((s) => s.settings?.transcribe_accelerator);
  const [gpu, setGpu] = useState(true);
  useEffect(() => {
    let live = true;
    commands
      .getAvailableAccelerators()
      .then((answer) => live && setGpu(answer.gpu_devices.length > 0))
      .catch(() => live && setGpu(false));
    return () => {
      live = false;
    };
  }, []);
  return gpu && accelerator !== "cpu" ? "accelerated" : "cpu";
}

export function useCatalogForLanguages(languages: readonly string[], options: CatalogViewOptions = {}): CatalogForLanguages {
  const models = useModels((s) => s.models);
  const tier = useSpeedTier();
  const key = languages.join(",");
  const installed = options.installed === true;
  return useMemo(
    () => computeCatalogForLanguages(key ? key.split(",") : [], models, tier, uiCatalog, { installed }),
    [key, models, tier, installed],
  );
}

export function useDownloadState(id: string | null | undefined): ModelDownloadState {
  const models = useModels((s) => s.models);
  const downloadingModels = useModels((s) => s.downloadingModels);
  const verifyingModels = useModels((s) => s.verifyingModels);
  const downloadProgress = useModels((s) => s.downloadProgress);
  if (!id) return { state: "none" };
  return modelDownloadState({ models, downloadingModels, verifyingModels, downloadProgress }, id);
}

export const DETECTOR_ID = "language-detector";
const detector = uiCatalog.languageDetectionModel;
export const detectorSizeText = formatModelSize(detector.files![detector.quant!].size / 1_048_576);

// The language detector's download, for the language rows of the settings.
export function useLanguageDetectorDownload() {
  const [downloaded, setDownloaded] = useState<boolean | null>(null);
  const [running, setRunning] = useState(false);
  const progress = useModels((s) => s.downloadProgress[DETECTOR_ID]);

  const ask = async () => {
    try {
      setDownloaded(await commands.isLanguageDetectorDownloaded());
    } catch (error) {
      console.error("Failed to check the language detector:", error);
    }
  };
  useEffect(() => {
    void ask();
    let live = true;
    let unlisten: (() => Promise<void>) | undefined;
    listen("model-download-complete", () => void ask())
      .then((fn) => (live ? (unlisten = fn) : void fn()))
      .catch((error) => console.error("Failed to listen for downloads:", error));
    return () => {
      live = false;
      void unlisten?.();
    };
  }, []);

  return {
    downloaded,
    downloading: running || progress !== undefined,
    percent: progress ? Math.round(progress.percentage) : 0,
    sizeText: detectorSizeText,
    async download() {
      setRunning(true);
      try {
        await commands.downloadLanguageDetector();
      } finally {
        setRunning(false);
      }
      await ask();
    },
    cancel() {
      setRunning(false);
      void modelsStore.getState().cancelDownload(DETECTOR_ID);
    },
  };
}
