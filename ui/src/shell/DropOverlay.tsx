import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { currentWindow } from "../../shared/bridge";
import { importFiles } from "../pages/history/importFiles";
import { ProductGlyph } from "./ProductGlyph";

// The web view's drag-and-drop events, each with the dragged paths.
export const DRAG_EVENTS = {
  enter: "vumo://drag-enter",
  over: "vumo://drag-over",
  drop: "vumo://drag-drop",
  leave: "vumo://drag-leave",
} as const;

interface DragPayload {
  paths?: string[];
}


export function DropOverlay({ onDropped }: { onDropped: () => void }) {
  const { t } = useTranslation();
  const [shown, setShown] = useState(false);

  useEffect(() => {
    const window = currentWindow();
    const stops: (() => Promise<void>)[] = [];
    let gone = false;
    const subscribe = async (event: string, handler: (payload: DragPayload | null) => void) => {
      try {
        const stop = await window.listen<DragPayload | null>(event, ({ payload }) => handler(payload));
        if (gone) void stop();
        else stops.push(stop);
      } catch (error) {
        console.error("Failed to listen for dropped files:", error);
      }
    };
    void subscribe(DRAG_EVENTS.enter, (payload) => setShown((payload?.paths?.length ?? 0) > 0));
    void subscribe(DRAG_EVENTS.leave, () => setShown(false));
    void subscribe(DRAG_EVENTS.drop, (payload) => {
      setShown(false);
      const paths = payload?.paths ?? [];
      if (paths.length === 0) return;
      onDropped();
      importFiles(paths).catch((error) => console.error("Failed to transcribe dropped files:", error));
    });
    return () => {
      gone = true;
      for (const stop of stops) void stop();
    };
  }, [onDropped]);

  if (!shown) return null;
  return (
    <div className="pointer-events-none fixed inset-3 z-50 flex flex-col items-center justify-center gap-2 rounded-(--radius-panel) border-2 border-dashed border-(--color-logo-primary) bg-(--color-background)/85">
      <ProductGlyph size={44} className="text-(--color-logo-primary)" />
      <div className="text-base font-semibold">{t("settings.history.dropTitle")}</div>
      <div className="text-sm text-(--color-ink-2)">{t("settings.history.dropDescription")}</div>
    </div>
  );
}
