import { Fragment } from "react";
import { useTranslation } from "react-i18next";
import { ActionButton } from "./ActionButton";

// A path wraps after its separators, a folder's name staying whole on its
// line; only a name longer than the line is broken.
export function pathParts(path: string): string[] {
  return path.split(/(?<=[/\\])/);
}

// A file-system path in a selectable monospace box, followed by an "Open"
// button that is disabled while there is no path.
export function PathField({ path, onOpen }: { path: string; onOpen: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="flex items-center gap-2">
      <div
        data-path
        className="min-w-0 flex-1 rounded-(--radius-control) border border-(--color-line) bg-(--color-wash) px-3 py-1.5 font-mono text-(length:--text-small) wrap-anywhere select-text"
      >
        {pathParts(path).map((part, i) => (
          <Fragment key={i}>
            {part}
            <wbr />
          </Fragment>
        ))}
      </div>
      <ActionButton variant="secondary" size="sm" disabled={!path} onClick={onOpen}>
        {t("common.open")}
      </ActionButton>
    </div>
  );
}
