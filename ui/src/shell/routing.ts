// Start-up routing of the main window: what the user sees first.

import { commands } from "../../shared/bindings";
import { platform } from "../../shared/bridge";

export type Route = "flow" | "permissions" | "migration" | "replaceModel" | "done";

declare global {
  interface Window {
    // Handed over by the native side as the window is created; `language` is
    // the interface language (ui/shared/i18n.ts).
    __VUMO_START__?: { onboardingCompleted: boolean; language?: string };
  }
}

// The route the window can draw at once, before any command is answered:
// onboarding for a profile that has not finished it, else the shell. The
// route decided from the settings (decideStartRoute) replaces it when it
// differs (a retired model to migrate, a page loaded again since). Null
// without the native side's word.
export function hintedStartRoute(): Route | null {
  const start = window.__VUMO_START__;
  if (!start) return null;
  return start.onboardingCompleted ? "done" : "flow";
}

export interface StartRoute {
  route: Route;
  // The retired model that is still the selected model, if any.
  migrationModelId: string | null;
}

async function showMainWindow(): Promise<void> {
  try {
    const answer = await commands.showMainWindowCommand();
    if (answer.status === "error") throw answer.error;
  } catch (error) {
    console.warn("Failed to show main window for permission onboarding:", error);
  }
}

// After the permission screen, and at the end of a finished start-up: the
// model migration when the selected model is retired, else the main shell.
export async function migrationCheck(migrationModelId: string | null): Promise<Route> {
  if (migrationModelId === null) return "done";
  await showMainWindow();
  return "migration";
}

export async function decideStartRoute(): Promise<StartRoute> {
  let migrationModelId: string | null = null;
  try {
    const answer = await commands.getAppSettings();
    const finished = answer.status === "ok" && answer.data.onboarding_completed === true;
    if (!finished) return { route: "flow", migrationModelId };

    const selected = answer.data.selected_model ?? "";
    const retired = await commands.getRetiredModels();
    migrationModelId = retired.find((model) => model.id === selected)?.id ?? null;

    if (platform() === "windows") {
      try {
        const status = await commands.getWindowsMicrophonePermissionStatus();
        if (status.supported && status.overall_access === "denied") {
          await showMainWindow();
          return { route: "permissions", migrationModelId };
        }
      } catch (error) {
        console.warn("Failed to check Windows microphone permissions:", error);
      }
    }
    return { route: await migrationCheck(migrationModelId), migrationModelId };
  } catch (error) {
    console.error("Failed to check onboarding status:", error);
    return { route: "flow", migrationModelId: null };
  }
}
