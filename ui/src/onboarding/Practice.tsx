// Practice in a note on a drawn desktop, guided by the avatar, then the done
// summary beside the drawn tray icon.

import { Check, Mic } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { Trans, useTranslation } from "react-i18next";
import { commands, events, type RecordingStateEvent, type TranscriptionCompleteEvent } from "../../shared/bindings";
import { formatLanguageList } from "../components/languages/spokenLanguages";
import { Switch } from "../components/settings/SwitchRow";
import { useShortcutCapture } from "../components/shortcut/capture";
import { Keycaps, PartialKeys, useKeyTranslate } from "../components/shortcut/Keycaps";
import { keycapText } from "../components/shortcut/keys";
import { currentOs } from "../components/shortcut/capture";
import { uiCatalog } from "../models/catalog";
import { settingsStore } from "../stores/settingsStore";
import { MicrophonePicker } from "../pages/general/SoundSection";
import { Avatar } from "./Avatar";
import { capturePrompt, useTranscribeBinding } from "./binding";
import { Frame, type Primary } from "./Frame";
import { useTargetStatus, type OnboardingModels } from "./models";
import { onboardingStore, useOnboarding, type Step } from "./store";

type Way = "hold" | "tap";
type Result = null | "silent" | "noWords" | "nothingTyped" | { done: Way } | "finale";
type Stage = "try" | "windup" | "five" | "fly" | "set";
type Phase = "idle" | "listening" | "typing";

const FLY_MS = 560;

// Flies the avatar into the drawn tray icon; false when either cannot be
// measured.
// A dictation pasted into the note right after an earlier one's last word
// would run into it ("at noonplease"): it is set apart by a space, unless
// either side already has white space there or the note is empty.
export function pastedIntoNote(before: string, text: string): string {
  if (before === "" || text === "" || /\s$/u.test(before) || /^\s/u.test(text)) return text;
  return ` ${text}`;
}

function flyToTray(avatar: HTMLElement | null, tray: HTMLElement | null): boolean {
  if (!avatar || !tray || typeof avatar.animate !== "function") return false;
  const a = avatar.getBoundingClientRect();
  const b = tray.getBoundingClientRect();
  if (a.width === 0 || b.width === 0) return false;
  const dx = b.left + b.width / 2 - (a.left + a.width / 2);
  const dy = b.top + b.height / 2 - (a.top + a.height / 2);
  const peak = Math.min(a.top, b.top) - 40 - a.top;
  avatar.animate(
    [
      { transform: "translate(0, 0) scale(1)", opacity: 1 },
      { transform: `translate(${0.4 * dx}px, ${peak}px) scale(0.7)`, opacity: 1, offset: 0.32 },
      { opacity: 1, offset: 0.7 },
      { transform: `translate(${dx}px, ${dy}px) scale(${b.height / a.height})`, opacity: 0 },
    ],
    { duration: FLY_MS, easing: "ease-in-out", fill: "forwards" },
  );
  return true;
}

const SLOW_RATIO = uiCatalog.methodology.dictationSeconds / uiCatalog.methodology.overallMaxWaitSeconds;

export function PracticeScreen({
  progress,
  models,
  atDone,
  onBack,
  onArrive,
  onUnfinish,
  onEdit,
  onChangeModel,
  onDone,
}: {
  progress: { step: number; count: number };
  models: OnboardingModels;
  atDone: boolean;
  onBack: () => void;
  onArrive: () => void;
  onUnfinish: () => void;
  onEdit: (step: Step) => void;
  onChangeModel: (fromDone: boolean) => void;
  onDone: () => void;
}) {
  const { t, i18n } = useTranslation();
  const keyT = useKeyTranslate();
  const preview = useOnboarding((s) => s.preview);
  const lessons = useOnboarding((s) => s.lessons);
  const languages = useOnboarding((s) => s.languages);
  const atLogin = useOnboarding((s) => s.atLogin);
  const binding = useTranscribeBinding();
  const target = useTargetStatus(models);
  const ready = target.state.state === "ready";

  const [stage, setStage] = useState<Stage>(atDone ? "set" : "try");
  const [phase, setPhase] = useState<Phase>("idle");
  const [way, setWay] = useState<Way | null>(null);
  const [keysDown, setKeysDown] = useState(false);
  const [waiting, setWaiting] = useState(false);
  const [result, setResult] = useState<Result>(null);
  const [fives, setFives] = useState(0);
  const [slowWait, setSlowWait] = useState<number | null>(null);
  const note = useRef<HTMLTextAreaElement>(null);
  const avatar = useRef<HTMLButtonElement>(null);
  const tray = useRef<HTMLSpanElement>(null);
  const [caught, setCaught] = useState(atDone);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const live = useRef({ way: null as Way | null, locked: false, waitingSince: 0, holdTimer: 0 as unknown as ReturnType<typeof setTimeout>, stopTimer: 0 as unknown as ReturnType<typeof setTimeout>, clearTimer: 0 as unknown as ReturnType<typeof setTimeout>, held: null as null | (() => void) });
  const nextLesson: Way | null = !lessons.hold ? "hold" : !lessons.tap ? "tap" : null;

  const later = useCallback((fn: () => void, ms: number) => {
    const id = setTimeout(() => {
      timers.current.delete(id);
      fn();
    }, ms);
    timers.current.add(id);
    return id;
  }, []);
  const cancel = (id: ReturnType<typeof setTimeout>) => {
    clearTimeout(id);
    timers.current.delete(id);
  };
  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  const capture = useShortcutCapture("transcribe", {
    inert: preview,
    escapeCancels: true,
    onDone: () => note.current?.focus(),
  });

  const finish = useCallback(
    (how: "five" | "auto" | "skip") => {
      if (stage !== "try") return;
      const reduced = typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
      if (reduced) {
        setStage("set");
        onArrive();
        return;
      }
      const fly = () => {
        setStage("fly");
        onArrive();
        if (!flyToTray(avatar.current, tray.current)) setStage("set");
        else later(() => {
          setCaught(true);
          setStage("set");
        }, FLY_MS);
      };
      if (how === "auto") {
        setStage("windup");
        later(() => {
          setStage("five");
          later(fly, 260);
        }, 950);
      } else {
        setStage("five");
        later(fly, how === "skip" ? 220 : 260);
      }
    },
    [stage, later, onArrive],
  );

  useEffect(() => {
    if (result === "finale") {
      setResult(null);
      finish("auto");
    }
  }, [result, finish]);

  // The practice follows the dictation events.
  useEffect(() => {
    if (!preview) {
      commands.initializeInputSimulator().catch((error) => console.error("Failed to initialize input simulation:", error));
      commands.initializeShortcuts().catch((error) => console.error("Failed to initialize shortcuts:", error));
    }
    note.current?.focus();
    const l = live.current;
    const applyResult = (fn: () => void) => {
      const shownFor = Date.now() - l.waitingSince;
      if (l.waitingSince > 0 && shownFor < 500) {
        l.held = fn;
        later(() => {
          if (l.held === fn) {
            l.held = null;
            fn();
          }
        }, 500 - shownFor);
      } else fn();
    };
    const onState = ({ payload }: { payload: RecordingStateEvent }) => {
      switch (payload.phase) {
        case "started": {
          const held = l.held;
          l.held = null;
          held?.();
          cancel(l.clearTimer);
          // A recording that ended without a result leaves nothing waiting.
          cancel(l.stopTimer);
          l.waitingSince = 0;
          setWaiting(false);
          l.locked = false;
          setKeysDown(true);
          setPhase("listening");
          cancel(l.holdTimer);
          const threshold = settingsStore.getState().settings?.hold_threshold_ms ?? 300;
          l.holdTimer = later(() => {
            if (!l.locked) {
              l.way = "hold";
              setWay("hold");
            }
          }, threshold + 150);
          break;
        }
        case "locked":
          l.locked = true;
          cancel(l.holdTimer);
          setKeysDown(false);
          l.way = "tap";
          setWay("tap");
          break;
        case "stopped":
          cancel(l.holdTimer);
          setKeysDown(false);
          setPhase("typing");
          l.stopTimer = later(() => {
            l.waitingSince = Date.now();
            setWaiting(true);
          }, 400);
          break;
        case "cancelled":
          cancel(l.holdTimer);
          cancel(l.stopTimer);
          l.held = null;
          setKeysDown(false);
          setWaiting(false);
          l.waitingSince = 0;
          setPhase("idle");
          l.way = null;
          setWay(null);
          setResult(null);
          break;
      }
    };
    const onComplete = ({ payload }: { payload: TranscriptionCompleteEvent }) => {
      cancel(l.stopTimer);
      const doneWay: Way = l.way ?? (l.locked ? "tap" : "hold");
      const landed = document.activeElement === note.current && document.hasFocus();
      applyResult(() => {
        setWaiting(false);
        l.waitingSince = 0;
        setPhase("idle");
        l.way = null;
        setWay(null);
        if (payload.outcome === "failed") return setResult(null);
        if (payload.outcome === "silent") {
          void settingsStore.getState().refreshAudioDevices();
          return setResult("silent");
        }
        if (payload.outcome === "empty") {
          setResult("noWords");
          l.clearTimer = later(() => setResult((r) => (r === "noWords" ? null : r)), 5000);
          return;
        }
        if (!landed) return setResult("nothingTyped");
        const store = onboardingStore.getState();
        const before = store.lessons[doneWay];
        if (!before) store.setLessons({ [doneWay]: true });
        if (payload.audio_seconds >= 5 && payload.audio_seconds / Math.max(payload.wait_seconds, 0.05) < SLOW_RATIO) {
          setSlowWait(payload.wait_seconds);
        }
        const lessonsNow = onboardingStore.getState().lessons;
        if (before) setResult(null);
        else if (lessonsNow.hold && lessonsNow.tap) setResult("finale");
        else {
          setFives((f) => f + 1);
          setResult({ done: doneWay });
          l.clearTimer = later(() => setResult((r) => (typeof r === "object" && r !== null ? null : r)), 2000);
        }
      });
    };
    const subscriptions = [events.recordingStateEvent.listen(onState), events.transcriptionCompleteEvent.listen(onComplete)];
    return () => {
      for (const s of subscriptions) void s.then((unlisten) => unlisten()).catch(() => undefined);
    };
  }, [preview, later]);

  const focusNote = () => {
    if (result === "nothingTyped") setResult(null);
  };
  useEffect(() => {
    if (result !== "nothingTyped") return;
    const onFocus = () => setResult((r) => (r === "nothingTyped" ? null : r));
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [result]);

  const os = currentOs();
  const keys = (
    phase === "idle" ? (
      <button
        type="button"
        className="group/tip relative inline-flex align-middle"
        aria-label={t("onboarding.try.changeKeys", { keys: keycapText(binding, os, keyT) })}
        onClick={() => void capture.start()}
      >
        <Keycaps binding={binding} size="small" lift />
        <span className="pointer-events-none absolute -top-6 left-1/2 hidden -translate-x-1/2 rounded bg-(--color-plum) px-1.5 text-[11px] text-(--color-background) group-hover/tip:block group-focus-visible/tip:block">
          {t("onboarding.demo.change")}
        </span>
      </button>
    ) : (
      <Keycaps binding={binding} size="small" pressed={keysDown} />
    )
  );

  let bubble: ReactNode;
  let sub: ReactNode;
  if (stage === "windup" || stage === "five" || stage === "fly") bubble = t("onboarding.try.giveFive");
  else if (capture.capturing) {
    bubble = capturePrompt(capture.partial, t);
    sub = (
      <span className="flex items-center gap-2">
        <PartialKeys partial={capture.partial} size="small" />
        <button type="button" className="underline" onClick={() => capture.cancel()}>
          {t("onboarding.demo.cancel")}
        </button>
      </span>
    );
  } else if (phase === "typing" && waiting) bubble = t("onboarding.try.watch");
  else if (phase !== "idle" && way) bubble = <Trans i18nKey={way === "tap" ? "onboarding.try.tapAgain" : "onboarding.try.letGo"} components={{ keys }} />;
  else if (typeof result === "object" && result !== null) {
    bubble = result.done === "hold" ? t("onboarding.try.doneHold") : t("onboarding.try.doneTap");
    sub = result.done === "hold" ? t("onboarding.try.doneHoldNext") : t("onboarding.try.doneTapNext");
  } else if (result === "silent") {
    bubble = t("onboarding.try.silent");
    sub = (
      <>
        {t("onboarding.try.silentSub")}
        <MicrophonePicker
          placement="above"
          tone="neutral"
          className="mt-1"
          onPicked={() => {
            setResult(null);
            note.current?.focus();
          }}
        />
      </>
    );
  } else if (result === "nothingTyped") {
    bubble = t("onboarding.try.nothingTyped");
    sub = t("onboarding.try.nothingTypedSub");
  } else if (result === "noWords") {
    bubble = t("onboarding.try.noWords");
    sub = t("onboarding.try.noWordsSub");
  } else if (nextLesson) bubble = <Trans i18nKey={nextLesson === "hold" ? "onboarding.try.hold" : "onboarding.try.tapNext"} components={{ keys }} />;
  else {
    bubble = t("onboarding.try.giveFive");
    sub = (
      <button type="button" disabled={stage !== "try"} className="mt-1 rounded-full bg-(--color-logo-primary) px-3 py-0.5 text-black" onClick={() => finish("five")}>
        {t("onboarding.try.highFive")}
      </button>
    );
  }

  const inTry = stage === "try";
  const set = stage === "set" || stage === "fly";
  let primary: Primary | undefined;
  if (set) primary = { label: t("onboarding.done.finish"), onClick: onDone };
  else if (inTry && !lessons.hold && !lessons.tap) primary = { label: t("onboarding.try.skip"), onClick: () => finish("skip"), outline: true };
  else if (inTry && nextLesson) primary = { label: t("onboarding.try.finish"), onClick: () => finish("five"), outline: true };

  const modelName = target.name;
  return (
    <Frame
      screen={set ? "done" : "try"}
      progress={progress}
      title={set ? t("onboarding.done.title") : t("onboarding.try.title")}
      subtitle={
        set ? <Trans i18nKey="onboarding.done.subTray" components={{ keys: <Keycaps binding={binding} size="small" /> }} /> : t("onboarding.try.subtitle")
      }
      onBack={set && stage === "set" ? () => {
        setStage("try");
        setCaught(false);
        onUnfinish();
      } : inTry ? onBack : undefined}
      hint={set ? t("onboarding.done.hint") : target.line}
      primary={primary}
    >
      <div className="relative h-[280px] overflow-hidden rounded-xl border border-(--color-line) bg-(--color-wash)">
        {!set && (
          <div
            className="absolute inset-x-6 top-4 rounded-lg bg-(--color-demo-window) shadow-md"
            onMouseDown={(e) => {
              if (e.target !== note.current) {
                e.preventDefault();
                note.current?.focus();
              }
            }}
          >
            <div className="border-b border-(--color-line) px-3 py-1 text-[11px] font-semibold text-(--color-ink-2)">{t("onboarding.demo.apps.notes")}</div>
            <div className="px-3 py-2">
              <p className="mb-1 text-(length:--text-small) font-semibold">{t("onboarding.demo.noteTitle")}</p>
              <textarea
                ref={note}
                aria-label={t("onboarding.try.noteLabel")}
                placeholder={t("onboarding.try.placeholder")}
                spellCheck={false}
                data-testid="try-note"
                className="h-[76px] w-full resize-none bg-transparent text-(length:--text-small) outline-none"
                onFocus={focusNote}
                onPaste={(event) => {
                  const box = event.currentTarget;
                  const text = event.clipboardData.getData("text/plain");
                  const joined = pastedIntoNote(box.value.slice(0, box.selectionStart), text);
                  if (joined === text) return;
                  event.preventDefault();
                  box.setRangeText(joined, box.selectionStart, box.selectionEnd, "end");
                }}
              />
            </div>
          </div>
        )}
        {stage === "set" && <DonePanel ready={ready} line={target.line} modelName={modelName} languages={languages} onEdit={onEdit} capture={capture} binding={binding} atLogin={atLogin} />}
        {stage !== "set" && (
          <div className="absolute bottom-9 end-4 flex items-end gap-2">
            <div
              role="status"
              aria-live="polite"
              data-testid="try-bubble"
              className={`max-w-[360px] rounded-2xl bg-(--color-background) px-3 py-2 text-(length:--text-small) text-pretty shadow-md ${phase === "typing" && !waiting ? "opacity-60" : ""}`}
            >
              <p className="font-medium">{bubble}</p>
              {sub && <div className="text-(--color-ink-2)">{sub}</div>}
            </div>
            <button
              ref={avatar}
              type="button"
              aria-label={t("onboarding.done.highFiveLabel")}
              onClick={() => (nextLesson ? setFives((f) => f + 1) : finish("five"))}
            >
              <Avatar size={88} wave={stage === "try" && fives === 0} five={stage === "five" || fives > 0} />
            </button>
          </div>
        )}
        <div className="absolute inset-x-0 bottom-0 flex h-7 items-center gap-2 bg-(--color-demo-window)/90 px-2 text-[10px]">
          <span className="size-3.5 rounded-sm bg-(--color-logo-primary)" />
          <span ref={tray} className={`ms-auto flex items-center gap-1 ${caught ? "text-(--color-moss)" : ""}`} data-testid="tray-icon" data-caught={caught || undefined}>
            {phase === "listening" ? <Mic size={12} /> : phase === "typing" ? "•••" : <Avatar size={16} five={caught && stage === "set"} />}
            9:41
          </span>
        </div>
      </div>
      {slowWait !== null && (
        <p className="mt-2 text-(length:--text-small) text-(--color-ink-2)">
          <Trans
            i18nKey="onboarding.try.slowLine"
            values={{
              name: modelName,
              wait: t("onboarding.try.seconds", {
                value: slowWait.toLocaleString(i18n.language, { maximumFractionDigits: slowWait < 10 ? 1 : 0, minimumFractionDigits: slowWait < 10 ? 1 : 0 }),
              }),
            }}
            components={{ faster: <button type="button" className="underline" onClick={() => onChangeModel(set)} /> }}
          />
        </p>
      )}
    </Frame>
  );
}

function DonePanel({
  ready,
  line,
  modelName,
  languages,
  onEdit,
  capture,
  binding,
  atLogin,
}: {
  ready: boolean;
  line: ReactNode;
  modelName: string;
  languages: string[];
  onEdit: (step: Step) => void;
  capture: ReturnType<typeof useShortcutCapture>;
  binding: string;
  atLogin: boolean;
}) {
  const { t, i18n } = useTranslation();
  const keyT = useKeyTranslate();
  const list = formatLanguageList(languages, i18n.language);
  const keysBox = useRef<HTMLSpanElement>(null);
  const cancelledAt = useRef(0);
  useEffect(() => {
    if (!capture.capturing) return;
    const onDown = (event: PointerEvent) => {
      if (!keysBox.current?.contains(event.target as Node)) {
        cancelledAt.current = Date.now();
        capture.cancel();
      }
    };
    document.addEventListener("pointerdown", onDown, true);
    return () => document.removeEventListener("pointerdown", onDown, true);
  }, [capture]);
  const row = "flex w-full items-center justify-between gap-3 rounded-lg px-2 py-1.5 text-start hover:bg-(--color-wash)";
  return (
    <div data-testid="done-panel" className="absolute bottom-10 end-4 w-[360px] rounded-2xl border border-(--color-line) bg-(--color-background) p-3 text-(length:--text-small) shadow-lg">
      <div className="mb-2 flex items-center gap-2">
        <Avatar size={22} />
        <span className="font-semibold">{t("onboarding.done.panel.name")}</span>
        <span className="ms-auto">
          {ready ? (
            <span className="flex items-center gap-1 text-(--color-moss)">
              <Check size={14} />
              {t("onboarding.done.panel.ready")}
            </span>
          ) : (
            line
          )}
        </span>
      </div>
      <button type="button" className={row} aria-label={t("onboarding.done.panel.changeLanguages", { languages: list })} onClick={() => onEdit("welcome")}>
        <span className="text-(--color-ink-2)">{t("onboarding.done.panel.languages")}</span>
        <span className="truncate font-medium">{list}</span>
      </button>
      <button type="button" className={row} aria-label={t("onboarding.done.panel.changeModel", { model: modelName })} onClick={() => onEdit("model")}>
        <span className="text-(--color-ink-2)">{t("onboarding.done.panel.model")}</span>
        <span className="truncate font-medium">{modelName}</span>
      </button>
      <button
        type="button"
        className={row}
        aria-label={capture.capturing ? t("onboarding.demo.pressKeys") : t("onboarding.try.changeKeys", { keys: keycapText(binding, currentOs(), keyT) })}
        onClick={() => {
          if (capture.capturing || Date.now() - cancelledAt.current < 800) return;
          void capture.start();
        }}
      >
        <span className="text-(--color-ink-2)">{t("onboarding.done.panel.shortcut")}</span>
        <span ref={keysBox}>
          {capture.capturing ? <PartialKeys partial={capture.partial} size="small" status={t("settings.general.shortcut.pressKeys")} /> : <Keycaps binding={binding} size="small" />}
        </span>
      </button>
      <div className="mt-1 flex items-center justify-between border-t border-(--color-line) px-2 pt-2">
        <span className="cursor-pointer" onClick={() => onboardingStore.getState().set({ atLogin: !atLogin })}>
          {t("onboarding.done.atLogin")}
        </span>
        <Switch checked={atLogin} label={t("onboarding.done.atLogin")} onChange={(on) => onboardingStore.getState().set({ atLogin: on })} />
      </div>
    </div>
  );
}
