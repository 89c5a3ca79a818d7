// The footer's model control: the state of the speech model, a list of the
// downloaded models to switch between, and bars for the running downloads.

import { ChevronUp } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../../../shared/bindings";
import { listen } from "../../../shared/bridge";
import { hasActiveJobs, useJobs } from "../../stores/jobsStore";
import { useModels } from "../../stores/modelsStore";
import type { UiCatalog } from "../../models/catalog";
import {
  isShippedModel,
  isUserAdded,
  missingShippedModels,
  modelDisplayDescription,
  modelDisplayName,
} from "../../models/names";

export type SelectorStatus = "ready" | "loading" | "error" | "unloaded" | "none";
type ShownStatus = SelectorStatus | "downloading" | "verifying";

const DOT: Record<ShownStatus, { colour: string; pulse: boolean }> = {
  ready: { colour: "var(--color-moss)", pulse: false },
  loading: { colour: "var(--color-warning)", pulse: true },
  downloading: { colour: "var(--color-logo-primary)", pulse: true },
  verifying: { colour: "var(--color-background-ui)", pulse: true },
  error: { colour: "var(--color-error)", pulse: false },
  unloaded: { colour: "var(--color-ink-3)", pulse: false },
  none: { colour: "var(--color-error)", pulse: false },
};

const AUTO_SWITCH_DELAY_MS = 500;

interface ModelStateEvent {
  event_type: string;
  model_id?: string | null;
  error?: string | null;
}

export function ModelSelector() {
  const { t } = useTranslation();
  const models = useModels((s) => s.models);
  const modelsLoaded = useModels((s) => !s.loading);
  const currentModel = useModels((s) => s.currentModel);
  const verifying = useModels((s) => s.verifyingModels);
  const progress = useModels((s) => s.downloadProgress);
  const selectModel = useModels((s) => s.selectModel);
  const busy = useJobs(hasActiveJobs);
  const busyRef = useRef(busy);
  busyRef.current = busy;

  const [status, setStatus] = useState<SelectorStatus>("unloaded");
  const [errorText, setErrorText] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const [pending, setPending] = useState<string | null>(null);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!currentModel) {
      setStatus("none");
      return;
    }
    let live = true;
    commands
      .getTranscriptionModelStatus()
      .then((answer) => {
        if (live && answer.status === "ok") setStatus(answer.data === currentModel ? "ready" : "unloaded");
      })
      .catch(() => {
        if (!live) return;
        setStatus("error");
        setErrorText(t("modelSelector.checkFailed"));
      });
    return () => {
      live = false;
    };
  }, [currentModel]);

  useEffect(() => {
    const timers: ReturnType<typeof setTimeout>[] = [];
    const subscriptions = [
      listen<ModelStateEvent>("model-state-changed", ({ payload }) => {
        switch (payload.event_type) {
          case "loading_started":
            setStatus("loading");
            setErrorText(null);
            break;
          case "loading_completed":
            setStatus("ready");
            setErrorText(null);
            setPending(null);
            break;
          case "loading_failed":
            setStatus("error");
            setErrorText(payload.error || t("modelSelector.loadFailed"));
            setPending(null);
            break;
          case "unloaded":
            setStatus("unloaded");
            setErrorText(null);
            break;
        }
      }),
      listen<string>("model-download-complete", ({ payload: id }) => {
        if (id === "language-detector") return;
        timers.push(
          setTimeout(() => {
            void (async () => {
              try {
                if ((await commands.isRecording()) || busyRef.current) return;
                setPending(id);
                setErrorText(null);
                setOpen(false);
                if (!(await selectModel(id))) setPending(null);
              } catch {
                // An automatic switch that cannot happen is simply skipped.
              }
            })();
          }, AUTO_SWITCH_DELAY_MS),
        );
      }),
    ];
    return () => {
      timers.forEach(clearTimeout);
      for (const s of subscriptions) void s.then((unlisten) => unlisten()).catch(() => undefined);
    };
  }, [selectModel]);

  useEffect(() => {
    if (!open) return;
    const onDown = (event: PointerEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", onDown, true);
    return () => document.removeEventListener("pointerdown", onDown, true);
  }, [open]);

  const shownId = pending ?? currentModel;
  const current = models.find((m) => m.id === shownId);
  const verifyingIds = Object.keys(verifying);
  const progressIds = Object.keys(progress);
  const shown: ShownStatus = verifyingIds.length > 0 ? "verifying" : progressIds.length > 0 ? "downloading" : status;

  let text: string;
  if (verifyingIds.length === 1) {
    const model = models.find((m) => m.id === verifyingIds[0]);
    text = model
      ? t("modelSelector.verifying", { modelName: modelDisplayName(model, t) })
      : t("modelSelector.verifyingGeneric").replace("...", "");
  } else if (verifyingIds.length > 1) {
    text = t("modelSelector.verifyingGeneric");
  } else if (progressIds.length === 1) {
    const percentage = Math.min(100, Math.max(0, Math.round(progress[progressIds[0]].percentage)));
    text = t("modelSelector.downloading", { percentage });
  } else if (progressIds.length > 1) {
    text = t("modelSelector.downloadingMultiple", { count: progressIds.length });
  } else {
    const name = current ? modelDisplayName(current, t) : null;
    switch (status) {
      case "ready":
        text = name ?? t("modelSelector.modelReady");
        break;
      case "loading":
        text = name ? t("modelSelector.loading", { modelName: name }) : t("modelSelector.loadingGeneric");
        break;
      case "error":
        text = errorText ?? t("modelSelector.modelError");
        break;
      case "none":
        // With nothing to download that the engine runs, a download is no
        // help; a model that comes with Vumo and was deleted can be put
        // back, which the Models page offers.
        text =
          modelsLoaded &&
          !models.some((m) => !m.is_downloaded && m.is_runnable && !isShippedModel(m.id)) &&
          missingShippedModels(models).length > 0
            ? t("modelSelector.noModelPutBack")
            : t("modelSelector.noModelDownloadRequired");
        break;
      default:
        text = name ?? t("modelSelector.modelUnloaded");
    }
  }

  const choose = async (id: string) => {
    if (busy) return;
    setPending(id);
    setErrorText(null);
    setOpen(false);
    if (!(await selectModel(id))) {
      setPending(null);
      setStatus("error");
      setErrorText(t("modelSelector.switchFailed"));
    }
  };

  const dot = DOT[shown] ?? DOT.unloaded;
  const pulse = dot.pulse || (shown === "ready" && busy);
  const bars = progressIds.map((id) => {
    const p = progress[id];
    return {
      id,
      percentage: p.percentage,
      speed: p.bytes_per_sec !== null && p.bytes_per_sec !== undefined ? p.bytes_per_sec / 1_048_576 : undefined,
    };
  });

  return (
    <div className="flex items-center gap-3">
      <div ref={root} className="relative" data-model-selector>
        <button
          type="button"
          title={t("modelSelector.statusTitle", { status: text })}
          aria-expanded={open}
          data-status={shown}
          className="flex items-center gap-1.5 rounded-(--radius-control) px-1 py-0.5 hover:bg-(--color-wash)"
          onClick={() => setOpen((o) => !o)}
        >
          <span
            data-testid="model-dot"
            className={`inline-block size-2 flex-none rounded-full ${pulse ? "motion-safe:animate-pulse" : ""}`}
            style={{ background: dot.colour }}
          />
          <span className="max-w-[14rem] truncate" data-testid="model-status">
            {text}
          </span>
          <ChevronUp size={12} className={`transition-transform ${open ? "" : "rotate-180"}`} />
        </button>
        {open && (
          <ModelDropdown
            current={shownId}
            locked={busy}
            onChoose={(id) => void choose(id)}
          />
        )}
      </div>
      <DownloadProgressBars items={bars} size="medium" showSpeed={bars.length === 1} />
    </div>
  );
}

function ModelDropdown({ current, locked, onChoose }: { current: string; locked: boolean; onChoose: (id: string) => void }) {
  const { t } = useTranslation();
  const models = useModels((s) => s.models).filter((m) => m.is_downloaded && m.is_runnable);
  // The catalogue describes the models; it loads with the first opened list.
  const [catalog, setCatalog] = useState<UiCatalog>();
  useEffect(() => {
    let live = true;
    void import("../../models/catalog").then((module) => live && setCatalog(module.uiCatalog));
    return () => {
      live = false;
    };
  }, []);
  const onKey = (id: string) => (event: KeyboardEvent) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    if (!locked) onChoose(id);
  };
  return (
    <div
      role="listbox"
      className="absolute bottom-full start-0 z-(--layer-popup) mb-2 max-h-[60vh] w-80 overflow-y-auto rounded-(--radius-control) border border-(--color-line) bg-(--color-background) p-1 text-(--color-text) shadow-lg"
    >
      {locked && <p className="px-2 py-1.5 text-(--color-ink-2)">{t("modelSelector.lockedWhileTranscribing")}</p>}
      {models.length === 0 && <p className="px-2 py-1.5">{t("modelSelector.noModelsAvailable")}</p>}
      {models.map((model) => {
        const active = model.id === current;
        return (
          <div
            key={model.id}
            role="button"
            tabIndex={locked ? -1 : 0}
            aria-disabled={locked || undefined}
            data-model-item={model.id}
            className={`flex items-start gap-2 rounded-(--radius-control) px-2 py-1.5 ${
              active ? "bg-(--color-logo-primary)/20" : locked ? "" : "cursor-pointer hover:bg-(--color-wash)"
            } ${locked ? "opacity-50" : ""}`}
            onClick={() => !locked && onChoose(model.id)}
            onKeyDown={onKey(model.id)}
          >
            <div className="min-w-0 flex-1">
              {/* Names and descriptions wrap: a cut name cannot tell two models apart. */}
              <div className="flex flex-wrap items-center gap-x-1.5 font-medium">
                <span className="min-w-0 [overflow-wrap:anywhere]">{modelDisplayName(model, t)}</span>
                {isUserAdded(model) && <span className="text-[10px] uppercase text-(--color-ink-3)">{t("modelSelector.custom")}</span>}
                {model.supports_streaming && (
                  <span className="text-[10px] uppercase text-(--color-logo-primary)">{t("modelSelector.streaming")}</span>
                )}
              </div>
              <div className="italic text-(--color-ink-2)">{modelDisplayDescription(model, t, catalog)}</div>
            </div>
            {active && <span className="flex-none text-(--color-logo-primary)">{t("modelSelector.active")}</span>}
          </div>
        );
      })}
    </div>
  );
}

export interface ProgressItem {
  id: string;
  percentage: number;
  speed?: number;
}

const clamp = (value: number) => Math.min(100, Math.max(0, value));

export function DownloadProgressBars({
  items,
  size,
  showSpeed,
}: {
  items: ProgressItem[];
  size: "medium" | "large";
  showSpeed: boolean;
}) {
  if (items.length === 0) return null;
  if (items.length === 1) {
    const [item] = items;
    return (
      <div className="flex items-center gap-2" data-testid="download-bars">
        <Bar value={item.percentage} className={size === "large" ? "h-2 w-24" : "h-1.5 w-20"} />
        {showSpeed && (
          <span className="tabular-nums">
            {item.speed !== undefined && item.speed > 0 ? `${item.speed.toFixed(1)}MB/s` : "Downloading..."}
          </span>
        )}
      </div>
    );
  }
  return (
    <div className="flex items-center gap-1" data-testid="download-bars">
      {items.map((item) => (
        <Bar key={item.id} value={item.percentage} title={`${clamp(item.percentage)}%`} className="h-1.5 w-3" />
      ))}
      <span>{`${items.length} downloading...`}</span>
    </div>
  );
}

function Bar({ value, className, title }: { value: number; className: string; title?: string }) {
  return (
    <div
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={clamp(value)}
      title={title}
      className={`overflow-hidden rounded-full bg-(--color-line) ${className}`}
    >
      <div className="h-full bg-(--color-logo-primary) transition-[width]" style={{ width: `${clamp(value)}%` }} />
    </div>
  );
}
