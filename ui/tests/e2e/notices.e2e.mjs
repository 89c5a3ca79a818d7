// End-to-end test of what the user is told about a dictation's text that did
// not (wholly) reach its window, in Debian's headless Chromium.
//
//   node notices.e2e.mjs --server PATH/ui_asset_server --out ARTEFACT_DIR
//
// The overlay's notice card (its title and the line under it) in every
// interface language, the card over the live text, the main window's
// notices opened from the tray, and the Paste Method tooltip at the
// window's own size. Screenshots go to ARTEFACT_DIR.

import { readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { installMockBridge } from "./mock-bridge.js";
import { ANSWERS, SETTINGS } from "./settings-fixture.mjs";
import { cutTexts, expectEqual, nextFrame, parseArgs, watchedPage, withBrowser } from "./harness.mjs";

const args = parseArgs();
const LOCALES = join(dirname(fileURLToPath(import.meta.url)), "../../locales");
const LANGUAGES = readdirSync(LOCALES).sort();

// The codes whose card carries the longest lines in some language.
const DELIVERY_CODES = [
  "PasteNotTaken",
  "PasteKeyboardGrabbed",
  "TypingWindowClosed",
  "TypingCancelled",
  "TypingStoppedByKey",
  "TypingLayoutChanged",
  "TypingBeforeEndMayNotHaveArrived",
];

async function open(context, url, label, path, settings) {
  const { page, problems } = await watchedPage(context);
  await page.addInitScript(installMockBridge, { label, settings, answers: ANSWERS });
  await page.goto(`${url}${path}`);
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.evaluate(() => window.__mock.releaseSettings());
  const send = (event, payload) => page.evaluate(([e, p]) => window.__mock.deliver(e, p), [event, payload]);
  const listening = (event) => page.waitForFunction((e) => window.__mock.listeners.some((l) => l.event === e), event);
  return { page, problems, send, listening };
}

const settled = async (page) => {
  await nextFrame(page);
  await page.waitForFunction(() => !document.getAnimations().some((a) => a instanceof CSSTransition));
};

await withBrowser(args, "notices.e2e", { limitMs: 280_000, viewport: { width: 720, height: 600 } }, async ({ context, url, check }) => {
  // Each line of the card whole, on one line, inside the card and the window
  // (the native side opens it 400 x 50 for a notice), in every language.
  await check("overlay notice cards: the title and its reason whole in every language", async () => {
    const { page, problems, send, listening } = await open(context, url, "recording_overlay", "/src/overlay/index.html", {
      ...structuredClone(SETTINGS),
      theme: "light",
      overlay_position: "bottom",
    });
    await listening("show-overlay");
    await page.setViewportSize({ width: 400, height: 50 });
    const faults = [];
    for (const language of LANGUAGES) {
      await page.evaluate((l) => (window.__mock.settings.app_language = l), language);
      for (const code of DELIVERY_CODES) {
        await send("overlay-notice", { code, level: "warning", source: "delivery", detail: null, text: null });
        await send("show-overlay", "notice");
        await page.waitForFunction((l) => document.documentElement.lang === l || l === "en", language);
        await page.locator(".scard.cnotice .nreason").waitFor();
        // As the card grows to its lines, once it is within a pixel of its
        // width it looks finished (the window's shape is cut in whole
        // pixels): from there on its lines are whole.
        const nearlyGrown = await page.evaluate(() => {
          const card = document.querySelector(".scard");
          const grow = card.getAnimations().find((a) => a.transitionProperty === "width");
          const end = Number.parseFloat(card.style.width);
          if (!grow || !(end > 0)) return [];
          grow.pause();
          const duration = grow.effect.getTiming().duration;
          const lines = [".snotice-row .nlabel", ".snotice-row .nreason"].map((s) => document.querySelector(s));
          let cut = [];
          for (let step = 1; step <= 100; step++) {
            grow.currentTime = (duration * step) / 100;
            if (Math.abs(card.getBoundingClientRect().width - end) < 1) {
              cut = lines.filter((l) => l.scrollWidth > l.clientWidth).map((l) => l.textContent);
              break;
            }
          }
          grow.finish();
          return cut;
        });
        await settled(page);
        if (["en", "de", "ja"].includes(language)) await page.screenshot({ path: join(args.out, `overlay-notice-${code}-${language}.png`) });
        const drawn = await page.evaluate(() => {
          const card = document.querySelector(".scard").getBoundingClientRect();
          const lines = [".snotice-row .nlabel", ".snotice-row .nreason"].map((s) => document.querySelector(s));
          return {
            texts: lines.every((l) => l.textContent.length > 0),
            inCard: lines.every((l) => {
              const r = l.getBoundingClientRect();
              return r.left >= card.left && r.right <= card.right && r.top >= card.top && r.bottom <= card.bottom;
            }),
            oneLine: lines.every((l) => l.getClientRects().length === 1 && l.getBoundingClientRect().height < 20),
            // Not even a fraction of a pixel short: the engine ends a line
            // cut by any amount in an ellipsis.
            notCut: lines.every((l) => l.scrollWidth <= l.clientWidth),
            inWindow: card.left >= 0 && card.right <= window.innerWidth && card.bottom <= window.innerHeight,
          };
        });
        const cut = await cutTexts(page, ".snotice-row .nlabel, .snotice-row .nreason");
        if (!Object.values(drawn).every(Boolean) || cut.length || nearlyGrown.length) {
          faults.push({ language, code, drawn, cut, nearlyGrown });
        }
      }
    }
    expectEqual(faults, [], "notice cards not drawn whole");

    // Over the live card: the text as it was kept, not the preview's words.
    await page.evaluate(() => (window.__mock.settings.app_language = "en"));
    await page.setViewportSize({ width: 400, height: 120 });
    await send("show-overlay", "streaming");
    await send("recording-ready", null);
    await send("stream-text-event", { committed: "Cloudy with twelve", tentative: "and windy" });
    await page.locator(".scard.open").waitFor();
    await send("overlay-notice", {
      code: "TypingCancelled", level: "warning", source: "delivery", detail: '14/30 "Cloudy, held " | "and windy later"',
      text: "Cloudy, held and windy later",
    });
    await send("show-overlay", "live_notice");
    await page.locator(".snotice-row .nlabel", { hasText: "Typing Cancelled" }).waitFor();
    await settled(page);
    await page.screenshot({ path: join(args.out, "overlay-live-notice-kept-text.png") });
    const shown = await page.evaluate(() => document.querySelector(".stext").textContent);
    expectEqual(shown.includes("Cloudy, held and windy later") && !shown.includes("twelve"), true, `live card text "${shown}"`);
    if (problems.length) throw new Error(problems.join("\n"));
    await page.close();
  });

  for (const language of ["en", "de", "ja"]) {
    const texts = JSON.parse(readFileSync(join(LOCALES, language, "translation.json"), "utf8"));
    await check(`main window in ${language}: the tray opens the notices, the Paste Method tooltip is whole`, async () => {
      const { page, problems, send, listening } = await open(context, url, "main", "/", {
        ...structuredClone(SETTINGS),
        theme: "light",
        app_language: language,
      });
      await page.locator('[data-section-item="advanced"]').waitFor();
      await listening("show-notices");
      // A typing that stopped where the rest begins with a space: the
      // clipboard holds " world", and so does the quote.
      const incomplete = { code: "TypingFocusMoved", level: "warning", source: "delivery", detail: '15/21 "Hello wonderful" | " world"' };
      const grabbed = { code: "PasteKeyboardGrabbed", level: "warning", source: "dictation", detail: null };
      await send("notices-changed", { notices: [incomplete, grabbed], raised: null });
      await send("show-notices", null);
      const cards = page.getByTestId("notice-card");
      await cards.first().waitFor();
      // The language's texts may come after the first drawing: the card is
      // read once it shows them (or the wait's limit has passed).
      await page
        .waitForFunction(
          (title) => document.querySelector('[data-testid="notice-card"]')?.innerText.includes(title),
          texts.errors.typingFocusMovedTitle,
        )
        .catch(() => {});
      await settled(page);
      await page.screenshot({ path: join(args.out, `window-notices-${language}.png`) });
      const first = await cards.first().innerText();
      expectEqual(
        [texts.errors.typingFocusMovedTitle, texts.errors.typingFocusMoved.slice(0, 20), '| " world"'].every((t) => first.includes(t)),
        true,
        `the notice opened from the tray: ${JSON.stringify(first)}`,
      );
      await page.keyboard.press("Escape");

      // With notice cards up, an open drop-down lies above them: each of its
      // options is what a click at its middle reaches. The About page's
      // interface language, then the Advanced page's Paste Method.
      await send("notices-changed", { notices: [incomplete, grabbed], raised: grabbed });
      await cards.first().waitFor();
      const covered = [];
      for (const [section, title] of [
        ["about", texts.appLanguage.title],
        ["advanced", texts.settings.advanced.pasteMethod.title],
      ]) {
        await page.locator(`[data-section-item="${section}"]`).click();
        const row = page.getByText(title, { exact: true }).first();
        await row.scrollIntoViewIfNeeded();
        const opener = row.locator('xpath=following::button[@aria-haspopup="listbox"][1]');
        await opener.click();
        await page.getByRole("listbox").waitFor();
        await settled(page);
        await page.screenshot({ path: join(args.out, `window-dropdown-over-notices-${section}-${language}.png`) });
        covered.push(
          ...(await page.evaluate(() =>
            [...document.querySelectorAll('[role="listbox"] [role="option"]')]
              .filter((option) => {
                // The options the list shows (it scrolls the rest).
                const r = option.getBoundingClientRect();
                const list = option.closest('[role="listbox"]').getBoundingClientRect();
                const [x, y] = [(r.left + r.right) / 2, (r.top + r.bottom) / 2];
                if (y <= list.top || y >= list.bottom || y >= innerHeight) return false;
                const hit = document.elementFromPoint(x, y);
                return !option.contains(hit);
              })
              .map((option) => option.textContent),
          )),
        );
        await opener.click();
      }
      expectEqual(covered, [], "drop-down options under the notice cards");
      await page.keyboard.press("Escape");

      // A shortcut another program holds: the row says so under its keys, and
      // its title stays on one line.
      const held = { code: "ShortcutUnavailable", level: "warning", source: "dictation", detail: "ctrl+space" };
      await send("notices-changed", { notices: [held], raised: null });
      await page.locator('[data-section-item="general"]').click();
      await page.getByTestId("shortcut-transcribe-held").waitFor();
      await settled(page);
      await page.screenshot({ path: join(args.out, `window-shortcut-held-${language}.png`) });
      const shortcutName = texts.settings.general.shortcut.bindings.transcribe.name;
      const titleLines = await page.evaluate((name) => {
        const title = [...document.querySelectorAll('[data-testid="setting-row-title"] span')].find((s) => s.textContent === name);
        const range = document.createRange();
        range.selectNodeContents(title);
        return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      }, shortcutName);
      expectEqual(titleLines, 1, `lines of "${shortcutName}" beside the held shortcut's message`);
      await send("notices-changed", { notices: [incomplete, grabbed], raised: null });

      // The tooltip of the Paste Method, low on the Advanced page.
      await page.locator('[data-section-item="advanced"]').click();
      const title = page.getByText(texts.settings.advanced.pasteMethod.title, { exact: true });
      await title.scrollIntoViewIfNeeded();
      const hint = title.locator("xpath=following::button[1]");
      await hint.hover();
      const tip = page.getByRole("tooltip");
      await tip.waitFor();
      await settled(page);
      await page.screenshot({ path: join(args.out, `window-paste-method-hint-${language}.png`) });
      const placed = await page.evaluate(() => {
        const box = document.querySelector('[role="tooltip"]').getBoundingClientRect();
        const content = document.querySelector('[data-testid="content"]').getBoundingClientRect();
        const footer = document.querySelector("footer").getBoundingClientRect();
        return { whole: box.top >= content.top && box.bottom <= Math.min(content.bottom, footer.top), box: [box.top, box.bottom], footer: footer.top };
      });
      expectEqual(placed.whole, true, `Paste Method tooltip inside the page's area (${JSON.stringify(placed)})`);
      const words = await tip.innerText();
      const option = texts.settings.advanced.pasteMethod.options.clipboardShiftInsert;
      expectEqual(words.includes(option) && !words.includes("$t("), true, `the tooltip names "${option}": ${words}`);
      if (problems.length) throw new Error(problems.join("\n"));
      await page.close();
    });
  }
});
