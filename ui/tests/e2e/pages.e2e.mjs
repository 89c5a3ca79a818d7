// End-to-end test of both pages in Debian's headless Chromium.
//
//   node pages.e2e.mjs --server PATH/ui_asset_server --out ARTEFACT_DIR
//
// The asset server serves the pages from the embedded table with the
// application's content security policy; a mock bridge stands in for the
// native side. Screenshots of both pages go to ARTEFACT_DIR.

import { readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { installMockBridge } from "./mock-bridge.js";
import { expectEqual, nextFrame, parseArgs, watchedPage, withBrowser } from "./harness.mjs";
import { motionsEnded } from "./overlay-cases.mjs";

const args = parseArgs();
const LOCALES = join(dirname(fileURLToPath(import.meta.url)), "../../locales");
const translation = (language) => JSON.parse(readFileSync(join(LOCALES, language, "translation.json"), "utf8"));

// The plugin commands each window may call (the capability table); a page
// that calls anything else would be refused by the native side.
const ALLOWED_PLUGIN_COMMANDS = {
  main: null, // the main window's grants are broad; checked natively
  recording_overlay: new Set(["plugin:event|listen", "plugin:event|unlisten", "plugin:os|locale"]),
};

async function openPage(context, url, options) {
  // Failed loads are reported below with their address.
  const { page, problems } = await watchedPage(context, { timeout: 15_000 });
  page.on("response", (response) => {
    // The browser asks for a favicon on its own; the pages name none.
    if (response.status() >= 400 && !response.url().endsWith("/favicon.ico")) {
      problems.push(`${response.status()} for ${response.url()}`);
    }
  });
  page.on("requestfailed", (request) => problems.push(`request failed: ${request.url()}`));
  await page.addInitScript(installMockBridge, options);
  await page.goto(url);
  return { page, problems };
}

const attr = (page, name) => page.evaluate((n) => document.documentElement.getAttribute(n), name);
const stored = (page) => page.evaluate(() => window.localStorage.getItem("vumo.theme"));
const background = (page, selector) =>
  page.evaluate((s) => getComputedStyle(document.querySelector(s)).backgroundColor, selector);
const pluginCalls = (page) =>
  page.evaluate(() => window.__mock.calls.map((c) => c.cmd).filter((c) => c.startsWith("plugin:")));

await withBrowser(args, "pages.e2e", { limitMs: 150_000, viewport: { width: 900, height: 560 } }, async ({ context, url, check }) => {

  await check("main window follows the stored theme, then the setting", async () => {
    const { page, problems } = await openPage(context, `${url}/`, {
      label: "main",
      settings: { theme: "dark", onboarding_completed: true },
      storedTheme: "light",
    });
    await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
    expectEqual(await attr(page, "data-platform"), "linux", "platform mark");
    await page.evaluate(() => window.__mock.releaseSettings());
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    // The theme is chosen on the About page.
    await page.locator('[data-section-item="about"]').click();
    await page.getByRole("button", { name: "Dark" }).waitFor();
    expectEqual(await stored(page), "dark", "stored theme");
    expectEqual(await background(page, "body"), "rgb(44, 43, 41)", "dark background");
    const cjk = await page.evaluate(async () =>
      (await document.fonts.load('16px "Vumo CJK Subset"', "中한")).length,
    );
    expectEqual(cjk, 1, "CJK subset faces loaded");

    await page.getByRole("button", { name: "Dark" }).click();
    await page.getByRole("option", { name: "System" }).waitFor();
    await page.screenshot({ path: join(args.out, "main-dark.png") });

    await page.getByRole("option", { name: "Light" }).click();
    await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
    expectEqual(await stored(page), "light", "stored theme after choosing");
    expectEqual(await background(page, "body"), "rgb(251, 251, 251)", "light background");
    const change = await page.evaluate(() =>
      window.__mock.calls.filter((c) => c.cmd === "change_theme_setting"),
    );
    expectEqual(change, [{ cmd: "change_theme_setting", args: { theme: "light" } }], "setting change");
    await page.screenshot({ path: join(args.out, "main-light.png") });
    if (problems.length) throw new Error(problems.join("\n"));
    await page.close();
  });

  await check("main window under system theme follows the colour scheme", async () => {
    const { page, problems } = await openPage(context, `${url}/`, {
      label: "main",
      settings: { theme: "system", onboarding_completed: true },
    });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.evaluate(() => window.__mock.releaseSettings());
    await page.locator('[data-section-item="about"]').click();
    await page.getByRole("button", { name: "System" }).waitFor();
    expectEqual(await attr(page, "data-theme"), null, "no theme attribute");
    expectEqual(await background(page, "body"), "rgb(44, 43, 41)", "dark palette");
    const scheme = await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme);
    expectEqual(scheme, "light dark", "colour scheme");
    if (problems.length) throw new Error(problems.join("\n"));
    await page.close();
  });

  await check("main shell: routing, shortcuts, sidebar, footer and notices", async () => {
    const { page, problems } = await openPage(context, `${url}/`, {
      label: "main",
      settings: { theme: "light", onboarding_completed: true, selected_model: "tiny", debug_mode: false },
    });
    expectEqual(await page.evaluate(() => document.getElementById("root").childElementCount), 0, "nothing before routing");
    await page.evaluate(() => window.__mock.releaseSettings());
    await page.getByTestId("app-version").filter({ hasText: "v0.10.0" }).waitFor();
    const started = await page.evaluate(() =>
      window.__mock.calls.map((c) => c.cmd).filter((c) => c.startsWith("initialize_")),
    );
    expectEqual(started.sort(), ["initialize_input_simulator", "initialize_shortcuts"], "shortcuts started once");
    expectEqual(await page.getByTestId("update-status").textContent(), "Update Checking Disabled", "locked updates");
    await page.keyboard.press("Control+Shift+D");
    await page.getByTitle("Debug").waitFor();
    await page.waitForFunction(() =>
      window.__mock.listeners.some((l) => l.event === "notices-changed") &&
      window.__mock.listeners.some((l) => l.event === "transcription-job"),
    );
    await page.evaluate(() => {
      const notice = { code: "MicrophoneSilent", level: "warning", source: "dictation", detail: "USB Microphone" };
      window.__mock.deliver("notices-changed", { notices: [notice], raised: notice });
      window.__mock.deliver("transcription-job", { entry_id: 7, status: { state: "running", percent: 42 } });
    });
    await page.getByText("Transcribing, 42%").waitFor();
    await page.getByRole("button", { name: "1 warning" }).waitFor();
    await page.getByText("Microphone Is Silent").first().waitFor();
    await page.screenshot({ path: join(args.out, "main-shell.png") });
    await page.getByRole("button", { name: "1 warning" }).click();
    await page.keyboard.press("Escape");
    if (problems.length) throw new Error(problems.join("\n"));
    await page.close();
  });

  await check("overlay page applies the setting and every theme change", async () => {
    const { page, problems } = await openPage(context, `${url}/src/overlay/index.html`, {
      label: "recording_overlay",
      settings: { theme: "light" },
      storedTheme: "dark",
    });
    await page.setViewportSize({ width: 360, height: 120 });
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    await page.evaluate(() => window.__mock.releaseSettings());
    await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
    await page.waitForFunction(() =>
      window.__mock.listeners.some((l) => l.event === "theme-changed"),
    );
    await page.evaluate(() => window.__mock.deliver("theme-changed", "dark"));
    expectEqual(await attr(page, "data-theme"), "dark", "theme after theme-changed");
    expectEqual(await stored(page), "dark", "overlay's own stored copy");
    expectEqual(await background(page, "html"), "rgba(0, 0, 0, 0)", "transparent document");
    expectEqual(await background(page, "body"), "rgba(0, 0, 0, 0)", "transparent body");
    const text = await page.evaluate(() =>
      getComputedStyle(document.documentElement).getPropertyValue("--color-text").trim(),
    );
    expectEqual(text, "#fbfbfb", "overlay colour tokens follow the theme");
    const calls = await pluginCalls(page);
    const refused = calls.filter((c) => !ALLOWED_PLUGIN_COMMANDS.recording_overlay.has(c));
    expectEqual(refused, [], "plugin commands outside the overlay's grants");
    if (problems.length) throw new Error(problems.join("\n"));
    await page.close();
  });

  await check("overlay page in its states", async () => {
    const { page, problems } = await openPage(context, `${url}/src/overlay/index.html`, {
      label: "recording_overlay",
      settings: { theme: "light", overlay_position: "bottom" },
    });
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.evaluate(() => window.__mock.releaseSettings());
    await page.waitForFunction(() =>
      ["show-overlay", "model-state-changed"].every((e) => window.__mock.listeners.some((l) => l.event === e)),
    );
    // Brings the CSS transitions and the entry animation to their end before
    // a shot (and before the card's size is read after it).
    const shoot = async (name) => {
      await page.waitForFunction(motionsEnded);
      await nextFrame(page);
      await page.screenshot({ path: join(args.out, `overlay-${name}.png`) });
    };
    const send = (event, payload) =>
      page.evaluate(([e, p]) => window.__mock.deliver(e, p), [event, payload]);
    const cardWidth = () =>
      page.evaluate(() => Math.round(document.querySelector(".scard").getBoundingClientRect().width));

    await page.setViewportSize({ width: 266, height: 50 });
    await send("show-overlay", "recording");
    await page.locator(".scard.compact").waitFor();
    await send("recording-ready", null);
    const levels = [0.2, 0.5, 0.9, 0.6, 1, 0.7, 0.4, 0.8, 0.3, 0, 0, 0, 0, 0, 0, 0];
    for (let i = 0; i < 6; i++) await send("mic-level", levels);
    await shoot("recording");
    expectEqual(await cardWidth(), 172, "compact card width");

    await send("model-state-changed", { event_type: "loading_started" });
    await send("show-overlay", "transcribing");
    await page.getByText("Loading model...").waitFor();
    await send("model-state-changed", { event_type: "loading_completed" });
    await page.getByText("Transcribing...").waitFor();
    await shoot("transcribing");
    expectEqual(await cardWidth(), 216, "working card width");
    // A language whose word for it is longer widens the card to show it whole.
    await page.evaluate(() => (window.__mock.settings.app_language = "de"));
    await send("show-overlay", "transcribing");
    await page.getByText("Wird transkribiert...").waitFor();
    await shoot("transcribing-de");
    const label = await page.evaluate(() => {
      const shown = document.querySelector(".scard .swork-label");
      return { whole: shown.scrollWidth <= shown.clientWidth, inside: document.querySelector(".scard").getBoundingClientRect().right <= 266 };
    });
    expectEqual(label, { whole: true, inside: true }, "German working label whole, card inside the window");

    // The hint while the keys are held, in every language the interface
    // ships: drawn whole, on at most two lines broken between words (where
    // the language spaces them), inside a card of the usual height that
    // stays inside the window.
    const cardHeight = await page.evaluate(() => document.querySelector(".scard").getBoundingClientRect().height);
    for (const language of readdirSync(LOCALES).sort()) {
      const hint = translation(language).overlay.waitingForKeys;
      await page.evaluate((l) => (window.__mock.settings.app_language = l), language);
      await send("show-overlay", "waiting_for_keys");
      await page.locator(".scard .swork-label", { hasText: hint }).waitFor();
      // Measured once the card has taken its width for this language.
      await nextFrame(page);
      await page.waitForFunction(() => !document.getAnimations().some((a) => a instanceof CSSTransition));
      await page.screenshot({ path: join(args.out, `overlay-waiting-${language}.png`) });
      const drawn = await page.evaluate(() => {
        const label = document.querySelector(".scard .swork-label");
        const card = document.querySelector(".scard").getBoundingClientRect();
        const all = document.createRange();
        all.selectNodeContents(label);
        const text = all.getBoundingClientRect();
        const lineCount = (range) => new Set([...range.getClientRects()].map((r) => Math.round(r.bottom))).size;
        // The words that a line break cuts in two.
        const split = [];
        const node = label.firstChild;
        let start = 0;
        for (const word of node.data.split(" ")) {
          const range = document.createRange();
          range.setStart(node, start);
          range.setEnd(node, start + word.length);
          if (word !== node.data && lineCount(range) > 1) split.push(word);
          start += word.length + 1;
        }
        return {
          // Without the marks where a Japanese label may break (they draw nothing).
          text: label.textContent.replaceAll("\u200b", ""),
          whole: label.scrollWidth <= label.clientWidth,
          inCard: text.left >= card.left + 1 && text.right <= card.right - 1 && text.top >= card.top && text.bottom <= card.bottom,
          inWindow: card.left >= 0 && card.right <= window.innerWidth,
          lines: lineCount(all) <= 2,
          split,
          height: card.height,
        };
      });
      expectEqual(
        drawn,
        { text: hint, whole: true, inCard: true, inWindow: true, lines: true, split: [], height: cardHeight },
        `the held-keys hint in ${language}`,
      );
    }
    await page.evaluate(() => (window.__mock.settings.app_language = "en"));

    await send("overlay-notice", { code: "PasteFailed", level: "error", source: "dictation", detail: null });
    await send("show-overlay", "notice");
    await page.locator(".scard.cnotice").waitFor();
    await shoot("notice");
    const noticeWidth = await page.evaluate(() => {
      const probe = document.querySelector(".ov-probe").getBoundingClientRect().width;
      const card = document.querySelector(".scard").getBoundingClientRect().width;
      return card === Math.ceil(probe) + 51;
    });
    expectEqual(noticeWidth, true, "notice card is the title width plus 51 px");
    await page.locator(".scard").click();
    const dismissed = await page.evaluate(() =>
      window.__mock.calls.filter((c) => c.cmd === "dismiss_overlay_notice").length,
    );
    expectEqual(dismissed, 1, "a click dismisses the notice");

    await page.setViewportSize({ width: 400, height: 120 });
    await send("show-overlay", "streaming");
    await send("recording-ready", null);
    await send("stream-text-event", { committed: "Dictating a short note to check", tentative: "the live card" });
    await page.locator(".scard.open").waitFor();
    await shoot("streaming");
    expectEqual(await cardWidth(), 392, "open card width");

    await send("overlay-notice", { code: "PostProcessFailed", level: "warning", source: "dictation", detail: null });
    await send("show-overlay", "live_notice");
    await page.locator(".snotice-row .nlabel", { hasText: "Pasted Without Post-Processing" }).waitFor();
    await shoot("live-notice");

    // Hung from the top edge, in the dark theme, with the microphone live.
    await page.evaluate(() => {
      window.__mock.settings.overlay_position = "top";
      window.__mock.deliver("theme-changed", "dark");
    });
    await send("show-overlay", "streaming");
    await page.locator(".ov-stage.top").waitFor();
    await send("recording-ready", null);
    for (let i = 0; i < 6; i++) await send("mic-level", levels);
    await send("stream-text-event", { committed: "Top of the screen", tentative: "now" });
    await shoot("streaming-top-dark");
    const faded = await page.evaluate(() => getComputedStyle(document.querySelector(".stext-cap")).maskImage);
    expectEqual(faded, "none", "no fade at the top while the text fits");
    const cardTop = await page.evaluate(() => document.querySelector(".scard").getBoundingClientRect().top);
    expectEqual(cardTop, 0, "card hangs from the top edge");

    if (problems.length) throw new Error(problems.join("\n"));
    await page.close();
  });
});
