// Tells the native window which part of the overlay page is drawn: the
// card's rounded rectangle while it shows, nothing while it does not.
//
// Without a compositing manager the window cannot be transparent, so the
// native side cuts it to this area (it shows nothing until told). The area
// is measured after the card's frame has been painted, so the window never
// opens before its card is drawn, and it is dropped as soon as the native
// side hides the overlay.

import { invoke, listen } from "../../shared/bridge";

export const SET_SHAPE_COMMAND = "shell|set_shape";
const CARD = '[data-testid="overlay-card"]';
// Marks a part of the card whose changes never move the card's outline
// (the level bars, redrawn for every level event): they need no measure.
export const KEEPS_SHAPE = "data-keeps-shape";

export interface CardArea {
  x: number;
  y: number;
  width: number;
  height: number;
  radius: number;
}

// The card's opacity as painted: its own times its ancestors'.
function paintedOpacity(element: Element | null): number {
  let opacity = 1;
  for (let e = element; e; e = e.parentElement) {
    opacity *= Number.parseFloat(getComputedStyle(e).opacity || "1");
  }
  return opacity;
}

// The drawn card, or null while none shows (or it is mostly faded out).
export function measureCard(doc: Document = document): CardArea | null {
  const card = doc.querySelector(CARD);
  if (!card) return null;
  const r = card.getBoundingClientRect();
  if (r.width < 1 || r.height < 1 || paintedOpacity(card) < 0.5) return null;
  const radius = Number.parseFloat(getComputedStyle(card).borderTopLeftRadius) || 0;
  return { x: r.x, y: r.y, width: r.width, height: r.height, radius };
}

// Starts reporting; returns the function that stops it.
export function reportCardShape(doc: Document = document): () => void {
  let shown = false;
  let last: string | undefined;
  let frame = 0;
  const send = (area: CardArea | null) => {
    const key = JSON.stringify(area);
    if (key === last) return;
    last = key;
    invoke(SET_SHAPE_COMMAND, { area }).catch((error) =>
      console.error("Failed to report the overlay card's shape:", error),
    );
  };
  const measure = () => {
    frame = 0;
    const card = shown ? measureCard(doc) : null;
    send(card);
    // While the card grows, shrinks or fades in, follow it frame by frame.
    // Only a running animation counts: a finished one that holds its last
    // frame (fill "both") stays among the card's animations, and following
    // it would measure every other frame for as long as the card shows.
    const element = doc.querySelector(CARD);
    if (
      shown &&
      element &&
      typeof element.getAnimations === "function" &&
      element.getAnimations().some((animation) => animation.playState === "running")
    ) {
      schedule();
    }
  };
  // Two frames on, so that the measured state has been painted.
  function schedule() {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(measure);
    });
  }
  const hidden = () => {
    shown = false;
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
    send(null);
  };

  send(null);
  const movesOutline = (record: MutationRecord) => {
    const node = record.target;
    const element = node instanceof Element ? node : node.parentElement;
    return !element?.closest(`[${KEEPS_SHAPE}]`);
  };
  const observer = new MutationObserver((records) => {
    if (records.some(movesOutline)) schedule();
  });
  observer.observe(doc.body, { subtree: true, childList: true, attributes: true });
  doc.addEventListener("transitionend", schedule, true);
  doc.addEventListener("animationend", schedule, true);
  const stops: Promise<() => void>[] = [
    listen("show-overlay", () => {
      shown = true;
      schedule();
    }),
    listen("hide-overlay", hidden),
  ];
  return () => {
    observer.disconnect();
    doc.removeEventListener("transitionend", schedule, true);
    doc.removeEventListener("animationend", schedule, true);
    if (frame) cancelAnimationFrame(frame);
    for (const stop of stops) void stop.then((unlisten) => unlisten()).catch(() => undefined);
  };
}
