import { useState } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { commands, type KeyboardDiagnosticReport } from "../../../shared/bindings";
import { ActionButton, SettingRow } from "../../components/settings";

export function diagnosticVerdict(t: TFunction, r: KeyboardDiagnosticReport): string {
  const k = "settings.debug.keyboardDiagnostic";
  if (r.secure_input_enabled && r.key_down === 0) return t(`${k}.verdictBlocked`);
  if (!r.secure_input_enabled && r.key_down === 0 && r.flags_changed > 0) return t(`${k}.verdictSuspicious`);
  if (r.key_down === 0 && r.flags_changed === 0 && r.mouse === 0) return t(`${k}.verdictNoEvents`);
  return t(`${k}.verdictOk`);
}

export function KeyboardDiagnostic() {
  const { t } = useTranslation();
  const k = "settings.debug.keyboardDiagnostic";
  const [running, setRunning] = useState(false);
  const [report, setReport] = useState<KeyboardDiagnosticReport | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = async () => {
    setReport(null);
    setError(null);
    setRunning(true);
    try {
      const answer = await commands.runKeyboardDiagnostic(10);
      if (answer.status === "ok") setReport(answer.data);
      else setError(answer.error);
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      setRunning(false);
    }
  };
  let secure = "";
  if (report) {
    secure = `${t(`${k}.secureInputLabel`)}: ${t(report.secure_input_enabled ? `${k}.enabled` : `${k}.disabled`)}`;
    if (report.secure_input_enabled) {
      secure += ` — ${
        report.culprit_name !== null ? t(`${k}.holder`, { name: report.culprit_name, pid: report.culprit_pid }) : t(`${k}.holderUnknown`)
      }`;
    }
  }
  return (
    <SettingRow title={t(`${k}.title`)} description={t(`${k}.description`)} layout="stacked" grouped>
      <div className="flex flex-col gap-2">
        <ActionButton variant="secondary" size="sm" className="self-start" disabled={running} onClick={() => void run()}>
          {t(`${k}.run`)}
        </ActionButton>
        {running && <p className="text-(length:--text-small)">{t(`${k}.running`)}</p>}
        {error !== null && <p className="text-(length:--text-small) text-(--color-error)">{t(`${k}.failed`, { error })}</p>}
        {report && (
          <pre className="rounded-(--radius-control) bg-(--color-wash) p-2 font-mono text-(length:--text-label) whitespace-pre-wrap">
            {[
              secure,
              [
                `${t(`${k}.keyDown`)}: ${report.key_down}`,
                `${t(`${k}.keyUp`)}: ${report.key_up}`,
                `${t(`${k}.flagsChanged`)}: ${report.flags_changed}`,
                `${t(`${k}.mouse`)}: ${report.mouse}`,
              ].join(" · "),
              diagnosticVerdict(t, report),
            ].join("\n")}
          </pre>
        )}
      </div>
    </SettingRow>
  );
}
