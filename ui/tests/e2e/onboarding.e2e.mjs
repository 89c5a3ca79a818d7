// Onboarding in headless Chromium with the mock bridge, offline: the bundled
// model is already installed and is chosen without a download; the shortcut
// is changed (and an invalid one refused) on the demo; the practice follows
// mocked dictation events; then the model migration screen.
//
//   node onboarding.e2e.mjs --server PATH/ui_asset_server --out ARTEFACT_DIR

import { expectEqual, nextFrame, parseArgs, run } from "./harness.mjs";
import { curatedIds, registryModel } from "./registry.mjs";

const args = parseArgs();
// The build's default model: on disk, not in the catalogue.
const BUNDLED = "pocketsphinx-en-us";
const bundled = () =>
  registryModel(BUNDLED, {
    name: "PocketSphinx English (US)",
    description: "Offline English recognition",
    is_downloaded: true,
    is_custom: true,
    source: "Local",
    supports_streaming: true,
  });
const binding = (current) => ({
  transcribe: { id: "transcribe", name: "Transcribe", description: "", default_binding: "ctrl+space", current_binding: current },
});

await run(args, "onboarding.e2e", async ({ open, check, shot }) => {
  await check("onboarding from welcome to done with the installed model", async () => {
    // As the registry lists them for this build's engine: every curated
    // catalogue model, none of which it runs, and the bundled model.
    const registry = [...curatedIds().map((id) => registryModel(id, { is_runnable: false })), bundled()];
    const { page, problems } = await open(
      {
        label: "main",
        settings: {
          theme: "light",
          onboarding_completed: false,
          shortcut_activation: "toggle",
          keyboard_implementation: "framework",
          hold_threshold_ms: 300,
          spoken_languages: [],
          bindings: binding("ctrl+space"),
        },
      },
      { registry, current: "" },
    );
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.evaluate(() => window.__mock.releaseSettings());
    const screen = (name) => page.locator(`[data-onboarding][data-screen="${name}"]`).waitFor();
    const primary = page.getByTestId("onboarding-primary");
    const calls = (cmd) => page.evaluate((c) => window.__mock.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

    await screen("welcome");
    await page.getByRole("button", { name: "Remove English" }).waitFor();
    await shot(page, "onboarding-1-welcome");

    // By keyboard: the language grid is one Tab stop between the search field
    // and Continue; the arrows move in it and Enter adds a language.
    const search = page.getByRole("textbox", { name: "Search languages" });
    await search.focus();
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute("role") ?? document.activeElement?.tagName);
    await page.keyboard.press("Tab");
    expectEqual(await focused(), "option", "Tab from the search field enters the language grid");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowDown");
    const picked = await page.evaluate(() => document.activeElement.querySelector("[lang]").getAttribute("lang"));
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: /^Remove / }).nth(1).waitFor();
    // The added option leaves the grid with the render; its neighbour takes
    // the focus on the next frame, which a busy machine may draw later.
    await nextFrame(page);
    expectEqual(await focused(), "option", "the focus stays in the grid after adding");
    await shot(page, "onboarding-1-welcome-keyboard");
    let presses = 0;
    while (presses < 10 && !(await primary.evaluate((el) => el === document.activeElement))) {
      await page.keyboard.press("Tab");
      presses += 1;
    }
    expectEqual(presses, 1, "Continue is one Tab press after the grid");
    // Back from the search field goes past the chips, never onto a remove button.
    await search.focus();
    await page.keyboard.press("Shift+Tab");
    expectEqual(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")?.startsWith("Remove") ?? false), false, "no remove button on the Tab path");
    await page.locator(`bdi:has([lang="${picked}"]) + button`).click();
    await page.getByRole("button", { name: /^Remove / }).nth(1).waitFor({ state: "detached" });
    await primary.click();

    await screen("model");
    const card = page.locator(`[data-card="${BUNDLED}"][aria-checked="true"]`);
    await card.waitFor();
    expectEqual(await primary.textContent(), "Continue", "the installed model needs no download");
    expectEqual(await card.getByText("Recommended").count(), 1, "the bundled model is the recommended one");
    expectEqual(await page.getByText("From all models").count(), 0, "no other model is offered as a card");
    await shot(page, "onboarding-2-model");
    await page.getByText(`Show all ${registry.length} models`).click();
    await page.getByRole("searchbox", { name: "Search models" }).waitFor();
    // The models the engine cannot run are listed, say so, and cannot be chosen.
    const parakeet = page.locator('[data-row="parakeet-unified-en-0.6b"]');
    await parakeet.getByText("Not supported by this version's speech engine").waitFor();
    expectEqual(await parakeet.getAttribute("aria-disabled"), "true", "a model the engine cannot run is inert");
    await parakeet.click({ force: true });
    expectEqual(await page.locator(`[data-row="${BUNDLED}"]`).getAttribute("aria-checked"), "true", "clicking it chose nothing");
    await shot(page, "onboarding-2-model-all");
    await page.keyboard.press("Escape");
    await page.getByText(`Show all ${registry.length} models`).waitFor();
    await primary.click();

    await screen("demo");
    expectEqual(await calls("download_model"), [], "no download offline");
    expectEqual(await calls("set_active_model"), [{ modelId: BUNDLED }], "the installed model is put in use");
    expectEqual(await calls("change_shortcut_activation_setting"), [{ activation: "hold_or_toggle" }], "both ways are taught");
    await page.waitForFunction(() => !document.querySelector('[data-testid="onboarding-primary"]').disabled);
    await shot(page, "onboarding-3-demo");

    // A new binding is recorded.
    await page.getByTestId("demo-shortcut").click();
    await page.getByText("Press the new keys").waitFor();
    await page.keyboard.down("Control");
    await page.getByText("Now add a key").waitFor();
    await page.keyboard.down("Shift");
    await page.keyboard.down("KeyK");
    await shot(page, "onboarding-3-demo-capturing");
    await page.keyboard.up("KeyK");
    await page.keyboard.up("Shift");
    await page.keyboard.up("Control");
    await page.getByRole("img", { name: "Ctrl + Shift + K" }).first().waitFor();
    expectEqual((await calls("change_binding")).at(-1), { id: "transcribe", binding: "ctrl+shift+k" }, "new binding saved");

    // A binding of modifiers alone is refused and the old one stays.
    await page.getByTestId("demo-shortcut").click();
    await page.keyboard.down("Shift");
    await page.keyboard.up("Shift");
    await page.getByText("Failed to set shortcut: Invalid shortcut: shift").first().waitFor();
    await page.getByRole("img", { name: "Ctrl + Shift + K" }).first().waitFor();
    await shot(page, "onboarding-3-demo-refused");
    expectEqual((await calls("resume_all_bindings")).length, 2, "bindings resumed after each capture");
    await primary.click();

    await screen("try");
    const bubble = page.getByTestId("try-bubble");
    await bubble.getByText("and talk.").waitFor();
    const send = (event, payload) => page.evaluate(([e, p]) => window.__mock.deliver(e, p), [event, payload]);
    const note = page.getByTestId("try-note");

    // Holding: the keys stay down past the hold threshold.
    await send("recording-state-event", { phase: "started" });
    await bubble.getByText("when you're done.").waitFor();
    await shot(page, "onboarding-4-try-listening");
    await send("recording-state-event", { phase: "stopped" });
    await bubble.getByText("Watch the note.").waitFor();
    await note.focus();
    await page.keyboard.insertText("Dinner is at eight, see you there.");
    await send("transcription-complete-event", { outcome: "typed", audio_seconds: 3, wait_seconds: 0.4 });
    await bubble.getByText("High five! That's holding.").waitFor();
    expectEqual(await note.inputValue(), "Dinner is at eight, see you there.", "the dictated text is in the note");
    await shot(page, "onboarding-4-try-held");

    // A silent dictation: the bubble offers the Sound settings' microphone
    // picker, which asks for the devices again when it opens.
    await page.evaluate(() => {
      window.__mock.handlers.get_available_microphones = () => [{ index: "1", name: "USB Microphone", is_default: false }];
    });
    await send("transcription-complete-event", { outcome: "silent", audio_seconds: 2, wait_seconds: 0.2 });
    await bubble.getByText("I didn't hear anything.").waitFor();
    const asked = (await calls("get_available_microphones")).length;
    await bubble.getByRole("button", { name: "Default" }).click();
    await page.getByRole("option", { name: "USB Microphone" }).waitFor();
    expectEqual((await calls("get_available_microphones")).length > asked, true, "devices asked again when the picker opens");
    await shot(page, "onboarding-4-try-silent");
    await page.getByRole("option", { name: "USB Microphone" }).click();
    expectEqual((await calls("set_selected_microphone")).at(-1), { deviceName: "USB Microphone" }, "microphone chosen");
    await bubble.getByText("I didn't hear anything.").waitFor({ state: "detached" });

    // Tapping: the native side reports the recording locked. The last lesson
    // ends with the avatar flying into the tray.
    await page.emulateMedia({ reducedMotion: "no-preference" });
    await send("recording-state-event", { phase: "started" });
    await send("recording-state-event", { phase: "locked" });
    await bubble.getByText("again when you're done.").waitFor();
    await send("recording-state-event", { phase: "stopped" });
    await page.keyboard.insertText(" Bring the blue blanket.");
    await send("transcription-complete-event", { outcome: "typed", audio_seconds: 6, wait_seconds: 1.2 });

    await page.getByText("You got it! Give me five").waitFor();
    await screen("done");
    await page.locator('[data-testid="tray-icon"][data-caught]').waitFor();
    await page.getByText("Try a faster model").waitFor();
    await page.getByTestId("done-panel").getByText("Ready").waitFor();
    await shot(page, "onboarding-5-done");
    await primary.click();
    await page.getByTestId("app-version").waitFor();
    expectEqual(await calls("change_autostart_setting"), [{ enabled: true }], "start at login saved");
    expectEqual((await calls("complete_onboarding")).length, 1, "onboarding completed");
    expectEqual(await page.evaluate(() => window.localStorage.getItem("vumo.onboarding")), null, "record cleared");
    // The refused binding is logged by the settings store.
    const unexpected = problems.filter((p) => !p.includes("Invalid shortcut: shift"));
    if (unexpected.length) throw new Error(unexpected.join("\n"));
    await page.close();
  });

  // At the window's size, in three languages: on the first screen only the
  // language grid scrolls (the search field stays in view), and the practice's
  // bubble keeps clear of the note and leaves no word alone on its last line.
  for (const language of ["en", "de", "ja"]) {
    await check(`welcome and practice laid out whole (${language})`, async () => {
      const { page, problems } = await open(
        {
          label: "main",
          settings: {
            theme: "light", onboarding_completed: false, app_language: language, keyboard_implementation: "framework",
            spoken_languages: [], bindings: binding("ctrl+space"),
          },
        },
        { registry: [bundled()], current: BUNDLED },
      );
      await page.setViewportSize({ width: 720, height: 600 });
      await page.emulateMedia({ reducedMotion: "reduce" });
      // The browser's storage outlives the page: onboarding starts afresh.
      await page.evaluate((key) => window.localStorage.removeItem(key), "vumo.onboarding");
      await page.reload();
      await page.evaluate(() => window.__mock.releaseSettings());
      await page.locator('[data-onboarding][data-screen="welcome"]').waitFor();
      const grid = page.getByRole("listbox").first();
      await grid.waitFor();
      const scrollers = await page.evaluate(() =>
        [...document.querySelectorAll("[data-onboarding] *")]
          .filter((el) => ["auto", "scroll"].includes(getComputedStyle(el).overflowY) && el.scrollHeight > el.clientHeight + 1)
          .map((el) => (el.querySelector("input") ? "around the search field" : el.querySelector('[role="listbox"]') ? "grid" : "other")),
      );
      expectEqual(scrollers, ["grid"], "what scrolls on the first screen");
      await grid.hover();
      // A wheel's scroll goes to one scroller; once the grid's ended (it
      // scrolled, and says so), nothing else moves for this wheel.
      await page.evaluate(() => {
        const scroller = [...document.querySelectorAll("[data-onboarding] *")].find(
          (el) =>
            ["auto", "scroll"].includes(getComputedStyle(el).overflowY) &&
            el.scrollHeight > el.clientHeight + 1 &&
            !el.querySelector("input") &&
            el.querySelector('[role="listbox"]'),
        );
        window.__gridScrolled = false;
        scroller.addEventListener("scrollend", () => (window.__gridScrolled = scroller.scrollTop > 0), { once: true });
      });
      await page.mouse.wheel(0, 2000);
      await page.waitForFunction(() => window.__gridScrolled);
      const search = await page.locator("[data-onboarding] input").boundingBox();
      const frame = await page.locator("[data-onboarding]").boundingBox();
      expectEqual(search !== null && search.y >= frame.y, true, "the search field stays in view");
      await shot(page, `onboarding-welcome-${language}`);

      await page.evaluate((key) => {
        const record = JSON.parse(window.localStorage.getItem(key) ?? "{}");
        window.localStorage.setItem(key, JSON.stringify({ ...record, step: "try", languages: ["en"], modelId: "pocketsphinx-en-us" }));
      }, "vumo.onboarding");
      await page.reload();
      await page.evaluate(() => window.__mock.releaseSettings());
      const bubble = page.getByTestId("try-bubble");
      await bubble.waitFor();
      await shot(page, `onboarding-try-${language}`);
      const fit = await page.evaluate(() => {
        const bubble = document.querySelector('[data-testid="try-bubble"]');
        const note = document.querySelector('[data-testid="try-note"]').parentElement.parentElement.getBoundingClientRect();
        // The last line of each paragraph of the bubble: the characters
        // whose middle is on the last character's line.
        const lastLines = [...bubble.querySelectorAll("p, div")].filter((el) => el.textContent.trim() !== "").map((el) => {
          const range = document.createRange();
          const chars = [];
          const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            for (let i = 0; i < node.length; i++) {
              range.setStart(node, i);
              range.setEnd(node, i + 1);
              const r = range.getBoundingClientRect();
              if (r.height > 0 && node.data[i].trim() !== "") chars.push({ c: node.data[i], middle: (r.top + r.bottom) / 2, height: r.height });
            }
          }
          const last = chars.at(-1);
          return chars.filter((ch) => Math.abs(ch.middle - last.middle) < last.height / 2).map((ch) => ch.c).join("");
        });
        return { clear: bubble.getBoundingClientRect().top >= note.bottom, lastLines };
      });
      expectEqual(fit.clear, true, "the bubble keeps clear of the note");
      const alone = fit.lastLines.filter((line) => [...line].length <= 2);
      expectEqual(alone, [], `a last line of the bubble with too little on it (${JSON.stringify(fit.lastLines)})`);
      if (problems.length) throw new Error(problems.join("\n"));
      await page.close();
    });
  }

  await check("model migration switches to the replacement already on disk", async () => {
    const registry = [registryModel("parakeet-unified-en-0.6b", { is_downloaded: true }), registryModel("parakeet-ultra")];
    const { page, problems } = await open(
      { label: "main", settings: { theme: "light", onboarding_completed: true, selected_model: "old-onnx" } },
      { registry, current: "old-onnx" },
    );
    await page.evaluate(() => {
      const retired = [
        { id: "old-onnx", name: "Parakeet (ONNX)", size_mb: 640, replacement_repo: "pello-computer/parakeet-unified-en-0.6b-gguf" },
        { id: "older-onnx", name: "Ultra (ONNX)", size_mb: 700, replacement_repo: "pello-computer/parakeet-ultra-gguf" },
      ];
      window.__mock.handlers.get_retired_models = () => structuredClone(retired);
      window.__mock.handlers.delete_retired_model = ({ modelId }) => {
        retired.splice(retired.findIndex((r) => r.id === modelId), 1);
        return null;
      };
      window.__mock.handlers.show_main_window_command = () => null;
      window.__mock.releaseSettings();
    });
    await page.locator('[data-onboarding][data-screen="migration"]').waitFor();
    await page.getByText("Replaces Parakeet (ONNX)").waitFor();
    expectEqual(await page.getByTestId("onboarding-primary").textContent(), "Continue", "replacement on disk");
    await shot(page, "onboarding-6-migration");
    await page.getByTestId("onboarding-primary").click();
    await page.getByTestId("app-version").waitFor();
    const calls = await page.evaluate(() => window.__mock.calls.filter((c) => ["set_active_model", "delete_retired_model", "download_model"].includes(c.cmd)));
    expectEqual(
      calls,
      [
        { cmd: "set_active_model", args: { modelId: "parakeet-unified-en-0.6b" } },
        { cmd: "delete_retired_model", args: { modelId: "old-onnx" } },
        { cmd: "delete_retired_model", args: { modelId: "older-onnx" } },
      ],
      "switch, then delete the old files without downloading",
    );
    if (problems.length) throw new Error(problems.join("\n"));
    await page.close();
  });
});
