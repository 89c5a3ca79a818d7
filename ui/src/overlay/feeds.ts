// The overlay's fast feeds, kept from redrawing the card more often than the
// eye can follow. Each redraw is a paint of the card and a copy of it to its
// window, so what the card costs while recording is its redraws per second.
//
// The level history and the live text are external stores (`Feed`) that only
// their readers follow: a level event redraws the bars, not the card. Their
// new values reach the page through one `FrameClock`, which hands over
// everything that changed in one tick, at most one tick per interval, so a
// level event and a text update that arrive together cost one redraw.

export type Listener = () => void;

// A value with subscribers (for useSyncExternalStore).
export class Feed<T> {
  private listeners = new Set<Listener>();

  constructor(private value: T) {}

  get = (): T => this.value;

  set(value: T): void {
    if (Object.is(value, this.value)) return;
    this.value = value;
    for (const listener of [...this.listeners]) listener();
  }

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
}

export interface Timers {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: Timers = {
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

// Runs scheduled updates in ticks at most `intervalMs` apart: an update
// scheduled an interval or more after the last tick runs at once, a sooner
// one waits for the interval's end. A later update for the same key replaces
// one that waits.
export class FrameClock {
  private last = -Infinity;
  private pending = new Map<string, () => void>();
  private timer: unknown = null;

  constructor(
    private readonly intervalMs: number,
    private readonly timers: Timers = realTimers,
  ) {}

  schedule(key: string, update: () => void): void {
    this.pending.set(key, update);
    if (this.timer !== null) return;
    const wait = this.last + this.intervalMs - this.timers.now();
    if (wait <= 0) this.tick();
    else this.timer = this.timers.setTimeout(() => this.tick(), wait);
  }

  // Drops a waiting update (its value is stale: the card was reset).
  cancel(key: string): void {
    this.pending.delete(key);
  }

  stop(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    this.pending.clear();
  }

  private tick(): void {
    this.timer = null;
    this.last = this.timers.now();
    const updates = [...this.pending.values()];
    this.pending.clear();
    for (const update of updates) update();
  }
}
