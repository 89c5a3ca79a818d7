// The transcribe shortcut as the demo and the practice screens show and
// change it.

import { isModifiersOnly } from "../components/shortcut/keys";
import { useSettingsStore } from "../stores/settingsStore";

export function useTranscribeBinding(): string {
  return useSettingsStore((s) => s.settings?.bindings?.transcribe?.current_binding ?? "");
}

export function capturePrompt(partial: string, t: (key: string) => string): string {
  return isModifiersOnly(partial) ? t("onboarding.demo.addKey") : t("onboarding.demo.pressKeys");
}
