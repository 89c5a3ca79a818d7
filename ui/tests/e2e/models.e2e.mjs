// The Models page and the footer's model selector in headless Chromium with
// the mock bridge: installed, downloading, failed and remote models, progress
// events moving the bars, and the switch after a download.
//
//   node models.e2e.mjs --server PATH/ui_asset_server --out ARTEFACT_DIR

import { cutTexts, expectEqual, parseArgs, run } from "./harness.mjs";
import { registryModel } from "./registry.mjs";

const args = parseArgs();
const ACTIVE = "parakeet-unified-en-0.6b";
const DOWNLOADING = "Qwen3-ASR-1.7B";
const REMOTE = "SenseVoiceSmall";

await run(args, "models.e2e", async ({ open, check, shot }) => {
  await check("models page and selector through a download's life", async () => {
    const registry = [
      registryModel(ACTIVE, { is_downloaded: true }),
      registryModel("my-finetune", { is_downloaded: true, filename: "my-finetune-Q5_K_M.gguf" }),
      registryModel(DOWNLOADING, { is_downloading: true }),
      registryModel(REMOTE),
      registryModel("whisper-large-v3-turbo"),
      registryModel("parakeet-ultra"),
    ];
    const { page, problems } = await open(
      { label: "main", settings: { theme: "light", onboarding_completed: true, spoken_languages: ["en"], selected_model: ACTIVE } },
      { registry, current: ACTIVE },
    );
    await page.evaluate(() => window.__mock.releaseSettings());
    const status = page.getByTestId("model-status");
    await status.filter({ hasText: "Parakeet Unified English 0.6B" }).waitFor();
    await page.locator('[data-section-item="models"]').click();
    await page.locator(`[data-row="${ACTIVE}"][aria-checked="true"]`).waitFor();
    for (const id of ["my-finetune", DOWNLOADING, REMOTE]) await page.locator(`[data-row="${id}"]`).waitFor();
    await page.getByText("Added from your models folder. Not graded.").waitFor();

    const send = (event, payload) => page.evaluate(([e, p]) => window.__mock.deliver(e, p), [event, payload]);
    const progress = (percentage) =>
      send("model-download-progress", {
        model_id: DOWNLOADING,
        downloaded: Math.round(percentage * 40_000_000),
        total: 4_000_000_000,
        percentage,
        bytes_per_sec: 12_582_912,
      });
    const bar = () => page.getByTestId("download-bars").getByRole("progressbar").getAttribute("aria-valuenow");

    await progress(30);
    await status.filter({ hasText: "Downloading 30%" }).waitFor();
    await page.getByText("Downloading 30% of").waitFor();
    expectEqual(await bar(), "30", "footer bar at 30 %");
    await page.getByText("12.0MB/s").waitFor();
    await shot(page, "models-downloading-30");

    await progress(72.4);
    await status.filter({ hasText: "Downloading 72%" }).waitFor();
    expectEqual(await bar(), "72.4", "footer bar follows the event");
    await shot(page, "models-downloading-72");

    // A remote model: its download starts, then fails.
    await page.locator(`[data-row="${REMOTE}"]`).click();
    await status.filter({ hasText: "Downloading 2 models..." }).waitFor();
    await page.getByText("2 downloading...").waitFor();
    await send("model-download-failed", { model_id: REMOTE, error: "Connection reset by peer" });
    await page.getByText("Download failed").first().waitFor();
    await page.evaluate((id) => window.__mock.finishDownload(id, false), REMOTE);
    await status.filter({ hasText: "Downloading 72%" }).waitFor();
    await shot(page, "models-download-failed");

    // The running download is verified, completes and becomes the model.
    await send("model-verification-started", DOWNLOADING);
    await status.filter({ hasText: "Verifying Qwen3" }).waitFor();
    await page.evaluate((id) => {
      const model = window.__mock.registry.find((m) => m.id === id);
      Object.assign(model, { is_downloaded: true, is_downloading: false });
    }, DOWNLOADING);
    await send("model-download-complete", DOWNLOADING);
    await page.locator(`[data-row="${DOWNLOADING}"][aria-checked="true"]`).waitFor();
    const switched = await page.evaluate(() => window.__mock.calls.filter((c) => c.cmd === "set_active_model").map((c) => c.args));
    expectEqual(switched, [{ modelId: DOWNLOADING }], "automatic switch after the download");

    await page.getByTestId("model-status").click();
    await page.locator("[data-model-item]").first().waitFor();
    expectEqual(await page.locator("[data-model-item]").count(), 3, "downloaded models in the dropdown");
    await shot(page, "models-selector-open");
    await page.keyboard.press("Escape");
    await page.mouse.click(600, 40);

    await page.getByRole("button", { name: "How models are graded" }).click();
    await page.getByRole("dialog", { name: "How models are graded" }).waitFor();
    await shot(page, "models-legend");
    if (problems.length) throw new Error(problems.join("\n"));
    await page.close();
  });

  await check("no model yet: the selector asks for a download and the page offers models", async () => {
    const registry = [registryModel(ACTIVE), registryModel(DOWNLOADING), registryModel("whisper-large-v3-turbo"), registryModel("moonshine-base")];
    const { page, problems } = await open(
      { label: "main", settings: { theme: "dark", onboarding_completed: true, spoken_languages: ["de", "en"] } },
      { registry, current: "" },
    );
    await page.evaluate(() => window.__mock.releaseSettings());
    await page.getByTestId("model-status").filter({ hasText: "No Model - Download Required" }).waitFor();
    await page.locator('[data-section-item="models"]').click();
    await page.getByText("No models yet. Pick one below").waitFor();
    await shot(page, "models-empty-dark");
    await page.keyboard.press("w");
    await page.getByRole("searchbox", { name: "Search models" }).waitFor();
    expectEqual(await page.getByRole("searchbox").inputValue(), "w", "typing starts a search");
    await shot(page, "models-search");
    if (problems.length) throw new Error(problems.join("\n"));
    await page.close();
  });

  // At the window's size, in three languages: the model the engine runs is
  // listed first, the ones it cannot run in a section of their own after it
  // (never "For your languages"), and no model name, description or section
  // title is cut, in the page or the footer and its list.
  for (const language of ["en", "de", "ja"]) {
    await check(`models the engine cannot run come last and are not downloaded (${language})`, async () => {
      const registry = [
        registryModel("pocketsphinx-en-us", {
          name: "PocketSphinx English (US)", description: "Comes with Vumo and works offline; best with clear, unhurried speech",
          is_downloaded: true, source: "Local",
        }),
        registryModel(ACTIVE, { is_runnable: false }),
        registryModel(REMOTE, { is_runnable: false }),
      ];
      const { page, problems } = await open(
        { label: "main", settings: { theme: "light", onboarding_completed: true, spoken_languages: ["en"], app_language: language } },
        { registry, current: "pocketsphinx-en-us" },
      );
      await page.setViewportSize({ width: 720, height: 600 });
      await page.evaluate(() => window.__mock.releaseSettings());
      await page.locator('[data-section-item="models"]').click();
      const row = page.locator(`[data-row="${ACTIVE}"]`);
      await row.waitFor();
      await page.locator('[data-row="pocketsphinx-en-us"]').waitFor();
      const layout = await page.evaluate(() => ({
        rows: [...document.querySelectorAll("[data-row]")].map((r) => r.dataset.row),
        sections: [...document.querySelectorAll("[data-section]")].map((s) => s.dataset.section),
      }));
      expectEqual(layout.rows, ["pocketsphinx-en-us", ACTIVE, REMOTE], "rows in order");
      expectEqual(layout.sections.includes("fits"), false, "no model the engine cannot run is offered for the languages");
      expectEqual(layout.sections.at(-1), "notRunnable", "the ones it cannot run close the list");
      expectEqual(await row.getAttribute("title"), null, "no download hint");
      await row.click({ force: true });
      const downloads = await page.evaluate(() => window.__mock.calls.filter((c) => c.cmd === "download_model"));
      expectEqual(downloads, [], "clicking it downloads nothing");
      await shot(page, `models-not-runnable-${language}`);
      expectEqual(await cutTexts(page, '[data-row] span, [data-section], [data-testid="model-status"]'), [], "texts cut");

      await page.getByTestId("model-status").click();
      await page.locator("[data-model-item]").first().waitFor();
      await shot(page, `models-selector-open-${language}`);
      expectEqual(await cutTexts(page, "[data-model-item], [data-model-item] *"), [], "texts cut in the footer's list");
      if (problems.length) throw new Error(problems.join("\n"));
      await page.close();
    });
  }
});
