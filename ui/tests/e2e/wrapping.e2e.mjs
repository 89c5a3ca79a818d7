// End-to-end test of how the main window's texts wrap, in every interface
// language, at the window's default size (720 x 600): no wrapped text leaves
// one letter alone on its last line (a Japanese title's last kana, the last
// letter of a folder's path), and no Japanese line begins with a small kana,
// the long-vowel mark or closing punctuation. Each page of the sidebar is checked, and the
// notices panel with a card of every notice code.
//
//   node wrapping.e2e.mjs --server PATH/ui_asset_server --out ARTEFACT_DIR

import { readdirSync } from "node:fs";
import { join } from "node:path";
import { installMockBridge } from "./mock-bridge.js";
import { ANSWERS, SETTINGS } from "./settings-fixture.mjs";
import { expectEqual, nextFrame, parseArgs, withBrowser } from "./harness.mjs";
import { kinsokuFaults } from "./overlay-cases.mjs";

const args = parseArgs();
const LANGUAGES = readdirSync(new URL("../../locales", import.meta.url)).sort();
const SECTIONS = ["general", "history", "models", "advanced", "postprocessing", "debug", "about"];
const CODES = [
  "TranscriptionFailed", "PasteFailed", "NoMicrophone", "MicrophoneSilent", "MicPermissionDenied", "RecordingFailed",
  "ModelLoadFailed", "NoModelSelected", "PostProcessFailed", "FileTranscriptionFailed", "FilePostProcessFailed",
  "RecordingNotSaved", "HistoryNotSaved", "HistoryReset", "SettingsReset", "DictationNotSaved", "SettingsRepaired",
  "PasteKeysHeld", "PasteFocusMoved", "RecordingInterrupted", "ShortcutUnavailable", "HistoryRepaired",
  "RecordingNotDeleted", "PasteNotSubmitted", "PasteIncomplete", "PasteKeyboardGrabbed", "PasteNotTaken",
  "MicrophoneOpenFailed", "TypingFocusMoved", "TypingStoppedByKey", "TypingLayoutChanged",
];

// The texts of the page that wrap onto more than one line and end with a
// line holding a single letter (marks and punctuation beside it do not
// count). What the user dictated is theirs, not the interface's: left out.
function lonelyLastLetters() {
  const letter = /[\p{L}\p{N}]/u;
  const range = document.createRange();
  const top = (node, i) => {
    range.setStart(node, i);
    range.setEnd(node, i + 1);
    const rects = range.getClientRects();
    return rects.length ? rects[rects.length - 1] : null;
  };
  const letters = (text) => [...text.matchAll(/[\p{L}\p{N}]/gu)].map((m) => m.index);
  const found = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node; (node = walker.nextNode()); ) {
    const el = node.parentElement;
    if (!letter.test(node.data) || !el || el.closest(".sr-only, [data-entry] p, [data-entry] [data-text]")) continue;
    if (el.getClientRects().length === 0) continue;
    const at = letters(node.data);
    if (at.length < 2) continue;
    const [first, prev, last] = [top(node, at[0]), top(node, at[at.length - 2]), top(node, at[at.length - 1])];
    if (!first || !prev || !last) continue;
    const sameLine = (a, b) => Math.abs(a.top - b.top) < b.height / 2;
    if (!sameLine(first, last) && !sameLine(prev, last)) found.push(node.data.trim());
  }
  // A path breaks only after a separator: the name that follows stays
  // whole on the next line.
  for (const box of document.querySelectorAll("[data-path]")) {
    const text = box.textContent;
    const node = (() => {
      const w = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
      const nodes = [];
      for (let n; (n = w.nextNode()); ) nodes.push(n);
      return nodes;
    })();
    let previous = null;
    let previousChar = "";
    for (const n of node) {
      for (let i = 0; i < n.data.length; i++) {
        const rect = top(n, i);
        if (rect && previous && rect.top > previous.top + previous.height / 2 && !/[/\\]/.test(previousChar)) {
          found.push(`${text} (broken before "${n.data.slice(i)}")`);
        }
        if (rect) previous = rect;
        previousChar = n.data[i];
      }
    }
  }
  return found;
}

await withBrowser(args, "wrapping.e2e", { limitMs: 600_000, viewport: { width: 720, height: 600 } }, async ({ context, url, check }) => {
  const page = await context.newPage();
  page.setDefaultTimeout(30_000);
  page.setDefaultNavigationTimeout(60_000);
  for (const language of LANGUAGES) {
    await check(`no letter alone on a line in ${language}`, async () => {
      await page.addInitScript(installMockBridge, {
        label: "main",
        settings: { ...structuredClone(SETTINGS), app_language: language, post_process_enabled: true, debug_mode: true },
        // The folders where Vumo keeps its data: long enough to wrap.
        answers: {
          ...ANSWERS,
          get_app_dir_path: "/home/dana-marie/.local/share/com.vumo.dictation",
          get_log_dir_path: "/home/dana-marie/.local/share/com.vumo.dictation/logs",
        },
      });
      await page.goto(`${url}/`);
      await page.evaluate(() => window.__mock.releaseSettings());
      const lonely = [];
      for (const section of SECTIONS) {
        await page.locator(`[data-section-item="${section}"]`).click();
        await page.locator(`[data-section="${section}"] *`).first().waitFor();
        await page.waitForLoadState("networkidle");
        await nextFrame(page);
        for (const text of await page.evaluate(lonelyLastLetters)) lonely.push(`${section}: ${text}`);
        if (language === "ja") for (const text of await page.evaluate(kinsokuFaults, { selector: "body" })) lonely.push(`${section}: ${text}`);
        if (["ja", "de", "en"].includes(language)) {
          await page.screenshot({ path: join(args.out, `wrapping-${section}-${language}.png`), animations: "disabled" });
        }
      }
      // Every notice code's card, in the panel.
      await page.evaluate((codes) => {
        const notices = codes.map((code) => ({ code, level: "error", source: "dictation", detail: null }));
        window.__mock.deliver("notices-changed", { notices, raised: null });
      }, CODES);
      await page.locator("footer [data-notices]").click();
      await page.getByTestId("notice-card").nth(CODES.length - 1).waitFor();
      await nextFrame(page);
      for (const text of await page.evaluate(lonelyLastLetters)) lonely.push(`notices: ${text}`);
      if (language === "ja") for (const text of await page.evaluate(kinsokuFaults, { selector: "body" })) lonely.push(`notices: ${text}`);
      await page.keyboard.press("Escape");
      expectEqual(lonely, [], "texts whose last line holds one letter, or Japanese lines that begin wrong");
    });
  }
  await page.close();
});
