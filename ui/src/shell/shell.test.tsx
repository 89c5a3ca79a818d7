import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { TFunction } from "i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import i18n from "../../shared/i18n";
import type { AppSettings, NoticeLevel, SecureInputStatus } from "../../shared/bindings";
import { installMockBridge, type MockBridge } from "../../shared/testing/mockBridge";
import { App, isDebugToggle } from "../App";
import { useLanguageDetectorDownload, useStorePageModels } from "../models/hooks";
import { providePageModels } from "../pages/pageModels";
import { jobsStore } from "../stores/jobsStore";
import { noticesStore } from "../stores/noticesStore";
import { settingsStore } from "../stores/settingsStore";
import { addEventBus, settle, type EventBus } from "../testing/bridgeEvents";
import { noticesLabel, secureInputText, secureInputWanted } from "./noticeLabels";
import { AUTO_HIDE_MS } from "./Notices";
import { ReleaseNotesView } from "./WhatsNew";
import { RELEASE_PAGE, downloadPercent, installerAddress, updateIsButton, updateText, type UpdateView } from "./updates";

const t = i18n.t.bind(i18n) as TFunction;

// As the page's start-up does.
providePageModels(useStorePageModels, useLanguageDetectorDownload);

describe("footer and banner texts", () => {
  it.each<[NoticeLevel[], string | null]>([
    [[], null],
    [["error"], "1 error"],
    [["error", "warning", "warning"], "1 error, 2 warnings"],
    [["warning", "warning"], "2 warnings"],
    [["error", "error", "warning"], "2 errors, 1 warning"],
  ])("notices %j read %j", (levels, label) => {
    expect(noticesLabel(t, levels)).toBe(label);
  });

  const status = (s: Partial<SecureInputStatus>): SecureInputStatus => ({
    enabled: true,
    sustained: true,
    culprit_pid: null,
    culprit_name: null,
    fallback_active: false,
    covered_bindings: [],
    degraded_bindings: [],
    uncovered_bindings: [],
    recorder_blocked: false,
    ...s,
  });

  it.each<[Partial<SecureInputStatus>, string | null]>([
    [{ sustained: false, uncovered_bindings: ["a"] }, null],
    [{ uncovered_bindings: [] }, null],
    [{ uncovered_bindings: ["a"], degraded_bindings: ["a"], culprit_name: "1Password" }, "1Password may be blocking 1 shortcut"],
    [{ uncovered_bindings: ["a"], degraded_bindings: ["b"] }, "macOS is temporarily blocking 2 shortcuts"],
    [{ sustained: false, recorder_blocked: true, culprit_name: "Terminal" }, "Terminal may be blocking shortcut changes"],
    [{ sustained: false, recorder_blocked: true }, "macOS is temporarily blocking shortcut changes"],
  ])("secure input %j reads %j", (fields, text) => {
    const s = status(fields);
    expect(secureInputWanted(s) ? secureInputText(t, s) : null).toBe(text);
  });

  it.each([
    ["windows", { platforms: { "windows-x86_64-nsis": { url: "https://x/setup.exe" } } }, "https://x/setup.exe"],
    ["windows", { platforms: { "windows-x86_64-nsis": { url: 5 } } }, RELEASE_PAGE],
    ["windows", { platforms: { "windows-aarch64-nsis": { url: "https://x/arm.exe" } } }, RELEASE_PAGE],
    ["windows", null, RELEASE_PAGE],
    ["linux", { platforms: { "windows-x86_64-nsis": { url: "https://x/setup.exe" } } }, RELEASE_PAGE],
  ])("installer on %s from %j is %s", (platformName, manifest, url) => {
    expect(installerAddress(manifest, platformName, "x86_64")).toBe(url);
  });

  it("rounds the download percentage and reads it right-aligned", () => {
    const idle: UpdateView = { enabled: true, installing: true, progress: 0, checking: false, upToDate: false, updateAvailable: true };
    const seen = [250, 500, 750, 1000].map((done) => {
      const view = { ...idle, progress: downloadPercent(done, 1000) };
      const text = updateText(view);
      return t(text.key, { progress: text.progress });
    });
    expect(seen).toEqual(["Downloading...  25%", "Downloading...  50%", "Downloading...  75%", "Installing..."]);
    expect(downloadPercent(500, 0)).toBe(0);
    expect(updateText(idle).key).toBe("footer.preparing");
  });

  it.each<[Partial<UpdateView>, string, boolean]>([
    [{ enabled: false, updateAvailable: true }, "footer.updateCheckingDisabled", false],
    [{ checking: true }, "footer.checkingUpdates", false],
    [{ upToDate: true }, "footer.upToDate", false],
    [{ updateAvailable: true }, "footer.updateAvailableShort", true],
    [{}, "footer.checkForUpdates", true],
  ])("update control %j says %s (button: %s)", (fields, key, button) => {
    const view: UpdateView = { enabled: true, installing: false, progress: 0, checking: false, upToDate: false, updateAvailable: false, ...fields };
    expect(updateText(view).key).toBe(key);
    expect(updateIsButton(view)).toBe(button);
  });

  it.each([
    [{ shiftKey: true, ctrlKey: true, metaKey: false, key: "D" }, true],
    [{ shiftKey: true, ctrlKey: false, metaKey: true, key: "d" }, true],
    [{ shiftKey: false, ctrlKey: true, metaKey: false, key: "d" }, false],
    [{ shiftKey: true, ctrlKey: true, metaKey: false, key: "e" }, false],
  ])("debug toggle %j: %s", (event, toggles) => expect(isDebugToggle(event)).toBe(toggles));
});

describe("main window", () => {
  let bridge: MockBridge;
  let bus: EventBus;
  let settings: AppSettings;

  beforeEach(() => {
    settings = { onboarding_completed: true, selected_model: "tiny", debug_mode: false, update_checks_enabled: true, theme: "light" };
    bridge = installMockBridge({
      get_app_settings: () => structuredClone(settings),
      get_default_settings: () => ({}),
      check_custom_sounds: () => ({ start: false, stop: false }),
      is_update_checks_locked: () => false,
      get_retired_models: () => [],
      initialize_input_simulator: () => null,
      initialize_shortcuts: () => null,
      get_available_microphones: () => [],
      get_available_output_devices: () => [],
      get_secure_input_status: () => ({ sustained: false, degraded_bindings: [], uncovered_bindings: [], recorder_blocked: false }),
      get_active_notices: () => [],
      "plugin:app|version": () => "0.10.0",
      "plugin:updater|check": () => null,
      change_debug_mode_setting: ({ enabled }) => {
        settings.debug_mode = enabled as boolean;
        return null;
      },
    });
    bus = addEventBus(bridge);
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    settingsStore.setState({ settings: null, isLoading: true, updateChecksLocked: null });
    jobsStore.setState({ jobs: {}, initialized: false });
    noticesStore.setState({ notices: [], local: [], toasts: [], panelOpen: false, initialized: false });
  });
  afterEach(() => {
    cleanup();
    delete window.__VUMO_BRIDGE__;
  });

  const calls = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).length;
  // Lets the page's pending calls to the bridge, and what they start, finish.
  const settlePage = async () => {
    for (let i = 0; i < 5; i++) await act(settle);
  };
  // As the page entry does: the jobs and notices stores first, then the root.
  const mount = async () => {
    void jobsStore.getState().initialize();
    void noticesStore.getState().initialize();
    render(<App />);
    await settlePage();
  };

  it("reaches the shell, starts the shortcuts once and toggles the Debug section", async () => {
    await mount();
    expect(screen.getByTestId("app-version").textContent).toBe("v0.10.0");
    expect(calls("initialize_shortcuts")).toBe(1);
    expect(calls("initialize_input_simulator")).toBe(1);
    expect(calls("get_available_microphones")).toBe(1);
    expect(screen.getByTestId("update-status").textContent).toBe("Check for updates");
    const items = () => Array.from(document.querySelectorAll("[data-section-item]")).map((e) => e.getAttribute("data-section-item"));
    expect(items()).toEqual(["general", "history", "models", "advanced", "about"]);

    await act(async () => {
      fireEvent.keyDown(window, { key: "D", shiftKey: true, ctrlKey: true });
      await settle();
    });
    expect(items()).toEqual(["general", "history", "models", "advanced", "debug", "about"]);
    fireEvent.click(screen.getByTitle("Debug"));
    await act(async () => {
      fireEvent.keyDown(window, { key: "d", shiftKey: true, metaKey: true });
      await settle();
    });
    expect(items()).not.toContain("debug");
    // Hiding the item leaves the open page up; its module loads when first shown.
    await waitFor(() => expect(document.querySelector('[data-section="debug"]')).not.toBeNull(), { timeout: 15_000 });
    // The page subscribes to the log as it mounts: settled before the bridge goes.
    await settlePage();
    expect(calls("initialize_shortcuts")).toBe(1);
  });

  it("tells that no model needs migration as information, in the language the interface switches to", async () => {
    settings.debug_mode = true;
    await mount();
    fireEvent.click(screen.getByTitle("Debug"));
    const title = await screen.findByText("Model Migration", {}, { timeout: 15_000 });
    // The row's button: the first "Open" after its title.
    const open = screen
      .getAllByRole("button", { name: "Open" })
      .find((b) => title.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING)!;
    fireEvent.click(open);
    await settlePage();
    const english = "There are no models in the old format on this computer, so there is nothing to update.";
    const card = screen.getAllByTestId("notice-card").find((c) => c.textContent?.includes(english))!;
    expect(card).toBeTruthy();
    // Nothing is wrong: neither the warning's nor the error's mark, and the
    // footer counts no warning.
    expect(card.querySelector("svg[data-level]")?.getAttribute("data-level")).toBe("info");
    expect(card.querySelector(".text-\\(--color-warning\\), .text-\\(--color-error\\)")).toBeNull();
    expect(screen.queryByText(/warning/)).toBeNull();

    await i18n.loadLanguages("de");
    await act(async () => {
      await i18n.changeLanguage("de");
    });
    expect(within(card).queryByText(english)).toBeNull();
    expect(within(card).getByText(i18n.getFixedT("de")("settings.debug.modelMigration.none"))).toBeTruthy();
    await act(async () => {
      await i18n.changeLanguage("en");
    });
  });

  it("shows the job status and goes to History when it is clicked", async () => {
    await mount();
    await act(async () => {
      bus.send("transcription-job", { entry_id: 3, status: { state: "queued" } });
    });
    expect(screen.getByText("Waiting to transcribe")).toBeTruthy();
    await act(async () => {
      bus.send("transcription-job", { entry_id: 3, status: { state: "running", percent: 40 } });
    });
    fireEvent.click(screen.getByText("Transcribing, 40%"));
    // The History page loads when first shown; the current page stays up until then.
    await waitFor(() => expect(document.querySelector('[data-section="history"]')).not.toBeNull(), {
      timeout: 15_000,
    });
    await act(async () => {
      bus.send("transcription-job", { entry_id: 3, status: { state: "finished" } });
    });
    expect(screen.queryByText(/Transcribing/)).toBeNull();
  });

  it("reads the update control as disabled while locked and ignores tray requests", async () => {
    bridge.handlers.set("is_update_checks_locked", () => true);
    await mount();
    expect(screen.getByTestId("update-status").textContent).toBe("Update Checking Disabled");
    expect(calls("plugin:updater|check")).toBe(0);
    expect(bus.count("check-for-updates")).toBe(0);
  });

  it("goes to onboarding without starting the shortcuts when onboarding is not finished", async () => {
    settings.onboarding_completed = false;
    await mount();
    // Onboarding is loaded when a start needs it.
    await waitFor(() => expect(document.querySelector('[data-onboarding][data-screen="welcome"]')).not.toBeNull(), {
      timeout: 15_000,
    });
    expect(calls("initialize_shortcuts")).toBe(0);
  });

  // The native side names the first frame as it creates the window: it draws
  // before the settings are answered (a busy machine answers late).
  it.each([
    { onboardingCompleted: true, frame: "[data-section-item]" },
    { onboardingCompleted: false, frame: '[data-onboarding][data-screen="welcome"]' },
  ])("draws its first frame before any answer when onboardingCompleted is $onboardingCompleted", async ({ onboardingCompleted, frame }) => {
    window.__VUMO_START__ = { onboardingCompleted };
    bridge.handlers.set("get_app_settings", () => new Promise(() => undefined));
    try {
      await mount();
      await waitFor(() => expect(document.querySelector(frame)).not.toBeNull(), { timeout: 15_000 });
    } finally {
      delete window.__VUMO_START__;
    }
  });

  it("pops up a raised native notice and lists it in the panel", async () => {
    await mount();
    await act(async () => {
      const notice = { code: "NoMicrophone", level: "error", source: "dictation", detail: null };
      bus.send("notices-changed", { notices: [notice], raised: notice });
    });
    expect(screen.getAllByText("No Microphone Found").length).toBeGreaterThan(0);
    fireEvent.click(screen.getByRole("button", { name: "1 error" }));
    expect(noticesStore.getState()).toMatchObject({ panelOpen: true, toasts: [] });
    expect(screen.getAllByTestId("notice-card")).toHaveLength(1);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(noticesStore.getState().panelOpen).toBe(false);
  });

  // A text that did not wholly reach its window has a slot of its own: it
  // is listed beside the newer dictation's notice, with its explanation and
  // where the typing stopped.
  it("lists a text not delivered beside the dictation's own notice", async () => {
    await mount();
    const incomplete = { code: "PasteIncomplete", level: "warning", source: "delivery", detail: '5/9 "ab c" | "dé f"' };
    const silent = { code: "MicrophoneSilent", level: "error", source: "dictation", detail: null };
    await act(async () => {
      bus.send("notices-changed", { notices: [silent, incomplete], raised: silent });
    });
    fireEvent.click(screen.getByRole("button", { name: "1 error, 1 warning" }));
    const cards = screen.getAllByTestId("notice-card");
    expect(cards).toHaveLength(2);
    expect(cards[1].textContent).toContain("Text Partly Typed");
    expect(cards[1].textContent).toContain("The rest, from where it stopped, is on the clipboard");
    expect(cards[1].textContent).toContain('5/9 "ab c" | "dé f"');
    fireEvent.click(within(cards[1]).getByRole("button", { name: "Close" }));
    expect(bridge.calls.filter((c) => c.cmd === "dismiss_notice").map((c) => c.args)).toEqual([
      { source: "delivery", code: "PasteIncomplete" },
    ]);
  });

  // A card says what to do in the user's words: a sound system's technical
  // failure stays in the log, a shortcut's keys read as the shortcut editor
  // shows them.
  it.each([
    {
      code: "MicrophoneOpenFailed",
      detail: "Failed to start recorder: Failed to connect to the sound server: Connection refused (pulse error 6)",
      shows: ["Failed to Start Recording", "Check that the sound server (PipeWire or PulseAudio) is running"],
      hides: "pulse error",
    },
    {
      code: "ShortcutUnavailable",
      detail: "ctrl+space",
      shows: ["Shortcut Unavailable", "Another program already uses this shortcut", "Ctrl + Space"],
      hides: "ctrl+space",
    },
  ])("words the card of $code for the user", async ({ code, detail, shows, hides }) => {
    await mount();
    const notice = { code, level: "error", source: "dictation", detail };
    await act(async () => {
      bus.send("notices-changed", { notices: [notice], raised: notice });
    });
    const card = screen.getAllByTestId("notice-card")[0];
    for (const text of shows) expect(card.textContent).toContain(text);
    expect(card.textContent).not.toContain(hides);
  });

  // A notice raised at start (settings or history kept aside) reaches a page
  // that may be onboarding, which has no footer to list it again: its toast
  // stays until closed there, and hides by itself only in the shell.
  it.each([
    { onboardingCompleted: false, screen: '[data-onboarding][data-screen="welcome"]', stays: true },
    { onboardingCompleted: true, screen: "[data-section-item]", stays: false },
  ])("keeps a start-up notice's toast up: $stays when onboardingCompleted is $onboardingCompleted", async ({ onboardingCompleted, screen: frame, stays }) => {
    settings.onboarding_completed = onboardingCompleted;
    await mount();
    await waitFor(() => expect(document.querySelector(frame)).not.toBeNull(), { timeout: 15_000 });
    vi.useFakeTimers();
    try {
      const notice = { code: "SettingsReset", level: "warning", source: "settings", detail: "/data/settings_store.json.corrupt" };
      await act(async () => {
        bus.send("notices-changed", { notices: [notice], raised: notice });
      });
      expect(screen.getAllByTestId("notice-card")).toHaveLength(1);
      act(() => vi.advanceTimersByTime(AUTO_HIDE_MS * 3));
      expect(screen.queryAllByTestId("notice-card")).toHaveLength(stays ? 1 : 0);
      if (stays) {
        fireEvent.click(screen.getByRole("button", { name: "Close" }));
        expect(bridge.calls.filter((c) => c.cmd === "dismiss_notice")).toHaveLength(1);
      } else {
        expect(screen.getByRole("button", { name: "1 warning" })).toBeTruthy();
      }
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("release notes view", () => {
  let bridge: MockBridge;
  beforeEach(() => {
    bridge = installMockBridge({ "plugin:opener|open_url": () => null });
  });
  afterEach(() => {
    cleanup();
    delete window.__VUMO_BRIDGE__;
  });

  const NOTE = [
    "# Faster dictation",
    "Paste is **much** faster, _really_, and `ctrl+v` is gone.",
    "",
    "> Thanks to everyone who tested.",
    "",
    "---",
    "",
    "1. One",
    "2. Two",
    "",
    "```sh",
    "vumo --help",
    "```",
    "",
    "![Settings](/release-notes/0.11.0/settings.png) ![Away](https://example.com/x.png) ![Up](/release-notes/../x.png)",
    "",
    "[Guide](https://vumo.app/guide), [mail](mailto:hi@vumo.app), [local](/docs), [bad](javascript:alert(1)).",
    "",
    "<script>alert(1)</script><iframe src='https://example.com'></iframe>",
    "",
    "#### Small heading",
    "",
    "| a | b |",
    "|---|---|",
  ].join("\n");

  it("renders the allowed elements and nothing else", () => {
    const { container } = render(<ReleaseNotesView markdown={NOTE} />);
    const view = screen.getByTestId("release-notes");
    expect(view.querySelector("h3")?.textContent).toBe("Faster dictation");
    expect(view.querySelector("h1, h2, h4")).toBeNull();
    expect(view.querySelector("strong")?.textContent).toBe("much");
    expect(view.querySelector("em")?.textContent).toBe("really");
    expect(view.querySelector("p code")?.textContent).toBe("ctrl+v");
    expect(view.querySelector("blockquote")?.textContent).toContain("Thanks to everyone");
    expect(view.querySelector("hr")).not.toBeNull();
    expect(Array.from(view.querySelectorAll("ol li")).map((li) => li.textContent)).toEqual(["One", "Two"]);
    expect(view.querySelector("pre code.language-sh")?.textContent).toBe("vumo --help\n");
    // Only images of the notes' own folder are drawn.
    expect(Array.from(view.querySelectorAll("img")).map((img) => img.getAttribute("src"))).toEqual([
      "/release-notes/0.11.0/settings.png",
    ]);
    expect(view.querySelector("img")?.getAttribute("loading")).toBe("lazy");
    // Only absolute web and mail addresses become links; the others keep their text.
    expect(Array.from(view.querySelectorAll("a")).map((a) => a.getAttribute("href"))).toEqual([
      "https://vumo.app/guide",
      "mailto:hi@vumo.app",
    ]);
    expect(view.textContent).toContain("local");
    expect(view.textContent).toContain("bad");
    expect(container.querySelector("script, iframe, table")).toBeNull();
    expect(view.textContent).not.toContain("alert");
    expect(view.textContent).not.toContain("Small heading");
  });

  it("opens a link in the browser, not in the window", async () => {
    render(<ReleaseNotesView markdown="[Guide](https://vumo.app/guide)" />);
    const link = screen.getByRole("link", { name: "Guide" });
    const clicked = new MouseEvent("click", { bubbles: true, cancelable: true });
    link.dispatchEvent(clicked);
    await act(settle);
    expect(clicked.defaultPrevented).toBe(true);
    expect(bridge.calls.filter((c) => c.cmd === "plugin:opener|open_url").map((c) => c.args)).toEqual([
      { url: "https://vumo.app/guide" },
    ]);
  });
});
