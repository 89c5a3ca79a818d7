// The live log viewer's entries: log events collect in a pending buffer and
// move to the shown list at each flush; both keep only the newest entries.

export const MAX_LOG_ENTRIES = 1000;
export const FLUSH_INTERVAL_MS = 250;

export interface LogEntry {
  seq: number;
  level: number;
  time: string;
  message: string;
}

export const LEVEL_TAGS: Record<number, string> = { 1: "TRACE", 2: "DEBUG", 3: "INFO", 4: "WARN", 5: "ERROR" };
export const levelTag = (level: number) => LEVEL_TAGS[level] ?? "LOG";

const two = (n: number) => String(n).padStart(2, "0");
export const clockTime = (d: Date) => `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;

const newest = <T>(list: T[]) => (list.length > MAX_LOG_ENTRIES ? list.slice(list.length - MAX_LOG_ENTRIES) : list);

export class LogBuffer {
  private pending: LogEntry[] = [];
  private seq = 0;
  shown: LogEntry[] = [];
  paused = false;

  add(level: number, message: string, at: Date = new Date()): void {
    this.pending.push({ seq: ++this.seq, level, time: clockTime(at), message });
    if (this.pending.length > MAX_LOG_ENTRIES * 2) this.pending = newest(this.pending);
  }

  // Moves the pending entries to the shown list; false when nothing changed.
  flush(): boolean {
    if (this.paused || this.pending.length === 0) return false;
    this.shown = newest([...this.shown, ...newest(this.pending)]);
    this.pending = [];
    return true;
  }

  clear(): void {
    this.pending = [];
    this.shown = [];
  }

  get pendingCount(): number {
    return Math.min(this.pending.length, MAX_LOG_ENTRIES);
  }
}

export const copyText = (entries: readonly LogEntry[]) =>
  entries.map((e) => `${e.time} ${levelTag(e.level)} ${e.message}`).join("\n");
