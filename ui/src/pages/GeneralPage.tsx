import { SettingSection, SettingsPageBody, ThemeSelector } from "../components/settings";
import { useSettings } from "../stores/settingsStore";

export function GeneralPage() {
  const { settings, updateSetting } = useSettings();
  return (
    <SettingsPageBody>
      <SettingSection>
        <ThemeSelector value={settings?.theme} onChange={(theme) => void updateSetting("theme", theme)} grouped />
      </SettingSection>
    </SettingsPageBody>
  );
}
