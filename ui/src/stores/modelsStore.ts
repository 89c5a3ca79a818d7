// The main window's mirror of the native model registry: the model list, the
// selected model, downloads, verifications and their progress, and the model
// commands. Every change makes new maps, so views that select a slice see it
// change by identity.

import { createStore, useStore } from "zustand";
import { commands, type ModelInfo, type Result } from "../../shared/bindings";
import { listen } from "../../shared/bridge";
import i18n from "../../shared/i18n";
import { noticesStore } from "./noticesStore";

export interface DownloadProgress {
  model_id: string;
  downloaded: number;
  total: number;
  percentage: number;
  bytes_per_sec?: number | null;
}

type IdSet = Readonly<Record<string, true>>;

export interface ModelsState {
  models: ModelInfo[];
  currentModel: string;
  downloadingModels: IdSet;
  verifyingModels: IdSet;
  downloadProgress: Readonly<Record<string, DownloadProgress>>;
  loading: boolean;
  initialized: boolean;
  isRescanning: boolean;

  loadModels(): Promise<void>;
  loadCurrentModel(): Promise<void>;
  rescanLocalModels(): Promise<void>;
  selectModel(id: string): Promise<boolean>;
  downloadModel(id: string): Promise<boolean>;
  cancelDownload(id: string): Promise<boolean>;
  deleteModel(id: string): Promise<boolean>;
  initialize(): Promise<void>;
}

export const downloadNoticeKey = (id: string) => `model-download:${id}`;

function without<T>(map: Readonly<Record<string, T>>, id: string): Record<string, T> {
  if (!(id in map)) return map as Record<string, T>;
  const next = { ...map };
  delete next[id];
  return next;
}

// A command answer, with a thrown failure read as an error answer.
async function settle<T>(call: () => Promise<Result<T>>): Promise<Result<T>> {
  try {
    return await call();
  } catch (error) {
    return { status: "error", error: String(error) };
  }
}

export function createModelsStore() {
  const store = createStore<ModelsState>()((set, get) => {
    const forget = (id: string) =>
      set((s) => ({
        downloadingModels: without(s.downloadingModels, id),
        verifyingModels: without(s.verifyingModels, id),
        downloadProgress: without(s.downloadProgress, id),
      }));
    const reloadAll = () => {
      void get().loadModels();
      void get().loadCurrentModel();
    };

    return {
      models: [],
      currentModel: "",
      downloadingModels: {},
      verifyingModels: {},
      downloadProgress: {},
      loading: true,
      initialized: false,
      isRescanning: false,

      async loadModels() {
        try {
          const answer = await settle(() => commands.getAvailableModels());
          if (answer.status !== "ok") return;
          const models = answer.data;
          set((s) => {
            const downloading: Record<string, true> = { ...s.downloadingModels };
            const listed = new Set(models.filter((m) => m.is_downloading).map((m) => m.id));
            for (const id of listed) downloading[id] = true;
            for (const id of Object.keys(downloading)) {
              if (!listed.has(id) && !(id in s.downloadProgress)) delete downloading[id];
            }
            return { models, downloadingModels: downloading };
          });
        } finally {
          set({ loading: false });
        }
      },

      async loadCurrentModel() {
        try {
          const answer = await commands.getCurrentModel();
          if (answer.status === "ok") set({ currentModel: answer.data });
        } catch (error) {
          console.error("Failed to load current model:", error);
        }
      },

      async rescanLocalModels() {
        set({ isRescanning: true });
        try {
          await settle(() => commands.rescanLocalModels());
        } finally {
          set({ isRescanning: false });
        }
      },

      async selectModel(id) {
        const answer = await settle(() => commands.setActiveModel(id));
        if (answer.status !== "ok") return false;
        set({ currentModel: id });
        return true;
      },

      async downloadModel(id) {
        noticesStore.getState().clearLocal(downloadNoticeKey(id));
        set((s) => ({
          downloadingModels: { ...s.downloadingModels, [id]: true },
          downloadProgress: {
            ...s.downloadProgress,
            [id]: { model_id: id, downloaded: 0, total: 0, percentage: 0 },
          },
        }));
        const answer = await settle(() => commands.downloadModel(id));
        if (answer.status === "ok") return true;
        set((s) => ({
          downloadingModels: without(s.downloadingModels, id),
          downloadProgress: without(s.downloadProgress, id),
        }));
        return false;
      },

      async cancelDownload(id) {
        const answer = await settle(() => commands.cancelDownload(id));
        if (answer.status !== "ok") return false;
        set((s) => ({
          downloadingModels: without(s.downloadingModels, id),
          downloadProgress: without(s.downloadProgress, id),
        }));
        await get().loadModels();
        return true;
      },

      async deleteModel(id) {
        const answer = await settle(() => commands.deleteModel(id));
        if (answer.status !== "ok") return false;
        await get().loadModels();
        await get().loadCurrentModel();
        return true;
      },

      async initialize() {
        if (get().initialized) return;
        await Promise.all([get().loadModels(), get().loadCurrentModel()]);
        const on = <T>(event: string, handler: (payload: T) => void) =>
          listen<T>(event, ({ payload }) => handler(payload)).catch((error) =>
            console.error(`Failed to listen for ${event}:`, error),
          );
        void on<DownloadProgress>("model-download-progress", (progress) =>
          set((s) => ({ downloadProgress: { ...s.downloadProgress, [progress.model_id]: progress } })),
        );
        void on<string>("model-download-complete", (id) => {
          forget(id);
          void get().loadModels();
        });
        void on<{ model_id: string; error: string }>("model-download-failed", ({ model_id, error }) => {
          forget(model_id);
          noticesStore.getState().notify({
            title: i18n.t("errors.modelDownloadFailed"),
            detail: error,
            level: "error",
            key: downloadNoticeKey(model_id),
          });
        });
        void on<string>("model-verification-started", (id) =>
          set((s) => ({ verifyingModels: { ...s.verifyingModels, [id]: true } })),
        );
        void on<string>("model-verification-completed", (id) =>
          set((s) => ({ verifyingModels: without(s.verifyingModels, id) })),
        );
        void on<string>("model-download-cancelled", forget);
        for (const event of ["model-deleted", "model-state-changed", "models-updated"]) {
          void on<unknown>(event, reloadAll);
        }
        set({ initialized: true });
      },
    };
  });

  // Calls `listener` whenever the value derived by `select` changes.
  function subscribeDerived<T>(select: (state: ModelsState) => T, listener: (value: T, previous: T) => void) {
    let previous = select(store.getState());
    return store.subscribe((state) => {
      const value = select(state);
      if (Object.is(value, previous)) return;
      const old = previous;
      previous = value;
      listener(value, old);
    });
  }

  return Object.assign(store, { subscribeDerived });
}

export const modelsStore = createModelsStore();

export function useModels<T>(select: (state: ModelsState) => T): T {
  return useStore(modelsStore, select);
}
