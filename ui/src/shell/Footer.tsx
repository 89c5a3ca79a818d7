// The main shell's bottom bar: model selector, background job status, the
// update control, the version and the notices button.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../../shared/bindings";
import { arch, Channel, invoke, listen, platform } from "../../shared/bridge";
import { useJobs } from "../stores/jobsStore";
import { useSettingsStore } from "../stores/settingsStore";
import { NoticesButton } from "./Notices";
import {
  RELEASE_PAGE,
  checkForUpdate,
  downloadPercent,
  installerAddress,
  updateIsButton,
  updateText,
  type DownloadEvent,
} from "./updates";

const UP_TO_DATE_MS = 3000;
const FALLBACK_VERSION = "0.1.2";

export function Footer({ onShowHistory, modelSelector }: { onShowHistory: () => void; modelSelector?: ReactNode }) {
  const [version, setVersion] = useState("");
  useEffect(() => {
    let live = true;
    invoke<string>("plugin:app|version")
      .then((answer) => live && setVersion(answer))
      .catch((error) => {
        console.error("Failed to get app version:", error);
        if (live) setVersion(FALLBACK_VERSION);
      });
    return () => {
      live = false;
    };
  }, []);

  return (
    <footer className="w-full border-t border-(--color-line) pt-3">
      <div className="flex items-center justify-between px-4 pb-3 text-xs text-(--color-ink-2)">
        <div className="flex items-center gap-4">
          {modelSelector}
          <JobStatus onShowHistory={onShowHistory} />
        </div>
        <div className="flex items-center gap-3">
          <div className="flex items-center gap-1">
            <UpdateStatus />
            <span>•</span>
            <span data-testid="app-version">{version ? `v${version}` : ""}</span>
          </div>
          <NoticesButton />
        </div>
      </div>
    </footer>
  );
}

export function JobStatus({ onShowHistory }: { onShowHistory: () => void }) {
  const { t } = useTranslation();
  const jobs = useJobs((s) => s.jobs);
  const ids = Object.keys(jobs)
    .map(Number)
    .sort((a, b) => a - b);
  if (ids.length === 0) return null;
  const running = ids.map((id) => jobs[id]).find((job) => job.state === "running");
  let text: string;
  if (running && running.state === "running") {
    text =
      running.percent > 0
        ? t("settings.history.transcribingPercent", { percent: running.percent })
        : t("settings.history.transcribing");
  } else {
    text = t("settings.history.waiting");
  }
  return (
    <button type="button" className="text-(--color-ink-3) tabular-nums" onClick={onShowHistory}>
      {text}
    </button>
  );
}

function safe<T>(read: () => T, fallback: T): T {
  try {
    return read();
  } catch {
    return fallback;
  }
}

export function UpdateStatus() {
  const { t } = useTranslation();
  const settingsLoaded = useSettingsStore((s) => s.settings !== null);
  const checksOn = useSettingsStore((s) => s.settings?.update_checks_enabled === true);
  const locked = useSettingsStore((s) => s.updateChecksLocked);
  const ready = settingsLoaded && locked !== null;
  const enabled = checksOn && locked === false;

  const [checking, setChecking] = useState(false);
  const [updateAvailable, setUpdateAvailable] = useState(false);
  const [upToDate, setUpToDate] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState(0);
  const [portableOpen, setPortableOpen] = useState(false);
  const [installer, setInstaller] = useState(RELEASE_PAGE);
  const upToDateTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const running = useRef(false);
  const userCheck = useRef(false);
  const enabledRef = useRef(enabled);
  enabledRef.current = enabled;

  const check = async () => {
    if (!enabledRef.current || running.current) return;
    running.current = true;
    setChecking(true);
    try {
      const update = await checkForUpdate();
      if (update) {
        setUpdateAvailable(true);
        setUpToDate(false);
        setInstaller(installerAddress(update.rawJson, safe(platform, ""), safe(arch, "")));
      } else {
        setUpdateAvailable(false);
        if (userCheck.current) {
          setUpToDate(true);
          clearTimeout(upToDateTimer.current);
          upToDateTimer.current = setTimeout(() => setUpToDate(false), UP_TO_DATE_MS);
        }
      }
    } catch (error) {
      console.error("Failed to check for updates:", error);
    } finally {
      running.current = false;
      userCheck.current = false;
      setChecking(false);
    }
  };

  const runUserCheck = () => {
    if (!enabledRef.current) return;
    userCheck.current = true;
    void check();
  };

  useEffect(() => {
    if (!ready) return;
    if (!enabled) {
      clearTimeout(upToDateTimer.current);
      setChecking(false);
      setUpdateAvailable(false);
      setUpToDate(false);
      return;
    }
    void check();
    let unlisten: (() => Promise<void>) | undefined;
    let gone = false;
    listen("check-for-updates", runUserCheck)
      .then((stop) => (gone ? void stop() : (unlisten = stop)))
      .catch((error) => console.error("Failed to listen for update checks:", error));
    return () => {
      gone = true;
      clearTimeout(upToDateTimer.current);
      void unlisten?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ready, enabled]);

  const install = async () => {
    if (!enabledRef.current) return;
    try {
      if (await commands.isPortable()) {
        setPortableOpen(true);
        return;
      }
    } catch (error) {
      console.error("Failed to install update:", error);
      return;
    }
    setInstalling(true);
    setProgress(0);
    let downloaded = 0;
    let total = 0;
    try {
      const update = await checkForUpdate();
      if (!update) {
        console.log("No update available during install attempt");
        return;
      }
      const onEvent = new Channel<DownloadEvent>((message) => {
        if (message.event === "Started") {
          downloaded = 0;
          total = (message.data as { contentLength?: number | null } | undefined)?.contentLength ?? 0;
        } else if (message.event === "Progress") {
          downloaded += (message.data as { chunkLength?: number } | undefined)?.chunkLength ?? 0;
          setProgress(downloadPercent(downloaded, total));
        }
      });
      await invoke("plugin:updater|download_and_install", { onEvent, rid: update.rid });
      await invoke("plugin:process|restart");
    } catch (error) {
      console.error("Failed to install update:", error);
    } finally {
      setInstalling(false);
      setProgress(0);
    }
  };

  const view = { enabled, installing, progress, checking, upToDate, updateAvailable };
  const text = updateText(view);
  const label = t(text.key, text.progress !== undefined ? { progress: text.progress } : {});
  const tone = updateAvailable ? "font-medium text-(--color-logo-primary)" : "text-(--color-ink-2)";
  return (
    <>
      {updateIsButton(view) ? (
        <button
          type="button"
          className={`tabular-nums whitespace-pre ${tone}`}
          onClick={() => (updateAvailable && !installing ? void install() : runUserCheck())}
          data-testid="update-status"
        >
          {label}
        </button>
      ) : (
        <span className={`tabular-nums whitespace-pre ${tone}`} data-testid="update-status">
          {label}
        </span>
      )}
      {installing && progress > 0 && progress < 100 ? (
        <div className="h-1.5 w-24 overflow-hidden rounded-full bg-(--color-wash)" role="progressbar" aria-valuenow={progress}>
          <div className="h-full bg-(--color-logo-primary)" style={{ width: `${progress}%` }} />
        </div>
      ) : null}
      {portableOpen ? (
        <PortableUpdateDialog installer={installer} onClose={() => setPortableOpen(false)} />
      ) : null}
    </>
  );
}

function PortableUpdateDialog({ installer, onClose }: { installer: string; onClose: () => void }) {
  const { t } = useTranslation();
  const direct = installer !== RELEASE_PAGE;
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/50">
      <div role="dialog" aria-modal="true" className="w-full max-w-md rounded-(--radius-card) bg-(--color-background) p-6 text-sm text-(--color-text) shadow-lg">
        <h2 className="mb-2 text-base font-semibold">{t("footer.portableUpdateTitle")}</h2>
        <p className="mb-4 text-(--color-ink-2)">
          {t(direct ? "footer.portableUpdateMessage" : "footer.portableUpdateBrowseMessage")}
        </p>
        <div className="flex justify-end gap-2">
          <button type="button" className="rounded-(--radius-control) px-3 py-1.5 hover:bg-(--color-wash)" onClick={onClose}>
            {t("common.close")}
          </button>
          <button
            type="button"
            className="rounded-(--radius-control) bg-(--color-logo-primary) px-3 py-1.5 font-medium text-black"
            onClick={() => {
              invoke("plugin:opener|open_url", { url: installer }).catch((error) =>
                console.error("Failed to open the download page:", error),
              );
              onClose();
            }}
          >
            {t(direct ? "footer.portableUpdateButton" : "footer.portableUpdateBrowseButton")}
          </button>
        </div>
      </div>
    </div>
  );
}
