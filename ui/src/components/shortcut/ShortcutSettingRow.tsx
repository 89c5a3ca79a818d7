// The settings row of one binding: shows it, records a new one on click and
// puts the default back. A binding whose keys another program holds (the
// native "ShortcutUnavailable" notice names it) says so under the row.

import { useEffect, useRef } from "react";
import type { Notice } from "../../../shared/bindings";
import { useTranslation } from "react-i18next";
import { ResetIconButton } from "../settings/ResetIconButton";
import { SettingRow, type DescriptionMode } from "../settings/SettingRow";
import { useNotices } from "../../stores/noticesStore";
import { useSettingsStore } from "../../stores/settingsStore";
import { useShortcutCapture } from "./capture";
import { useKeyTranslate } from "./Keycaps";
import { formatBinding } from "./keys";

export function ShortcutSettingRow({
  shortcutId,
  descriptionMode = "tooltip",
  grouped = false,
  disabled = false,
}: {
  shortcutId: string;
  descriptionMode?: DescriptionMode;
  grouped?: boolean;
  disabled?: boolean;
}) {
  const { t } = useTranslation();
  const keyT = useKeyTranslate();
  const loading = useSettingsStore((s) => s.isLoading);
  const bindings = useSettingsStore((s) => s.settings?.bindings);
  const updating = useSettingsStore((s) => s.isUpdating[`binding_${shortcutId}`] === true);
  const resetBinding = useSettingsStore((s) => s.resetBinding);
  // Escape ends the capture without a change: alone it is no shortcut a
  // dictation could use, so recording it would only be refused.
  const capture = useShortcutCapture(shortcutId, { escapeCancels: true });
  const heldDetail = useNotices((s) => heldByAnotherProgram(s.notices));
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!capture.capturing) return;
    const onDown = (event: PointerEvent) => {
      if (!box.current?.contains(event.target as Node)) capture.cancel();
    };
    document.addEventListener("pointerdown", onDown, true);
    return () => document.removeEventListener("pointerdown", onDown, true);
  }, [capture]);

  const common = { descriptionMode, grouped, disabled };
  const title = t("settings.general.shortcut.title");
  if (loading) {
    return (
      <SettingRow title={title} description={t("settings.general.shortcut.description")} {...common}>
        {t("settings.general.shortcut.loading")}
      </SettingRow>
    );
  }
  const binding = bindings?.[shortcutId];
  if (!bindings || Object.keys(bindings).length === 0 || !binding) {
    return (
      <SettingRow
        title={title}
        description={binding === undefined && bindings && Object.keys(bindings).length > 0 ? t("settings.general.shortcut.notFound") : t("settings.general.shortcut.description")}
        {...common}
      >
        {t("settings.general.shortcut.none")}
      </SettingRow>
    );
  }
  const base = `settings.general.shortcut.bindings.${shortcutId}`;
  const name = t(`${base}.name`, { defaultValue: binding.name });
  const held = heldDetail !== null && heldDetail.split(", ").includes(binding.current_binding);
  return (
    <SettingRow title={name} description={t(`${base}.description`, { defaultValue: binding.description })} {...common}>
      <div className="flex flex-col items-end gap-1">
      <div className="flex items-center gap-2">
        {capture.capturing ? (
          <div
            ref={box}
            data-testid={`shortcut-${shortcutId}`}
            className="rounded-(--radius-control) border-2 border-(--color-logo-primary) bg-(--color-logo-primary)/10 px-3 py-1 text-(length:--text-small) font-medium"
          >
            {capture.partial ? formatBinding(capture.partial, keyT) : t("settings.general.shortcut.pressKeys")}
          </div>
        ) : (
          <button
            type="button"
            data-testid={`shortcut-${shortcutId}`}
            className="rounded-(--radius-control) border border-(--color-line) px-3 py-1 text-(length:--text-small) font-medium hover:bg-(--color-wash)"
            onClick={() => void capture.start()}
          >
            {formatBinding(binding.current_binding, keyT)}
          </button>
        )}
        <ResetIconButton
          label={t("common.resetSetting", { setting: name })}
          disabled={updating}
          onClick={() => void resetBinding(shortcutId)}
        />
      </div>
      {/* Wrapped within the width of its keys' row at most (or a narrow
          column beside a short binding): a message as wide as its one line
          would squeeze the row's title onto several lines. */}
      {held && !capture.capturing && (
        <p
          role="alert"
          data-testid={`shortcut-${shortcutId}-held`}
          className="w-0 min-w-[max(100%,12rem)] text-end text-(length:--text-small) text-(--color-warning)"
        >
          {t("settings.general.shortcut.heldByAnotherProgram")}
        </p>
      )}
      </div>
    </SettingRow>
  );
}

// The key texts the native "ShortcutUnavailable" notice names, joined by
// ", "; null without that notice.
function heldByAnotherProgram(notices: Notice[]): string | null {
  return notices.find((n) => n.code === "ShortcutUnavailable")?.detail ?? null;
}
