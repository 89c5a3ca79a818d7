// Shared parts of the end-to-end runs of the pages: the command line, the
// asset server, headless Chromium, checks and their outcome.

import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";
import { installMockBridge } from "./mock-bridge.js";
import { installModelMocks } from "./model-mocks.js";

export function parseArgs() {
  const args = Object.fromEntries(
    process.argv.slice(2).reduce((pairs, arg, i, all) => {
      if (arg.startsWith("--")) pairs.push([arg.slice(2), all[i + 1]]);
      return pairs;
    }, []),
  );
  if (!args.server || !args.out) {
    console.error("usage: <test>.e2e.mjs --server PATH --out DIR");
    process.exit(2);
  }
  mkdirSync(args.out, { recursive: true });
  return args;
}

function startServer(path) {
  const child = spawn(path, [], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("asset server did not start")), 20_000);
    child.on("exit", (code) => reject(new Error(`asset server exited with ${code}`)));
    createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      const url = line.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/)?.[1];
      if (!url) reject(new Error(`unexpected asset server output: ${line}`));
      else resolve({ child, url });
    });
  });
}

export function expectEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

// The texts that are cut: those of the shown elements matching `selector`
// that clip what overflows them (an ellipsis, a hidden edge) and whose text
// is wider than their box.
export function cutTexts(page, selector) {
  return page.evaluate(
    (sel) =>
      [...document.querySelectorAll(sel)]
        .filter((el) => el.getClientRects().length > 0 && getComputedStyle(el).overflowX !== "visible")
        .filter((el) => el.scrollWidth > el.clientWidth + 1)
        .map((el) => el.textContent),
    selector,
  );
}

const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Starts the asset server and a fresh headless Chromium, runs
// `body({ context, url, check })` and exits with the outcome: 1 when a check
// failed or the whole run took longer than `limitMs`.
// Resolves once the page has drawn a frame after the last change: layout
// and paint of what was just done, without a fixed wait.
export function nextFrame(page) {
  return page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

export async function withBrowser(args, name, { limitMs, viewport }, body) {
  const overall = setTimeout(() => {
    console.error(`${name}: gave up after ${limitMs / 1000} s`);
    process.exit(1);
  }, limitMs);
  const results = [];
  const check = async (title, fn) => {
    try {
      await fn();
      results.push(true);
      console.log(`ok   ${title}`);
    } catch (error) {
      results.push(false);
      console.log(`FAIL ${title}\n     ${error?.stack ?? error}`);
    }
  };
  const { child: server, url } = await startServer(args.server);
  const profile = mkdtempSync(join(tmpdir(), "vumo-chromium-"));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.VUMO_CHROMIUM ?? "/usr/bin/chromium",
      headless: true,
      args: CHROMIUM_FLAGS,
      viewport,
    });
    await body({ context, url, check });
  } finally {
    await context?.close().catch(() => undefined);
    rmSync(profile, { recursive: true, force: true });
    server.stdin.end();
    server.kill();
    clearTimeout(overall);
  }
  const failed = results.filter((ok) => !ok).length;
  console.log(`${results.length - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

// A new page with limits generous enough for a busy machine, and the
// problems it reports: its console's errors (and warnings, with
// `warnings`) but failed loads, and its own errors.
export async function watchedPage(context, { timeout = 30_000, warnings = true } = {}) {
  const page = await context.newPage();
  page.setDefaultTimeout(timeout);
  page.setDefaultNavigationTimeout(60_000);
  const problems = [];
  page.on("console", (msg) => {
    if (msg.text().startsWith("Failed to load resource")) return;
    if (msg.type() === "error" || (warnings && msg.type() === "warning")) problems.push(`${msg.type()}: ${msg.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  return { page, problems };
}

// The models and onboarding screens: `body({ open, check, shot })`, where
// `open` loads the main page with the mock bridge and the model mocks.
export async function run(args, name, body) {
  await withBrowser(args, name, { limitMs: 280_000, viewport: { width: 900, height: 600 } }, async ({ context, url, check }) => {
    const open = async (options, models) => {
      const { page, problems } = await watchedPage(context, { warnings: false });
      await page.addInitScript(installMockBridge, options);
      await page.addInitScript(installModelMocks, models);
      await page.goto(`${url}/`);
      return { page, problems };
    };
    // Transitions are run to their end for the shot.
    const shot = async (page, file) => {
      await nextFrame(page);
      await page.screenshot({ path: join(args.out, `${file}.png`), animations: "disabled" });
    };
    await body({ open, check, shot });
  });
}
