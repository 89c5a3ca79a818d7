// Theme handling shared by both pages.
//
// The theme lives in three places that converge: the setting (authoritative),
// a copy in local storage (so a page starts in the right colours before the
// settings arrive) and the document element's `data-theme` attribute, which
// the style sheets follow. With "system" the attribute is absent and the
// palette follows the colour-scheme media query live.

import { commands, type Theme } from "./bindings";

export type { Theme } from "./bindings";

export const THEMES: readonly Theme[] = ["system", "light", "dark"];

export const THEME_STORAGE_KEY = "vumo.theme";

function isTheme(value: unknown): value is Theme {
  return typeof value === "string" && (THEMES as readonly string[]).includes(value);
}

export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  if (theme === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", theme);
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, theme);
  } catch {
    // Storage may be unavailable; the attribute is what matters now.
  }
}

export function readStoredTheme(): Theme {
  try {
    const stored = window.localStorage.getItem(THEME_STORAGE_KEY);
    return isTheme(stored) ? stored : "system";
  } catch {
    return "system";
  }
}

export async function syncThemeFromSettings(): Promise<void> {
  try {
    const result = await commands.getAppearanceSettings();
    if (result.status === "ok") {
      const theme = result.data.theme;
      applyTheme(isTheme(theme) ? theme : "system");
    }
  } catch (error) {
    console.warn("Failed to sync theme from settings:", error);
  }
}

// Start of a page, before its first render: the stored copy at once, then the
// setting when it arrives.
export function startTheme(): Promise<void> {
  applyTheme(readStoredTheme());
  return syncThemeFromSettings();
}
