// Shared parts of the end-to-end runs of the models and onboarding screens:
// the asset server, Chromium with the mock bridge, and checks.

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

// Runs `body({ open, check, shot })` against a fresh browser; exits with the
// outcome.
export async function run(args, name, body) {
  const overall = setTimeout(() => {
    console.error(`${name}: gave up after 280 s`);
    process.exit(1);
  }, 280_000);
  const results = [];
  const { child: server, url } = await startServer(args.server);
  const profile = mkdtempSync(join(tmpdir(), "vumo-chromium-"));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.VUMO_CHROMIUM ?? "/usr/bin/chromium",
      headless: true,
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
      viewport: { width: 900, height: 600 },
    });
    const open = async (options, models) => {
      const page = await context.newPage();
      // Generous limits: the machine running the tests may be busy.
      page.setDefaultTimeout(30_000);
      page.setDefaultNavigationTimeout(60_000);
      const problems = [];
      page.on("console", (msg) => {
        if (msg.text().startsWith("Failed to load resource")) return;
        if (msg.type() === "error") problems.push(`${msg.type()}: ${msg.text()}`);
      });
      page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
      await page.addInitScript(installMockBridge, options);
      await page.addInitScript(installModelMocks, models);
      await page.goto(`${url}/`);
      return { page, problems };
    };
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
    const shot = async (page, file) => {
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(args.out, `${file}.png`) });
    };
    await body({ open, check, shot });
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
