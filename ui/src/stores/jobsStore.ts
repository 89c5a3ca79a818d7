// Background transcription jobs (imported files, re-transcribed entries) that
// are queued or running, fed only by the "transcription-job" event.

import { createStore, useStore } from "zustand";
import { events, type TranscriptionJobStatus } from "../../shared/bindings";

export type ActiveJobStatus = Extract<TranscriptionJobStatus, { state: "queued" | "running" }>;

export interface JobsState {
  jobs: Record<number, ActiveJobStatus>;
  initialized: boolean;
  initialize(): Promise<void>;
}

export function createJobsStore() {
  return createStore<JobsState>()((set, get) => ({
    jobs: {},
    initialized: false,
    async initialize() {
      if (get().initialized) return;
      set({ initialized: true });
      try {
        await events.transcriptionJob.listen(({ payload }) => {
          const { entry_id: id, status } = payload;
          if (status.state === "queued" || status.state === "running") {
            set((state) => ({ jobs: { ...state.jobs, [id]: status } }));
            return;
          }
          if (status.state === "failed") {
            console.error(`Transcription of entry ${id} failed:`, status);
          }
          set((state) => {
            if (!(id in state.jobs)) return state;
            const jobs = { ...state.jobs };
            delete jobs[id];
            return { jobs };
          });
        });
      } catch (error) {
        console.error("Failed to listen for transcription jobs:", error);
      }
    },
  }));
}

export const jobsStore = createJobsStore();

export function hasActiveJobs(state: Pick<JobsState, "jobs">): boolean {
  return Object.keys(state.jobs).length > 0;
}

export function useJobs<T>(select: (state: JobsState) => T): T {
  return useStore(jobsStore, select);
}
