// The main window's root: decides once per page load what the user sees
// (onboarding, the permission screen, the model migration or the shell),
// starts the dictation shortcuts the first time the shell is reached, and
// holds the debug-mode key.

import { lazy, startTransition, Suspense, useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../shared/bindings";
import { MainShell } from "./shell/MainShell";
import { NoticesStack } from "./shell/Notices";
import { decideStartRoute, hintedStartRoute, migrationCheck, type Route } from "./shell/routing";
import type { SectionId } from "./shell/sections";
import { notify } from "./stores/noticesStore";
import { settingsStore, useSettings } from "./stores/settingsStore";
import { STEPS, type Step } from "./onboarding/steps";

// Onboarding, the permission screen and the migration are loaded only when a
// start needs them (most starts go straight to the shell).
const OnboardingFlow = lazy(() => import("./onboarding/OnboardingFlow").then((m) => ({ default: m.OnboardingFlow })));
const PermissionRecheck = lazy(() =>
  import("./onboarding/Permissions").then((m) => ({ default: m.PermissionRecheck })),
);
const MigrationScreen = lazy(() => import("./onboarding/Migration").then((m) => ({ default: m.MigrationScreen })));
const ReplacementChooser = lazy(() =>
  import("./onboarding/Migration").then((m) => ({ default: m.ReplacementChooser })),
);

export const ONBOARDING_STORAGE_KEY = "vumo.onboarding";

// Switches the global shortcuts and the input simulator on.
async function startShortcuts(): Promise<void> {
  try {
    await Promise.all([commands.initializeInputSimulator(), commands.initializeShortcuts()]);
  } catch (error) {
    console.warn("Failed to initialize:", error);
  }
}

export function isDebugToggle(event: Pick<KeyboardEvent, "shiftKey" | "ctrlKey" | "metaKey" | "key">): boolean {
  return event.shiftKey && (event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "d";
}

export function App() {
  const { i18n, t } = useTranslation();
  const { settings, updateSetting } = useSettings();
  const [route, setRoute] = useState<Route | null>(hintedStartRoute);
  const [migrationModelId, setMigrationModelId] = useState<string | null>(null);
  const [previewStep, setPreviewStep] = useState<string | null>(null);
  const [section, setSection] = useState<SectionId>("general");
  // A section's page loads when first shown: the page shown so far stays up
  // until the new one can draw, rather than a blank frame in between.
  const showSection = useCallback((id: SectionId) => startTransition(() => setSection(id)), []);
  const routed = useRef(false);
  const shortcutsStarted = useRef(false);

  useEffect(() => {
    if (routed.current) return;
    routed.current = true;
    void decideStartRoute().then(({ route: first, migrationModelId: id }) => {
      setMigrationModelId(id);
      setRoute(first);
    });
  }, []);

  useEffect(() => {
    if (route !== "done" || shortcutsStarted.current) return;
    shortcutsStarted.current = true;
    void startShortcuts();
    const store = settingsStore.getState();
    void store.refreshAudioDevices();
    void store.refreshOutputDevices();
  }, [route]);

  const debugMode = settings?.debug_mode ?? false;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!isDebugToggle(event)) return;
      event.preventDefault();
      void updateSetting("debug_mode", !debugMode);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [debugMode, updateSetting]);

  const language = i18n.resolvedLanguage ?? i18n.language;
  const dir = i18n.dir(language);
  useEffect(() => {
    document.documentElement.setAttribute("dir", dir);
    document.documentElement.setAttribute("lang", language);
  }, [dir, language]);

  const runOnboarding = useCallback(() => {
    void import("./onboarding/store").then(({ onboardingStore }) => {
      onboardingStore.getState().clear();
      setRoute("flow");
    });
  }, []);

  const runModelMigration = useCallback(async () => {
    try {
      const retired = await commands.getRetiredModels();
      if (retired.length === 0) {
        // Nothing opens: the user is told why rather than left with a
        // button that seems to do nothing.
        console.info("Model migration: no old-format models on disk");
        notify({ titleKey: "settings.debug.modelMigration.none", level: "info" });
        return;
      }
      const selected = settingsStore.getState().settings?.selected_model;
      setMigrationModelId((retired.find((m) => m.id === selected) ?? retired[0]).id);
      setRoute("migration");
    } catch (error) {
      console.error("Failed to start model migration:", error);
    }
  }, []);

  const completeReplacement = useCallback(async () => {
    try {
      for (const model of await commands.getRetiredModels()) {
        const answer = await commands.deleteRetiredModel(model.id);
        if (answer.status === "error") console.warn(`Failed to delete retired model ${model.id}:`, answer.error);
      }
    } catch (error) {
      console.warn("Failed to delete retired models:", error);
    }
    setRoute("done");
  }, []);

  if (route === null) return null;

  let screen;
  if (previewStep !== null) {
    screen = (
      <>
        <OnboardingFlow
          preview
          previewStep={(STEPS as readonly string[]).includes(previewStep) ? (previewStep as Step) : undefined}
          onComplete={() => setPreviewStep(null)}
        />
        <button
          type="button"
          className="fixed end-4 top-4 z-70 rounded-(--radius-control) bg-(--color-logo-primary) px-3 py-1.5 text-sm font-medium text-black"
          onClick={() => setPreviewStep(null)}
        >
          {t("settings.debug.onboardingPreview.exitButton")}
        </button>
      </>
    );
  } else if (route === "flow") {
    screen = <OnboardingFlow onComplete={() => setRoute("done")} />;
  } else if (route === "permissions") {
    screen = (
      <PermissionRecheck onComplete={() => void migrationCheck(migrationModelId).then(setRoute)} />
    );
  } else if (route === "migration" && migrationModelId !== null) {
    screen = (
      <MigrationScreen
        inUseId={migrationModelId}
        onComplete={() => setRoute("done")}
        onChooseAnother={() => setRoute("replaceModel")}
      />
    );
  } else if (route === "replaceModel") {
    screen = <ReplacementChooser onBack={() => setRoute("migration")} onComplete={() => void completeReplacement()} />;
  } else {
    screen = (
      <MainShell
        dir={dir}
        section={section}
        onSection={showSection}
        onPreviewOnboarding={setPreviewStep}
        onRunOnboarding={runOnboarding}
        onRunModelMigration={() => void runModelMigration()}
      />
    );
  }

  return (
    <>
      <Suspense fallback={null}>{screen}</Suspense>
      <NoticesStack />
    </>
  );
}
