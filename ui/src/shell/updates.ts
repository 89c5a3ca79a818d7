// The update flow's rules: where the installer is, how far a download is,
// and what the footer's update control says.

import { invoke } from "../../shared/bridge";

export const RELEASE_PAGE = "https://github.com/vumo-app/vumo/releases/latest";

export interface UpdateHandle {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

export type DownloadEvent =
  | { event: "Started"; data?: { contentLength?: number | null } }
  | { event: "Progress"; data?: { chunkLength?: number } }
  | { event: string; data?: unknown };

export function checkForUpdate(): Promise<UpdateHandle | null> {
  return invoke<UpdateHandle | null>("plugin:updater|check");
}

// The Windows installer named by the manifest for this architecture, or the
// release page.
export function installerAddress(manifest: unknown, platformName: string, archName: string): string {
  if (platformName !== "windows") return RELEASE_PAGE;
  const platforms = (manifest as { platforms?: unknown } | null)?.platforms;
  if (typeof platforms !== "object" || platforms === null) return RELEASE_PAGE;
  const entry = (platforms as Record<string, unknown>)[`windows-${archName}-nsis`];
  const url = (entry as { url?: unknown } | undefined)?.url;
  return typeof url === "string" ? url : RELEASE_PAGE;
}

export function downloadPercent(downloaded: number, total: number): number {
  if (total <= 0) return 0;
  return Math.min(100, Math.round((downloaded / total) * 100));
}

export interface UpdateView {
  enabled: boolean;
  installing: boolean;
  progress: number;
  checking: boolean;
  upToDate: boolean;
  updateAvailable: boolean;
}

export interface UpdateText {
  key: string;
  progress?: string;
}

export function updateText(view: UpdateView): UpdateText {
  if (!view.enabled) return { key: "footer.updateCheckingDisabled" };
  if (view.installing && view.progress > 0 && view.progress < 100) {
    return { key: "footer.downloading", progress: String(view.progress).padStart(3, " ") };
  }
  if (view.installing && view.progress === 100) return { key: "footer.installing" };
  if (view.installing) return { key: "footer.preparing" };
  if (view.checking) return { key: "footer.checkingUpdates" };
  if (view.upToDate) return { key: "footer.upToDate" };
  if (view.updateAvailable) return { key: "footer.updateAvailableShort" };
  return { key: "footer.checkForUpdates" };
}

// Whether the control is a button (rather than plain text).
export function updateIsButton(view: UpdateView): boolean {
  const disabled = !view.enabled || view.checking || view.installing;
  return !disabled && (view.updateAvailable || (!view.checking && !view.upToDate));
}
