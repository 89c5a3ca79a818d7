import { useTranslation } from "react-i18next";
import type { ChineseScript, ShortcutActivation } from "../../shared/bindings";
import { osType } from "../../shared/bridge";
import { isChinese } from "../components/languages/spokenLanguages";
import { ChoiceMenu, SettingRow, SettingSection, SettingsPageBody, SwitchRow } from "../components/settings";
import { useSettings } from "../stores/settingsStore";
import { LanguageSelector } from "./general/LanguageSelector";
import { PreferredLanguages } from "./general/PreferredLanguages";
import { SoundSection } from "./general/SoundSection";
import { usePageModels } from "./pageModels";
import { ShortcutBindingPlaceholder } from "./ShortcutBindingPlaceholder";

const ACTIVATIONS: { value: ShortcutActivation; key: string }[] = [
  { value: "hold_or_toggle", key: "holdOrToggle" },
  { value: "push_to_talk", key: "pushToTalk" },
  { value: "toggle", key: "toggle" },
];

const SCRIPTS: { value: ChineseScript; prefix: string; key: string }[] = [
  { value: "simplified", prefix: "简体 ", key: "simplified" },
  { value: "traditional_tw", prefix: "繁體 ", key: "traditionalTw" },
  { value: "traditional_hk", prefix: "繁體 ", key: "traditionalHk" },
  { value: "as_transcribed", prefix: "", key: "asTranscribed" },
];

export function showsChineseScript(spoken: readonly string[] | undefined, script: ChineseScript | undefined): boolean {
  return (spoken ?? []).some(isChinese) || (script !== undefined && script !== "as_transcribed");
}

function safeOsType(): string {
  try {
    return osType();
  } catch {
    return "linux";
  }
}

export function GeneralPage() {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting } = useSettings();
  const { currentModel, models } = usePageModels();
  const model = models.find((m) => m.id === currentModel);
  const modelSection = model && (model.supports_language_selection || model.supports_translation);

  return (
    <SettingsPageBody>
      <SettingSection title={t("settings.general.title")}>
        <ShortcutBindingPlaceholder bindingId="transcribe" />
        <SettingRow
          title={t("settings.general.shortcutActivation.title")}
          description={t("settings.general.shortcutActivation.description")}
          grouped
        >
          <ChoiceMenu
            options={ACTIVATIONS.map(({ value, key }) => ({
              value,
              label: t(`settings.general.shortcutActivation.options.${key}`),
              description: t(`settings.general.shortcutActivation.descriptions.${value}`),
            }))}
            selectedValue={settings?.shortcut_activation ?? "hold_or_toggle"}
            disabled={isUpdating("shortcut_activation")}
            menuClassName="w-80 max-w-[calc(100vw-2rem)]"
            onSelect={(value) => void updateSetting("shortcut_activation", value as ShortcutActivation)}
          />
        </SettingRow>
        {safeOsType() !== "linux" && <ShortcutBindingPlaceholder bindingId="cancel" />}
      </SettingSection>

      <SettingSection title={t("settings.languages.title")}>
        <PreferredLanguages />
        {showsChineseScript(settings?.spoken_languages, settings?.chinese_script) && (
          <SettingRow
            title={t("settings.advanced.chineseScript.title")}
            description={t("settings.advanced.chineseScript.description")}
            grouped
          >
            <ChoiceMenu
              options={SCRIPTS.map(({ value, prefix, key }) => ({
                value,
                label: (
                  <>
                    {prefix && (
                      <span lang={value === "simplified" ? "zh-CN" : value === "traditional_tw" ? "zh-TW" : "zh-HK"} className="font-cjk-subset">
                        {prefix}
                      </span>
                    )}
                    {t(`settings.advanced.chineseScript.options.${key}`)}
                  </>
                ),
              }))}
              selectedValue={settings?.chinese_script ?? "as_transcribed"}
              disabled={isUpdating("chinese_script")}
              onSelect={(value) => void updateSetting("chinese_script", value as ChineseScript)}
            />
          </SettingRow>
        )}
      </SettingSection>

      {model && modelSection && (
        <SettingSection title={t("settings.modelSettings.title", { model: model.name })}>
          {model.supports_language_selection && <LanguageSelector />}
          {model.supports_translation && (
            <SwitchRow
              label={t("settings.advanced.translateToEnglish.label")}
              description={t("settings.advanced.translateToEnglish.description")}
              checked={settings?.translate_to_english ?? false}
              isUpdating={isUpdating("translate_to_english")}
              onChange={(enabled) => void updateSetting("translate_to_english", enabled)}
              grouped
            />
          )}
        </SettingSection>
      )}

      <SoundSection />
    </SettingsPageBody>
  );
}
