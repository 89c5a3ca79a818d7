// The recording overlay card. It never decides when it is visible: it follows
// the native side's events and sends back only the cancel and the notice
// dismissal.

import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { commands, events, type Notice, type StreamWorkKind } from "../../shared/bindings";
import { syncLanguageFromSettings } from "../../shared/i18n";
import { listen } from "../../shared/bridge";
import { NoticeGlyph } from "../../shared/NoticeGlyph";
import { currentPlatformName, noticeTexts } from "../../shared/notices";
import { breakBetweenWords } from "../../shared/phrases";
import { Feed, FrameClock } from "./feeds";
import {
  BAR_COUNT,
  CLEAR_AFTER_HIDE_MS,
  FOLLOW_TOLERANCE_PX,
  LEVEL_SLOTS,
  LIVE_TICK_MS,
  MODEL_LOADING_DELAY_MS,
  NOTICE_WIDTH_EXTRA_PX,
  REDRAW_INTERVAL_MS,
  activeNotice,
  barHeight,
  formatElapsed,
  overlayLayout,
  smoothLevels,
  workCardWidth,
  type OverlayState,
  type Row,
} from "./overlayModel";

const zeros = (n: number) => new Array<number>(n).fill(0);
const noText = { committed: "", tentative: "" };
type StreamText = typeof noText;
// "overlay-notice" carries the text the notice is about, as it was
// delivered or kept: the card shows it, never the live preview's words.
type OverlayNotice = Notice & { text?: string | null };

export function Overlay() {
  const { t, i18n } = useTranslation();
  const [visible, setVisible] = useState(false);
  const [state, setState] = useState<OverlayState>("recording");
  const [ready, setReady] = useState(false);
  const [modelLoading, setModelLoading] = useState(false);
  const [modelLoadingShown, setModelLoadingShown] = useState(false);
  const [loadingLatch, setLoadingLatch] = useState(false);
  // Levels and live text reach the card through one clock (feeds.ts): the
  // bars redraw alone, and both at most once per REDRAW_INTERVAL_MS.
  const [clock] = useState(() => new FrameClock(REDRAW_INTERVAL_MS));
  const [levels] = useState(() => new Feed<number[]>(zeros(LEVEL_SLOTS)));
  const [liveText] = useState(() => new Feed<StreamText>(noText));
  const history = useRef<number[]>(zeros(LEVEL_SLOTS));
  const text = useSyncExternalStore(liveText.subscribe, liveText.get);
  const [working, setWorking] = useState(false);
  const [workKind, setWorkKind] = useState<StreamWorkKind>("transcribing");
  const [elapsed, setElapsed] = useState(0);
  const [sessionKey, setSessionKey] = useState(0);
  // Changes when a live session starts on a card still shown, so that it
  // starts on a fresh card; a card shown again after a hide is reused.
  const [cardKey, setCardKey] = useState(0);
  const [position, setPosition] = useState<"top" | "bottom">("bottom");
  const [overflowing, setOverflowing] = useState(false);
  const [notice, setNotice] = useState<OverlayNotice | null>(null);
  // The text of a dictation released before waits for the shortcut held for
  // this one to be let go: the recording row says so.
  const [textWaiting, setTextWaiting] = useState(false);
  const [noticeWidth, setNoticeWidth] = useState<number | undefined>(undefined);

  const stickToBottom = useRef(true);
  const loadingTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const clearTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const textBox = useRef<HTMLDivElement>(null);
  const titleProbe = useRef<HTMLSpanElement>(null);
  const reasonProbe = useRef<HTMLSpanElement>(null);
  const workLabelProbe = useRef<HTMLSpanElement>(null);
  const [workWidth, setWorkWidth] = useState<number | undefined>(undefined);

  useEffect(() => {
    const cancelClear = () => clearTimeout(clearTimer.current);
    let cardShown = false;

    const onShow = async (next: OverlayState) => {
      cancelClear();
      if (next !== "notice" && next !== "live_notice") setNotice(null);
      if (next === "recording" || next === "streaming") {
        setReady(false);
        history.current = zeros(LEVEL_SLOTS);
        clock.cancel("levels");
        levels.set(history.current);
        clock.cancel("text");
        liveText.set(noText);
      }
      // The main window may have changed the interface language since the
      // last show.
      await syncLanguageFromSettings();
      try {
        const answer = await commands.getAppearanceSettings();
        if (answer.status === "ok") {
          setPosition(answer.data.overlay_position === "top" ? "top" : "bottom");
        }
      } catch {
        // The position stays as it was.
      }
      setState(next);
      if (next === "streaming") {
        setWorking(false);
        setWorkKind("transcribing");
        setElapsed(0);
        setLoadingLatch(false);
        setSessionKey((key) => key + 1);
        if (cardShown) setCardKey((key) => key + 1);
      }
      cardShown = true;
      setVisible(true);
    };

    const onHide = () => {
      cardShown = false;
      setVisible(false);
      setReady(false);
      cancelClear();
      clearTimer.current = setTimeout(() => {
        setNotice(null);
        clock.cancel("text");
        liveText.set(noText);
      }, CLEAR_AFTER_HIDE_MS);
    };

    const onModelState = (eventType: string) => {
      if (eventType === "loading_started") {
        clearTimeout(loadingTimer.current);
        setModelLoading(true);
        setModelLoadingShown(false);
        loadingTimer.current = setTimeout(() => setModelLoadingShown(true), MODEL_LOADING_DELAY_MS);
      } else if (eventType === "loading_completed" || eventType === "loading_failed") {
        clearTimeout(loadingTimer.current);
        setModelLoading(false);
        setModelLoadingShown(false);
      }
    };

    const subscriptions = [
      () =>
        listen<OverlayNotice>("overlay-notice", ({ payload }) => {
          cancelClear();
          setNotice(payload);
        }),
      () => listen<OverlayState>("show-overlay", ({ payload }) => void onShow(payload)),
      () => listen("hide-overlay", onHide),
      () => listen<boolean>("overlay-text-waiting", ({ payload }) => setTextWaiting(payload === true)),
      () =>
        listen("recording-ready", () => {
          setElapsed(0);
          setReady(true);
        }),
      () =>
        listen<unknown>("mic-level", ({ payload }) => {
          history.current = smoothLevels(history.current, payload);
          clock.schedule("levels", () => levels.set(history.current));
        }),
      () =>
        events.streamTextEvent.listen(({ payload }) => {
          const next = { committed: payload.committed, tentative: payload.tentative };
          clock.schedule("text", () => liveText.set(next));
        }),
      () =>
        events.streamPhaseEvent.listen(({ payload }) => {
          setWorking(payload.phase === "working");
          if (payload.kind) setWorkKind(payload.kind);
        }),
      () =>
        listen<{ event_type: string }>("model-state-changed", ({ payload }) =>
          onModelState(payload?.event_type),
        ),
    ];

    let gone = false;
    const unlisteners: (() => Promise<void>)[] = [];
    void (async () => {
      for (const subscribe of subscriptions) {
        try {
          const unlisten = await subscribe();
          if (gone) void unlisten();
          else unlisteners.push(unlisten);
        } catch (error) {
          console.error("Failed to listen for overlay events:", error);
        }
      }
    })();
    return () => {
      gone = true;
      for (const unlisten of unlisteners) void unlisten();
      clearTimeout(loadingTimer.current);
      clearTimeout(clearTimer.current);
      clock.stop();
    };
  }, [clock, levels, liveText]);

  // The elapsed-time counter of a live session.
  useEffect(() => {
    if (state !== "streaming" || !visible || !ready) return;
    const timer = setInterval(() => setElapsed((s) => s + 1), LIVE_TICK_MS);
    return () => clearInterval(timer);
  }, [state, visible, ready]);

  // Once the loading hint has shown in a live session, the card stays open.
  useEffect(() => {
    if (modelLoadingShown && state === "streaming") setLoadingLatch(true);
  }, [modelLoadingShown, state, sessionKey]);

  useEffect(() => {
    stickToBottom.current = true;
    setOverflowing(false);
  }, [sessionKey]);

  const measureText = useCallback(() => {
    const box = textBox.current;
    if (!box) return;
    setOverflowing(box.scrollHeight > box.clientHeight + 1);
    if (stickToBottom.current) box.scrollTop = box.scrollHeight;
  }, []);
  useLayoutEffect(measureText, [text, notice, measureText]);

  // The box grows while the card opens: measure again whenever its size changes.
  const observer = useRef<ResizeObserver | null>(null);
  const attachTextBox = useCallback(
    (box: HTMLDivElement | null) => {
      textBox.current = box;
      observer.current?.disconnect();
      observer.current = null;
      if (box && typeof ResizeObserver !== "undefined") {
        observer.current = new ResizeObserver(measureText);
        observer.current.observe(box);
      }
    },
    [measureText],
  );

  const shownNotice = activeNotice(state, notice);
  const texts = shownNotice ? noticeTexts(shownNotice.code, currentPlatformName(), !!shownNotice.hooked) : null;
  const noticeTitle = texts ? t(texts.titleKey) : "";
  const noticeReason = texts?.reasonKey ? t(texts.reasonKey) : "";
  // Over the live card: the notice's own text in place of the preview.
  const cardText: StreamText =
    shownNotice && state === "live_notice" ? { committed: shownNotice.text ?? "", tentative: "" } : text;

  // Measured again whenever a line's width changes: the first notice of a
  // run may be drawn before its font has loaded, and the loaded font is
  // wider than the one the card was first measured in.
  useLayoutEffect(() => {
    const probes = [titleProbe.current, reasonProbe.current].filter((p): p is HTMLSpanElement => p !== null);
    if (probes.length === 0) return;
    const measure = () => {
      const widest = Math.max(...probes.map((p) => p.getBoundingClientRect().width));
      setNoticeWidth(Math.ceil(widest) + NOTICE_WIDTH_EXTRA_PX);
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(measure);
    for (const p of probes) watch.observe(p);
    return () => watch.disconnect();
  }, [noticeTitle, noticeReason, visible]);

  const onScroll = useCallback(() => {
    const box = textBox.current;
    if (!box) return;
    stickToBottom.current = box.scrollHeight - box.scrollTop - box.clientHeight <= FOLLOW_TOLERANCE_PX;
  }, []);

  // While the overlay is hidden its last card stays in the page, hidden, and
  // the next show draws into the same elements. A card taken out of the page
  // at each hide is freed only when the script engine next collects its
  // elements, which it does rarely for a page this small: meanwhile every
  // removed card holds its native memory, and the web process grew by some
  // hundreds of kilobytes per dictation. Shown again, a hidden card starts its entrance
  // animation anew and runs no transition, as a new one would.
  const lastLayout = useRef<ReturnType<typeof overlayLayout>>(null);
  const shownLayout = overlayLayout({
    visible,
    state,
    notice,
    committed: cardText.committed,
    tentative: cardText.tentative,
    working,
    workKind,
    modelLoading,
    modelLoadingShown,
    loadingLatch,
    explanation: texts ? (texts.explanation(t) ?? shownNotice?.detail ?? null) : null,
  });
  if (shownLayout) lastLayout.current = shownLayout;
  const layout = shownLayout ?? lastLayout.current;
  const hidden = shownLayout === null;
  // The working label's width on one line: languages whose word for it is
  // long widen the card, up to the window's width; a label longer still
  // takes a second line.
  // The line that replaces the bars while a text released before waits for
  // this dictation's shortcut widens the card as a working label does.
  const language = i18n.resolvedLanguage ?? i18n.language;
  const releaseLabel =
    textWaiting && layout?.row === "recording" ? breakBetweenWords(t("overlay.waitingForRelease"), language) : "";
  const workLabel = layout?.row === "working" ? breakBetweenWords(t(layout.label), language) : releaseLabel;
  useLayoutEffect(() => {
    const probe = workLabelProbe.current;
    setWorkWidth(probe && workLabel ? workCardWidth(probe.getBoundingClientRect().width) : undefined);
  }, [workLabel]);

  // The card's words as drawn (its shown elements only), written to the
  // page's console a frame after each change of them, where a test of the
  // running application reads them: the native side passes the console on
  // only when such a test asks. The level bars and the elapsed time are
  // left out of what starts a new line: they change many times a second
  // and tell no card from another.
  const rowLabel = !layout ? "" : layout.row === "notice" ? `${noticeTitle}\n${noticeReason}` : t(layout.label);
  const liveHint = layout?.kind === "live" ? `${layout.loadingHint}\n${layout.explanation ?? ""}` : "";
  useEffect(() => {
    if (!visible) return;
    const frame = requestAnimationFrame(() => {
      // Only a page that lays out text has innerText (not a test's DOM).
      const drawn = document.querySelector<HTMLElement>('[data-testid="overlay-card"]')?.innerText;
      if (typeof drawn === "string") console.info(`overlay card drawn: ${JSON.stringify(drawn.split("\n").filter(Boolean))}`);
    });
    return () => cancelAnimationFrame(frame);
  }, [visible, state, layout?.row, rowLabel, releaseLabel, liveHint, cardText.committed]);
  if (!layout) return null;

  const dir = i18n.dir(language);
  const dismiss = shownNotice
    ? () => void commands.dismissOverlayNotice().catch(() => undefined)
    : undefined;
  const noticeClasses = shownNotice ? ` cnotice level-${shownNotice.level}` : "";
  const probe = shownNotice ? (
    <>
      <span ref={titleProbe} className="nlabel ov-probe" aria-hidden="true">
        {noticeTitle}
      </span>
      {noticeReason ? (
        <span ref={reasonProbe} className="nreason ov-probe" aria-hidden="true">
          {noticeReason}
        </span>
      ) : null}
    </>
  ) : workLabel ? (
    // The label drawn by the style sheet: the page holds its text once.
    <span ref={workLabelProbe} className="swork-label ov-probe" data-label={workLabel} aria-hidden="true" />
  ) : null;

  // Every kind of row stays in the card, the ones not shown hidden, so that
  // a change of row (recording, then working) reuses elements too.
  const rows = (kind: Row, label: string, counter: boolean) => (
    <>
      <div className="srow snotice-row" hidden={kind !== "notice"}>
        <span className="nrow">
          <NoticeGlyph className="nglyph" />
          <span className="ntexts">
            <span className="nlabel">{noticeTitle}</span>
            {noticeReason ? <span className="nreason">{noticeReason}</span> : null}
          </span>
        </span>
      </div>
      <div className="srow" hidden={kind !== "working"}>
        <span className="sspinner" aria-hidden="true" />
        <span className="swork-label">
          {label}
        </span>
        <CancelButton />
      </div>
      <div className="srow" hidden={kind !== "recording"}>
        <span className={`sdot ${ready ? "ready" : "arming"}`} aria-hidden="true" />
        {textWaiting ? (
          <span className="swork-label swaiting">{breakBetweenWords(t("overlay.waitingForRelease"), language)}</span>
        ) : (
          <LevelBars feed={levels} ready={ready} />
        )}
        <span className="sright">
          <span className="stimer" hidden={!counter}>
            {formatElapsed(elapsed)}
          </span>
          <CancelButton />
        </span>
      </div>
    </>
  );

  if (layout.kind === "live") {
    const classes = [
      "scard",
      layout.open && "open",
      ((layout.working && !layout.hasText) || (releaseLabel && !layout.open)) && "working",
      !visible && "leaving",
    ]
      .filter(Boolean)
      .join(" ");
    return (
      <div className={`ov-stage ${position}`} dir={dir} hidden={hidden} data-testid="overlay-stage">
        {probe}
        <div
          key={cardKey}
          className={classes + noticeClasses}
          style={
            layout.liveNotice && !layout.open
              ? { width: noticeWidth }
              : ((layout.working && !layout.hasText) || (releaseLabel && !layout.open)) && workWidth
                ? { width: workWidth }
                : undefined
          }
          onClick={dismiss}
          data-testid="overlay-card"
        >
          <div
            className={`stext-cap${overflowing ? " overflowing" : ""}${layout.explanation ? " explaining" : ""}`}
            ref={attachTextBox}
            onScroll={onScroll}
          >
            <p className="stext">
              {layout.loadingHint ? <span className="smuted">{t("overlay.loadingModel")}</span> : null}
              {layout.explanation ? <span className="sexplain">{layout.explanation}</span> : null}
              {cardText.committed ? `${cardText.committed} ` : null}
              <span className="stentative" hidden={!cardText.tentative}>
                {cardText.tentative}
              </span>
              <span className="scaret" aria-hidden="true" hidden={!layout.caret} />
            </p>
          </div>
          {rows(layout.row, breakBetweenWords(t(layout.label), language), layout.counter)}
        </div>
      </div>
    );
  }

  const classes = ["scard", "compact", (layout.busy || releaseLabel) && visible && "cworking", !visible && "leaving"]
    .filter(Boolean)
    .join(" ");
  return (
    <div
      className={`ov-stage ov-fade ${visible ? "show" : ""} ${position}`}
      dir={dir}
      hidden={hidden}
      data-testid="overlay-stage"
    >
      {probe}
      <div
        className={classes + noticeClasses}
        style={
          shownNotice
            ? { width: noticeWidth }
            : (layout.busy || releaseLabel) && visible && workWidth
              ? { width: workWidth }
              : undefined
        }
        onClick={dismiss}
        data-testid="overlay-card"
      >
        {rows(layout.row, breakBetweenWords(t(layout.label), language), false)}
      </div>
    </div>
  );
}

// The nine bars: the only part of the card that redraws for a level event.
const LevelBars = memo(function LevelBars({ feed, ready }: { feed: Feed<number[]>; ready: boolean }) {
  const levels = useSyncExternalStore(feed.subscribe, feed.get);
  return (
    <span className={`swave ${ready ? "" : "arming"}`} aria-hidden="true">
      {levels.slice(0, BAR_COUNT).map((level, i) => (
        <span key={i} className="sbar" style={ready ? { height: `${barHeight(level)}px` } : undefined} />
      ))}
    </span>
  );
});

function CancelButton() {
  return (
    <button
      type="button"
      className="sx"
      aria-label="cancel"
      onClick={(event) => {
        event.stopPropagation();
        void commands.cancelOperation().catch(() => undefined);
      }}
    >
      <svg width="9" height="9" viewBox="0 0 16 16" aria-hidden="true">
        <path
          d="M4 4 L12 12 M12 4 L4 12"
          stroke="currentColor"
          strokeWidth="1.6"
          strokeLinecap="round"
          fill="none"
        />
      </svg>
    </button>
  );
}
