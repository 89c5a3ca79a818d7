import { Check, Copy, FileAudio, FolderOpen, RotateCcw, Star, Trash2, X } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { commands, events, type HistoryEntry } from "../../../shared/bindings";
import { invoke } from "../../../shared/bridge";
import { ActionButton } from "../../components/settings";
import { cx } from "../../components/settings/cx";
import { useJobs, type ActiveJobStatus } from "../../stores/jobsStore";
import { notify } from "../../stores/noticesStore";
import { AudioPlayer } from "./AudioPlayer";
import { appendPage, applyUpdate, formatTimestamp, nextCursor, PAGE_SIZE } from "./historyList";
import { importFiles, usePendingReads } from "./importFiles";

export const MEDIA_EXTENSIONS = ["mp3", "m4a", "aac", "wav", "flac", "ogg", "oga", "opus", "aif", "aiff", "mp4", "m4v", "mov", "webm"];

// The entries of the page: the first page on opening, further pages on
// demand, live additions and changes from the native side.
export function useHistoryEntries() {
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [hasMore, setHasMore] = useState(true);
  const inFlight = useRef(false);
  const list = useRef<HistoryEntry[]>([]);
  list.current = entries;

  const loadFirst = useCallback(async () => {
    try {
      const answer = await commands.getHistoryEntries(null, PAGE_SIZE);
      if (answer.status === "error") {
        console.error("Failed to load history entries:", answer.error);
        return;
      }
      setEntries(answer.data.entries);
      setHasMore(answer.data.has_more);
    } catch (error) {
      console.error("Failed to load history entries:", error);
    } finally {
      setLoading(false);
    }
  }, []);

  const loadMore = useCallback(async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    try {
      const answer = await commands.getHistoryEntries(nextCursor(list.current), PAGE_SIZE);
      if (answer.status === "error") {
        console.error("Failed to load more history entries:", answer.error);
        return;
      }
      setEntries((current) => appendPage(current, answer.data.entries));
      setHasMore(answer.data.has_more);
    } catch (error) {
      console.error("Failed to load more history entries:", error);
    } finally {
      inFlight.current = false;
    }
  }, []);

  useEffect(() => {
    void loadFirst();
    let stop: (() => Promise<void>) | undefined;
    let gone = false;
    events.historyUpdatePayload
      .listen(({ payload }) => setEntries((current) => applyUpdate(current, payload)))
      .then((s) => (gone ? void s() : (stop = s)))
      .catch((error) => console.error("Failed to listen for history updates:", error));
    return () => {
      gone = true;
      void stop?.();
    };
  }, [loadFirst]);

  const toggleSaved = async (id: number) => {
    const flip = () => setEntries((current) => current.map((e) => (e.id === id ? { ...e, saved: !e.saved } : e)));
    flip();
    try {
      const answer = await commands.toggleHistoryEntrySaved(id);
      if (answer.status === "error") throw answer.error;
    } catch (error) {
      console.error("Failed to toggle saved:", error);
      flip();
    }
  };

  const remove = async (id: number): Promise<boolean> => {
    setEntries((current) => current.filter((e) => e.id !== id));
    try {
      const answer = await commands.deleteHistoryEntry(id);
      if (answer.status === "error") throw answer.error;
      return true;
    } catch (error) {
      console.error("Failed to delete entry:", error);
      await loadFirst();
      return false;
    }
  };

  return { entries, loading, hasMore, loadMore, toggleSaved, remove };
}

function IconButton({
  label,
  onClick,
  disabled,
  children,
  className,
}: {
  label: string;
  onClick: () => void;
  disabled?: boolean;
  children: React.ReactNode;
  className?: string;
}) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      disabled={disabled}
      onClick={onClick}
      className={cx(
        "inline-flex h-7 w-7 items-center justify-center rounded-(--radius-chip) text-(--color-ink-2) hover:bg-(--color-wash) hover:text-(--color-text) disabled:cursor-not-allowed disabled:opacity-40",
        className,
      )}
    >
      {children}
    </button>
  );
}

function jobText(t: TFunction, job: ActiveJobStatus): string {
  if (job.state === "queued") return t("settings.history.waiting");
  return job.percent > 0 ? t("settings.history.transcribingPercent", { percent: job.percent }) : t("settings.history.transcribing");
}

function EntryRow({
  entry,
  job,
  onToggleSaved,
  onDelete,
}: {
  entry: HistoryEntry;
  job: ActiveJobStatus | undefined;
  onToggleSaved: () => void;
  onDelete: () => void;
}) {
  const { t, i18n } = useTranslation();
  const [copied, setCopied] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const [overflows, setOverflows] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const textRef = useRef<HTMLParagraphElement>(null);
  const hasText = entry.transcription_text.trim() !== "";

  useEffect(() => {
    if (!job) setCancelling(false);
  }, [job]);

  useLayoutEffect(() => {
    const el = textRef.current;
    if (!el) return;
    const measure = () => setOverflows(el.scrollHeight > el.clientHeight + 1);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [entry.transcription_text, job]);

  const copy = () => {
    navigator.clipboard
      .writeText(entry.transcription_text)
      .then(() => {
        setCopied(true);
        setTimeout(() => setCopied(false), 2000);
      })
      .catch((error) => {
        console.error("Failed to copy to clipboard:", error);
        notify({ title: t("settings.history.copyError"), level: "error" });
      });
  };

  return (
    <div className="flex flex-col gap-2 px-4 py-3" data-entry={entry.id}>
      <div className="flex items-center gap-2 text-(length:--text-small)">
        <span className="font-medium">{formatTimestamp(entry.timestamp, i18n.language)}</span>
        {entry.source_name && (
          <span className="flex min-w-0 items-center gap-1 text-(--color-ink-2)" title={entry.source_name}>
            <FileAudio size={14} aria-hidden="true" className="flex-none" />
            <span className="truncate">{entry.source_name}</span>
          </span>
        )}
        <span className="ms-auto flex flex-none items-center gap-0.5">
          <IconButton label={t("settings.history.copyToClipboard")} disabled={!hasText || !!job} onClick={copy}>
            {copied ? <Check size={15} aria-hidden="true" /> : <Copy size={15} aria-hidden="true" />}
          </IconButton>
          <IconButton
            label={entry.saved ? t("settings.history.unsave") : t("settings.history.save")}
            onClick={onToggleSaved}
            className={entry.saved ? "text-(--color-logo-primary)" : undefined}
          >
            <Star size={15} aria-hidden="true" fill={entry.saved ? "currentColor" : "none"} />
          </IconButton>
          {job ? (
            <IconButton
              label={t("settings.history.cancelTranscription")}
              disabled={cancelling}
              onClick={() => {
                setCancelling(true);
                void commands.cancelHistoryEntryTranscription(entry.id).catch((error) => console.error("Failed to cancel transcription:", error));
              }}
            >
              <X size={15} aria-hidden="true" />
            </IconButton>
          ) : (
            <IconButton
              label={t("settings.history.retranscribe")}
              onClick={() =>
                void commands.retryHistoryEntryTranscription(entry.id).catch((error) => console.error("Failed to retry transcription:", error))
              }
            >
              <RotateCcw size={15} aria-hidden="true" />
            </IconButton>
          )}
          <IconButton label={t("settings.history.delete")} onClick={onDelete}>
            <Trash2 size={15} aria-hidden="true" />
          </IconButton>
        </span>
      </div>
      {job ? (
        <p className="animate-[history-pulse_3s_ease-in-out_infinite] italic">{jobText(t, job)}</p>
      ) : hasText ? (
        <>
          <p ref={textRef} className={cx("whitespace-pre-wrap italic select-text", !expanded && "line-clamp-4")}>
            {entry.transcription_text}
          </p>
          {(overflows || expanded) && (
            <button type="button" className="self-start text-(length:--text-small) text-(--color-logo-primary)" onClick={() => setExpanded(!expanded)}>
              {expanded ? t("settings.history.showLess") : t("settings.history.showMore")}
            </button>
          )}
        </>
      ) : (
        <p className="italic text-(--color-ink-2)">
          {entry.source_name ? t("settings.history.notTranscribed") : t("settings.history.transcriptionFailed")}
        </p>
      )}
      <AudioPlayer fileName={entry.file_name} />
    </div>
  );
}

export function HistoryPage() {
  const { t } = useTranslation();
  const { entries, loading, hasMore, loadMore, toggleSaved, remove } = useHistoryEntries();
  const reads = usePendingReads();
  const jobs = useJobs((s) => s.jobs);
  const marker = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const el = marker.current;
    if (loading || !hasMore || !el || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver((seen) => {
      if (seen.some((e) => e.isIntersecting)) void loadMore();
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [loading, hasMore, loadMore, entries.length]);

  const transcribeFiles = async () => {
    try {
      const chosen = await invoke<string | string[] | null>("plugin:dialog|open", {
        options: {
          multiple: true,
          directory: false,
          filters: [{ name: t("settings.history.mediaFiles"), extensions: MEDIA_EXTENSIONS }],
        },
      });
      const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
      if (paths.length > 0) await importFiles(paths);
    } catch (error) {
      console.error("Failed to transcribe files:", error);
      notify({ title: t("settings.history.transcribeFailed"), level: "error" });
    }
  };

  const openFolder = () => {
    commands
      .openRecordingsFolder()
      .then((answer) => answer.status === "error" && console.error("Failed to open recordings folder:", answer.error))
      .catch((error) => console.error("Failed to open recordings folder:", error));
  };

  return (
    <div className="mx-auto flex w-full max-w-3xl flex-col gap-2">
      <div className="flex items-center gap-2 px-1">
        <h2 className="flex-1 text-(length:--text-label) font-semibold tracking-wide text-(--color-ink-2) uppercase">
          {t("settings.history.title")}
        </h2>
        <ActionButton variant="secondary" size="sm" onClick={() => void transcribeFiles()}>
          <FileAudio size={14} aria-hidden="true" />
          {t("settings.history.transcribeFile")}
        </ActionButton>
        <ActionButton variant="secondary" size="sm" onClick={openFolder}>
          <FolderOpen size={14} aria-hidden="true" />
          {t("settings.history.openFolder")}
        </ActionButton>
      </div>
      <div className="divide-y divide-(--color-line) rounded-(--radius-card) border border-(--color-line)">
        {loading ? (
          <p className="px-4 py-6 text-center text-(--color-ink-2)">{t("settings.history.loading")}</p>
        ) : entries.length === 0 && reads.length === 0 ? (
          <p className="px-4 py-6 text-center text-(--color-ink-2)">{t("settings.history.empty")}</p>
        ) : (
          <>
            {reads.map((read) => (
              <div key={`read-${read.seq}`} className="flex flex-col gap-1 px-4 py-3" data-pending-read={read.name}>
                <span className="flex min-w-0 items-center gap-1 text-(length:--text-small) font-medium" title={read.name}>
                  <FileAudio size={14} aria-hidden="true" className="flex-none" />
                  <span className="truncate">{read.name}</span>
                </span>
                <span className="animate-pulse italic text-(--color-ink-2)">{t("settings.history.readingFile")}</span>
              </div>
            ))}
            {entries.map((entry) => (
              <EntryRow
                key={entry.id}
                entry={entry}
                job={jobs[entry.id]}
                onToggleSaved={() => void toggleSaved(entry.id)}
                onDelete={() =>
                  void remove(entry.id).then((ok) => {
                    if (!ok) notify({ title: t("settings.history.deleteError"), level: "error" });
                  })
                }
              />
            ))}
            <div ref={marker} className="h-px border-none" aria-hidden="true" />
          </>
        )}
      </div>
    </div>
  );
}
