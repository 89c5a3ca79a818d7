// End-to-end test of the recording overlay's cards in headless Chromium: in
// every interface language and every state, each line the card draws lies
// whole inside the card's visible box, at the window size the native side
// opens the overlay at for that state.
//
//   node overlay-cards.e2e.mjs --server PATH/ui_asset_server --out ARTEFACT_DIR

import { readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { installMockBridge } from "./mock-bridge.js";
import { ANSWERS, SETTINGS } from "./settings-fixture.mjs";
import { expectEqual, nextFrame, parseArgs, watchedPage, withBrowser } from "./harness.mjs";
import { OVERLAY_CASES, cardFaults, firstLineAfterScrollBack, kinsokuFaults, motionsEnded } from "./overlay-cases.mjs";

const args = parseArgs();
const LANGUAGES = readdirSync(join(dirname(fileURLToPath(import.meta.url)), "../../locales")).sort();
const SHOT_LANGUAGES = ["en", "de", "ja"];

await withBrowser(args, "overlay-cards.e2e", { limitMs: 580_000, viewport: { width: 400, height: 120 } }, async ({ context, url, check }) => {
  const { page, problems } = await watchedPage(context);
  await page.addInitScript(installMockBridge, {
    label: "recording_overlay",
    settings: { ...structuredClone(SETTINGS), theme: "light", overlay_position: "bottom" },
    answers: ANSWERS,
  });
  await page.goto(`${url}/src/overlay/index.html`);
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.evaluate(() => window.__mock.releaseSettings());
  await page.waitForFunction(() => window.__mock.listeners.some((l) => l.event === "show-overlay"));
  const send = (event, payload) => page.evaluate(([e, p]) => window.__mock.deliver(e, p), [event, payload]);

  await check("overlay cards: every line whole inside the card, in every language and state", async () => {
    const faults = [];
    for (const language of LANGUAGES) {
      await page.evaluate((l) => (window.__mock.settings.app_language = l), language);
      for (const card of OVERLAY_CASES) {
        await send("hide-overlay", null);
        await page.setViewportSize(card.window);
        for (const [event, payload] of card.events) await send(event, payload);
        await page.waitForFunction((l) => document.documentElement.lang === l, language);
        await page.locator(card.ready).first().waitFor();
        // Read once the card has stopped moving (the endless motions go on).
        await page.waitForFunction(motionsEnded);
        await nextFrame(page);
        if (SHOT_LANGUAGES.includes(language)) {
          await page.screenshot({ path: join(args.out, `overlay-card-${card.name}-${language}.png`) });
        }
        const found = await page.evaluate(cardFaults);
        if (card.scrollBack && !(await page.evaluate(firstLineAfterScrollBack))) found.push("first line not shown scrolled back");
        const breaks = language === "ja" ? await page.evaluate(kinsokuFaults, { selector: '[data-testid="overlay-card"] .srow', words: true }) : [];
        if (found.length || breaks.length) faults.push({ language, card: card.name, found, breaks });
      }
    }
    expectEqual(faults, [], "overlay cards not drawn whole");
    if (problems.length) throw new Error(problems.join("\n"));
  });
});
