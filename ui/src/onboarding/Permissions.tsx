// The microphone permission. Only Windows asks for it; elsewhere the
// microphone counts as granted and the step is left out.

import { Check, Loader2, Mic } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../../shared/bindings";
import { platform } from "../../shared/bridge";
import i18n from "../../shared/i18n";
import { ActionButton } from "../components/settings/ActionButton";
import { notify } from "../stores/noticesStore";
import { settingsStore } from "../stores/settingsStore";
import { Frame } from "./Frame";
import { useOnboarding } from "./store";

export type MicStatus = "checking" | "granted" | "needed" | "waiting";

export interface PermissionCheck {
  status: MicStatus;
  checking: boolean;
  needed: boolean;
  request(): void;
}

const POLL_MS = 1000;
const RECHECK_MS = 15_000;
const MAX_FAILURES = 3;

function refreshDevices() {
  const s = settingsStore.getState();
  void s.refreshAudioDevices();
  void s.refreshOutputDevices();
}

async function granted(): Promise<boolean> {
  const status = await commands.getWindowsMicrophonePermissionStatus();
  return !status.supported || status.overall_access !== "denied";
}

export function usePermissionCheck(preview: boolean): PermissionCheck {
  const windows = (() => {
    try {
      return platform() === "windows";
    } catch {
      return false;
    }
  })();
  const [status, setStatus] = useState<MicStatus>(preview ? "needed" : windows ? "checking" : "granted");
  const [needed, setNeeded] = useState(preview);
  const timer = useRef<ReturnType<typeof setInterval> | undefined>(undefined);

  useEffect(() => {
    if (preview || !windows) return;
    let live = true;
    granted()
      .then((ok) => {
        if (!live) return;
        setStatus(ok ? "granted" : "needed");
        setNeeded(!ok);
        if (ok) refreshDevices();
      })
      .catch((error) => {
        console.warn("Failed to check Windows microphone permissions:", error);
        if (!live) return;
        setStatus("granted");
        refreshDevices();
      });
    return () => {
      live = false;
      clearInterval(timer.current);
    };
  }, [preview, windows]);

  useEffect(() => {
    if (status !== "waiting") return;
    const recheck = () =>
      granted()
        .then((ok) => setStatus((s) => (s === "waiting" ? (ok ? "granted" : "needed") : s)))
        .catch((error) => console.error("Failed to recheck permissions:", error));
    const onFocus = () => void recheck();
    window.addEventListener("focus", onFocus);
    const later = setTimeout(() => document.hasFocus() && void recheck(), RECHECK_MS);
    return () => {
      window.removeEventListener("focus", onFocus);
      clearTimeout(later);
    };
  }, [status]);

  const request = () => {
    if (preview) return;
    void (async () => {
      try {
        await commands.openMicrophonePrivacySettings();
      } catch (error) {
        console.error("Failed to request microphone permission:", error);
        notify({ title: i18nText("onboarding.permissions.errors.requestFailed") });
        return;
      }
      setStatus("waiting");
      clearInterval(timer.current);
      let failures = 0;
      timer.current = setInterval(() => {
        granted()
          .then((ok) => {
            failures = 0;
            if (!ok) return;
            clearInterval(timer.current);
            setStatus("granted");
            refreshDevices();
          })
          .catch((error) => {
            console.error("Error checking permissions:", error);
            if (++failures >= MAX_FAILURES) {
              clearInterval(timer.current);
              notify({ title: i18nText("onboarding.permissions.errors.checkFailed") });
            }
          });
      }, POLL_MS);
    })();
  };

  return { status, checking: status === "checking", needed, request };
}

const i18nText = (key: string) => i18n.t(key);

export function PermissionsScreen({
  progress,
  check,
  onBack,
  onContinue,
}: {
  progress?: { step: number; count: number };
  check: PermissionCheck;
  onBack?: () => void;
  onContinue: () => void;
}) {
  const { t } = useTranslation();
  const welcomeBack = useOnboarding((s) => s.welcomeBack);
  const ok = check.status === "granted";
  return (
    <Frame
      screen="permissions"
      progress={progress}
      above={welcomeBack ? (<><Check size={14} />{t("onboarding.permissions.welcomeBack")}</>) : undefined}
      title={t("onboarding.permissions.titleWindows")}
      subtitle={t("onboarding.permissions.subtitleWindows")}
      onBack={onBack}
      hint={ok ? undefined : t("onboarding.permissions.hintMicrophone")}
      primary={{ label: t("onboarding.shell.continue"), onClick: onContinue, disabled: !ok }}
    >
      <div className="flex items-center gap-3 rounded-xl border border-(--color-line) px-4 py-3">
        <Mic size={20} className="flex-none" />
        <div className="min-w-0 flex-1">
          <p className="font-medium">{t("onboarding.permissions.microphone.name")}</p>
          <p className="text-(length:--text-small) text-(--color-ink-2)">
            {check.status === "waiting" ? t("onboarding.permissions.turnOnWindows") : t("onboarding.permissions.microphone.why")}
          </p>
        </div>
        {ok ? (
          <span className="flex items-center gap-1 text-(--color-moss)"><Check size={16} />{t("onboarding.permissions.allowed")}</span>
        ) : check.status === "waiting" ? (
          <span className="flex items-center gap-1"><Loader2 size={16} className="animate-spin" />{t("onboarding.permissions.waiting")}</span>
        ) : (
          <ActionButton onClick={check.request}>{t("onboarding.permissions.allow")}</ActionButton>
        )}
      </div>
    </Frame>
  );
}


// The permission screen alone, when Windows denies the microphone after
// onboarding was finished.
export function PermissionRecheck({ onComplete }: { onComplete: () => void }) {
  const check = usePermissionCheck(false);
  if (check.checking) return null;
  return <PermissionsScreen check={check} onContinue={onComplete} />;
}
