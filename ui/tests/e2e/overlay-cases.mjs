// The overlay's cards as the native side shows them, and the measures of a
// card drawn whole; shared by the run in headless Chromium and the one in the
// application's own window.

// The window sizes the native side opens the overlay at.
const LARGE = { width: 400, height: 120 };
const LIVE_NOTICE = { width: 400, height: 180 };
const NOTICE = { width: 400, height: 50 };
const SMALL = { width: 266, height: 50 };

const DICTATED = "Please book the meeting room for Thursday afternoon and send the agenda to everyone";
// More than the live card's three lines: its first lines scroll away whole.
const LONG = `${DICTATED}, then call the caterer about lunch for twelve people and ask whether they can bring coffee`;
const notice = (code, text = null) => ["overlay-notice", { code, level: "error", source: "dictation", detail: null, text }];
const show = (state) => ["show-overlay", state];
const phase = (kind) => ["stream-phase-event", { phase: "working", kind }];
const words = (committed) => ["stream-text-event", { committed, tentative: "" }];

// `events` in order; `ready` a selector that shows once the card is drawn.
// Every case but the one that shows a model loading begins with the model
// loaded: the page keeps the model's state from one card to the next.
const modelLoaded = ["model-state-changed", { event_type: "loading_completed" }];
const CASES = [
  { name: "recording", window: SMALL, events: [show("recording"), ["recording-ready", null]], ready: ".sdot.ready" },
  { name: "transcribing", window: SMALL, events: [show("transcribing")], ready: ".cworking" },
  { name: "processing", window: SMALL, events: [show("processing")], ready: ".cworking" },
  { name: "waiting-for-keys", window: SMALL, events: [show("waiting_for_keys")], ready: ".cworking" },
  { name: "waiting-for-paste", window: SMALL, events: [show("waiting_for_paste")], ready: ".cworking" },
  { name: "notice-mic-open", window: NOTICE, events: [notice("MicrophoneOpenFailed"), show("notice")], ready: ".cnotice" },
  { name: "notice-paste-not-taken", window: NOTICE, events: [notice("PasteNotTaken"), show("notice")], ready: ".cnotice .nreason" },
  {
    name: "streaming-text",
    window: LARGE,
    events: [show("streaming"), ["recording-ready", null], words(DICTATED)],
    ready: ".scard.open",
  },
  {
    name: "streaming-long-text",
    window: LARGE,
    events: [show("streaming"), ["recording-ready", null], words(LONG)],
    ready: ".scard.open",
    // Scrolled back, the box shows the text's first line whole.
    scrollBack: true,
  },
  {
    name: "streaming-loading-model",
    window: LARGE,
    events: [show("streaming"), ["model-state-changed", { event_type: "loading_started" }], phase("transcribing")],
    ready: ".scard.working",
  },
  {
    name: "streaming-transcribing",
    window: LARGE,
    events: [show("streaming"), ["recording-ready", null], words(DICTATED), phase("transcribing")],
    ready: ".scard.open",
  },
  {
    name: "streaming-polishing",
    window: LARGE,
    events: [show("streaming"), ["recording-ready", null], words(DICTATED), phase("polishing")],
    ready: ".scard.open",
  },
  {
    name: "live-notice-mic-open",
    window: LIVE_NOTICE,
    events: [show("streaming"), ["recording-ready", null], notice("MicrophoneOpenFailed"), show("live_notice")],
    ready: ".scard.open .sexplain",
  },
  {
    name: "live-notice-kept-text",
    window: LIVE_NOTICE,
    events: [show("streaming"), ["recording-ready", null], words(DICTATED), notice("PasteNotTaken", DICTATED), show("live_notice")],
    ready: ".scard.open .nreason",
  },
];
export const OVERLAY_CASES = CASES.map((c) =>
  c.events.some(([event]) => event === "model-state-changed") ? c : { ...c, events: [modelLoaded, ...c.events] },
);

// Runs in the page: brings each motion that ends (the card's entrance, its
// transitions between states) to its end at once, as waiting for it would,
// and leaves the endless ones (the pulse ring, the spinner) going. True once
// nothing but endless motions was left: the card is then where it rests.
//
// The page follows a motion from its start event to its end event (the
// native window's cut follows the card so), so a motion is ended only once
// its start has been heard; one whose start is still to come is left to run
// until then. The first call starts listening.
export function motionsEnded() {
  const started = ["transitionrun", "animationstart"];
  const stopped = ["transitionend", "transitioncancel", "animationend", "animationcancel"];
  const key = (pseudo, name) => `${pseudo || ""} ${name}`;
  if (!window.__motionsHeard) {
    const heard = (window.__motionsHeard = new WeakMap());
    const note = (add) => (event) => {
      const names = heard.get(event.target) ?? new Set();
      const name = key(event.pseudoElement, event.propertyName ?? event.animationName);
      if (add) names.add(name);
      else names.delete(name);
      heard.set(event.target, names);
    };
    for (const type of started) document.addEventListener(type, note(true), true);
    for (const type of stopped) document.addEventListener(type, note(false), true);
  }
  const ending = document
    .getAnimations()
    .filter((a) => a.playState === "running" && a.effect.getTiming().iterations !== Infinity);
  for (const a of ending) {
    const name = a.transitionProperty ?? a.animationName;
    const names = window.__motionsHeard.get(a.effect.target);
    if (names?.has(key(a.effect.pseudoElement, name))) a.finish();
  }
  return ending.length === 0;
}

// Runs in the page: every line of text the card draws (each line box of each
// text node, taken as its letters' em box) that does not lie whole inside
// the card's visible box: the card within the window, within every box
// around the line that clips it, and not faded by a mask. The live text may
// have scrolled its first lines wholly out of its box (the newest words
// stay in view); any other line must show. Returns the texts of such lines.
export function cardFaults() {
  const card = document.querySelector('[data-testid="overlay-card"]');
  if (!card) return ["no card"];
  const edge = 0.5;
  const inside = (r, box) =>
    r.left >= box.left - edge && r.right <= box.right + edge && r.top >= box.top - edge && r.bottom <= box.bottom + edge;
  const apart = (r, box) => r.bottom <= box.top + edge || r.top >= box.bottom - edge;
  const cut = [];
  const range = document.createRange();
  const walker = document.createTreeWalker(card, NodeFilter.SHOW_TEXT);
  for (let node; (node = walker.nextNode()); ) {
    const el = node.parentElement;
    if (!node.data.trim() || el.closest("[hidden], .ov-probe")) continue;
    const liveText = el.closest(".stext") && !el.closest(".sexplain, .smuted");
    // The boxes that clip this line: the card, the window and every box
    // between that hides its overflow.
    const clips = [card.getBoundingClientRect(), { left: 0, top: 0, right: innerWidth, bottom: innerHeight }];
    let masked = false;
    for (let e = el; e && e !== card; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (style.overflowX !== "visible" || style.overflowY !== "visible") clips.push(e.getBoundingClientRect());
      if (style.maskImage && style.maskImage !== "none") masked = true;
    }
    const em = Number.parseFloat(getComputedStyle(el).fontSize);
    range.selectNodeContents(node);
    for (const rect of range.getClientRects()) {
      if (rect.width < 1) continue;
      const middle = (rect.top + rect.bottom) / 2;
      const r = { left: rect.left, right: rect.right, top: middle - em / 2, bottom: middle + em / 2 };
      const scrolledAway = liveText && clips.some((box) => apart(r, box));
      if (scrolledAway) {
        // Wholly away, ink and all: no descender or accent of it peeks
        // into the box past the lines in view.
        if (!clips.some((box) => apart(rect, box))) {
          cut.push(`${node.data.slice(0, 40)} (partly scrolled away)`);
          break;
        }
        continue;
      }
      if (!clips.every((box) => inside(r, box)) || masked) {
        cut.push(node.data.slice(0, 40) + (masked ? " (masked)" : ""));
        break;
      }
    }
    // Text cut short on its line (an ellipsis).
    if (getComputedStyle(el).textOverflow === "ellipsis" && el.scrollWidth > el.clientWidth) {
      cut.push(`${node.data.slice(0, 40)} (ellipsis)`);
    }
  }
  return cut;
}

// Runs in the page, given { selector, words }: the lines of Japanese text
// under `selector` that begin with a character a Japanese line must not begin
// with (small kana, the long-vowel mark, closing punctuation), and with
// `words`, also those that begin inside a word ("受 / け取る").
export function kinsokuFaults({ selector, words = false }) {
  const segmenter = new Intl.Segmenter("ja", { granularity: "word" });
  const forbidden = /[ぁぃぅぇぉっゃゅょゎァィゥェォッャュョヮヵヶーー・、。，．）」』】〕〉》：；！？…]/u;
  const found = [];
  const range = document.createRange();
  for (const root of document.querySelectorAll(selector)) {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node; (node = walker.nextNode()); ) {
      if (node.parentElement.closest("[hidden], .ov-probe") || node.parentElement.getClientRects().length === 0) continue;
      let lastTop = null;
      const starts = new Set([...segmenter.segment(node.data.replaceAll("\u200b", " "))].map((s) => s.index));
      for (let i = 0; i < node.data.length; i++) {
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const rects = range.getClientRects();
        if (!rects.length) continue;
        const top = rects[0].top;
        const newLine = lastTop !== null && top > lastTop + rects[0].height / 2;
        if (newLine && (forbidden.test(node.data[i]) || (words && !starts.has(i)))) {
          found.push(`${node.data.slice(Math.max(0, i - 4), i)} / ${node.data.slice(i, i + 4)}`);
        }
        lastTop = top;
      }
    }
  }
  return found;
}

// Runs in the page: scrolls the live text back to its beginning and answers
// whether its first line is then wholly in view.
export function firstLineAfterScrollBack() {
  const box = document.querySelector(".stext-cap");
  const text = [...document.querySelector(".stext").childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.data.trim());
  box.scrollTop = 0;
  const range = document.createRange();
  range.setStart(text, 0);
  range.setEnd(text, 1);
  const first = range.getBoundingClientRect();
  const area = box.getBoundingClientRect();
  const em = Number.parseFloat(getComputedStyle(box).fontSize);
  const middle = (first.top + first.bottom) / 2;
  const whole = middle - em / 2 >= area.top - 0.5 && middle + em / 2 <= area.bottom + 0.5;
  box.scrollTop = box.scrollHeight;
  return whole;
}
