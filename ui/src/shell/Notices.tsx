// Notices of the main window: the floating stack of toasts and the panel, and
// the footer button that counts them.

import { X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { NoticeGlyph } from "../../shared/NoticeGlyph";
import { currentPlatformName, noticeTexts } from "../../shared/notices";
import { noticesStore, useNotices, type LocalNoticeLevel, type NoticeAction } from "../stores/noticesStore";
import { currentOs } from "../components/shortcut/capture";
import { useKeyTranslate } from "../components/shortcut/Keycaps";
import { keycapText } from "../components/shortcut/keys";
import { cardDetail, noticesLabel } from "./noticeLabels";

// A toast hides by itself only where the footer's button can bring it back:
// without the footer (onboarding, the screens before the shell) it stays until
// closed, else a notice raised at start would be gone before the user saw it.
export const AUTO_HIDE_MS = 8000;

// How much of the page's bottom the floating cards cover, as the CSS length
// `--notices-cover` on the document: the shell leaves that much room below
// its pages, so that whatever lies under the cards can be scrolled clear of
// them.
function usePublishedCover(container: HTMLDivElement | null, footerShown: boolean) {
  useEffect(() => {
    const root = document.documentElement.style;
    if (!container || !footerShown || typeof ResizeObserver === "undefined") {
      root.removeProperty("--notices-cover");
      return;
    }
    const gap = 8;
    const publish = () => root.setProperty("--notices-cover", `${Math.ceil(container.offsetHeight) + gap}px`);
    publish();
    const observer = new ResizeObserver(publish);
    observer.observe(container);
    return () => {
      observer.disconnect();
      root.removeProperty("--notices-cover");
    };
  }, [container, footerShown]);
}

// The toasts' names as drawn, written to the page's console once the stack
// has finished rising and been drawn at rest, and after each change of its
// toasts, where a test of the running application reads them: the native
// side passes the console on only when such a test asks. Only a page that
// runs animations writes it (not a test's DOM).
function useDrawnToastsWritten(container: HTMLDivElement | null, names: string) {
  useEffect(() => {
    if (!container || typeof container.getAnimations !== "function") return;
    let live = true;
    let frame = 0;
    Promise.all(container.getAnimations().map((animation) => animation.finished)).then(
      () => {
        // The frame after the one that draws the stack at rest.
        if (!live) return;
        frame = requestAnimationFrame(() => {
          frame = requestAnimationFrame(() => console.info(`notice toasts drawn: ${names}`));
        });
      },
      () => {}, // cancelled: the stack is gone
    );
    return () => {
      live = false;
      cancelAnimationFrame(frame);
    };
  }, [container, names]);
}

interface Item {
  id: string;
  // What the console line of the drawn toasts calls it: a native notice's
  // code, a local notice's id.
  name: string;
  toast: boolean;
  level: LocalNoticeLevel;
  title: string;
  explanation?: string;
  detail?: string | null;
  action?: NoticeAction;
  close: () => void;
}

export function NoticesStack() {
  const { t } = useTranslation();
  const { notices, local, toasts, panelOpen, footerShown, hide, dismiss, clearLocal } = useNotices(
    (s) => s,
  );
  const keyT = useKeyTranslate();
  const [container, setContainer] = useState<HTMLDivElement | null>(null);
  usePublishedCover(container, footerShown);
  const hovered = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const items: Item[] = [
    ...local
      .filter((n) => panelOpen || toasts.includes(n.id))
      .map((n) => ({
        id: n.id,
        name: n.id,
        toast: toasts.includes(n.id),
        level: n.level,
        title: n.titleKey ? t(n.titleKey) : n.title,
        detail: n.detail,
        action: n.action,
        close: () => clearLocal(n.id),
      })),
    ...notices
      .filter((n) => panelOpen || toasts.includes(n.source))
      .map((n) => {
        const texts = noticeTexts(n.code, currentPlatformName(), !!n.hooked);
        return {
          id: n.source,
          name: n.code,
          toast: toasts.includes(n.source),
          level: n.level,
          title: t(texts.titleKey),
          explanation: texts.explanation(t),
          detail: cardDetail(texts.detail, n.detail, (binding) => keycapText(binding, currentOs(), keyT)),
          close: () => dismiss(n),
        };
      }),
  ];

  const startTimer = () => {
    clearTimeout(timer.current);
    if (panelOpen || hovered.current || !footerShown) return;
    timer.current = setTimeout(() => noticesStore.getState().hide(), AUTO_HIDE_MS);
  };

  useEffect(() => {
    if (toasts.length > 0) startTimer();
    return () => clearTimeout(timer.current);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [toasts, panelOpen, footerShown]);

  useEffect(() => {
    if (!panelOpen) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") hide();
    };
    const onPress = (event: MouseEvent) => {
      if (!(event.target instanceof Element) || !event.target.closest("[data-notices]")) hide();
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("mousedown", onPress);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("mousedown", onPress);
    };
  }, [panelOpen, hide]);

  const announced = items.filter((item) => item.toast);
  const drawnNames = JSON.stringify(announced.map((item) => item.name));
  useDrawnToastsWritten(container, drawnNames);
  return (
    <>
      <div role="status" aria-atomic="true" className="sr-only">
        {announced.flatMap((item) =>
          [item.title, item.explanation, item.detail]
            .filter((text): text is string => !!text)
            .map((text, i) => <p key={`${item.id}-${i}`}>{text}</p>),
        )}
      </div>
      {items.length > 0 ? (
        <div
          ref={setContainer}
          data-notices
          className="fixed end-4 z-(--layer-notices) flex max-h-[60vh] w-80 flex-col divide-y divide-(--color-line) overflow-y-auto rounded-(--radius-card) border border-(--color-line) bg-(--color-background) text-xs text-(--color-ink-2) shadow-lg motion-safe:animate-(--animate-rise)"
          style={footerShown ? { bottom: 36 } : { top: 56 }}
          onMouseEnter={() => {
            hovered.current = true;
            clearTimeout(timer.current);
          }}
          onMouseLeave={() => {
            hovered.current = false;
            startTimer();
          }}
        >
          {items.map((item) => (
            <NoticeCard key={item.id} {...item} />
          ))}
        </div>
      ) : null}
    </>
  );
}

// An error in the error colour, a warning in the warning colour; a notice
// that only informs in the secondary ink, as nothing is wrong.
const LEVEL_COLOURS: Record<LocalNoticeLevel, string> = {
  error: "text-(--color-error)",
  warning: "text-(--color-warning)",
  info: "text-(--color-ink-2)",
};

function NoticeCard({ level, title, explanation, detail, action, close }: Item) {
  const { t } = useTranslation();
  return (
    <div className="flex items-start gap-2 px-3 py-2.5" data-testid="notice-card">
      <NoticeGlyph className={`mt-0.5 size-3.5 flex-none ${LEVEL_COLOURS[level]}`} data-level={level} />
      <div className="flex min-w-0 flex-1 flex-col gap-0.5 break-words select-text">
        <span className="text-sm font-medium text-(--color-text)">{title}</span>
        {explanation ? <span>{explanation}</span> : null}
        {/* As the native side wrote it: a quoted rest keeps its spaces. */}
        {detail ? <span className="whitespace-pre-wrap text-(--color-ink-3)">{detail}</span> : null}
        {action ? (
          <button type="button" className="self-start underline" onClick={action.onClick}>
            {action.label}
          </button>
        ) : null}
      </div>
      <button
        type="button"
        aria-label={t("common.close")}
        className="flex-none rounded p-0.5 hover:bg-(--color-wash)"
        onClick={close}
      >
        <X size={12} aria-hidden="true" />
      </button>
    </div>
  );
}

export function NoticesButton() {
  const { t } = useTranslation();
  const { notices, local, panelOpen, openPanel, hide, setFooterShown } = useNotices((s) => s);
  useEffect(() => {
    setFooterShown(true);
    return () => setFooterShown(false);
  }, [setFooterShown]);

  const levels = [
    ...notices.map((n) => n.level),
    ...local.flatMap((n) => (n.kept && n.level !== "info" ? [n.level] : [])),
  ];
  const label = noticesLabel(t, levels);
  if (label === null) return null;
  const hasErrors = levels.includes("error");
  return (
    <button
      type="button"
      data-notices
      aria-expanded={panelOpen}
      className="flex items-center gap-1 tabular-nums"
      onClick={() => (panelOpen ? hide() : openPanel())}
    >
      <NoticeGlyph className={`size-3 ${hasErrors ? "text-(--color-error)" : "text-(--color-warning)"}`} />
      {label}
    </button>
  );
}
