import { afterEach, describe, expect, it, vi } from "vitest";
import { installMockBridge } from "../../shared/testing/mockBridge";
import { addEventBus, settle } from "../testing/bridgeEvents";
import { KEEPS_SHAPE, SET_SHAPE_COMMAND, reportCardShape } from "./cardShape";

const frames = () => new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve())));

describe("card shape report", () => {
  afterEach(() => {
    document.body.innerHTML = "";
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

  // The measures a shown card costs: each reads the card's box.
  async function shownCard() {
    const bridge = installMockBridge({ [SET_SHAPE_COMMAND]: () => null }, "recording_overlay");
    const bus = addEventBus(bridge);
    const stop = reportCardShape();
    await settle();
    const card = document.createElement("div");
    card.dataset.testid = "overlay-card";
    const bars = document.createElement("span");
    bars.setAttribute(KEEPS_SHAPE, "");
    card.append(bars);
    const box = vi.spyOn(card, "getBoundingClientRect").mockReturnValue(new DOMRect(0, 2, 266, 48));
    let playState: AnimationPlayState = "running";
    card.getAnimations = () => [{ playState } as Animation];
    document.body.append(card);
    bus.send("show-overlay", "streaming");
    return { card, bars, stop, measures: () => box.mock.calls.length, finish: () => (playState = "finished") };
  }

  it("follows the card while its animation runs, and stops once it has finished and only holds its last frame", async () => {
    const shown = await shownCard();
    for (let i = 0; i < 3; i++) await frames();
    const whileRunning = shown.measures();
    expect(whileRunning).toBeGreaterThanOrEqual(2);

    shown.finish();  // still among the card's animations, as a fill "both" animation stays
    await frames();
    const settled = shown.measures();
    for (let i = 0; i < 5; i++) await frames();
    expect(shown.measures()).toBe(settled);
    shown.stop();
  });

  it("measures again for a change of the card, not for one inside a part that keeps its shape", async () => {
    const shown = await shownCard();
    shown.finish();
    for (let i = 0; i < 3; i++) await frames();
    const before = shown.measures();

    for (let i = 0; i < 5; i++) {
      shown.bars.style.height = `${3 + i}px`;  // a level event
      await frames();
    }
    expect(shown.measures()).toBe(before);

    shown.card.className = "scard open";
    await frames();
    await frames();
    expect(shown.measures()).toBe(before + 1);
    shown.stop();
  });
});
