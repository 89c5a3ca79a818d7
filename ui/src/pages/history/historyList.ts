// The History page's list of entries, newest first.

import type { HistoryEntry, HistoryUpdatePayload } from "../../../shared/bindings";

export const PAGE_SIZE = 30;

// A further page appended, without the entries already in the list.
export function appendPage(list: readonly HistoryEntry[], page: readonly HistoryEntry[]): HistoryEntry[] {
  const ids = new Set(list.map((e) => e.id));
  return [...list, ...page.filter((e) => !ids.has(e.id))];
}

export function applyUpdate(list: readonly HistoryEntry[], update: HistoryUpdatePayload): HistoryEntry[] {
  switch (update.action) {
    case "added":
      return [update.entry, ...list.filter((e) => e.id !== update.entry.id)];
    case "updated":
      return list.map((e) => (e.id === update.entry.id ? update.entry : e));
    default:
      return [...list];
  }
}

// The cursor of the next page: the oldest loaded entry.
export const nextCursor = (list: readonly HistoryEntry[]) => (list.length > 0 ? list[list.length - 1].id : null);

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
