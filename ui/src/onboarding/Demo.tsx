// The demo: a drawn laptop in which someone dictates, first holding the
// shortcut, then tapping it; the shortcut can be changed here.

import { Mic, MousePointer2, X } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Trans, useTranslation } from "react-i18next";
import { commands } from "../../shared/bindings";
import { useShortcutCapture } from "../components/shortcut/capture";
import { Keycaps, PartialKeys } from "../components/shortcut/Keycaps";
import { Avatar } from "./Avatar";
import { sampleSentence, type DemoMode } from "./flow";
import { Frame } from "./Frame";
import { capturePrompt, useTranscribeBinding } from "./binding";
import { useOnboarding } from "./store";
import { useTargetStatus, type OnboardingModels } from "./models";

type Step = "reset" | "point" | "click" | "press" | "lift" | "release" | "land";
const SCRIPTS: Record<DemoMode, { steps: [number, Step][]; length: number; still: number }> = {
  hold: { steps: [[0, "reset"], [300, "point"], [1200, "click"], [2400, "press"], [4400, "release"], [5200, "land"]], length: 7200, still: 3400 },
  tap: {
    steps: [[0, "reset"], [300, "point"], [1200, "click"], [2400, "press"], [2580, "lift"], [5400, "press"], [5580, "release"], [6180, "land"]],
    length: 8180,
    still: 4000,
  },
};
const STILL_PAUSE_MS = 5000;
const STILL_BARS = [5, 9, 14, 18, 12, 16, 10, 7, 4];

interface Scene {
  mode: DemoMode;
  phrase: 0 | 1 | 2;
  keysDown: boolean;
  pill: "hidden" | "recording" | "working";
  pointer: "rest" | "field" | "gone";
  focused: boolean;
  clicks: number;
  text: string;
  lang: string;
  landed: boolean;
}

const resetScene = (mode: DemoMode): Scene => ({
  mode, phrase: 0, keysDown: false, pill: "hidden", pointer: "rest", focused: false, clicks: 0, text: "", lang: "en", landed: false,
});

export function DemoScreen({
  progress,
  models,
  onBack,
  onContinue,
  onRetry,
}: {
  progress: { step: number; count: number };
  models: OnboardingModels;
  onBack: () => void;
  onContinue: () => void;
  onRetry: () => void;
}) {
  const { t } = useTranslation();
  const preview = useOnboarding((s) => s.preview);
  const languages = useOnboarding((s) => s.languages);
  const script = useOnboarding((s) => s.script);
  const binding = useTranscribeBinding();
  const target = useTargetStatus(models);
  const [scene, setScene] = useState<Scene>(resetScene("hold"));
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const reduced = useRef(typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches);
  const sample = useRef({ languages, script });
  sample.current = { languages, script };

  const clear = () => {
    timers.current.forEach(clearTimeout);
    timers.current = [];
  };
  const apply = (mode: DemoMode, step: Step, animated: boolean) =>
    setScene((s) => {
      switch (step) {
        case "reset":
          return resetScene(mode);
        case "point":
          return { ...s, pointer: "field" };
        case "click":
          return { ...s, pointer: "field", focused: true, clicks: animated ? s.clicks + 1 : s.clicks };
        case "press":
          return { ...s, keysDown: true, pointer: animated ? "gone" : s.pointer, pill: s.pill === "hidden" ? "recording" : s.pill, phrase: 1 };
        case "lift":
          return { ...s, keysDown: false };
        case "release":
          return { ...s, keysDown: false, pill: "working", phrase: 2 };
        case "land": {
          const { text, lang } = sampleSentence(mode, sample.current.languages, sample.current.script);
          return { ...s, pill: "hidden", text, lang, landed: animated };
        }
      }
    });
  const runFrom = (mode: DemoMode) => {
    clear();
    const script = SCRIPTS[mode];
    const nextMode: DemoMode = mode === "hold" ? "tap" : "hold";
    if (reduced.current) {
      for (const [at, step] of script.steps) if (at <= script.still) apply(mode, step, false);
      timers.current.push(setTimeout(() => runFrom(nextMode), STILL_PAUSE_MS));
      return;
    }
    for (const [at, step] of script.steps) timers.current.push(setTimeout(() => apply(mode, step, true), at));
    timers.current.push(setTimeout(() => runFrom(nextMode), script.length));
  };

  const capture = useShortcutCapture("transcribe", {
    inert: preview,
    escapeCancels: true,
    onDone: () => runFrom("hold"),
  });

  useEffect(() => {
    if (!preview) commands.initializeShortcuts().catch((error) => console.error("Failed to initialize shortcuts:", error));
    runFrom("hold");
    return clear;
  }, []);

  const change = async () => {
    if (capture.capturing) {
      capture.cancel();
      return;
    }
    clear();
    const mode = scene.mode;
    setScene(resetScene(mode));
    if (!(await capture.start())) runFrom(mode);
  };

  const subtitle = capture.capturing ? (
    <span role="status">{capturePrompt(capture.partial, t)}</span>
  ) : (
    <Trans
      i18nKey={`onboarding.demo.${scene.mode}`}
      components={[0, 1, 2].map((i) => <span key={i} className={scene.phrase === i ? "font-semibold text-(--color-text)" : ""} />)}
    />
  );

  const failed = target.state.state === "failed";
  const primary = failed
    ? { label: t("onboarding.download.retryDownload"), onClick: onRetry }
    : { label: t("onboarding.demo.tryIt"), onClick: onContinue, disabled: !preview && target.state.state !== "ready" };

  return (
    <Frame
      screen="demo"
      progress={progress}
      title={t("onboarding.demo.title")}
      subtitle={subtitle}
      onBack={onBack}
      hint={target.line}
      primary={primary}
    >
      <div className={`transition-opacity ${capture.capturing ? "opacity-50" : ""}`}>
        <Laptop scene={scene} binding={binding} reduced={reduced.current} />
      </div>
      <div className="mt-3 flex justify-center">
        <button
          type="button"
          data-testid="demo-shortcut"
          className="flex items-center gap-2 rounded-full border border-(--color-line) px-3 py-1.5 text-(length:--text-small) hover:bg-(--color-wash)"
          onMouseDown={(e) => e.preventDefault()}
          onKeyDown={(e) => e.key === " " && e.preventDefault()}
          onKeyUp={(e) => e.key === " " && e.preventDefault()}
          onClick={() => void change()}
        >
          {t("onboarding.demo.yourShortcut")}
          {capture.capturing ? <PartialKeys partial={capture.partial} size="small" /> : <Keycaps binding={binding} size="small" />}
          <span className="font-medium underline">{capture.capturing ? t("onboarding.demo.cancel") : t("onboarding.demo.change")}</span>
        </button>
      </div>
    </Frame>
  );
}

function Laptop({ scene, binding, reduced }: { scene: Scene; binding: string; reduced: boolean }) {
  const { t } = useTranslation();
  const hold = scene.mode === "hold";
  return (
    <div role="img" aria-label={t("onboarding.demo.screenLabel")} className="mx-auto w-[440px]">
      <div className="relative h-[220px] overflow-hidden rounded-t-xl border-[6px] border-b-0 border-(--color-demo-lid) bg-(--color-wash)">
        <div className="absolute inset-x-8 top-4 rounded-lg bg-(--color-demo-window) shadow-md">
          <div className="border-b border-(--color-line) px-3 py-1 text-[11px] font-semibold text-(--color-ink-2)">
            {hold ? t("onboarding.demo.apps.messages") : t("onboarding.demo.apps.notes")}
          </div>
          <div className="px-3 py-2 text-[12px]">
            {hold ? (
              <p className="mb-2 w-fit rounded-xl bg-(--color-line) px-2 py-1">{t("onboarding.demo.chat")}</p>
            ) : (
              <p className="mb-1 font-semibold">{t("onboarding.demo.noteTitle")}</p>
            )}
            <div
              data-testid="demo-field"
              className={`min-h-[36px] rounded-md border px-2 py-1 ${scene.focused ? "border-(--color-logo-primary)" : "border-(--color-line)"}`}
            >
              <span lang={scene.lang} className={scene.landed ? "motion-safe:animate-pulse" : ""}>
                {scene.text}
              </span>
              {scene.focused && <span className="ms-px inline-block h-3 w-px animate-pulse bg-(--color-text) align-middle" />}
            </div>
          </div>
        </div>
        {scene.pill !== "hidden" && <Pill state={scene.pill} reduced={reduced} />}
        {scene.clicks > 0 && (
          <span
            key={scene.clicks}
            aria-hidden
            className="absolute size-5 rounded-full border-2 border-(--color-logo-primary) opacity-0 motion-safe:animate-[ping_600ms_ease-out_1]"
            style={{ left: 46, top: 86 }}
          />
        )}
        {scene.pointer !== "gone" && (
          <MousePointer2
            size={18}
            className="absolute transition-all duration-700"
            style={scene.pointer === "rest" ? { right: 40, bottom: 50 } : { left: 52, top: 92 }}
            fill="var(--color-background)"
          />
        )}
        <div className="absolute inset-x-0 bottom-0 flex h-7 items-center gap-2 bg-(--color-demo-window)/90 px-2 text-[10px]">
          <span className="size-3.5 rounded-sm bg-(--color-logo-primary)" />
          {[0, 1, 2].map((i) => (
            <span key={i} className="size-3.5 rounded-sm bg-(--color-line-strong)" />
          ))}
          <span className="ms-auto flex items-center gap-1">
            {scene.pill === "recording" ? <Mic size={12} /> : scene.pill === "working" ? "•••" : <Avatar size={14} />}
            9:41
          </span>
        </div>
      </div>
      <div className="h-3 rounded-b-lg bg-(--color-demo-alu-lo)" />
      <div className="mt-2 flex justify-center">
        <Keycaps binding={binding} size="screen" pressed={scene.keysDown} />
      </div>
    </div>
  );
}

function Pill({ state, reduced }: { state: "recording" | "working"; reduced: boolean }) {
  const { t } = useTranslation();
  const bars = useRef<(HTMLSpanElement | null)[]>([]);
  useEffect(() => {
    if (state !== "recording" || reduced) return;
    const began = performance.now();
    let frame = requestAnimationFrame(function tick(now) {
      const time = (now - began) / 1000;
      const r = Math.random();
      const f = Math.max(0, 0.5 * Math.sin(9.1 * time) + 0.35 * Math.sin(3.7 * time + 1) + 0.35 * (r - 0.3));
      const g = Math.min(1, 0.12 + 0.95 * f);
      bars.current.forEach((bar, i) => {
        if (!bar) return;
        const h = Math.max(3, g * (0.35 + 0.65 * Math.sin((Math.PI * (i + 0.5)) / 9)) * (0.65 + 0.35 * Math.random()) * 18);
        bar.style.height = `${h}px`;
      });
      frame = requestAnimationFrame(tick);
    });
    return () => cancelAnimationFrame(frame);
  }, [state, reduced]);
  let content: ReactNode;
  if (state === "recording") {
    content = (
      <>
        <span className="size-2 rounded-full bg-(--color-error)" />
        <span className="flex h-[18px] items-center gap-[2px]">
          {STILL_BARS.map((h, i) => (
            <span key={i} ref={(el) => void (bars.current[i] = el)} className="w-[3px] rounded-full bg-white" style={{ height: reduced ? h : 3 }} />
          ))}
        </span>
      </>
    );
  } else {
    content = (
      <>
        <span className="size-3 animate-spin rounded-full border-2 border-white/40 border-t-white" />
        <span>{t("overlay.transcribing")}</span>
      </>
    );
  }
  return (
    <div className="absolute bottom-9 left-1/2 flex -translate-x-1/2 items-center gap-2 rounded-full bg-black/85 px-3 py-1.5 text-[11px] text-white">
      {content}
      <X size={11} className="opacity-60" />
    </div>
  );
}
