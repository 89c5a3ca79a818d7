// End-to-end test of the settings pages in Debian's headless Chromium.
//
//   node settings-pages.e2e.mjs --server PATH/ui_asset_server --out ARTEFACT_DIR
//
// Each page is opened from the sidebar with a realistic settings record, shot
// in the light and the dark theme (the whole page, into ARTEFACT_DIR), and one
// or more of its controls are changed to check the command they send.

import { join } from "node:path";
import { installMockBridge } from "./mock-bridge.js";
import { ANSWERS, SETTINGS, toneWav } from "./settings-fixture.mjs";
import { cutTexts, expectEqual, nextFrame, parseArgs, watchedPage, withBrowser } from "./harness.mjs";

const args = parseArgs();

async function openMain(context, url, theme, overrides = {}, answers = {}) {
  const { page, problems } = await watchedPage(context);
  await page.addInitScript(installMockBridge, {
    label: "main",
    settings: { ...structuredClone(SETTINGS), theme, ...overrides },
    answers: { ...ANSWERS, ...answers },
  });
  await page.addInitScript(installRecordingFiles, toneWav(3));
  await page.addInitScript(countIntervalRuns);
  await page.goto(`${url}/`);
  await page.evaluate(() => window.__mock.releaseSettings());
  await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
  return { page, problems };
}

// Counts the runs of the page's repeating timers by their period
// (window.__intervalRuns[ms]), so that a check can wait for the runs that
// follow an event in place of a time: the live log viewer moves the lines it
// received to its list at each run of its 250 ms timer.
function countIntervalRuns() {
  const runs = {};
  const setInterval = window.setInterval.bind(window);
  window.__intervalRuns = runs;
  window.setInterval = (handler, ms = 0, ...rest) => {
    if (typeof handler !== "function") return setInterval(handler, ms, ...rest);
    return setInterval((...given) => {
      try {
        handler(...given);
      } finally {
        runs[ms] = (runs[ms] ?? 0) + 1;
      }
    }, ms, ...rest);
  };
}

// The file plugin's ranged reads over one recording (its bytes), as the
// History page's player streams it: open, fstat, seek, read (base64), close.
function installRecordingFiles(bytes) {
  const files = new Map();
  let nextRid = 1;
  const file = (args) => {
    const f = files.get(args.rid);
    if (!f) throw "invalid args for command plugin:fs|read: rid of an open file is required";
    return f;
  };
  Object.assign(window.__mock.handlers, {
    "plugin:fs|open": () => {
      files.set(nextRid, { position: 0 });
      return nextRid++;
    },
    "plugin:fs|fstat": (args) => (file(args), { isFile: true, isDirectory: false, isSymlink: false, size: bytes.length }),
    "plugin:fs|seek": (args) => (file(args).position = args.offset),
    "plugin:fs|read": (args) => {
      const f = file(args);
      const slice = bytes.slice(f.position, f.position + args.len);
      f.position += slice.length;
      return btoa(String.fromCharCode(...slice));
    },
    "plugin:resources|close": (args) => (files.delete(args.rid), null),
  });
}

// A history of `count` dictations, served page by page as the native side
// does (newest first, by cursor).
function installLongHistory(count) {
  const base = window.__VUMO_BRIDGE__.invoke;
  const entry = (id) => ({
    id, file_name: `vumo-${id}.wav`, timestamp: 1765700000 + id * 60, saved: id % 7 === 0, title: "",
    transcription_text: `Dictation number ${id}. ` + "Some words of the dictation that fill a line or two of the row. ".repeat(1 + (id % 4)),
    post_processed_text: null, post_process_prompt: null, post_process_requested: false, source_name: null,
    language: "en", language_source: "selected",
  });
  window.__VUMO_BRIDGE__.invoke = async (cmd, args) => {
    if (cmd !== "get_history_entries") return base(cmd, args);
    window.__mock.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
    const below = args.cursor === null ? count + 1 : args.cursor;
    const ids = [];
    for (let id = below - 1; id >= 1 && ids.length < args.limit + 1; id--) ids.push(id);
    return { entries: ids.slice(0, args.limit).map(entry), has_more: ids.length > args.limit };
  };
}

const callsOf = (page, cmd) =>
  page.evaluate((c) => window.__mock.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

async function lastCall(page, cmd) {
  await page.waitForFunction((c) => window.__mock.calls.some((x) => x.cmd === c), cmd);
  const calls = await callsOf(page, cmd);
  return calls[calls.length - 1];
}

// Shoots the whole page: the window grows to the content's height first.
// Transitions (a hover's fading out) are run to their end for the shot.
async function shoot(page, name) {
  await page.mouse.move(0, 0);
  const height = await page.evaluate(() => {
    const content = document.querySelector('[data-testid="content"]');
    const footer = document.querySelector("footer")?.getBoundingClientRect().height ?? 40;
    return Math.ceil(content.scrollHeight + footer + 8);
  });
  await page.setViewportSize({ width: 960, height: Math.max(600, Math.min(height, 4000)) });
  await nextFrame(page);
  await page.screenshot({ path: join(args.out, `${name}.png`), animations: "disabled" });
  await page.setViewportSize({ width: 960, height: 640 });
}

async function openSection(page, id, marker) {
  await page.locator(`[data-section-item="${id}"]`).click();
  await page.getByText(marker, { exact: true }).first().waitFor();
}

// The pages: how to see that each has drawn, and the controls to try.
const PAGES = [
  {
    id: "general",
    marker: "Shortcut Behavior",
    async exercise(page) {
      await page.getByText("Whisper Small Settings").waitFor();
      const shortcut = page.getByTestId("shortcut-transcribe");
      expectEqual(await shortcut.textContent(), "Ctrl + Space", "transcribe binding shown");
      await shortcut.click();
      await lastCall(page, "suspend_all_bindings");
      await page.keyboard.down("Control");
      await page.keyboard.down("Alt");
      await page.keyboard.press("k");
      await page.keyboard.up("Alt");
      await page.keyboard.up("Control");
      expectEqual(await lastCall(page, "change_binding"), { id: "transcribe", binding: "ctrl+alt+k" }, "binding recorded");
      await lastCall(page, "resume_all_bindings");
      await shortcut.filter({ hasText: "Ctrl + Alt + K" }).waitFor();
      await page.getByRole("button", { name: "Auto Hold to record or tap to toggle" }).or(page.getByRole("button", { name: /^Auto/ })).first().click();
      await page.getByRole("option", { name: /^Toggle/ }).click();
      expectEqual(await lastCall(page, "change_shortcut_activation_setting"), { activation: "toggle" }, "shortcut behaviour");
      await page.getByRole("switch", { name: "Mute While Recording" }).click({ force: true });
      expectEqual(await lastCall(page, "change_mute_while_recording_setting"), { enabled: true }, "mute while recording");
      await page.getByRole("button", { name: "Remove German" }).click();
      expectEqual(await lastCall(page, "change_spoken_languages_setting"), { languages: ["en", "zh"] }, "spoken languages");
      expectEqual(await lastCall(page, "get_language_status"), { modelId: "whisper-small" }, "language status asked");
      await page.getByRole("button", { name: "Auto", exact: true }).click();
      await page.getByPlaceholder("Search languages...").fill("germ");
      await page.getByPlaceholder("Search languages...").press("Enter");
      expectEqual(await lastCall(page, "change_selected_language_setting"), { language: "de" }, "model language");
      expectEqual(await lastCall(page, "get_microphone_channels"), { deviceName: "USB Microphone" }, "channel count asked");
      await page.getByText("Input Channel").waitFor();
    },
  },
  {
    id: "history",
    marker: "Open Recordings Folder",
    async before(page) {
      await page.waitForFunction(() => window.__mock.listeners.some((l) => l.event === "transcription-job"));
      await page.evaluate(() =>
        window.__mock.deliver("transcription-job", { entry_id: 10, status: { state: "running", percent: 42 } }),
      );
      await page.locator(`[data-entry="10"]`).getByText("Transcribing, 42%").waitFor();
    },
    async exercise(page) {
      const row = (id) => page.locator(`[data-entry="${id}"]`);
      expectEqual(await callsOf(page, "get_history_entries"), [{ cursor: null, limit: 30 }], "first page");
      expectEqual(await row(10).getByRole("button", { name: "Copy transcription to clipboard" }).isDisabled(), true, "no copy while transcribing");
      await row(12).getByRole("button", { name: "Save transcription" }).click();
      expectEqual(await lastCall(page, "toggle_history_entry_saved"), { id: 12 }, "save");
      await row(12).getByRole("button", { name: "Remove from saved" }).waitFor();
      await row(9).getByRole("button", { name: "Delete entry" }).click();
      expectEqual(await lastCall(page, "delete_history_entry"), { id: 9 }, "delete");
      await row(9).waitFor({ state: "detached" });
      // Each player shows its recording's length before anything plays,
      // read from the file's header.
      await row(11).getByText("0:03").waitFor({ timeout: 10_000 });
      expectEqual(await row(11).getByRole("button", { name: "Play" }).count(), 1, "nothing plays yet");
      // One press looks the recording up, opens it and plays it: the
      // position moves, read in ranges, never whole.
      await row(11).getByRole("button", { name: "Play" }).click();
      expectEqual(await lastCall(page, "get_audio_file_path"), { fileName: "vumo-11.wav" }, "recording looked up");
      expectEqual(
        await lastCall(page, "plugin:fs|open"),
        { path: "/home/dana/.local/share/app.vumo/recordings/vumo-12.wav", options: { read: true } },
        "recording opened through the file plugin",
      );
      await row(11).getByRole("button", { name: "Pause" }).waitFor();
      await row(11).getByText("0:03").waitFor();
      await row(11).getByText("0:01").waitFor();
      const reads = await callsOf(page, "plugin:fs|read");
      expectEqual(reads.every((r) => r.len <= 8000), true, "read in blocks of half a second");
      await row(11).getByRole("button", { name: "Pause" }).click();
      await row(11).getByRole("button", { name: "Play" }).waitFor();
      await page.evaluate(() => {
        const entry = {
          id: 13, file_name: "vumo-13.wav", timestamp: 1765700400, saved: false, title: "",
          transcription_text: "A new dictation while the page is open.", post_processed_text: null,
          post_process_prompt: null, post_process_requested: false, source_name: null, language: "en", language_source: "selected",
        };
        window.__mock.deliver("history-update-payload", { action: "added", entry });
      });
      await page.locator("[data-entry]").first().and(row(13)).waitFor();
    },
  },
  {
    id: "advanced",
    marker: "Custom Words",
    async exercise(page) {
      await page.getByText("Radeon RX 7600 (8.0 GB)").or(page.getByText("Auto").first()).first().waitFor();
      await page.getByRole("switch", { name: "Launch on Startup" }).click({ force: true });
      expectEqual(await lastCall(page, "change_autostart_setting"), { enabled: false }, "launch on startup");
      const limit = page.getByRole("spinbutton", { name: "History Limit" });
      await limit.fill("25");
      expectEqual(await callsOf(page, "update_history_limit"), [], "no save while typing");
      await limit.press("Enter");
      expectEqual(await lastCall(page, "update_history_limit"), { limit: 25 }, "history limit on Enter");
      await page.getByRole("textbox", { name: "Custom Words" }).fill('  "Vumo  Cloud" ');
      await page.getByRole("button", { name: "Add", exact: true }).click();
      expectEqual(
        await lastCall(page, "update_custom_words"),
        { words: ["Vumo", "Kubernetes", "PostgreSQL", "Vumo Cloud"] },
        "custom word cleaned and added",
      );
      await page.getByRole("button", { name: "Off", exact: true }).click();
      await page.getByRole("option", { name: "Ctrl+Enter" }).click();
      await page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === "change_auto_submit_setting"));
      const order = await page.evaluate(() =>
        window.__mock.calls.filter((c) => c.cmd.startsWith("change_auto_submit")).map((c) => [c.cmd, c.args]),
      );
      expectEqual(
        order,
        [["change_auto_submit_key_setting", { key: "ctrl_enter" }], ["change_auto_submit_setting", { enabled: true }]],
        "auto submit key first, then enabled",
      );
    },
  },
  {
    id: "postprocessing",
    marker: "Selected Prompt",
    async exercise(page) {
      expectEqual(await page.getByTestId("shortcut-transcribe_with_post_process").textContent(), "Ctrl + Shift + Space", "post-processing binding shown");
      await page.getByRole("button", { name: "Reset Post-Processing Hotkey to default" }).click();
      expectEqual(await lastCall(page, "reset_binding"), { id: "transcribe_with_post_process" }, "binding reset");
      const key = page.getByLabel("API Key", { exact: true });
      expectEqual(await key.getAttribute("type"), "password", "key in a password field");
      await key.fill("sk-new-key");
      expectEqual(await callsOf(page, "change_post_process_api_key_setting"), [], "key not saved while typing");
      await key.blur();
      expectEqual(
        await lastCall(page, "change_post_process_api_key_setting"),
        { providerId: "openai", apiKey: "sk-new-key" },
        "key saved when the field is left",
      );
      await page.getByRole("button", { name: "Refresh models" }).click();
      expectEqual(await lastCall(page, "fetch_post_process_models"), { providerId: "openai" }, "model list");
      await page.getByRole("combobox").click();
      await page.getByRole("option", { name: "o3-mini" }).click();
      expectEqual(await lastCall(page, "change_post_process_model_setting"), { providerId: "openai", model: "o3-mini" }, "model");
      const label = page.getByRole("textbox", { name: "Prompt Label" });
      await label.fill("Improve transcription  ");
      expectEqual(await page.getByRole("button", { name: "Update Prompt" }).isDisabled(), true, "spaces alone change nothing");
      await label.fill("Polish");
      await page.getByRole("button", { name: "Update Prompt" }).click();
      expectEqual(
        await lastCall(page, "update_post_process_prompt"),
        { id: "default_improve", name: "Polish", prompt: "Fix spelling and punctuation of the following text:\n${output}" },
        "prompt update",
      );
    },
  },
  {
    id: "debug",
    marker: "Live Logs",
    async before(page) {
      await page.waitForFunction(() => window.__mock.listeners.some((l) => l.event === "log://log"));
      await page.evaluate(() => {
        const lines = [
          [3, "vumo::startup: data folder /home/dana/.local/share/app.vumo"],
          [2, "transcription: model whisper-small loaded in 412 ms"],
          [4, "audio: device USB Microphone reports 2 channels, averaging"],
          [5, "llm: request to https://api.openai.com/v1/chat/completions failed: 401"],
          [1, "shortcut: key event ctrl+space down"],
        ];
        for (const [level, message] of lines) window.__mock.deliver("log://log", { level, message });
      });
      await page.getByTestId("log-count").filter({ hasText: "5 lines" }).waitFor();
    },
    async exercise(page) {
      const updates = page.getByRole("switch", { name: "Check for Updates" });
      expectEqual([await updates.isChecked(), await updates.isDisabled()], [false, true], "locked update checks");
      await page.getByText("Check for Updates", { exact: true }).locator("..").getByRole("button", { name: "More information" }).focus();
      await page.getByRole("tooltip").filter({ hasText: "Disabled by system configuration (VUMO_DISABLE_UPDATER)" }).waitFor();
      await page.keyboard.press("Escape");
      await page.getByRole("button", { name: "Info", exact: true }).click();
      await page.getByRole("option", { name: "Trace" }).click();
      expectEqual(await lastCall(page, "set_log_level"), { level: "trace" }, "log level");
      await page.getByRole("slider", { name: "Hold Threshold" }).focus();
      await page.keyboard.press("ArrowRight");
      await page.keyboard.press("ArrowRight");
      expectEqual(await callsOf(page, "change_hold_threshold_ms_setting"), [{ ms: 350 }, { ms: 400 }], "every slider step saved");
      await page.getByRole("switch", { name: "Always-On Microphone" }).click({ force: true });
      expectEqual(await lastCall(page, "update_microphone_mode"), { alwaysOn: true }, "always-on microphone");
      // The reliable paste works with the X11 clipboard, so Linux offers it.
      await page.getByRole("switch", { name: "Reliable Paste (Beta)" }).click({ force: true });
      expectEqual(await lastCall(page, "change_reliable_paste_setting"), { enabled: true }, "reliable paste");
      // This version comes without release notes: the preview says so.
      await page.getByRole("button", { name: "Preview", exact: true }).click();
      await page.getByTestId("notice-card").filter({ hasText: "This version of Vumo includes no release notes to show." }).waitFor();
      await page.keyboard.press("Escape");
      // With no model in the old format there is nothing to migrate: said so.
      await page.getByRole("button", { name: "Open", exact: true }).click();
      await page.getByTestId("notice-card").filter({ hasText: "There are no models in the old format on this computer" }).waitFor();
      await page.keyboard.press("Escape");
      await page.getByRole("button", { name: "Pause" }).click();
      const runs = await page.evaluate(() => {
        window.__mock.deliver("log://log", { level: 3, message: "while paused" });
        return window.__intervalRuns[250] ?? 0;
      });
      // The viewer's timer runs twice after the line arrived: the first run
      // would have moved it to the list, and the page drew what that run
      // changed before the timer came round again.
      await page.waitForFunction((n) => (window.__intervalRuns[250] ?? 0) >= n + 2, runs);
      expectEqual(await page.getByTestId("log-count").textContent(), "5 lines", "paused viewer holds new lines");
      await page.getByRole("button", { name: "Resume" }).click();
      await page.getByTestId("log-count").filter({ hasText: "6 lines" }).waitFor();
    },
  },
  {
    id: "about",
    marker: "App Data Directory",
    async exercise(page) {
      await page.getByTestId("about-version").filter({ hasText: "v0.10.0" }).waitFor();
      await page.getByText("/home/dana/.local/share/app.vumo/logs").waitFor();
      await page.getByRole("switch", { name: "Show What's New" }).click({ force: true });
      expectEqual(await lastCall(page, "change_show_whats_new_on_update_setting"), { enabled: false }, "what's new switch");
      await page.getByRole("button", { name: "Open website" }).click();
      expectEqual(await lastCall(page, "plugin:opener|open_url"), { url: "https://vumo.app" }, "website");
    },
  },
];

await withBrowser(args, "settings-pages.e2e", { limitMs: 540_000, viewport: { width: 960, height: 640 } }, async ({ context, url, check }) => {

  for (const theme of ["light", "dark"]) {
    const { page, problems } = await openMain(context, url, theme);
    for (const { id, marker, before, exercise } of PAGES) {
      await check(`${id} page (${theme})`, async () => {
        problems.length = 0;
        await openSection(page, id, marker);
        await before?.(page);
        await shoot(page, `settings-${id}-${theme}`);
        if (theme === "light") await exercise(page, problems);
        if (problems.length) throw new Error(problems.join("\n"));
      });
    }
    await page.close();
  }

  // Notice cards over the History page: each says what to do in the page's
  // language (the sound system's technical text stays in the log, a
  // shortcut's keys are named as the shortcut editor names them), and every
  // row's buttons can still be scrolled out from under them and clicked.
  for (const [language, texts] of [
    ["en", { tip: "Check that the sound server (PipeWire or PulseAudio) is running", keys: "Ctrl + Space" }],
    ["de", { tip: "Prüfe, ob der Sound-Server (PipeWire oder PulseAudio) läuft", keys: "Strg + Leertaste" }],
    ["ja", { tip: "サウンドサーバー（PipeWire または PulseAudio）が動いていること", keys: "Ctrl + スペース" }],
  ]) {
    await check(`history page under notice cards in ${language}`, async () => {
      const page = await context.newPage();
      page.setDefaultTimeout(30_000);
      await page.addInitScript(installMockBridge, {
        label: "main",
        settings: { ...structuredClone(SETTINGS), app_language: language },
        answers: ANSWERS,
      });
      await page.addInitScript(installLongHistory, 12);
      await page.setViewportSize({ width: 720, height: 600 });
      await page.goto(`${url}/`);
      await page.evaluate(() => window.__mock.releaseSettings());
      await page.locator('[data-section-item="history"]').click();
      await page.locator('[data-entry="12"]').waitFor();
      await page.waitForFunction(() => window.__mock.listeners.some((l) => l.event === "notices-changed"));
      await page.evaluate(() => {
        const notices = [
          { code: "MicrophoneOpenFailed", level: "error", source: "dictation",
            detail: "Failed to start recorder: Failed to enumerate audio endpoints: Failed to connect to the sound server: Connection refused (pulse error 6)" },
          { code: "ShortcutUnavailable", level: "warning", source: "shortcut", detail: "ctrl+space" },
        ];
        window.__mock.deliver("notices-changed", { notices, raised: null });
      });
      // The panel stays open (toasts would hide by themselves).
      await page.locator("footer [data-notices]").click();
      const cards = page.getByTestId("notice-card");
      await cards.nth(1).waitFor();
      // The page's language is a chunk of its own, loaded after the first
      // draw: the cards are read once they show it (or the wait fails).
      await cards.filter({ hasText: texts.tip }).first().waitFor();
      await cards.filter({ hasText: texts.keys }).first().waitFor();
      const shown = await cards.allTextContents();
      expectEqual(shown[0].includes(texts.tip), true, `what to do (${shown[0]})`);
      expectEqual(/pulse error|Connection refused/.test(shown.join(" ")), false, `no technical text (${shown[0]})`);
      expectEqual(shown[1].includes(texts.keys) && !shown[1].includes("ctrl+space"), true, `key names (${shown[1]})`);
      await page.screenshot({ path: join(args.out, `notices-over-history-${language}.png`) });

      // The page's end scrolled up to its last row (again once the rows
      // drawn on the way have been measured): each of its controls is what a
      // click there reaches, not a card.
      for (let i = 0; i < 3; i++) {
        await page.evaluate(() => {
          const content = document.querySelector('[data-testid="content"]');
          content.scrollTop = content.scrollHeight;
        });
        await nextFrame(page);
      }
      const covered = await page.evaluate(() =>
        [...document.querySelector('[data-entry="1"]').querySelectorAll("button, input")].flatMap((button) => {
          const box = button.getBoundingClientRect();
          const hit = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
          return button.contains(hit) ? [] : [button.getAttribute("aria-label") ?? button.textContent];
        }),
      );
      await page.screenshot({ path: join(args.out, `notices-over-history-end-${language}.png`) });
      expectEqual(covered, [], "the last row's buttons under the cards");
      await page.close();
    });
  }

  await check("history page: ten thousand entries draw only the rows in view", async () => {
    const page = await context.newPage();
    page.setDefaultTimeout(30_000);
    await page.addInitScript(installMockBridge, { label: "main", settings: structuredClone(SETTINGS), answers: ANSWERS });
    await page.addInitScript(installLongHistory, 10_000);
    await page.goto(`${url}/`);
    await page.evaluate(() => window.__mock.releaseSettings());
    await openSection(page, "history", "Open Recordings Folder");
    await page.locator('[data-entry="10000"]').waitFor();
    const drawn = () => page.evaluate(() => document.querySelectorAll("[data-entry]").length);
    const nodes = () => page.evaluate(() => document.getElementsByTagName("*").length);
    const firstRows = await drawn();
    const firstNodes = await nodes();
    // Scroll down until more than 2,000 entries have been loaded and passed.
    for (let pages = 1; pages <= 70; ) {
      await page.evaluate(() => {
        const content = document.querySelector('[data-testid="content"]');
        content.scrollTop = content.scrollHeight;
      });
      await page.waitForTimeout(30);
      pages = (await callsOf(page, "get_history_entries")).length;
      if ((await drawn()) > 40) throw new Error(`${await drawn()} rows drawn while scrolling`);
    }
    const calls = await callsOf(page, "get_history_entries");
    expectEqual(calls[1], { cursor: 9971, limit: 30 }, "the second page follows the first");
    expectEqual(new Set(calls.map((c) => c.cursor)).size, calls.length, "each page asked for once");
    const lastRows = await drawn();
    const lastNodes = await nodes();
    expectEqual(lastRows <= Math.max(firstRows, 12) + 8, true, `rows drawn stay few (${firstRows} -> ${lastRows})`);
    expectEqual(lastNodes < firstNodes * 2, true, `the page's elements stay few (${firstNodes} -> ${lastNodes})`);
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(args.out, "history-scrolled-far.png") });
    // The top comes back as it was.
    await page.evaluate(() => (document.querySelector('[data-testid="content"]').scrollTop = 0));
    await page.locator('[data-entry="10000"]').getByText("Dictation number 10000.").waitFor();
    await page.close();
  });

  // In German and in Japanese the pages show no English: key names, the
  // default device and the model descriptions come from the catalogue too.
  for (const [language, texts] of [
    ["de", { shortcut: "Strg + Leertaste", device: "Standard", description: "Breite Sprachunterstützung in einem relativ kleinen Modell." }],
    ["ja", { shortcut: "Ctrl + スペース", device: "デフォルト", description: "比較的小さなモデルで幅広い言語に対応。" }],
  ]) {
    await check(`general page and model list in ${language}`, async () => {
      const small = {
        id: "pello-computer/whisper-small-gguf/whisper-small-Q8_0.gguf", name: "Whisper Small",
        description: "Wide language support in a relatively small model.", filename: "whisper-small-Q8_0.gguf",
        source: { HuggingFace: { repo_id: "pello-computer/whisper-small-gguf", revision: "main" } }, size_mb: 466,
        is_downloaded: true, is_downloading: false, partial_size: 0, accuracy_score: 0, speed_score: 0,
        supports_translation: true, is_recommended: false, supported_languages: ["en", "de", "ja"],
        supports_language_selection: true, is_custom: false, supports_streaming: false, supports_language_detection: false, is_runnable: true,
      };
      const { page, problems } = await openMain(context, url, "light", { app_language: language, selected_model: small.id }, {
        get_available_models: [small, ...ANSWERS.get_available_models],
        get_current_model: small.id,
      });
      await page.locator('[data-section-item="general"]').click();
      await page.getByTestId("shortcut-transcribe").filter({ hasText: texts.shortcut }).waitFor();
      await page.getByText(texts.device, { exact: true }).first().waitFor();
      await shoot(page, `settings-general-${language}`);
      await page.locator("[data-model-selector] > button").click();
      await page.getByText(texts.description).waitFor();
      await page.screenshot({ path: join(args.out, `model-selector-${language}.png`) });
      if (problems.length) throw new Error(problems.join("\n"));
      await page.close();
    });
  }

  // A dictation whose recording could not be written offers neither play
  // nor re-transcribe and says why; a keep mark the history could not store
  // is put back and told with its reason; a history that cannot be read
  // shows as an error, never as an empty history. In English and in German.
  for (const [language, texts] of [
    ["en", {
      folder: "Open Recordings Folder", notSaved: "recording was not saved", unreadable: "History could not be read.",
      save: "Save transcription", markFailed: "Failed to change the entry's saved status.",
    }],
    ["de", {
      folder: "Aufnahmeordner öffnen", notSaved: "wurde nicht gespeichert", unreadable: "Der Verlauf konnte nicht gelesen werden.",
      save: "Transkription speichern", markFailed: "Speicherstatus des Eintrags konnte nicht geändert werden.",
    }],
  ]) {
    await check(`history page: a row without its recording, a mark not stored and an unreadable history in ${language}`, async () => {
      const without = { ...ANSWERS.get_history_entries.entries[0], id: 20, file_name: "", transcription_text: "Kept without audio." };
      const entries = [without, ...ANSWERS.get_history_entries.entries];
      const { page, problems } = await openMain(context, url, "light", { app_language: language }, {
        get_history_entries: { entries, has_more: false },
        toggle_history_entry_saved: { __error: "database is locked" },
      });
      await page.locator('[data-section-item="history"]').click();
      const row = page.locator('[data-entry="20"]');
      await row.getByText(texts.notSaved).waitFor();
      expectEqual(await row.getByRole("button").count(), 3, "copy, save and delete only");
      expectEqual(await page.locator('[data-entry="12"]').getByRole("button").count(), 5, "a row with its recording keeps play and re-transcribe");
      await shoot(page, `history-row-without-recording-${language}`);
      await page.locator('[data-entry="12"]').getByRole("button", { name: texts.save }).click();
      await page.getByTestId("notice-card").filter({ hasText: texts.markFailed }).filter({ hasText: "database is locked" }).waitFor();
      await page.locator('[data-entry="12"]').getByRole("button", { name: texts.save }).waitFor();
      await shoot(page, `history-mark-not-stored-${language}`);
      await page.close();

      const broken = await openMain(context, url, "light", { app_language: language }, {
        get_history_entries: { __error: "database disk image is malformed" },
      });
      await broken.page.locator('[data-section-item="history"]').click();
      await broken.page.getByRole("alert").getByText(texts.unreadable).waitFor();
      await broken.page.getByText("database disk image is malformed").waitFor();
      await shoot(broken.page, `history-unreadable-${language}`);
      const unexpected = [
        ...problems.filter((p) => !p.includes("Failed to toggle saved")),
        ...broken.problems.filter((p) => !p.includes("Failed to load history entries")),
      ];
      if (unexpected.length) throw new Error(unexpected.join("\n"));
      await broken.page.close();
    });
  }

  // At the window's own size, in English, German and Japanese: no sidebar
  // label is cut, the output device list near the page's end opens where it
  // is seen whole (not behind the footer), the language detector's size hint
  // at the right edge stays inside the window without widening the page, the
  // interface languages' list shows every name whole, the volume's title
  // dims with its slider, and no English is left in the model status's tip
  // or the paste method's keys.
  const WINDOW_TEXTS = {
    en: { output: "Output Device", detector: "Turning this on downloads a small language detector", status: "Model status: ", paste: "Clipboard (Ctrl+V)" },
    de: { output: "Ausgabegerät", detector: "Beim Einschalten wird eine kleine Spracherkennung heruntergeladen", status: "Modellstatus: ", paste: "Zwischenablage (Strg+V)" },
    ja: { output: "出力デバイス", detector: "オンにすると小さな言語検出器をダウンロードします", status: "モデルの状態: ", paste: "クリップボード（Ctrl+V）" },
  };
  for (const language of ["en", "de", "ja"]) {
    await check(`window-sized pages in ${language}: nothing cut or hidden`, async () => {
      const { page, problems } = await openMain(context, url, "light", { app_language: language, audio_feedback: true }, {
        is_language_detector_downloaded: false,
      });
      await page.setViewportSize({ width: 720, height: 600 });
      const texts = WINDOW_TEXTS[language];
      await page.locator('[data-section-item="general"]').click();
      await page.getByText(texts.output, { exact: true }).waitFor();
      const cut = await page.evaluate(() =>
        [...document.querySelectorAll("[data-section-item] span")]
          .filter((label) => label.scrollWidth > label.clientWidth + 1)
          .map((label) => label.textContent),
      );
      expectEqual(cut, [], "sidebar labels cut");

      await page.evaluate(() => {
        const content = document.querySelector('[data-testid="content"]');
        content.scrollTop = content.scrollHeight;
      });
      const row = page.getByText(texts.output, { exact: true }).locator('xpath=ancestor::*[.//button[@aria-haspopup="listbox"]][1]');
      await row.locator('button[aria-haspopup="listbox"]').click();
      await page.getByRole("listbox").waitFor();
      await page.screenshot({ path: join(args.out, `window-output-device-${language}.png`) });
      const menu = await page.evaluate(() => {
        const list = document.querySelector('[role="listbox"]').getBoundingClientRect();
        const content = document.querySelector('[data-testid="content"]').getBoundingClientRect();
        const footer = document.querySelector("footer").getBoundingClientRect();
        return { seen: list.top >= content.top && list.bottom <= footer.top, list: [list.top, list.bottom], footer: footer.top };
      });
      expectEqual(menu.seen, true, `output device list inside the page's area (${JSON.stringify(menu)})`);
      await page.keyboard.press("Escape");

      await page.locator('[data-section-item="advanced"]').click();
      const badge = page.getByText("43.2 MB", { exact: true });
      await badge.scrollIntoViewIfNeeded();
      await badge.hover();
      const tip = page.getByRole("tooltip").filter({ hasText: texts.detector });
      await tip.waitFor();
      await page.screenshot({ path: join(args.out, `window-detector-hint-${language}.png`) });
      const box = await tip.boundingBox();
      const width = await page.evaluate(() => document.documentElement.clientWidth);
      expectEqual(box.x >= 0 && box.x + box.width <= width, true, `detector hint inside the window (${JSON.stringify(box)})`);
      const widened = await page.evaluate(() =>
        [document.scrollingElement, document.querySelector('[data-testid="content"]')]
          .filter((el) => el.scrollWidth > el.clientWidth)
          .map((el) => el.dataset?.testid ?? "document"),
      );
      expectEqual(widened, [], "what the hint widens");
      await page.mouse.move(0, 0);
      expectEqual(await page.getByText(texts.paste, { exact: true }).count(), 1, `paste method shown as "${texts.paste}"`);
      const status = await page.getByTestId("model-status").locator("xpath=..").getAttribute("title");
      expectEqual(status?.startsWith(texts.status), true, `model status tip "${status}"`);

      // The interface languages' list, on the About page.
      await page.locator('[data-section-item="about"]').click();
      const chooser = page.locator('button[aria-haspopup="listbox"]').filter({ hasText: /English|Deutsch|日本語/ }).first();
      await chooser.click();
      await page.getByRole("listbox").waitFor();
      await page.getByRole("option").filter({ hasText: "繁體中文" }).scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(args.out, `window-app-languages-${language}.png`) });
      expectEqual(await cutTexts(page, '[role="option"] *'), [], "interface language names cut");
      await page.keyboard.press("Escape");
      await page.mouse.click(5, 590);

      // The volume row with the sounds off: its title dims with the slider.
      await page.locator('[data-section-item="general"]').click();
      await page.getByText(texts.output, { exact: true }).waitFor();
      await page.evaluate(() => {
        window.__mock.settings.audio_feedback = false;
        window.__mock.deliver("settings-changed", { setting: "audio_feedback", value: false });
      });
      const volume = page.getByRole("slider");
      await page.waitForFunction(() => document.querySelector('input[type="range"]')?.disabled === true);
      const dimmed = await volume.evaluate((slider) => {
        const row = slider.closest('[data-testid="setting-row-title"]')?.parentElement ?? slider.parentElement.parentElement.parentElement;
        const title = row.querySelector('[data-testid="setting-row-title"]');
        return title ? getComputedStyle(title).opacity : "no title";
      });
      await volume.scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(args.out, `window-volume-off-${language}.png`) });
      expectEqual(dimmed, "0.5", "volume title dimmed with its slider");
      if (problems.length) throw new Error(problems.join("\n"));
      await page.close();
    });
  }

  await check("general page: weak languages and the language detector's download", async () => {
    const { page, problems } = await openMain(context, url, "light", { spoken_languages: ["en", "sw"] }, {
      get_language_status: { kind: "detector_missing", fallback: "en" },
      is_language_detector_downloaded: false,
      download_language_detector: null,
    });
    await openSection(page, "general", "Shortcut Behavior");
    await page.getByText("No model recognizes Swahili well yet.").waitFor();
    await page.getByRole("button", { name: "English", exact: true }).click();
    await page.getByRole("button").filter({ hasText: /^Auto.*43\.2 MB/ }).click();
    await lastCall(page, "download_language_detector");
    await page.evaluate(() =>
      window.__mock.deliver("model-download-progress", { model_id: "language-detector", downloaded: 40, total: 100, percentage: 40 }),
    );
    await page.getByRole("status", { name: "Downloading 40%" }).waitFor();
    if (problems.length) throw new Error(problems.join("\n"));
    await page.close();
  });
});
