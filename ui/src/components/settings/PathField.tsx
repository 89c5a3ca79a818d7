import { useTranslation } from "react-i18next";
import { ActionButton } from "./ActionButton";

// A file-system path in a selectable monospace box, followed by an "Open"
// button that is disabled while there is no path.
export function PathField({ path, onOpen }: { path: string; onOpen: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="flex items-center gap-2">
      <div className="min-w-0 flex-1 rounded-(--radius-control) border border-(--color-line) bg-(--color-wash) px-3 py-1.5 font-mono text-(length:--text-small) break-all select-text">
        {path}
      </div>
      <ActionButton variant="secondary" size="sm" disabled={!path} onClick={onOpen}>
        {t("common.open")}
      </ActionButton>
    </div>
  );
}
