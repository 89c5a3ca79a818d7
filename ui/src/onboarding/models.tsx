// The models onboarding offers and the one it sets up: the screens and the
// flow share these, so they sit below all of them.

import { useCallback, useRef, type ReactNode } from "react";
import { useCatalogForLanguages } from "../models/hooks";
import { modelDownloadState, type CatalogForLanguages, type ModelDownloadState } from "../models/views";
import { useModels } from "../stores/modelsStore";
import { useSettingsStore } from "../stores/settingsStore";
import { DownloadStatusLine } from "./Frame";
import { useOnboarding } from "./store";

export interface OnboardingModels {
  view: CatalogForLanguages;
  stateOf: (id: string) => ModelDownloadState;
}

// The recommendation for onboarding's languages and the download state of
// each model, where the target reads failed once its download stopped.
export function useOnboardingModels(): OnboardingModels {
  const languages = useOnboarding((s) => s.languages);
  const downloadId = useOnboarding((s) => s.downloadId);
  const downloadFailed = useOnboarding((s) => s.downloadFailed);
  const view = useCatalogForLanguages(languages.length > 0 ? languages : ["en"], { installed: true });
  const models = useModels((s) => s.models);
  const downloadingModels = useModels((s) => s.downloadingModels);
  const verifyingModels = useModels((s) => s.verifyingModels);
  const downloadProgress = useModels((s) => s.downloadProgress);
  const stateOf = useCallback(
    (id: string) => {
      const state = modelDownloadState({ models, downloadingModels, verifyingModels, downloadProgress }, id);
      return state.state === "none" && id === downloadId && downloadFailed ? { state: "failed" as const } : state;
    },
    [models, downloadingModels, verifyingModels, downloadProgress, downloadId, downloadFailed],
  );
  return { view, stateOf };
}

// The model onboarding sets up, with its state and status line.
export function useTargetStatus(models: OnboardingModels): { id: string | null; name: string; state: ModelDownloadState; line: ReactNode } {
  const downloadId = useOnboarding((s) => s.downloadId);
  const preview = useOnboarding((s) => s.preview);
  const selected = useSettingsStore((s) => s.settings?.selected_model ?? null);
  const id = downloadId ?? selected;
  const state: ModelDownloadState = id ? models.stateOf(id) : { state: "none" };
  const seen = useRef(false);
  if (state.state === "downloading" || state.state === "checking") seen.current = true;
  const catalog = id ? models.view.catalogFor(id) : undefined;
  const info = catalog ? models.view.infoFor(catalog) : undefined;
  const name = catalog?.name ?? id ?? "";
  const line =
    id && !preview ? <DownloadStatusLine name={name} state={state} sizeMb={info?.size_mb ?? 0} seenRunning={seen.current} /> : null;
  return { id, name, state, line };
}
