import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands, type Result } from "../../shared/bindings";
import { invoke } from "../../shared/bridge";
import {
  ActionButton,
  AlertBox,
  AppLanguageSelector,
  PathField,
  SettingRow,
  SettingSection,
  SettingsPageBody,
  SwitchRow,
  ThemeSelector,
} from "../components/settings";
import { useSettings } from "../stores/settingsStore";

export const WEBSITE_URL = "https://vumo.app";
const FALLBACK_VERSION = "0.1.2";

type DirState = { state: "loading" } | { state: "ok"; path: string } | { state: "error"; message: string };

// Asks for a folder's path once; a thrown failure without a message uses
// `fallback` as its text.
function useDirectory(load: () => Promise<Result<string, string>>, fallback: string): DirState {
  const [dir, setDir] = useState<DirState>({ state: "loading" });
  useEffect(() => {
    let gone = false;
    load()
      .then((answer) => {
        if (gone) return;
        setDir(answer.status === "ok" ? { state: "ok", path: answer.data } : { state: "error", message: answer.error });
      })
      .catch((error: unknown) => {
        if (gone) return;
        const message = error instanceof Error && error.message ? error.message : fallback;
        setDir({ state: "error", message });
      });
    return () => {
      gone = true;
    };
  }, [load, fallback]);
  return dir;
}

function Pulse() {
  return <div className="h-8 animate-pulse rounded-(--radius-control) bg-(--color-wash)" data-testid="dir-loading" />;
}

const openLogged = (open: () => Promise<Result<null, string>>, what: string) => () => {
  void open()
    .then((answer) => {
      if (answer.status === "error") console.error(`Failed to open ${what}:`, answer.error);
    })
    .catch((error) => console.error(`Failed to open ${what}:`, error));
};

function AppDataDirectory() {
  const { t } = useTranslation();
  const dir = useDirectory(commands.getAppDirPath, "Failed to load app directory");
  if (dir.state === "loading") return <div className="px-4 py-3"><Pulse /></div>;
  if (dir.state === "error") {
    return (
      <AlertBox contained>{t("errors.loadDirectory", { error: dir.message })}</AlertBox>
    );
  }
  return (
    <SettingRow
      title={t("settings.about.appDataDirectory.title")}
      description={t("settings.about.appDataDirectory.description")}
      layout="stacked"
      grouped
    >
      <PathField path={dir.path} onOpen={openLogged(commands.openAppDataDir, "app data directory")} />
    </SettingRow>
  );
}

function LogDirectory() {
  const { t } = useTranslation();
  const dir = useDirectory(commands.getLogDirPath, "Failed to load log directory");
  return (
    <SettingRow
      title={t("settings.debug.logDirectory.title")}
      description={t("settings.debug.logDirectory.description")}
      layout="stacked"
      grouped
    >
      {dir.state === "loading" && <Pulse />}
      {dir.state === "error" && <AlertBox>{t("errors.loadDirectory", { error: dir.message })}</AlertBox>}
      {dir.state === "ok" && <PathField path={dir.path} onOpen={openLogged(commands.openLogDir, "log directory")} />}
    </SettingRow>
  );
}

export function AboutPage() {
  const { t } = useTranslation();
  const { settings, updateSetting, isUpdating } = useSettings();
  const [version, setVersion] = useState("");

  useEffect(() => {
    let gone = false;
    invoke<string>("plugin:app|version")
      .then((v) => !gone && setVersion(v))
      .catch((error) => {
        console.error("Failed to get app version:", error);
        if (!gone) setVersion(FALLBACK_VERSION);
      });
    return () => {
      gone = true;
    };
  }, []);

  const openWebsite = () => {
    invoke("plugin:opener|open_url", { url: WEBSITE_URL }).catch((error) =>
      console.error("Failed to open website:", error),
    );
  };

  return (
    <SettingsPageBody>
      <SettingSection title={t("settings.about.title")}>
        <AppLanguageSelector value={settings?.app_language} onChange={(code) => void updateSetting("app_language", code)} grouped />
        <ThemeSelector value={settings?.theme} onChange={(theme) => void updateSetting("theme", theme)} grouped />
        <SettingRow title={t("settings.about.version.title")} description={t("settings.about.version.description")} grouped>
          <span className="font-mono text-(length:--text-small)" data-testid="about-version">
            {version ? `v${version}` : ""}
          </span>
        </SettingRow>
        <SwitchRow
          label={t("settings.about.whatsNewUpdates.label")}
          description={t("settings.about.whatsNewUpdates.description")}
          checked={settings?.show_whats_new_on_update ?? true}
          isUpdating={isUpdating("show_whats_new_on_update")}
          onChange={(enabled) => void updateSetting("show_whats_new_on_update", enabled)}
          grouped
        />
        <SettingRow title={t("settings.about.website.title")} description={t("settings.about.website.description")} grouped>
          <ActionButton variant="secondary" size="sm" onClick={openWebsite}>
            {t("settings.about.website.button")}
          </ActionButton>
        </SettingRow>
        <AppDataDirectory />
        <LogDirectory />
      </SettingSection>
    </SettingsPageBody>
  );
}
