// Onboarding: welcome, (permissions), model, demo, try and done, with the
// progress kept across restarts and the model download running on while the
// later steps are shown.

import { useEffect, useMemo, useRef, useState } from "react";
import { commands } from "../../shared/bindings";
import { platform } from "../../shared/bridge";
import i18n from "../../shared/i18n";
import { CHINESE_SCRIPT_CHOICES, isChinese } from "../components/languages/spokenLanguages";
import { modelsStore, useModels } from "../stores/modelsStore";
import { settingsStore, useSettingsStore } from "../stores/settingsStore";
import { DemoScreen } from "./Demo";
import { downloadTargetChange, goTo, nextStep, previousStep, shownStep, stepSequence, chooseModel } from "./flow";
import { ModelChoiceScreen } from "./ModelChoice";
import { useOnboardingModels } from "./models";
import { PermissionsScreen, usePermissionCheck } from "./Permissions";
import { onboardingStore, useOnboarding, type Step } from "./store";
import { PracticeScreen } from "./Practice";
import { WelcomeScreen } from "./Welcome";

export function OnboardingFlow({
  preview = false,
  previewStep,
  onComplete,
}: {
  preview?: boolean;
  previewStep?: Step;
  onComplete: () => void;
}) {
  const step = useOnboarding((s) => s.step);
  const welcomeBack = useOnboarding((s) => s.welcomeBack);
  const returnTo = useOnboarding((s) => s.returnTo);
  const [ready, setReady] = useState(false);
  const permission = usePermissionCheck(preview);
  const models = useOnboardingModels();
  const settings = useSettingsStore((s) => s.settings);
  const currentModel = useModels((s) => s.currentModel);

  useEffect(() => {
    const store = onboardingStore.getState();
    store.reset(preview);
    if (preview && previewStep) onboardingStore.setState({ step: previewStep });
    setReady(true);
    if (!preview) return;
    // Leaving a preview puts back the stored state and the interface language.
    const language = i18n.language;
    return () => {
      onboardingStore.getState().reset(false);
      if (i18n.language !== language) void i18n.changeLanguage(language);
    };
  }, [preview, previewStep]);

  // The try step teaches both holding and tapping.
  const activationChecked = useRef(false);
  useEffect(() => {
    if (preview || !settings || activationChecked.current) return;
    activationChecked.current = true;
    if (settings.shortcut_activation !== "hold_or_toggle") {
      void settingsStore.getState().updateSetting("shortcut_activation", "hold_or_toggle");
    }
  }, [preview, settings]);

  // Which download to follow, once the offered models are known.
  const offeredCount = models.view.offered.length;
  useEffect(() => {
    if (preview || offeredCount === 0) return;
    const s = onboardingStore.getState();
    const change = downloadTargetChange(models.view, models.stateOf, s.downloadId, settingsStore.getState().settings?.selected_model);
    if (change && "downloadFailed" in change) onboardingStore.setState({ downloadFailed: true });
    else if (change) s.set(change);
  }, [preview, offeredCount]);

  // The target becomes the model in use as soon as it is on disk.
  const downloadId = useOnboarding((s) => s.downloadId);
  const targetReady = downloadId ? models.stateOf(downloadId).state === "ready" : false;
  const selecting = useRef<string | null>(null);
  useEffect(() => {
    if (preview || !downloadId || !targetReady || downloadId === currentModel || selecting.current === downloadId) return;
    selecting.current = downloadId;
    void modelsStore.getState().selectModel(downloadId).finally(() => (selecting.current = null));
  }, [preview, downloadId, targetReady, currentModel]);

  const sequence = useMemo(() => stepSequence(permission.needed, welcomeBack), [permission.needed, welcomeBack]);
  if (!ready || permission.checking) return null;
  const shown = shownStep(step, sequence);
  const progress = { step: sequence.indexOf(shown) + 1, count: sequence.length };

  const go = (target: Step) => onboardingStore.getState().set(goTo(target, onboardingStore.getState().returnTo));
  const finish = async () => {
    if (!preview) {
      await settingsStore.getState().updateSetting("autostart_enabled", onboardingStore.getState().atLogin);
      try {
        await commands.completeOnboarding();
      } catch (error) {
        console.error("Failed to complete onboarding:", error);
      }
    }
    onComplete();
    if (!preview) onboardingStore.getState().clear();
  };
  const next = () => {
    const to = nextStep(sequence, shown);
    if (to === "finish") void finish();
    else go(to);
  };
  const back = () => {
    const to = previousStep(sequence, shown);
    if (to) go(to);
  };
  const cont = () => {
    const target = onboardingStore.getState().returnTo;
    if (target) go(target);
    else next();
  };

  switch (shown) {
    case "welcome":
      return (
        <WelcomeScreen
          progress={progress}
          onContinue={() => {
            if (!preview) saveLanguages();
            cont();
          }}
        />
      );
    case "permissions":
      return (
        <PermissionsScreen
          progress={progress}
          check={permission}
          onBack={back}
          onContinue={() => {
            if (onboardingStore.getState().welcomeBack) onboardingStore.getState().set({ welcomeBack: false });
            next();
          }}
        />
      );
    case "model":
      return (
        <ModelChoiceScreen
          progress={progress}
          models={models}
          onBack={() => (returnTo ? go(returnTo) : back())}
          onChoose={(id) => {
            if (!preview) chooseModel(models.view, models.stateOf, id, onboardingStore.getState().downloadId);
            onboardingStore.getState().set({ modelId: id, downloadId: id });
            cont();
          }}
        />
      );
    case "demo":
      return (
        <DemoScreen
          progress={progress}
          models={models}
          onBack={back}
          onContinue={() => go("try")}
          onRetry={() => {
            const id = onboardingStore.getState().downloadId;
            if (id && !preview) chooseModel(models.view, models.stateOf, id, id);
          }}
        />
      );
    case "try":
    case "done":
      return (
        <PracticeScreen
          progress={progress}
          models={models}
          atDone={shown === "done"}
          onBack={() => go("demo")}
          onArrive={() => go("done")}
          onUnfinish={() => go("try")}
          onEdit={(target) => onboardingStore.getState().set({ step: target, returnTo: "done" })}
          onChangeModel={(fromDone) => onboardingStore.getState().set(fromDone ? { step: "model", returnTo: "done" } : { step: "model" })}
          onDone={() => void finish()}
        />
      );
  }
}


function saveLanguages() {
  const { languages, script } = onboardingStore.getState();
  const settings = settingsStore.getState();
  void settings.updateSetting("spoken_languages", languages);
  if (languages.some(isChinese)) {
    const choice = CHINESE_SCRIPT_CHOICES.find((c) => c.id === script);
    if (choice) void settings.updateSetting("chinese_script", choice.setting);
  }
}

export const isWindows = () => {
  try {
    return platform() === "windows";
  } catch {
    return false;
  }
};
