import { useTranslation } from "react-i18next";
import { applyTheme, THEMES, type Theme } from "../../../shared/theme";
import { ChoiceMenu } from "./ChoiceMenu";
import { SettingRow } from "./SettingRow";

// The theme choice: follow the system, or stay light or dark. Choosing applies
// the theme to this window at once; `onChange` then stores it as the setting,
// which tells every other window.
export function ThemeSelector({
  value,
  onChange,
  grouped,
  disabled,
}: {
  value: Theme | undefined;
  onChange: (theme: Theme) => void;
  grouped?: boolean;
  disabled?: boolean;
}) {
  const { t } = useTranslation();
  return (
    <SettingRow
      title={t("theme.title")}
      description={t("theme.description")}
      grouped={grouped}
    >
      <ChoiceMenu
        options={THEMES.map((theme) => ({ value: theme, label: t(`theme.options.${theme}`) }))}
        selectedValue={value ?? "system"}
        disabled={disabled}
        onSelect={(selected) => {
          const theme = selected as Theme;
          applyTheme(theme);
          onChange(theme);
        }}
      />
    </SettingRow>
  );
}
