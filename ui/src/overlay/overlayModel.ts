// The recording overlay's rules that do not depend on the page: level
// smoothing, bar heights, the elapsed-time text and the choice of layout.

import type { Notice, StreamWorkKind } from "../../shared/bindings";

// "waiting_for_keys": the text is ready and waits for the user to let go of
// the keys before it is pasted. "waiting_for_paste": the text is offered on
// the clipboard, or is being typed, and waits for the window to take it.
// "waiting_for_keyboard": the text waits for another program to let go of
// the keyboard.
export type OverlayState =
  | "recording"
  | "streaming"
  | "transcribing"
  | "processing"
  | "waiting_for_keys"
  | "waiting_for_paste"
  | "waiting_for_keyboard"
  | "notice"
  | "live_notice";

export const BAR_COUNT = 9;
export const LEVEL_SLOTS = 16;
export const MODEL_LOADING_DELAY_MS = 2000;
export const CLEAR_AFTER_HIDE_MS = 300;
export const LIVE_TICK_MS = 1000;
// The card redraws for levels and live text at most this often: the rate the
// native side sends levels at. Each redraw costs a paint of the card, and the
// eye follows neither bars nor words faster.
export const REDRAW_INTERVAL_MS = 33;
export const FOLLOW_TOLERANCE_PX = 16;
// The notice card beside its widest line: the card's border (2), the row's
// padding (24), the glyph (16) and the gap after it (7), and 2 to spare. The
// engine ends a line short by any fraction of a pixel in an ellipsis, and
// without the spare pixels a line was cut where the engine rounds it wider in
// the card than in its probe, and for the last pixel of the card's growth,
// which the window (its shape cut in whole pixels) already shows as done.
export const NOTICE_WIDTH_EXTRA_PX = 51;
// The working row beside its label (measured with its padding): the card's
// border (2), the row's padding (25), and the spinner's and the cancel
// button's columns (22 each).
export const WORK_WIDTH_EXTRA_PX = 71;
// The working card's usual width (--ov-work-w); a longer label widens it.
export const WORK_WIDTH_PX = 216;

// The width the working card needs for a label `labelWidth` wide, or none
// when its usual width holds it.
export function workCardWidth(labelWidth: number): number | undefined {
  const needed = Math.ceil(labelWidth) + WORK_WIDTH_EXTRA_PX;
  return needed > WORK_WIDTH_PX ? needed : undefined;
}

// One "mic-level" event: each slot moves 30 % of the way to its sample; a
// missing or non-numeric sample counts as silence.
export function smoothLevels(history: readonly number[], payload: unknown): number[] {
  const samples = Array.isArray(payload) ? payload : [];
  return history.map((old, i) => {
    const sample = samples[i];
    const value = typeof sample === "number" && Number.isFinite(sample) ? sample : 0;
    return old * 0.7 + value * 0.3;
  });
}

export function barHeight(level: number): number {
  const safe = Number.isFinite(level) && level > 0 ? level : 0;
  return Math.max(3, Math.min(18, 3 + Math.pow(safe, 0.7) * 15));
}

// 7 → "0:07", 750 → "12:30"; minutes are not padded.
export function formatElapsed(seconds: number): string {
  const minutes = Math.floor(seconds / 60);
  return `${minutes}:${String(seconds % 60).padStart(2, "0")}`;
}

export interface LayoutInput {
  visible: boolean;
  state: OverlayState;
  notice: Notice | null;
  committed: string;
  tentative: string;
  working: boolean; // phase is "working"
  workKind: StreamWorkKind;
  modelLoading: boolean;
  modelLoadingShown: boolean;
  loadingLatch: boolean;
  // The notice code's explanation, or the notice's detail without one.
  explanation: string | null;
}

export type Row = "recording" | "working" | "notice";
export type LabelKey =
  | "overlay.transcribing"
  | "overlay.processing"
  | "overlay.loadingModel"
  | "overlay.waitingForKeys"
  | "overlay.waitingForPaste"
  | "overlay.waitingForKeyboard";

export interface LiveLayout {
  kind: "live";
  open: boolean;
  working: boolean;
  hasText: boolean;
  loadingHint: boolean;
  explanation: string | null;
  caret: boolean;
  row: Row;
  label: LabelKey;
  counter: boolean;
  liveNotice: boolean;
}

export interface CompactLayout {
  kind: "compact";
  busy: boolean;
  row: Row;
  label: LabelKey;
}

export function activeNotice<N extends Notice>(state: OverlayState, notice: N | null): N | null {
  return state === "notice" || state === "live_notice" ? notice : null;
}

export function overlayLayout(input: LayoutInput): LiveLayout | CompactLayout | null {
  const notice = activeNotice(input.state, input.notice);
  if (!input.visible && !notice) return null;
  const workingLabel: LabelKey = input.modelLoading ? "overlay.loadingModel" : "overlay.transcribing";
  const liveNotice = input.state === "live_notice" ? notice : null;

  if (input.state === "streaming" || liveNotice) {
    const hasText = input.committed !== "" || input.tentative !== "";
    const working = !liveNotice && input.working;
    const explanation = liveNotice && !hasText ? input.explanation : null;
    const loadingHint = !liveNotice && input.modelLoadingShown && !working && !hasText;
    const open = liveNotice
      ? hasText || explanation !== null
      : hasText || loadingHint || (input.loadingLatch && !working);
    const row: Row = liveNotice ? "notice" : working ? "working" : "recording";
    return {
      kind: "live",
      open,
      working,
      hasText,
      loadingHint,
      explanation,
      caret: !working && !loadingHint && !liveNotice,
      row,
      label: input.workKind === "polishing" ? "overlay.processing" : workingLabel,
      counter: open,
      liveNotice: liveNotice !== null,
    };
  }

  const waitingLabels: Partial<Record<OverlayState, LabelKey>> = {
    processing: "overlay.processing",
    waiting_for_keys: "overlay.waitingForKeys",
    waiting_for_paste: "overlay.waitingForPaste",
    waiting_for_keyboard: "overlay.waitingForKeyboard",
  };
  const busy = input.state === "transcribing" || waitingLabels[input.state] !== undefined;
  const label: LabelKey = waitingLabels[input.state] ?? workingLabel;
  return {
    kind: "compact",
    busy,
    row: notice ? "notice" : busy ? "working" : "recording",
    label,
  };
}
