import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import i18n from "../../shared/i18n";
import { installMockBridge, type MockBridge } from "../../shared/testing/mockBridge";
import { addEventBus, settle, type EventBus } from "../testing/bridgeEvents";
import { Overlay } from "./Overlay";
import { barHeight, formatElapsed, overlayLayout, smoothLevels, type LayoutInput } from "./overlayModel";

describe("overlay rules", () => {
  it("smooths each slot towards its sample, missing and null samples towards 0", () => {
    let levels = new Array(16).fill(0);
    const ones = new Array(16).fill(1);
    const seen: number[] = [];
    for (let i = 0; i < 3; i++) {
      levels = smoothLevels(levels, ones);
      seen.push(Number(levels[0].toFixed(3)));
    }
    expect(seen).toEqual([0.3, 0.51, 0.657]);
    expect(smoothLevels([1, 1, 1], [null, 1])).toEqual([0.7, 1, 0.7]);
  });

  it.each([
    [0, 3],
    [1, 18],
    [5, 18],
    [-1, 3],
    [Number.NaN, 3],
  ])("bar height of level %s is %s px", (level, px) => {
    expect(barHeight(level)).toBe(px);
  });

  it.each([
    [0, "0:00"],
    [7, "0:07"],
    [750, "12:30"],
    [3600, "60:00"],
  ])("%s seconds read %s", (s, text) => expect(formatElapsed(s)).toBe(text));

  const base: LayoutInput = {
    visible: true,
    state: "recording",
    notice: null,
    committed: "",
    tentative: "",
    working: false,
    workKind: "transcribing",
    modelLoading: false,
    modelLoadingShown: false,
    loadingLatch: false,
    explanation: null,
  };
  const notice = { code: "PasteFailed", level: "error", source: "dictation", detail: null } as const;

  it.each<[string, Partial<LayoutInput>, object | null]>([
    ["hidden without notice", { visible: false }, null],
    ["recording", {}, { kind: "compact", row: "recording", busy: false }],
    ["transcribing while a model loads", { state: "transcribing", modelLoading: true }, { kind: "compact", row: "working", label: "overlay.loadingModel" }],
    ["processing", { state: "processing" }, { kind: "compact", row: "working", label: "overlay.processing" }],
    ["notice kept from recording is not shown", { notice }, { kind: "compact", row: "recording" }],
    ["notice", { state: "notice", notice }, { kind: "compact", row: "notice" }],
    ["live_notice without notice", { state: "live_notice" }, { kind: "compact", row: "recording" }],
    ["streaming, no text yet", { state: "streaming" }, { kind: "live", open: false, caret: true, counter: false }],
    ["streaming with words", { state: "streaming", tentative: "hello" }, { kind: "live", open: true, counter: true }],
    ["streaming, load hint", { state: "streaming", modelLoadingShown: true }, { kind: "live", open: true, loadingHint: true, caret: false }],
    ["streaming, latch keeps it open", { state: "streaming", loadingLatch: true }, { kind: "live", open: true, loadingHint: false }],
    ["streaming, working closes the latch", { state: "streaming", loadingLatch: true, working: true }, { kind: "live", open: false, row: "working" }],
    ["polishing", { state: "streaming", working: true, workKind: "polishing" }, { kind: "live", label: "overlay.processing" }],
    ["live notice with explanation", { state: "live_notice", notice, explanation: "why" }, { kind: "live", open: true, row: "notice", explanation: "why", caret: false }],
    ["live notice keeps the text", { state: "live_notice", notice, committed: "hi", explanation: "why" }, { kind: "live", open: true, explanation: null }],
  ])("%s", (_name, input, expected) => {
    const layout = overlayLayout({ ...base, ...input });
    if (expected === null) expect(layout).toBeNull();
    else expect(layout).toMatchObject(expected);
  });
});

describe("overlay page", () => {
  let bridge: MockBridge;
  let bus: EventBus;
  let appLanguage = "";
  beforeEach(async () => {
    appLanguage = "";
    bridge = installMockBridge(
      {
        get_appearance_settings: () => ({ app_language: appLanguage, theme: "system", overlay_position: "top" }),
        "plugin:os|locale": () => "en-US",
        cancel_operation: () => null,
        dismiss_overlay_notice: () => null,
      },
      "recording_overlay",
    );
    bus = addEventBus(bridge);
    render(<Overlay />);
    await act(settle);
  });
  afterEach(async () => {
    cleanup();
    delete window.__VUMO_BRIDGE__;
    await i18n.changeLanguage("en");
  });

  const send = async (event: string, payload: unknown) => {
    await act(async () => {
      bus.send(event, payload);
      await settle();
    });
  };
  const notice = { code: "PasteFailed", level: "error", source: "dictation", detail: null };

  it("listens to its events in order and reads the position at each show", async () => {
    const order = bridge.calls.filter((c) => c.cmd === "plugin:event|listen").map((c) => c.args.event);
    expect(order).toEqual([
      "overlay-notice",
      "show-overlay",
      "hide-overlay",
      "overlay-text-waiting",
      "recording-ready",
      "mic-level",
      "stream-text-event",
      "stream-phase-event",
      "model-state-changed",
    ]);
    expect(screen.queryByTestId("overlay-stage")).toBeNull();
    await send("show-overlay", "recording");
    expect(screen.getByTestId("overlay-stage").className).toContain("top");
    fireEvent.click(screen.getByRole("button", { name: "cancel" }));
    expect(bridge.calls.filter((c) => c.cmd === "cancel_operation")).toHaveLength(1);
  });

  it.each([
    ["waiting_for_keys", "Waiting for the keys to be released to paste..."],
    ["waiting_for_paste", "Waiting for the window to take the text..."],
    ["waiting_for_keyboard", "Waiting for the keyboard to be free..."],
  ])("says what the text waits for (%s)", async (state, text) => {
    await send("show-overlay", state);
    expect(screen.getAllByText(text).length).toBeGreaterThan(0);
    expect(screen.queryByText("Transcribing...")).toBeNull();
  });

  // A dictation recorded while the text of one released before waits for
  // its shortcut to be let go: the recording row says that text follows,
  // in place of the bars, until the text waits no more.
  it("says on the recording card that the previous text waits for the release", async () => {
    await send("show-overlay", "recording");
    await send("recording-ready", null);
    expect(screen.queryByText("Previous text pastes when you let go")).toBeNull();
    await send("overlay-text-waiting", true);
    expect(screen.getByText("Previous text pastes when you let go")).toBeTruthy();
    expect(screen.getByTestId("overlay-card").querySelector(".swave")).toBeNull();
    await send("overlay-text-waiting", false);
    expect(screen.queryByText("Previous text pastes when you let go")).toBeNull();
    expect(screen.getByTestId("overlay-card").querySelector(".swave")).not.toBeNull();
  });

  it("follows an interface language chosen in the main window at its next show", async () => {
    await send("show-overlay", "transcribing");
    expect(screen.getByText("Transcribing...")).toBeTruthy();
    await send("hide-overlay", null);
    // Languages other than English come as chunks of their own: loaded here
    // beforehand, so that the switch at the show finishes within it.
    await i18n.loadLanguages("ja");
    appLanguage = "ja";
    await send("show-overlay", "transcribing");
    // The Japanese label carries marks where its line may break.
    const marksAway = { normalizer: (text: string) => text.replaceAll("\u200b", "").trim() };
    expect(screen.getByText(i18n.getFixedT("ja")("overlay.transcribing"), marksAway)).toBeTruthy();
    expect(screen.queryByText("Transcribing...")).toBeNull();
    expect(document.documentElement.lang).toBe("ja");
    // The overlay never asks for the whole settings record, which holds the API keys.
    expect(bridge.calls.some((c) => c.cmd === "get_app_settings")).toBe(false);
  });

  it("shows a notice only in a notice state and keeps it across a quick hide", async () => {
    await send("show-overlay", "recording");
    await send("overlay-notice", notice);
    expect(screen.queryByText("Failed to Paste Text")).toBeNull();
    await send("hide-overlay", null);
    await send("overlay-notice", notice);
    await send("show-overlay", "notice");
    // The title appears twice: visibly and in the hidden copy that is measured.
    expect(screen.getAllByText("Failed to Paste Text")).toHaveLength(2);
    fireEvent.click(screen.getByTestId("overlay-card"));
    expect(bridge.calls.filter((c) => c.cmd === "dismiss_overlay_notice")).toHaveLength(1);
    await send("show-overlay", "transcribing");
    expect(screen.queryByText("Failed to Paste Text")).toBeNull();
    expect(screen.getByText("Transcribing...")).toBeTruthy();
  });

  // A text that did not (wholly) reach its window is told of in the
  // interface's language: a title that says what happened and, under it,
  // where the text is or what to do; its explanation beside the live text.
  it.each([
    ["PasteIncomplete", "Text Partly Typed", "The rest is on the clipboard.", "Typing stopped before the end of the text."],
    ["TypingCancelled", "Typing Cancelled", "The rest is on the clipboard.", "You cancelled while the text was being typed."],
    [
      "TypingWindowClosedWholeText",
      "Typing Stopped: Window Closed",
      "The whole text is on the clipboard.",
      "The window closed while the text was being typed, before it showed",
    ],
    [
      "TypingWindowSilent",
      "Typing Stopped: Window Not Responding",
      "The rest is on the clipboard.",
      "The window stopped responding",
    ],
    [
      "TypingSpareKeysRunOut",
      "Typing Stopped: Too Many Special Characters",
      "The rest is on the clipboard.",
      "The text has more characters your keyboard layout lacks",
    ],
    [
      "TypingLayoutChanged",
      "Typing Stopped: Keyboard Layout Changed",
      "The rest is on the clipboard.",
      "The keyboard layout changed while the text was being typed",
    ],
    [
      "TypingMayNotHaveArrived",
      "The Text May Not Have Arrived Whole",
      "The whole text is on the clipboard.",
      "The window did not read the typed keys in time",
    ],
    // The one character a focus move may send to the other window, or the
    // typing may still send after a key or a click, is the rest's first too.
    [
      "TypingFocusMoved",
      "Typing Stopped: Focus Moved",
      "The rest is on the clipboard.",
      "Another window took the focus while the text was being typed, so typing stopped. At most one character",
    ],
    [
      "TypingStoppedByKey",
      "Typing Stopped by a Key",
      "The rest is on the clipboard.",
      "A key was pressed in the window while the text was being typed, so typing stopped. One character of the " +
        "text may still have gone into the window after that key, and it is also the first of the rest.",
    ],
    [
      "TypingStoppedByClick",
      "Typing Stopped by a Click",
      "The rest is on the clipboard.",
      "A mouse click stopped the typing, as it may have moved the cursor. One character of the text may still have " +
        "gone into the window after the click, and it is also the first of the rest.",
    ],
    [
      "PasteKeyboardGrabbed",
      "Keyboard Held by Another Program",
      "What did not arrive is on the clipboard.",
      "Another program holds the keyboard",
    ],
    [
      "PasteNotTaken",
      "The Window Did Not Take the Text",
      "In a terminal, choose “Clipboard (Shift+Insert)”.",
      "The window did not take the text",
    ],
  ])("tells of a text not delivered (%s) in words of its own", async (code, title, reason, explanation) => {
    const undelivered = { code, level: "warning", source: "delivery", detail: '5/9 "ab c" | "dé f"', text: null };
    await send("overlay-notice", undelivered);
    await send("show-overlay", "notice");
    // Each line twice: visibly and in the hidden copy that is measured.
    expect(screen.getAllByText(title)).toHaveLength(2);
    expect(screen.getAllByText(reason)).toHaveLength(2);
    await send("overlay-notice", undelivered);
    await send("show-overlay", "live_notice");
    expect(screen.getByText((text) => text.startsWith(explanation))).toBeTruthy();
    // History keeps the text before a hook program changed it: the notice
    // of the hook's text does not send the user there for it.
    await send("overlay-notice", { ...undelivered, hooked: true });
    await send("show-overlay", "live_notice");
    expect(screen.queryByText((text) => text.startsWith(explanation))).toBeNull();
    expect(screen.queryByText((text) => text.includes("in History"))).toBeNull();
    expect(screen.getByText((text) => text.startsWith("Your hook program changed this text"))).toBeTruthy();
  });

  // A text no window took whose clipboard another program took since, one
  // whose typing Vumo's end stopped with no clipboard manager to keep the
  // rest, or one typed before Vumo's end that its window may not have read
  // whole, is only in History: the card says so, not that pasting failed
  // or that anything is on the clipboard; a hooked text is told the same
  // way, as History keeps it as dictated.
  it.each([
    [
      "PasteNotTakenInHistory",
      "Not Pasted: Text Only in History",
      "In a terminal, choose “Clipboard (Shift+Insert)”.",
      "The window did not take the text, so it was not pasted",
    ],
    [
      "TypingStoppedByQuit",
      "Typing Stopped: Vumo Quit",
      "The whole text is in History.",
      "Vumo quit while the text was being typed, so typing stopped. The window has the text up to where it stopped; " +
        "the rest is not on the clipboard, but History keeps the whole text as dictated.",
    ],
    [
      "TypingBeforeEndMayNotHaveArrived",
      "An Earlier Text May Not Have Arrived Whole",
      "The whole text is in History.",
      "Vumo ended before a window had read all of the keys it typed there (its program was busy or stopped, or " +
        "runs on another computer), so characters your keyboard layout lacks may be missing from that text. It is " +
        "not on the clipboard; History keeps it as dictated.",
    ],
  ])("tells of a text left only in History (%s) by where it is", async (code, title, reason, explanation) => {
    const undelivered = { code, level: "warning", source: "delivery", detail: '5/9 "ab c" | "dé f"', text: null };
    await send("overlay-notice", undelivered);
    await send("show-overlay", "notice");
    // Each line twice: visibly and in the hidden copy that is measured.
    expect(screen.getAllByText(title)).toHaveLength(2);
    expect(screen.getAllByText(reason)).toHaveLength(2);
    expect(screen.queryByText("Failed to Paste Text")).toBeNull();
    for (const hooked of [false, true]) {
      await send("overlay-notice", { ...undelivered, hooked });
      await send("show-overlay", "live_notice");
      expect(screen.getByText((text) => text.startsWith(explanation))).toBeTruthy();
      expect(screen.queryByText((text) => text.includes("on the clipboard."))).toBeNull();
    }
  });

  // The live card under a notice shows the text as it was delivered or
  // kept, which the final transcription may have changed, never the
  // preview's words; a notice about no text shows none.
  it("shows the notice's text over the live card, not the preview", async () => {
    await send("show-overlay", "streaming");
    await send("recording-ready", null);
    await send("stream-text-event", { committed: "cloudy, twelve", tentative: "and windy" });
    const kept = { code: "TypingCancelled", level: "warning", source: "delivery", detail: null };
    await send("overlay-notice", { ...kept, text: "cloudy, held and windy" });
    await send("show-overlay", "live_notice");
    expect(screen.getByText((text) => text.startsWith("cloudy, held and windy"))).toBeTruthy();
    expect(screen.queryByText((text) => text.includes("twelve"))).toBeNull();
    expect(screen.queryByText("and windy")).toBeNull();

    await send("show-overlay", "streaming");
    await send("stream-text-event", { committed: "cloudy, twelve", tentative: "" });
    await send("overlay-notice", { ...kept, code: "TranscriptionFailed", text: null });
    await send("show-overlay", "live_notice");
    expect(screen.queryByText((text) => text.includes("twelve"))).toBeNull();
  });

  it("draws every show into the elements of the first, hidden between shows", async () => {
    const elements = () => Array.from(document.querySelectorAll("*"));
    for (const live of [false, true]) {
      await send("show-overlay", live ? "streaming" : "recording");
      const first = elements();
      for (let i = 0; i < 2; i++) {
        await send("recording-ready", null);
        if (live) {
          await send("stream-text-event", { committed: "Hello", tentative: "world" });
          await send("stream-phase-event", { phase: "working", kind: "transcribing" });
        } else {
          await send("show-overlay", "transcribing");
        }
        expect(screen.getByText("Transcribing...")).toBeTruthy();
        await send("hide-overlay", null);
        expect(screen.getByTestId("overlay-stage").hidden).toBe(true);
        await send("show-overlay", live ? "streaming" : "recording");
        if (live) await send("stream-phase-event", { phase: "recording" });
        expect(screen.getByTestId("overlay-stage").hidden).toBe(false);
      }
      expect(elements().filter((e) => !first.includes(e))).toEqual([]);
    }
  });

  it("starts each recording flat and arming even after loud levels", async () => {
    await send("show-overlay", "recording");
    await send("recording-ready", null);
    await send("mic-level", new Array(16).fill(1));
    const bars = () => Array.from(document.querySelectorAll<HTMLElement>(".sbar")).map((b) => b.style.height);
    expect(bars()[0]).toBe(`${barHeight(0.3)}px`);
    await send("show-overlay", "recording");
    expect(document.querySelector(".sdot")?.className).toContain("arming");
    await send("recording-ready", null);
    expect(bars()[0]).toBe("3px");
  });

  it("redraws the bars at most once per interval for a burst of levels, and nothing else of the card", async () => {
    // A page mounted on a clock the test moves.
    cleanup();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "performance"] });
    try {
      const sendNow = async (event: string, payload: unknown) =>
        act(async () => {
          bus.send(event, payload);
          for (let i = 0; i < 20; i++) await Promise.resolve();
        });
      render(<Overlay />);
      await act(async () => {
        for (let i = 0; i < 50; i++) await Promise.resolve();
      });
      await sendNow("show-overlay", "streaming");
      await sendNow("recording-ready", null);
      await sendNow("stream-text-event", { committed: "Hello", tentative: "" });
      act(() => vi.advanceTimersByTime(1000));
      const mutated = new Set<string>();
      const watcher = new MutationObserver((records) => {
        for (const r of records) {
          const element = r.target instanceof Element ? r.target : r.target.parentElement;
          mutated.add(element?.closest(".sbar") ? "bars" : (element?.className ?? "?"));
        }
      });
      watcher.observe(screen.getByTestId("overlay-card"), { subtree: true, attributes: true, childList: true, characterData: true });
      const bar = () => document.querySelector<HTMLElement>(".sbar")!.style.height;
      const heights: string[] = [];
      // Ten level events 1 ms apart, then the interval passes.
      for (let i = 0; i < 10; i++) {
        act(() => bus.send("mic-level", new Array(16).fill(1)));
        heights.push(bar());
        act(() => vi.advanceTimersByTime(1));
      }
      act(() => vi.advanceTimersByTime(40));
      await Promise.resolve();
      watcher.disconnect();
      // The first event is drawn at once, the other nine together after the interval.
      expect(new Set(heights).size).toBe(1);
      expect(bar()).not.toBe(heights[0]);
      expect([...mutated]).toEqual(["bars"]);
    } finally {
      vi.useRealTimers();
    }
  });

  // The preview's words, still in the page shortly after a hide, are not
  // what the notice is about.
  it.each([
    [100, "Text could not be pasted"],
    [300, "Text could not be pasted"],
  ])("a live notice %s ms after hiding shows %j", async (delay, shown) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      await send("show-overlay", "streaming");
      await send("stream-text-event", { committed: "Hello", tentative: "world" });
      expect(screen.getByTestId("overlay-card").className).toContain("open");
      await send("hide-overlay", null);
      expect(screen.getByTestId("overlay-stage").hidden).toBe(true);
      await act(async () => {
        vi.advanceTimersByTime(delay);
      });
      await send("overlay-notice", notice);
      await send("show-overlay", "live_notice");
      expect(screen.getByTestId("overlay-card").textContent).toContain(shown);
      expect(screen.getByTestId("overlay-card").textContent).not.toContain("Hello");
    } finally {
      vi.useRealTimers();
    }
  });
});
