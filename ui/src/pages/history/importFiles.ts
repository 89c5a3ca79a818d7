// Sending audio and video files to transcription, from the History page's
// file dialog or from files dropped on the window. The reads still waiting for
// their answer are kept here, so that the History page shows them whoever
// started them.

import { createStore, useStore } from "zustand";
import { commands } from "../../../shared/bindings";
import i18n from "../../../shared/i18n";
import { notify } from "../../stores/noticesStore";

export interface PendingRead {
  seq: number;
  name: string;
}

export const pendingReads = createStore<{ reads: PendingRead[] }>()(() => ({ reads: [] }));
let nextSeq = 1;

export const fileName = (path: string) => path.split(/[/\\]/).pop() ?? path;

// Returns how many files were accepted.
export async function importFiles(paths: readonly string[]): Promise<number> {
  const reads = paths.map((path) => ({ seq: nextSeq++, name: fileName(path) }));
  pendingReads.setState((s) => ({ reads: [...[...reads].reverse(), ...s.reads] }));
  let accepted = 0;
  const drop = (seqs: number[]) => pendingReads.setState((s) => ({ reads: s.reads.filter((r) => !seqs.includes(r.seq)) }));
  try {
    for (const [i, path] of paths.entries()) {
      const answer = await commands.transcribeFile(path).finally(() => drop([reads[i].seq]));
      if (answer.status === "ok") {
        accepted++;
        continue;
      }
      console.error("Failed to transcribe", path, answer.error);
      notify({
        title: i18n.t("settings.history.fileUnsupported", { name: reads[i].name }),
        // Why: a file without audio, a full disk, a file too long to keep.
        detail: String(answer.error),
        level: "error",
        key: `file:${path}`,
      });
    }
  } finally {
    // A failure of the bridge ends the batch: none of its reads is pending.
    drop(reads.map((r) => r.seq));
  }
  return accepted;
}

export const usePendingReads = () => useStore(pendingReads, (s) => s.reads);
