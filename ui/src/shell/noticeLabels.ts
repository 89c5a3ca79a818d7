// The footer's notices button label, the detail line of a notice card and
// the secure-input banner text.

import type { TFunction } from "i18next";
import type { NoticeLevel, SecureInputStatus } from "../../shared/bindings";
import type { NoticeDetailKind } from "../../shared/notices";

// The detail a card shows under a native notice's explanation: none for a
// technical text (it is in the log), a binding in the shortcut editor's key
// names (`keys`), any other text as it is.
export function cardDetail(
  kind: NoticeDetailKind,
  detail: string | null,
  keys: (binding: string) => string,
): string | null {
  if (!detail || kind === "log") return null;
  return kind === "keys" ? keys(detail) : detail;
}

export function noticesLabel(t: TFunction, levels: NoticeLevel[]): string | null {
  if (levels.length === 0) return null;
  const errors = levels.filter((level) => level === "error").length;
  const warnings = levels.length - errors;
  const errorText = t(errors === 1 ? "notices.errorOne" : "notices.errorMany", { n: errors });
  const warningText = t(warnings === 1 ? "notices.warningOne" : "notices.warningMany", { n: warnings });
  if (errors > 0 && warnings > 0) {
    return t("notices.errorsAndWarnings", { errors: errorText, warnings: warningText });
  }
  return errors > 0 ? errorText : warningText;
}

export function secureInputWanted(status: SecureInputStatus | null): boolean {
  if (!status) return false;
  const affected = status.degraded_bindings.length > 0 || status.uncovered_bindings.length > 0;
  return (status.sustained && affected) || status.recorder_blocked;
}

export function secureInputText(t: TFunction, status: SecureInputStatus): string {
  const count = new Set([...status.uncovered_bindings, ...status.degraded_bindings]).size;
  const form = count === 1 ? "one" : "other";
  const name = status.culprit_name ?? "";
  if (count > 0) {
    return name
      ? t(`secureInput.blockedWithCulprit_${form}`, { name, count })
      : t(`secureInput.blockedNoCulprit_${form}`, { count });
  }
  return name
    ? t("secureInput.recorderBlockedWithCulprit", { name })
    : t("secureInput.recorderBlockedNoCulprit");
}
