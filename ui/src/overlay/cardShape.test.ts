import { afterEach, describe, expect, it, vi } from "vitest";
import { installMockBridge } from "../../shared/testing/mockBridge";
import { addEventBus, settle } from "../testing/bridgeEvents";
import { SET_SHAPE_COMMAND, reportCardShape } from "./cardShape";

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
});
