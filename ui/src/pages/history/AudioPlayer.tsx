import { Pause, Play } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../../../shared/bindings";
import { convertFileSrc, invoke, osType } from "../../../shared/bridge";
import { clockText } from "./historyList";

// The one player of the page that is playing.
let playing: HTMLAudioElement | null = null;

// A URL the page may play a recording from. On Linux the page's content policy
// admits only in-memory media, so the file is read through the file plugin
// (whose scope, like the asset protocol's, is the recordings folder).
async function recordingUrl(path: string): Promise<{ url: string; owned: boolean }> {
  if (osType() !== "linux") return { url: convertFileSrc(path, "asset"), owned: false };
  const bytes = await invoke<number[] | ArrayBuffer>("plugin:fs|read_file", { path, options: {} });
  const data = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : Uint8Array.from(bytes);
  return { url: URL.createObjectURL(new Blob([data], { type: "audio/wav" })), owned: true };
}

// A recording's player. The recording is looked up on the first press of play.
export function AudioPlayer({ fileName }: { fileName: string }) {
  const { t } = useTranslation();
  const audio = useRef<HTMLAudioElement>(null);
  const [src, setSrc] = useState<string | null>(null);
  const [fetching, setFetching] = useState(false);
  const [isPlaying, setIsPlaying] = useState(false);
  const [elapsed, setElapsed] = useState(0);
  const [duration, setDuration] = useState(0);
  const [drag, setDrag] = useState<number | null>(null);
  const dragRef = useRef<number | null>(null);
  dragRef.current = drag;

  useEffect(() => {
    if (!isPlaying) return;
    let frame = requestAnimationFrame(function tick() {
      if (audio.current && dragRef.current === null) setElapsed(audio.current.currentTime);
      frame = requestAnimationFrame(tick);
    });
    return () => cancelAnimationFrame(frame);
  }, [isPlaying]);

  useEffect(() => {
    if (drag === null) return;
    const release = () => {
      if (audio.current && dragRef.current !== null) audio.current.currentTime = dragRef.current;
      setElapsed(dragRef.current ?? 0);
      setDrag(null);
    };
    window.addEventListener("mouseup", release);
    window.addEventListener("touchend", release);
    return () => {
      window.removeEventListener("mouseup", release);
      window.removeEventListener("touchend", release);
    };
  }, [drag !== null]); // eslint-disable-line react-hooks/exhaustive-deps

  const ownedUrl = useRef<string | null>(null);
  useEffect(() => {
    const el = audio.current;
    return () => {
      if (playing === el) playing = null;
      if (ownedUrl.current) URL.revokeObjectURL(ownedUrl.current);
    };
  }, []);

  const start = () => {
    const el = audio.current;
    if (!el) return;
    if (playing && playing !== el) playing.pause();
    playing = el;
    el.play().catch((error: unknown) => {
      // Pausing, or leaving the page, while the start is pending aborts it.
      if ((error as { name?: string })?.name !== "AbortError") console.error("Failed to play audio:", error);
    });
  };

  const toggle = async () => {
    if (isPlaying) {
      audio.current?.pause();
      return;
    }
    if (src) {
      start();
      return;
    }
    setFetching(true);
    try {
      const answer = await commands.getAudioFilePath(fileName);
      if (answer.status === "error") {
        console.error("Failed to load audio:", answer.error);
        return;
      }
      const { url, owned } = await recordingUrl(answer.data);
      if (owned) ownedUrl.current = url;
      setSrc(url);
    } catch (error) {
      console.error("Failed to load audio:", error);
    } finally {
      setFetching(false);
    }
  };

  useEffect(() => {
    if (src) start();
  }, [src]); // eslint-disable-line react-hooks/exhaustive-deps

  const shown = drag ?? elapsed;
  const filled = duration > 0 ? (duration - shown < 0.1 ? 100 : (shown / duration) * 100) : 0;

  return (
    <div className="flex items-center gap-2 text-(length:--text-label) text-(--color-ink-2) tabular-nums">
      <audio
        ref={audio}
        src={src ?? undefined}
        preload="metadata"
        onPlay={() => setIsPlaying(true)}
        onPause={() => setIsPlaying(false)}
        onLoadedMetadata={(e) => setDuration(e.currentTarget.duration)}
        onEnded={() => {
          setIsPlaying(false);
          setElapsed(duration);
        }}
      />
      <button
        type="button"
        aria-label={isPlaying ? "Pause" : "Play"}
        disabled={fetching}
        onClick={() => void toggle()}
        className="inline-flex h-7 w-7 items-center justify-center rounded-full bg-(--color-wash) text-(--color-text) disabled:opacity-50"
      >
        {isPlaying ? <Pause size={14} aria-hidden="true" /> : <Play size={14} aria-hidden="true" />}
      </button>
      <span>{clockText(shown)}</span>
      <input
        type="range"
        aria-label={t("common.playbackPosition")}
        min={0}
        max={duration || 0}
        step={0.01}
        value={shown}
        onMouseDown={() => setDrag(shown)}
        onTouchStart={() => setDrag(shown)}
        onChange={(e) => {
          const value = Number(e.target.value);
          if (dragRef.current !== null) {
            setDrag(value);
          } else {
            if (audio.current) audio.current.currentTime = value;
            setElapsed(value);
          }
        }}
        className="h-1 flex-1 cursor-pointer appearance-none rounded-full accent-(--color-logo-primary)"
        style={{ background: `linear-gradient(to right, var(--color-logo-primary) ${filled}%, var(--color-line) ${filled}%)` }}
      />
      <span>{clockText(duration)}</span>
    </div>
  );
}
