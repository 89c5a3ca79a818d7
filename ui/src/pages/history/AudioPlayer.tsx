import { Pause, Play } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { createStore, useStore } from "zustand";
import { commands } from "../../../shared/bindings";
import { clockText } from "./historyList";
import { audioContextForGesture, readRecordingDuration, StreamPlayer } from "./recordingStream";

// The recording that plays (at most one on the page): the list keeps its row
// rendered while it plays, wherever the page is scrolled.
export const nowPlaying = createStore<{ fileName: string | null; pause: (() => void) | null }>()(() => ({
  fileName: null,
  pause: null,
}));
export const useNowPlaying = () => useStore(nowPlaying, (s) => s.fileName);

// A recording's player. Its length is read from the file's header when the
// row is drawn; the recording is opened on the first press of play, which
// also starts it, and is streamed from the file as it plays
// (recordingStream.ts).
export function AudioPlayer({ fileName }: { fileName: string }) {
  const { t } = useTranslation();
  const player = useRef<StreamPlayer | null>(null);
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
      if (player.current && dragRef.current === null) setElapsed(player.current.currentTime());
      frame = requestAnimationFrame(tick);
    });
    return () => cancelAnimationFrame(frame);
  }, [isPlaying]);

  useEffect(() => {
    if (drag === null) return;
    const release = () => {
      if (player.current && dragRef.current !== null) player.current.seek(dragRef.current);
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

  const pause = () => {
    player.current?.pause();
    setIsPlaying(false);
    if (nowPlaying.getState().fileName === fileName) nowPlaying.setState({ fileName: null, pause: null });
  };
  const pauseRef = useRef(pause);
  pauseRef.current = pause;

  // The length before anything plays; a recording that cannot be read
  // shows "0:00" and says why when play is pressed.
  useEffect(() => {
    let gone = false;
    commands
      .getAudioFilePath(fileName)
      .then((answer) => (answer.status === "ok" ? readRecordingDuration(answer.data) : null))
      .then((seconds) => {
        if (!gone && seconds !== null && !player.current) setDuration(seconds);
      })
      .catch((error) => console.debug("Recording length not read:", error));
    return () => {
      gone = true;
    };
  }, [fileName]);

  useEffect(
    () => () => {
      player.current?.close();
      player.current = null;
      if (nowPlaying.getState().fileName === fileName) nowPlaying.setState({ fileName: null, pause: null });
    },
    [], // eslint-disable-line react-hooks/exhaustive-deps
  );

  const start = (p: StreamPlayer) => {
    const other = nowPlaying.getState();
    if (other.pause && other.fileName !== fileName) other.pause();
    const stop = () => pauseRef.current();
    nowPlaying.setState({ fileName, pause: stop });
    p.play();
    setIsPlaying(true);
  };

  const toggle = async () => {
    if (isPlaying) {
      pause();
      return;
    }
    // Sound may start only from the user's press: the context is woken now,
    // before anything is awaited.
    const context = audioContextForGesture();
    if (player.current) {
      start(player.current);
      return;
    }
    setFetching(true);
    try {
      const answer = await commands.getAudioFilePath(fileName);
      if (answer.status === "error") {
        console.error("Failed to load audio:", answer.error);
        return;
      }
      const opened = await StreamPlayer.open(answer.data, context);
      opened.onEnded = () => {
        setIsPlaying(false);
        setElapsed(opened.duration);
        if (nowPlaying.getState().fileName === fileName) nowPlaying.setState({ fileName: null, pause: null });
      };
      opened.onError = (error) => {
        console.error("Failed to play audio:", error);
        setIsPlaying(false);
      };
      player.current = opened;
      setDuration(opened.duration);
      start(opened);
    } catch (error) {
      console.error("Failed to load audio:", error);
    } finally {
      setFetching(false);
    }
  };

  const shown = drag ?? elapsed;
  const filled = duration > 0 ? (duration - shown < 0.1 ? 100 : (shown / duration) * 100) : 0;

  return (
    <div className="flex items-center gap-2 text-(length:--text-label) text-(--color-ink-2) tabular-nums">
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
            player.current?.seek(value);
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
