import { describe, expect, it } from "vitest";
import { Feed, FrameClock, type Timers } from "./feeds";

// A clock the test moves by hand.
function manualTimers() {
  let now = 0;
  let queue: { at: number; fn: () => void; handle: number }[] = [];
  let next = 1;
  const timers: Timers = {
    now: () => now,
    setTimeout(fn, ms) {
      const handle = next++;
      queue.push({ at: now + ms, fn, handle });
      return handle;
    },
    clearTimeout(handle) {
      queue = queue.filter((t) => t.handle !== handle);
    },
  };
  const advance = (ms: number) => {
    const end = now + ms;
    for (;;) {
      const due = queue.filter((t) => t.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      queue = queue.filter((t) => t !== due);
      now = due.at;
      due.fn();
    }
    now = end;
  };
  return { timers, advance, waiting: () => queue.length };
}

describe("feeds", () => {
  it("tells subscribers of a new value, not of the same one, and lets them go", () => {
    const feed = new Feed(1);
    let heard = 0;
    const stop = feed.subscribe(() => heard++);
    feed.set(2);
    feed.set(2);
    expect([feed.get(), heard]).toEqual([2, 1]);
    stop();
    feed.set(3);
    expect(heard).toBe(1);
  });

  it("runs the first update at once and later ones at most once per interval, newest value first", () => {
    const { timers, advance, waiting } = manualTimers();
    const clock = new FrameClock(33, timers);
    const ticks: string[][] = [];
    let tick: string[] = [];
    const note = (what: string) => () => tick.push(what);
    const flush = () => {
      if (tick.length) ticks.push(tick);
      tick = [];
    };

    clock.schedule("levels", note("levels 1"));
    flush();
    // Within the interval: levels twice and text once wait for one tick.
    advance(10);
    clock.schedule("levels", note("levels 2"));
    clock.schedule("text", note("text 1"));
    clock.schedule("levels", note("levels 3"));
    flush();
    expect(ticks).toEqual([["levels 1"]]);
    advance(23);
    flush();
    expect(ticks).toEqual([["levels 1"], ["levels 3", "text 1"]]);
    // A cancelled update never runs; an update long after the last tick runs at once.
    advance(5);
    clock.schedule("text", note("text 2"));
    clock.cancel("text");
    advance(100);
    flush();
    clock.schedule("levels", note("levels 4"));
    flush();
    expect(ticks).toEqual([["levels 1"], ["levels 3", "text 1"], ["levels 4"]]);
    // Stopping drops what waits, and leaves no timer behind.
    clock.schedule("levels", note("levels 5"));
    clock.stop();
    advance(100);
    flush();
    expect(ticks).toHaveLength(3);
    expect(waiting()).toBe(0);
  });

  it("at a steady 100 updates a second, ticks 30 times", () => {
    const { timers, advance } = manualTimers();
    const clock = new FrameClock(33, timers);
    let ticks = 0;
    for (let ms = 0; ms < 1000; ms += 10) {
      clock.schedule("levels", () => ticks++);
      advance(10);
    }
    expect(ticks).toBeGreaterThanOrEqual(29);
    expect(ticks).toBeLessThanOrEqual(31);
  });
});
