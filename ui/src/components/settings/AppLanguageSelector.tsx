import { useTranslation } from "react-i18next";
import { matchInterfaceLanguage, SUPPORTED_LANGUAGES } from "../../../shared/i18n";
import { cjkClass } from "../../../shared/languages";
import { ChoiceMenu } from "./ChoiceMenu";
import { SettingRow } from "./SettingRow";

// The interface language. Choosing switches this page's language at once;
// `onChange` then stores the code as the setting `app_language`.
export function AppLanguageSelector({
  value,
  onChange,
  grouped,
  disabled,
}: {
  value: string | undefined;
  onChange: (code: string) => void;
  grouped?: boolean;
  disabled?: boolean;
}) {
  const { t, i18n } = useTranslation();
  const selected = matchInterfaceLanguage(value) ?? i18n.language;
  return (
    <SettingRow
      title={t("appLanguage.title")}
      description={t("appLanguage.description")}
      grouped={grouped}
    >
      <ChoiceMenu
        options={SUPPORTED_LANGUAGES.map((language) => ({
          value: language.code,
          label: (
            <>
              <span lang={language.code} className={cjkClass(language.nativeName)}>
                {language.nativeName}
              </span>{" "}
              ({language.name})
            </>
          ),
        }))}
        selectedValue={selected}
        disabled={disabled}
        // As wide as the longest name: a list as narrow as its button cuts
        // the longer ones.
        menuClassName="w-max"
        onSelect={(code) => {
          void i18n.changeLanguage(code);
          onChange(code);
        }}
      />
    </SettingRow>
  );
}
