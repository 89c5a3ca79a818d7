import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { applyTheme, readStoredTheme, startTheme, THEME_STORAGE_KEY } from "./theme";
import { installMockBridge } from "./testing/mockBridge";

const root = () => document.documentElement;

beforeEach(() => {
  window.localStorage.clear();
  root().removeAttribute("data-theme");
});
afterEach(() => {
  delete window.__VUMO_BRIDGE__;
});

describe("theme", () => {
  it("starts from the stored copy and follows the setting when it arrives", async () => {
    window.localStorage.setItem(THEME_STORAGE_KEY, "dark");
    let answer: (v: unknown) => void = () => undefined;
    installMockBridge({ get_appearance_settings: () => new Promise((r) => (answer = r)) });
    const started = startTheme();
    expect(root().getAttribute("data-theme")).toBe("dark");
    answer({ theme: "light" });
    await started;
    expect(root().getAttribute("data-theme")).toBe("light");
    expect(window.localStorage.getItem(THEME_STORAGE_KEY)).toBe("light");
  });

  it("removes the attribute for system, also when the setting lacks a theme", async () => {
    window.localStorage.setItem(THEME_STORAGE_KEY, "light");
    installMockBridge({ get_appearance_settings: () => ({}) });
    await startTheme();
    expect(root().hasAttribute("data-theme")).toBe(false);
    expect(window.localStorage.getItem(THEME_STORAGE_KEY)).toBe("system");
  });

  it("reads unknown or unreadable stored values as system", () => {
    window.localStorage.setItem(THEME_STORAGE_KEY, "sepia");
    expect(readStoredTheme()).toBe("system");
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readStoredTheme()).toBe("system");
  });

  it("still sets the attribute when storage refuses the write", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    applyTheme("dark");
    expect(root().getAttribute("data-theme")).toBe("dark");
  });

  it("keeps the stored theme and warns when the settings are unreachable", async () => {
    window.localStorage.setItem(THEME_STORAGE_KEY, "dark");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    installMockBridge({
      get_appearance_settings: () => {
        throw new Error("bridge failed");
      },
    });
    await startTheme();
    expect(root().getAttribute("data-theme")).toBe("dark");
    expect(warn).toHaveBeenCalledWith("Failed to sync theme from settings:", expect.any(Error));
  });
});
