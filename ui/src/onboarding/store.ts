// Onboarding's state: the user's answers and the step shown, kept in local
// storage so that a restart resumes where the user left off.

import { createStore, useStore } from "zustand";
import {
  defaultChineseScriptChoice,
  systemLanguages,
  type ChineseScriptChoice,
} from "../components/languages/spokenLanguages";
import { uiCatalog } from "../models/catalog";

export const ONBOARDING_KEY = "vumo.onboarding";

import { STEPS, type Step } from "./steps";

export { STEPS, type Step };

export interface Lessons {
  hold: boolean;
  tap: boolean;
}

export interface OnboardingRecord {
  step: Step;
  languages: string[];
  script: ChineseScriptChoice;
  modelId: string | null;
  extraModelId: string | null;
  downloadId: string | null;
  welcomeBack: boolean;
  lessons: Lessons;
  returnTo: Step | null;
  atLogin: boolean;
}

export interface OnboardingState extends OnboardingRecord {
  preview: boolean;
  downloadFailed: boolean;
  set(changes: Partial<OnboardingState>): void;
  setLessons(changes: Partial<Lessons>): void;
  reset(preview: boolean): void;
  save(): void;
  clear(): void;
}

const SCRIPTS: readonly string[] = ["zh-Hans", "zh-Hant", "zh-HK"];

export function defaultRecord(): OnboardingRecord {
  return {
    step: "welcome",
    languages: systemLanguages(uiCatalog.speechLanguages),
    script: defaultChineseScriptChoice(),
    modelId: null,
    extraModelId: null,
    downloadId: null,
    welcomeBack: false,
    lessons: { hold: false, tap: false },
    returnTo: null,
    atLogin: true,
  };
}

const isStep = (v: unknown): v is Step => typeof v === "string" && (STEPS as readonly string[]).includes(v);
const isId = (v: unknown): v is string | null => v === null || typeof v === "string";

// Each field is checked on its own; a bad one takes its default.
export function readRecord(text: string | null): OnboardingRecord {
  const defaults = defaultRecord();
  let raw: unknown;
  try {
    raw = text === null ? null : JSON.parse(text);
  } catch {
    return defaults;
  }
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return defaults;
  const r = raw as Record<string, unknown>;
  const lessons = r.lessons as Record<string, unknown> | undefined;
  return {
    step: isStep(r.step) ? r.step : defaults.step,
    languages: Array.isArray(r.languages) && r.languages.every((l) => typeof l === "string") ? (r.languages as string[]) : defaults.languages,
    script: typeof r.script === "string" && SCRIPTS.includes(r.script) ? (r.script as ChineseScriptChoice) : defaults.script,
    modelId: isId(r.modelId) ? r.modelId : defaults.modelId,
    extraModelId: isId(r.extraModelId) ? r.extraModelId : defaults.extraModelId,
    downloadId: isId(r.downloadId) ? r.downloadId : defaults.downloadId,
    welcomeBack: typeof r.welcomeBack === "boolean" ? r.welcomeBack : defaults.welcomeBack,
    lessons:
      lessons && typeof lessons === "object" && typeof lessons.hold === "boolean" && typeof lessons.tap === "boolean"
        ? { hold: lessons.hold, tap: lessons.tap }
        : defaults.lessons,
    returnTo: r.returnTo === null || isStep(r.returnTo) ? (r.returnTo as Step | null) : defaults.returnTo,
    atLogin: typeof r.atLogin === "boolean" ? r.atLogin : defaults.atLogin,
  };
}

function storedRecord(): OnboardingRecord {
  try {
    return readRecord(window.localStorage.getItem(ONBOARDING_KEY));
  } catch {
    return defaultRecord();
  }
}

function recordOf(state: OnboardingState): OnboardingRecord {
  const { step, languages, script, modelId, extraModelId, downloadId, welcomeBack, lessons, returnTo, atLogin } = state;
  return { step, languages, script, modelId, extraModelId, downloadId, welcomeBack, lessons, returnTo, atLogin };
}

export function createOnboardingStore() {
  return createStore<OnboardingState>()((setState, get) => ({
    ...defaultRecord(),
    preview: false,
    downloadFailed: false,
    set(changes) {
      setState(changes);
      get().save();
    },
    setLessons(changes) {
      setState((s) => ({ lessons: { ...s.lessons, ...changes } }));
      get().save();
    },
    reset(preview) {
      setState({ ...(preview ? defaultRecord() : storedRecord()), preview, downloadFailed: false });
    },
    save() {
      if (get().preview) return;
      try {
        window.localStorage.setItem(ONBOARDING_KEY, JSON.stringify(recordOf(get())));
      } catch {
        // Onboarding then simply does not survive a restart.
      }
    },
    clear() {
      try {
        window.localStorage.removeItem(ONBOARDING_KEY);
      } catch {
        // Nothing stored to forget.
      }
      get().reset(false);
    },
  }));
}

export const onboardingStore = createOnboardingStore();

export function useOnboarding<T>(select: (state: OnboardingState) => T): T {
  return useStore(onboardingStore, select);
}
