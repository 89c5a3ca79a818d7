import { Check, Copy, FileAudio, FolderOpen, RotateCcw, Star, Trash2, X } from "lucide-react";
import { defaultRangeExtractor, useVirtualizer, type Range } from "@tanstack/react-virtual";
import { useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { commands, events, type HistoryEntry } from "../../../shared/bindings";
import { openFileDialog, type OpenDialogOptions } from "../../../shared/dialog";
import i18n from "../../../shared/i18n";
import { ActionButton } from "../../components/settings";
import { cx } from "../../components/settings/cx";
import { useJobs, type ActiveJobStatus } from "../../stores/jobsStore";
import { notify } from "../../stores/noticesStore";
import { AudioPlayer, useNowPlaying } from "./AudioPlayer";
import { formatTimestamp, HistoryList, PAGE_SIZE } from "./historyList";
import { importFiles, usePendingReads, type PendingRead } from "./importFiles";

export const MEDIA_EXTENSIONS = ["mp3", "m4a", "aac", "wav", "flac", "ogg", "oga", "opus", "aif", "aiff", "mp4", "m4v", "mov", "webm"];

// The dialog of "Transcribe File": several files at once, audio and video
// only, under a title that says what the files are for.
export const mediaDialogOptions = (title: string, filterName: string): OpenDialogOptions => ({
  title,
  multiple: true,
  directory: false,
  filters: [{ name: filterName, extensions: MEDIA_EXTENSIONS }],
});

// The entries of the page: the first page on opening, further pages on
// demand, live additions and changes from the native side.
// The entries live in one `HistoryList` that changes in place; `version`
// counts its changes and redraws the page.
export function useHistoryEntries() {
  const store = useRef<HistoryList | null>(null);
  store.current ??= new HistoryList();
  const list = store.current;
  const [version, changed] = useReducer((n: number) => n + 1, 0);
  const update = useCallback((change: (l: HistoryList) => boolean) => {
    if (store.current && change(store.current)) changed();
  }, []);
  const [loading, setLoading] = useState(true);
  const [hasMore, setHasMore] = useState(true);
  // Why the history could not be read: shown in place of the rows, so that
  // a damaged database never looks like an empty history.
  const [error, setError] = useState<string | null>(null);
  const inFlight = useRef(false);

  const loadFirst = useCallback(async () => {
    try {
      const answer = await commands.getHistoryEntries(null, PAGE_SIZE);
      if (answer.status === "error") {
        console.error("Failed to load history entries:", answer.error);
        setError(String(answer.error));
        return;
      }
      setError(null);
      update((l) => {
        l.reset(answer.data.entries);
        return true;
      });
      setHasMore(answer.data.has_more);
    } catch (error) {
      console.error("Failed to load history entries:", error);
      setError(String(error));
    } finally {
      setLoading(false);
    }
  }, [update]);

  const loadMore = useCallback(async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    try {
      const answer = await commands.getHistoryEntries(store.current?.nextCursor() ?? null, PAGE_SIZE);
      if (answer.status === "error") {
        console.error("Failed to load more history entries:", answer.error);
        return;
      }
      update((l) => l.appendPage(answer.data.entries));
      setHasMore(answer.data.has_more);
    } catch (error) {
      console.error("Failed to load more history entries:", error);
    } finally {
      inFlight.current = false;
    }
  }, [update]);

  useEffect(() => {
    void loadFirst();
    let stop: (() => Promise<void>) | undefined;
    let gone = false;
    events.historyUpdatePayload
      .listen(({ payload }) => update((l) => l.applyUpdate(payload)))
      .then((s) => (gone ? void s() : (stop = s)))
      .catch((error) => console.error("Failed to listen for history updates:", error));
    return () => {
      gone = true;
      void stop?.();
    };
  }, [loadFirst, update]);

  // A mark or a deletion that was not stored is told, with the reason: the
  // user must know that an entry they chose to keep may still go with the
  // history limit, or that an entry they deleted is still there.
  const toggleSaved = async (id: number) => {
    const flip = () => update((l) => l.change(id, (e) => ({ ...e, saved: !e.saved })));
    flip();
    try {
      const answer = await commands.toggleHistoryEntrySaved(id);
      if (answer.status === "error") throw answer.error;
    } catch (error) {
      console.error("Failed to toggle saved:", error);
      flip();
      notify({ title: i18n.t("settings.history.saveError"), detail: String(error), level: "error" });
    }
  };

  const remove = async (id: number): Promise<boolean> => {
    update((l) => l.remove(id));
    try {
      const answer = await commands.deleteHistoryEntry(id);
      if (answer.status === "error") throw answer.error;
      return true;
    } catch (error) {
      console.error("Failed to delete entry:", error);
      await loadFirst();
      notify({ title: i18n.t("settings.history.deleteError"), detail: String(error), level: "error" });
      return false;
    }
  };

  return { entries: list.entries, version, loading, error, hasMore, loadMore, toggleSaved, remove };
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

export function EntryRow({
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
  // A dictation whose recording could not be written has nothing to play or
  // transcribe again.
  const hasRecording = entry.file_name !== "";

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
          ) : !hasRecording ? null : (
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
      {hasRecording ? (
        <AudioPlayer fileName={entry.file_name} />
      ) : (
        <p className="text-(length:--text-small) text-(--color-ink-2)" data-testid="recording-not-saved">
          {t("settings.history.recordingNotSaved")}
        </p>
      )}
    </div>
  );
}

// Rows the list starts with before it has measured them.
const ESTIMATED_ROW_HEIGHT = 120;
// Rows drawn beyond each edge of the view, so that scrolling shows no gap.
const OVERSCAN = 4;
// The next page is asked for when the view comes this close to the end.
const LOAD_AHEAD = 5;

// The element whose scrolling moves `el`: its nearest scrolling ancestor.
function scrollParent(el: HTMLElement | null): HTMLElement | null {
  for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
    const { overflowY } = getComputedStyle(p);
    if (overflowY === "auto" || overflowY === "scroll") return p;
  }
  return null;
}

type Row = { kind: "read"; read: PendingRead } | { kind: "entry"; entry: HistoryEntry };

// The rows: the files being read, then the entries, read in place (a row is
// made only when it is drawn).
class Rows {
  constructor(
    private readonly reads: readonly PendingRead[],
    private readonly entries: readonly HistoryEntry[],
  ) {}
  get length() {
    return this.reads.length + this.entries.length;
  }
  at(i: number): Row {
    return i < this.reads.length
      ? { kind: "read", read: this.reads[i] }
      : { kind: "entry", entry: this.entries[i - this.reads.length] };
  }
  indexOfFile(file: string): number {
    const at = this.entries.findIndex((e) => e.file_name === file);
    return at < 0 ? -1 : this.reads.length + at;
  }
}

function PendingReadRow({ read }: { read: PendingRead }) {
  const { t } = useTranslation();
  return (
    <div className="flex flex-col gap-1 px-4 py-3" data-pending-read={read.name}>
      <span className="flex min-w-0 items-center gap-1 text-(length:--text-small) font-medium" title={read.name}>
        <FileAudio size={14} aria-hidden="true" className="flex-none" />
        <span className="truncate">{read.name}</span>
      </span>
      <span className="animate-pulse italic text-(--color-ink-2)">{t("settings.history.readingFile")}</span>
    </div>
  );
}

// The list draws only the rows in view (and a few around them): a history of
// any length costs the page what one screen of rows costs. Rows are measured
// as they are drawn, so a row may grow (a longer text, "Show more") and the
// rows below it move along.
function HistoryRows({
  rows,
  hasMore,
  loadMore,
  renderEntry,
}: {
  rows: Rows;
  hasMore: boolean;
  loadMore: () => void;
  renderEntry: (entry: HistoryEntry) => React.ReactNode;
}) {
  const list = useRef<HTMLDivElement>(null);
  const [scroller, setScroller] = useState<HTMLElement | null>(null);
  const [margin, setMargin] = useState(0);
  const playingFile = useNowPlaying();

  useLayoutEffect(() => {
    const parent = scrollParent(list.current);
    setScroller(parent);
    if (parent && list.current) {
      setMargin(list.current.getBoundingClientRect().top - parent.getBoundingClientRect().top + parent.scrollTop);
    }
  }, []);

  const playingIndex = playingFile === null ? -1 : rows.indexOfFile(playingFile);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller,
    estimateSize: () => ESTIMATED_ROW_HEIGHT,
    overscan: OVERSCAN,
    scrollMargin: margin,
    getItemKey: (i) => {
      const row = rows.at(i);
      return row.kind === "read" ? `read-${row.read.seq}` : `entry-${row.entry.id}`;
    },
    // The row that plays stays drawn, so that scrolling does not stop it.
    rangeExtractor: useCallback(
      (range: Range) => {
        const indexes = defaultRangeExtractor(range);
        if (playingIndex >= 0 && !indexes.includes(playingIndex)) indexes.push(playingIndex);
        return indexes.sort((a, b) => a - b);
      },
      [playingIndex],
    ),
  });

  const items = virtualizer.getVirtualItems();
  const lastShown = items.length > 0 ? items[items.length - 1].index : -1;
  useEffect(() => {
    if (hasMore && rows.length > 0 && lastShown >= rows.length - LOAD_AHEAD) loadMore();
  }, [hasMore, lastShown, rows.length, loadMore]);

  return (
    <div ref={list} className="relative w-full" style={{ height: virtualizer.getTotalSize() }} data-testid="history-rows">
      {items.map((item) => {
        const row = rows.at(item.index);
        return (
          <div
            key={item.key}
            ref={virtualizer.measureElement}
            data-index={item.index}
            className={cx("absolute top-0 left-0 w-full", item.index > 0 && "border-t border-(--color-line)")}
            style={{ transform: `translateY(${item.start - margin}px)` }}
          >
            {row.kind === "read" ? <PendingReadRow read={row.read} /> : renderEntry(row.entry)}
          </div>
        );
      })}
    </div>
  );
}

export function HistoryPage() {
  const { t } = useTranslation();
  const { entries, version, loading, error, hasMore, loadMore, toggleSaved, remove } = useHistoryEntries();
  const reads = usePendingReads();
  const jobs = useJobs((s) => s.jobs);
  const more = useCallback(() => void loadMore(), [loadMore]);

  const transcribeFiles = async () => {
    try {
      const paths = await openFileDialog(
        mediaDialogOptions(t("settings.history.chooseFilesTitle"), t("settings.history.mediaFiles")),
      );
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

  // A new view at each change of the entries, which stay where they are.
  const rows = useMemo(() => new Rows(reads, entries), [reads, entries, version]);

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
      <div className="rounded-(--radius-card) border border-(--color-line)">
        {loading ? (
          <p className="px-4 py-6 text-center text-(--color-ink-2)">{t("settings.history.loading")}</p>
        ) : error !== null && entries.length === 0 ? (
          <div role="alert" className="flex flex-col gap-1 px-4 py-6 text-center">
            <p className="font-medium text-(--color-error)">{t("settings.history.loadError")}</p>
            <p className="text-(length:--text-small) text-(--color-ink-2) select-text">{error}</p>
          </div>
        ) : rows.length === 0 ? (
          <p className="px-4 py-6 text-center text-(--color-ink-2)">{t("settings.history.empty")}</p>
        ) : (
          <HistoryRows
            rows={rows}
            hasMore={hasMore}
            loadMore={more}
            renderEntry={(entry) => (
              <EntryRow
                entry={entry}
                job={jobs[entry.id]}
                onToggleSaved={() => void toggleSaved(entry.id)}
                onDelete={() => void remove(entry.id)}
              />
            )}
          />
        )}
      </div>
    </div>
  );
}
