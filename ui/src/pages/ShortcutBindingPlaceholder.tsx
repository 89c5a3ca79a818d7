import { useTranslation } from "react-i18next";
import { SettingRow } from "../components/settings";
import { useSettingsStore } from "../stores/settingsStore";

// Holds the place of the shortcut editor row of one binding: shows the
// binding's name and its current keys, read-only. The real editor replaces it.
export function ShortcutBindingPlaceholder({ bindingId, grouped = true }: { bindingId: string; grouped?: boolean }) {
  const { t } = useTranslation();
  const binding = useSettingsStore((s) => s.settings?.bindings?.[bindingId]);
  const name = t(`settings.general.shortcut.bindings.${bindingId}.name`, { defaultValue: binding?.name ?? bindingId });
  const description = t(`settings.general.shortcut.bindings.${bindingId}.description`, {
    defaultValue: binding?.description ?? "",
  });
  return (
    <SettingRow title={name} description={description} grouped={grouped}>
      <span data-shortcut-placeholder={bindingId} className="font-mono text-(length:--text-small)">
        {binding?.current_binding || t("settings.general.shortcut.none")}
      </span>
    </SettingRow>
  );
}
