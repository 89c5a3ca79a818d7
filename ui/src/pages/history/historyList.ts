// The History page's list of entries, newest first.

import type { HistoryEntry, HistoryUpdatePayload } from "../../../shared/bindings";

export const PAGE_SIZE = 30;

// The loaded entries, kept in one array that grows in place: a further page
// costs the page its own entries, not a copy of all those before it, so a
// long history scrolls at flat memory. Each change says whether it changed
// anything; the page redraws on those that did.
export class HistoryList {
  readonly entries: HistoryEntry[] = [];
  private readonly ids = new Set<number>();

  // The first page, in place of everything loaded.
  reset(page: readonly HistoryEntry[]): void {
    this.entries.length = 0;
    this.ids.clear();
    this.appendPage(page);
  }

  // A further page appended, without the entries already in the list.
  appendPage(page: readonly HistoryEntry[]): boolean {
    const before = this.entries.length;
    for (const entry of page) {
      if (this.ids.has(entry.id)) continue;
      this.ids.add(entry.id);
      this.entries.push(entry);
    }
    return this.entries.length !== before;
  }

  applyUpdate(update: HistoryUpdatePayload): boolean {
    switch (update.action) {
      case "added":
        this.remove(update.entry.id);
        this.entries.unshift(update.entry);
        this.ids.add(update.entry.id);
        return true;
      case "updated":
        return this.change(update.entry.id, () => update.entry);
      default:
        return false;
    }
  }

  // Replaces the entry `id` with what `change` makes of it.
  change(id: number, change: (entry: HistoryEntry) => HistoryEntry): boolean {
    if (!this.ids.has(id)) return false;
    const at = this.entries.findIndex((e) => e.id === id);
    this.entries[at] = change(this.entries[at]);
    return true;
  }

  remove(id: number): boolean {
    if (!this.ids.delete(id)) return false;
    this.entries.splice(
      this.entries.findIndex((e) => e.id === id),
      1,
    );
    return true;
  }

  // The cursor of the next page: the oldest loaded entry.
  nextCursor(): number | null {
    return this.entries.length > 0 ? this.entries[this.entries.length - 1].id : null;
  }
}

export function formatTimestamp(timestamp: unknown, language: string): string {
  const seconds = typeof timestamp === "number" ? timestamp : Number.NaN;
  const date = new Date(seconds * 1000);
  if (!Number.isFinite(seconds) || Number.isNaN(date.getTime())) return String(timestamp);
  return new Intl.DateTimeFormat(language, {
    year: "numeric",
    month: "long",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  }).format(date);
}

export const clockText = (seconds: number) => {
  if (!Number.isFinite(seconds) || seconds < 0) return "0:00";
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
};
