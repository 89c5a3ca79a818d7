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
//
// The card is measured only when its outline can have changed: when it
// shows, when its box changes size (it opens, narrows, or its text takes
// another line), when the window changes size (the card keeps to its top or
// bottom edge, so it moves with that edge without changing its own size),
// when it or a box around it changes class or style, and
// frame by frame while one of them runs a transition or an animation (it
// fades, scales or rounds its corners). A measure costs a style and layout
// pass, and the level bars, the timer and the live text redraw many times a
// second without moving the outline. Running motions are known from their
// events, never asked for with getAnimations: the web engine keeps native
// memory for every animation it hands to the page, and the transitions of a
// card opened at each dictation made the web process grow with every one.
export function reportCardShape(doc: Document = document): () => void {
  let shown = false;
  let last: string | undefined;
  let frame = 0;
  let card: Element | null = null;
  // The card and the boxes around it that run a transition or animation,
  // each with the names of the properties or animations running.
  const moving = new Map<Element, Set<string>>();
  const send = (area: CardArea | null) => {
    const key = JSON.stringify(area);
    if (key === last) return;
    last = key;
    invoke(SET_SHAPE_COMMAND, { area }).catch((error) =>
      console.error("Failed to report the overlay card's shape:", error),
    );
  };
  // Whether a box moves the card's outline as it changes: the card itself
  // or a box around it.
  const around = (element: Element) => card !== null && element.contains(card);
  const measure = () => {
    frame = 0;
    send(shown ? measureCard(doc) : null);
    // While the card grows, shrinks or fades, follow it frame by frame.
    if (shown && [...moving.keys()].some(around)) schedule();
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
    moving.clear();
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
    send(null);
  };

  // The card's size: it opens, narrows, or its text takes another line.
  const resize = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(schedule);
  // The card's and its surroundings' classes and style, and a card put in
  // place of another. Only the card and the boxes around it are watched,
  // not what they contain: while no card is in the page, the whole page is
  // watched for one to arrive, but only for nodes added or removed.
  const changes = new MutationObserver(() => {
    if (doc.querySelector(CARD) !== card) follow();
    schedule();
  });
  function follow() {
    card = doc.querySelector(CARD);
    resize?.disconnect();
    changes.disconnect();
    if (!card) {
      changes.observe(doc.body, { subtree: true, childList: true });
      return;
    }
    resize?.observe(card, { box: "border-box" });
    changes.observe(card, { attributes: true });
    for (let e = card.parentElement; e; e = e.parentElement) {
      changes.observe(e, { attributes: true, childList: true });
    }
  }

  const started = (event: Event) => {
    const target = event.target;
    if (!(target instanceof Element) || !around(target)) return;
    const names = moving.get(target) ?? new Set<string>();
    names.add(motionName(event));
    moving.set(target, names);
    schedule();
  };
  const ended = (event: Event) => {
    const target = event.target;
    if (!(target instanceof Element)) return;
    const names = moving.get(target);
    if (names?.delete(motionName(event)) && names.size === 0) moving.delete(target);
    if (around(target)) schedule();
  };

  send(null);
  follow();
  doc.defaultView?.addEventListener("resize", schedule);
  for (const type of MOTION_STARTS) doc.addEventListener(type, started, true);
  for (const type of MOTION_ENDS) doc.addEventListener(type, ended, true);
  const stops: Promise<() => void>[] = [
    listen("show-overlay", () => {
      shown = true;
      schedule();
    }),
    listen("hide-overlay", hidden),
  ];
  return () => {
    changes.disconnect();
    resize?.disconnect();
    doc.defaultView?.removeEventListener("resize", schedule);
    for (const type of MOTION_STARTS) doc.removeEventListener(type, started, true);
    for (const type of MOTION_ENDS) doc.removeEventListener(type, ended, true);
    if (frame) cancelAnimationFrame(frame);
    for (const stop of stops) void stop.then((unlisten) => unlisten()).catch(() => undefined);
  };
}

const MOTION_STARTS = ["transitionrun", "animationstart"];
const MOTION_ENDS = ["transitionend", "transitioncancel", "animationend", "animationcancel"];

// Which transition (its property) or animation (its name) an event is about.
function motionName(event: Event): string {
  if ("propertyName" in event) return `transition ${String(event.propertyName)}`;
  if ("animationName" in event) return `animation ${String(event.animationName)}`;
  return "";
}
