import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { installMockBridge } from "../../shared/testing/mockBridge";
import { addEventBus, settle } from "../testing/bridgeEvents";
import { SET_SHAPE_COMMAND, reportCardShape } from "./cardShape";

const frames = () => new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve())));

// The page has no layout here: a stand-in ResizeObserver that a test makes
// report a change of an element's size.
const resizeObservers = new Set<{ targets: Set<Element>; report: () => void }>();
class FakeResizeObserver {
  private readonly targets = new Set<Element>();
  private readonly entry;
  constructor(callback: () => void) {
    this.entry = { targets: this.targets, report: callback };
    resizeObservers.add(this.entry);
  }
  observe(target: Element) {
    this.targets.add(target);
  }
  unobserve(target: Element) {
    this.targets.delete(target);
  }
  disconnect() {
    this.targets.clear();
  }
}
const resized = (element: Element) => {
  for (const observer of resizeObservers) if (observer.targets.has(element)) observer.report();
};

// A transition or animation event as the engine sends it (jsdom has neither
// kind of event).
const motion = (target: Element, type: string, name: string) =>
  target.dispatchEvent(
    Object.assign(new Event(type, { bubbles: true }), type.startsWith("transition") ? { propertyName: name } : { animationName: name }),
  );

// A card in its stage, as the overlay draws it: the live text and the level
// bars inside.
function cardInStage() {
  const stage = document.createElement("div");
  const card = document.createElement("div");
  card.dataset.testid = "overlay-card";
  const text = document.createElement("p");
  text.textContent = "hello";
  const tentative = document.createElement("span");
  const bar = document.createElement("span");
  card.append(text, tentative, bar);
  stage.append(card);
  return { stage, card, text, tentative, bar };
}
type Parts = ReturnType<typeof cardInStage>;

describe("card shape report", () => {
  beforeEach(() => {
    resizeObservers.clear();
    vi.stubGlobal("ResizeObserver", FakeResizeObserver);
  });
  afterEach(() => {
    document.body.innerHTML = "";
    vi.unstubAllGlobals();
  });

  it("reports nothing until a shown card is drawn, its area while it shows, nothing once hidden", async () => {
    const bridge = installMockBridge({ [SET_SHAPE_COMMAND]: () => null }, "recording_overlay");
    const bus = addEventBus(bridge);
    const areas = () => bridge.calls.filter((c) => c.cmd === SET_SHAPE_COMMAND).map((c) => c.args.area);
    const stop = reportCardShape();
    await settle();
    expect(areas()).toEqual([null]);

    const card = document.createElement("div");
    card.dataset.testid = "overlay-card";
    card.style.borderTopLeftRadius = "24px";
    vi.spyOn(card, "getBoundingClientRect").mockReturnValue(new DOMRect(0, 2, 266, 48));
    document.body.append(card);
    await frames();
    await frames();
    expect(areas()).toEqual([null]);  // drawn, but not shown yet

    bus.send("show-overlay", "recording");
    await frames();
    await frames();
    expect(areas()).toEqual([null, { x: 0, y: 2, width: 266, height: 48, radius: 24 }]);

    card.style.opacity = "0.2";  // faded out
    await frames();
    await frames();
    expect(areas().at(-1)).toBeNull();
    card.style.opacity = "1";
    await frames();
    await frames();
    expect(areas()).toHaveLength(4);

    bus.send("hide-overlay", null);
    expect(areas().at(-1)).toBeNull();
    expect(areas()).toHaveLength(5);
    stop();
  });

  // A shown card, settled, and the measures it costs: each reads its box.
  async function shownCard() {
    const bridge = installMockBridge({ [SET_SHAPE_COMMAND]: () => null }, "recording_overlay");
    const bus = addEventBus(bridge);
    const stop = reportCardShape();
    await settle();
    const parts = cardInStage();
    const box = vi.spyOn(parts.card, "getBoundingClientRect").mockReturnValue(new DOMRect(0, 2, 266, 48));
    document.body.append(parts.stage);
    bus.send("show-overlay", "streaming");
    for (let i = 0; i < 3; i++) await frames();
    const areas = () => bridge.calls.filter((c) => c.cmd === SET_SHAPE_COMMAND).map((c) => c.args.area);
    expect(areas().at(-1)).toEqual({ x: 0, y: 2, width: 266, height: 48, radius: 0 });
    return { ...parts, bus, areas, stop, measures: () => box.mock.calls.length };
  }

  it.each([
    ["a transition of the card", "card", "transitionrun", "transitionend", "width"],
    ["a cancelled transition of the card", "card", "transitionrun", "transitioncancel", "opacity"],
    ["the card's animation", "card", "animationstart", "animationend", "ov-enter"],
    ["a cancelled animation of the card", "card", "animationstart", "animationcancel", "ov-enter"],
    ["a transition of the stage around it", "stage", "transitionrun", "transitionend", "opacity"],
  ] as const)("follows %s frame by frame until it ends", async (_, where, start, end, name) => {
    // Known from its events alone: the web engine keeps memory for every
    // animation that getAnimations hands to the page.
    const getAnimations = vi.fn(() => []);
    Object.defineProperty(Element.prototype, "getAnimations", { value: getAnimations, configurable: true });
    onTestFinished(() => {
      delete (Element.prototype as Partial<Element>).getAnimations;
    });
    const shown = await shownCard();
    const target = shown[where];
    motion(target, start, name);
    const before = shown.measures();
    for (let i = 0; i < 6; i++) await frames();
    expect(shown.measures()).toBeGreaterThanOrEqual(before + 3);

    motion(target, end, name);
    await frames();
    await frames();
    const ended = shown.measures();
    for (let i = 0; i < 5; i++) await frames();
    expect(shown.measures()).toBe(ended);
    shown.stop();
    expect(getAnimations).not.toHaveBeenCalled();
  });

  it("keeps following while one of two transitions still runs", async () => {
    const shown = await shownCard();
    motion(shown.card, "transitionrun", "width");
    motion(shown.card, "transitionrun", "border-radius");
    motion(shown.card, "transitionend", "width");
    const before = shown.measures();
    for (let i = 0; i < 6; i++) await frames();
    expect(shown.measures()).toBeGreaterThanOrEqual(before + 3);
    shown.stop();
  });

  // The level bars, the timer and the live text redraw many times a second:
  // a measure for each costs a style and layout pass for nothing.
  it("does not measure for a change inside the card that leaves its size alone", async () => {
    const shown = await shownCard();
    const before = shown.measures();
    const inner: [string, () => void][] = [
      ["a level bar's height", () => (shown.bar.style.height = "7px")],
      ["the text's words", () => (shown.text.firstChild!.nodeValue = "hello there")],
      ["a word added", () => shown.text.append(" there")],
      ["the tentative part shown", () => (shown.tentative.hidden = false)],
      ["the caret's blink", () => motion(shown.tentative, "animationstart", "ov-blink")],
      ["the text box's transition", () => motion(shown.text, "transitionrun", "opacity")],
    ];
    for (const [what, change] of inner) {
      change();
      await frames();
      await frames();
      expect(shown.measures(), what).toBe(before);
    }
    shown.stop();
  });

  it.each([
    ["its size changes", (s: Parts) => resized(s.card)],
    ["its class changes", (s: Parts) => (s.card.className = "scard open")],
    ["its stage's class changes", (s: Parts) => (s.stage.className = "ov-stage top")],
    // The card keeps to the window's edge: it moves with it at its own size.
    ["the window changes size", () => window.dispatchEvent(new Event("resize"))],
  ])("measures the card once when %s", async (_, change) => {
    const shown = await shownCard();
    const before = shown.measures();
    change(shown);
    for (let i = 0; i < 3; i++) await frames();
    expect(shown.measures()).toBe(before + 1);
    shown.stop();
  });

  it("follows a card put in place of another", async () => {
    const shown = await shownCard();
    const next = cardInStage().card;
    vi.spyOn(next, "getBoundingClientRect").mockReturnValue(new DOMRect(0, 10, 300, 90));
    shown.card.replaceWith(next);
    await frames();
    await frames();
    expect(shown.areas().at(-1)).toEqual({ x: 0, y: 10, width: 300, height: 90, radius: 0 });

    // The new card is the one watched now, the old one no more.
    const measured = shown.measures();
    resized(shown.card);
    for (let i = 0; i < 3; i++) await frames();
    expect(shown.measures()).toBe(measured);
    vi.mocked(next.getBoundingClientRect).mockReturnValue(new DOMRect(0, 10, 300, 120));
    resized(next);
    await frames();
    await frames();
    expect(shown.areas().at(-1)).toEqual({ x: 0, y: 10, width: 300, height: 120, radius: 0 });
    shown.stop();
  });

  it("finds the card when it first arrives in the page", async () => {
    const bridge = installMockBridge({ [SET_SHAPE_COMMAND]: () => null }, "recording_overlay");
    const bus = addEventBus(bridge);
    const stop = reportCardShape();
    await settle();
    bus.send("show-overlay", "recording");
    await frames();
    await frames();
    const { stage, card } = cardInStage();
    vi.spyOn(card, "getBoundingClientRect").mockReturnValue(new DOMRect(0, 2, 266, 48));
    document.body.append(stage);
    await frames();
    await frames();
    const areas = bridge.calls.filter((c) => c.cmd === SET_SHAPE_COMMAND).map((c) => c.args.area);
    expect(areas).toEqual([null, { x: 0, y: 2, width: 266, height: 48, radius: 0 }]);
    stop();
  });
});
