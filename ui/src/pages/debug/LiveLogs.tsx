import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { listen } from "../../../shared/bridge";
import { ActionButton, SettingRow } from "../../components/settings";
import { cx } from "../../components/settings/cx";
import { copyText, FLUSH_INTERVAL_MS, LogBuffer, levelTag, type LogEntry } from "./logBuffer";

const TAG_LOOK: Record<number, { tag: string; message?: string }> = {
  1: { tag: "text-(--color-ink-3)", message: "text-(--color-ink-3)" },
  2: { tag: "text-(--color-ink-2)" },
  3: { tag: "text-(--color-moss)" },
  4: { tag: "text-(--color-warning)", message: "text-(--color-warning)" },
  5: { tag: "text-(--color-error)", message: "text-(--color-error)" },
};

export function LiveLogs() {
  const { t } = useTranslation();
  const buffer = useRef(new LogBuffer());
  const [shown, setShown] = useState<LogEntry[]>([]);
  const [paused, setPaused] = useState(false);
  const [copied, setCopied] = useState(false);
  const follow = useRef(true);
  const pane = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let stop: (() => Promise<void>) | undefined;
    let gone = false;
    listen<{ level: number; message: string }>("log://log", ({ payload }) => {
      buffer.current.add(payload.level, payload.message);
    })
      .then((s) => (gone ? void s() : (stop = s)))
      .catch((error) => console.error("Failed to listen for logs:", error));
    const timer = setInterval(() => {
      if (buffer.current.flush()) setShown(buffer.current.shown);
    }, FLUSH_INTERVAL_MS);
    return () => {
      gone = true;
      clearInterval(timer);
      void stop?.();
    };
  }, []);

  useEffect(() => {
    if (follow.current && pane.current) pane.current.scrollTop = pane.current.scrollHeight;
  }, [shown]);

  const togglePause = () => {
    buffer.current.paused = !paused;
    setPaused(!paused);
  };
  const copy = () => {
    navigator.clipboard
      .writeText(copyText(shown))
      .then(() => {
        setCopied(true);
        setTimeout(() => setCopied(false), 1500);
      })
      .catch((error) => console.error("Failed to copy logs:", error));
  };
  const clear = () => {
    buffer.current.clear();
    follow.current = true;
    setShown([]);
  };

  return (
    <SettingRow title={t("settings.debug.liveLogs.title")} description={t("settings.debug.liveLogs.description")} layout="stacked" grouped>
      <div className="flex flex-col gap-2">
        <div className="flex items-center gap-2 text-(length:--text-small)">
          <span
            className={cx("h-2 w-2 rounded-full", paused ? "bg-(--color-ink-3)" : "animate-pulse bg-(--color-moss)")}
            aria-hidden="true"
          />
          <span>{paused ? t("settings.debug.liveLogs.paused") : t("settings.debug.liveLogs.live")}</span>
          <span aria-hidden="true">·</span>
          <span data-testid="log-count">{t("settings.debug.liveLogs.lineCount", { count: shown.length })}</span>
          <span className="flex-1" />
          <ActionButton variant="secondary" size="sm" onClick={togglePause}>
            {paused ? t("settings.debug.liveLogs.resume") : t("settings.debug.liveLogs.pause")}
          </ActionButton>
          <ActionButton variant="secondary" size="sm" disabled={shown.length === 0} onClick={copy}>
            {copied ? t("settings.debug.liveLogs.copied") : t("common.copy")}
          </ActionButton>
          <ActionButton variant="secondary" size="sm" disabled={shown.length === 0} onClick={clear}>
            {t("common.clear")}
          </ActionButton>
        </div>
        <div
          ref={pane}
          data-testid="log-pane"
          onScroll={(e) => {
            const el = e.currentTarget;
            follow.current = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
          }}
          className="h-72 overflow-y-auto rounded-(--radius-control) border border-(--color-line) bg-(--color-wash) p-2 font-mono text-(length:--text-label)"
        >
          {shown.length === 0 ? (
            <p className="text-(--color-ink-2)">{t("settings.debug.liveLogs.empty")}</p>
          ) : (
            shown.map((entry) => {
              const look = TAG_LOOK[entry.level];
              return (
                <div key={entry.seq} className="flex gap-2">
                  <span className="flex-none select-none text-(--color-ink-3)">{entry.time}</span>
                  <span className={cx("w-14 flex-none select-none font-semibold", look?.tag)}>{levelTag(entry.level)}</span>
                  <span className={cx("min-w-0 flex-1 whitespace-pre-wrap break-words select-text", look?.message)}>{entry.message}</span>
                </div>
              );
            })
          )}
        </div>
      </div>
    </SettingRow>
  );
}
