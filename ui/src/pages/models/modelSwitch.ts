// Switching the model from the Models page. The state outlives the page, so a
// switch that waits for a download still happens after the user has left it.

import { createStore, useStore } from "zustand";
import { hasActiveJobs, jobsStore } from "../../stores/jobsStore";
import { modelsStore } from "../../stores/modelsStore";

export interface ModelSwitchState {
  switching: string | null;
  target: string | null;
}

export const modelSwitchStore = createStore<ModelSwitchState>()(() => ({ switching: null, target: null }));

export function useModelSwitch<T>(select: (state: ModelSwitchState) => T): T {
  return useStore(modelSwitchStore, select);
}

const busy = () => hasActiveJobs(jobsStore.getState());
const onDisk = (id: string) => modelsStore.getState().models.find((m) => m.id === id)?.is_downloaded === true;

export async function switchTo(id: string): Promise<void> {
  if (busy()) {
    modelSwitchStore.setState({ target: null });
    return;
  }
  modelSwitchStore.setState({ switching: id, target: null });
  try {
    await modelsStore.getState().selectModel(id);
  } finally {
    if (modelSwitchStore.getState().switching === id) modelSwitchStore.setState({ switching: null });
  }
}

// Resolves once the running download of `id` has ended, with whether the
// model is then on disk.
export function waitForDownload(id: string): Promise<boolean> {
  return new Promise((resolve) => {
    const stop = modelsStore.subscribeDerived(
      (s) => id in s.downloadingModels || id in s.verifyingModels,
      (running) => {
        if (running) return;
        stop();
        void modelsStore
          .getState()
          .loadModels()
          .then(() => resolve(onDisk(id)));
      },
    );
  });
}

export async function activateModel(id: string): Promise<void> {
  if (onDisk(id)) {
    await switchTo(id);
    return;
  }
  // While background jobs run the model only downloads.
  if (!busy()) modelSwitchStore.setState({ target: id });
  const ok = id in modelsStore.getState().downloadingModels
    ? await waitForDownload(id)
    : await modelsStore.getState().downloadModel(id);
  if (ok && modelSwitchStore.getState().target === id) await switchTo(id);
}

export function stopDownload(id: string): void {
  if (modelSwitchStore.getState().target === id) modelSwitchStore.setState({ target: null });
  void modelsStore.getState().cancelDownload(id);
}
