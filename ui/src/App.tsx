import { useEffect, useState } from "react";
import { commands } from "../shared/bindings";
import { readStoredTheme, type Theme } from "../shared/theme";
import { SettingSection, SettingsPageBody, ThemeSelector } from "./components/settings";

// The main window's content. For now it holds the theme choice; the shell with
// its pages and start-up routing renders here.
export function App() {
  const [theme, setTheme] = useState<Theme>(readStoredTheme);

  useEffect(() => {
    let live = true;
    commands
      .getAppSettings()
      .then((result) => {
        if (live && result.status === "ok") setTheme(result.data.theme ?? "system");
      })
      .catch((error) => console.error("Failed to load settings:", error));
    return () => {
      live = false;
    };
  }, []);

  const changeTheme = (next: Theme) => {
    const previous = theme;
    setTheme(next);
    commands
      .changeThemeSetting(next)
      .then((result) => {
        if (result.status === "error") {
          console.error("Failed to update setting theme:", result.error);
          setTheme(previous);
        }
      })
      .catch((error) => {
        console.error("Failed to update setting theme:", error);
        setTheme(previous);
      });
  };

  return (
    <main className="min-h-screen px-(--spacing-gutter) py-(--spacing-lead-max)">
      <SettingsPageBody>
        <h1 className="text-(length:--text-title) font-semibold" style={{ fontFamily: "var(--font-display)" }}>
          Vumo
        </h1>
        <SettingSection>
          <ThemeSelector value={theme} onChange={changeTheme} grouped />
        </SettingSection>
      </SettingsPageBody>
    </main>
  );
}
