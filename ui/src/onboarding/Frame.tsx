// The frame of every onboarding and migration screen: progress and an
// optional control on top, the header and body, and the bottom bar with
// Back, a hint and the primary button.

import { AlertCircle, Check } from "lucide-react";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { ActionButton } from "../components/settings/ActionButton";
import { RingProgress } from "../components/models/ModelTable";
import { DownloadFormat, formatModelSize, type ModelDownloadState } from "../models/views";

export interface Primary {
  label: ReactNode;
  onClick: () => void;
  disabled?: boolean;
  outline?: boolean;
}

export function Frame({
  progress,
  topEnd,
  above,
  title,
  subtitle,
  children,
  top = false,
  start,
  onBack,
  hint,
  hintTone = "muted",
  primary,
  screen,
}: {
  progress?: { step: number; count: number };
  topEnd?: ReactNode;
  above?: ReactNode;
  title: ReactNode;
  subtitle?: ReactNode;
  children?: ReactNode;
  top?: boolean;
  start?: ReactNode;
  onBack?: () => void;
  hint?: ReactNode;
  hintTone?: "muted" | "warning";
  primary?: Primary;
  screen: string;
}) {
  const { t } = useTranslation();
  return (
    <div className="flex h-screen w-screen items-center justify-center">
      <div
        data-onboarding
        data-screen={screen}
        className="grid h-[600px] w-[720px] select-none grid-rows-[48px_minmax(0,1fr)_76px] overflow-hidden"
      >
        <div className="flex items-center justify-between px-6">
          {progress ? (
            <div
              role="progressbar"
              aria-valuemin={1}
              aria-valuemax={progress.count}
              aria-valuenow={progress.step}
              aria-label={t("onboarding.shell.progress", { step: progress.step, count: progress.count })}
              className="flex items-center gap-[6px]"
            >
              {Array.from({ length: progress.count }, (_, i) => (
                <span
                  key={i}
                  className="h-1 rounded-full transition-all duration-300"
                  style={{
                    width: i + 1 === progress.step ? 28 : 14,
                    background:
                      i + 1 === progress.step ? "var(--color-text)" : i + 1 < progress.step ? "var(--color-mid-gray)" : "var(--color-line)",
                  }}
                />
              ))}
            </div>
          ) : (
            <span />
          )}
          {topEnd}
        </div>
        <div className={`flex min-h-0 flex-col px-10 ${top ? "justify-start pt-2" : "justify-center"}`}>
          <header className="mb-4">
            {above && <div className="mb-2 flex items-center gap-1.5 text-(length:--text-small) text-(--color-moss)">{above}</div>}
            <h1 className="text-[28px] font-semibold leading-tight" style={{ fontFamily: "var(--font-display)" }}>
              {title}
            </h1>
            {subtitle && <p className="mt-1.5 text-(--color-ink-2)">{subtitle}</p>}
          </header>
          <div className="flex min-h-0 flex-col">{children}</div>
        </div>
        <div className="flex items-center gap-4 border-t border-(--color-line) px-6">
          <div className="flex-none">
            {start ??
              (onBack && (
                <ActionButton variant="ghost" size="lg" onClick={onBack}>
                  {t("onboarding.shell.back")}
                </ActionButton>
              ))}
          </div>
          <div
            className={`min-w-0 flex-1 text-end text-(length:--text-small) ${hintTone === "warning" ? "text-(--color-warning)" : "text-(--color-ink-2)"}`}
            data-testid="onboarding-hint"
          >
            {hint}
          </div>
          {primary && (
            <ActionButton
              size="lg"
              variant={primary.outline ? "outline" : "primary"}
              disabled={primary.disabled}
              onClick={primary.onClick}
              data-testid="onboarding-primary"
            >
              {primary.label}
            </ActionButton>
          )}
        </div>
      </div>
    </div>
  );
}

// What the later steps say about the chosen model's download.
export function DownloadStatusLine({
  name,
  state,
  sizeMb,
  seenRunning,
}: {
  name: string;
  state: ModelDownloadState;
  sizeMb: number;
  seenRunning: boolean;
}) {
  const { t, i18n } = useTranslation();
  if (state.state === "none" || (state.state === "ready" && !seenRunning)) return null;
  let icon: ReactNode;
  let first: string;
  let second: string | undefined;
  let tone = "";
  if (state.state === "downloading") {
    const sizes = DownloadFormat.sizes(state, sizeMb);
    const time = DownloadFormat.time(state.etaSeconds, i18n.language);
    icon = <RingProgress value={state.progress ?? 0} size={20} />;
    first = t("onboarding.download.downloading", { name });
    second = time ? t("onboarding.download.progressLeft", { ...sizes, time }) : t("onboarding.download.progress", sizes);
  } else if (state.state === "checking") {
    icon = <RingProgress value={1} size={20} pulse />;
    first = t("onboarding.download.checkingName", { name });
    second = t("onboarding.download.checkingDetail");
  } else if (state.state === "failed") {
    icon = <AlertCircle size={18} />;
    first = t("onboarding.download.stopped", { name });
    second = t("onboarding.download.retryDetail");
    tone = "text-(--color-warning)";
  } else {
    icon = <Check size={18} />;
    first = t("onboarding.download.ready", { name });
    tone = "text-(--color-moss)";
  }
  return (
    <span className={`inline-flex min-w-0 max-w-full items-center gap-2 text-start ${tone}`} data-testid="download-status">
      <span className="flex-none">{icon}</span>
      <span className="min-w-0">
        <span role="status" className="block truncate font-medium">
          {first}
        </span>
        {second && <span className="block truncate text-(--color-ink-2)">{second}</span>}
      </span>
    </span>
  );
}

export { formatModelSize };
