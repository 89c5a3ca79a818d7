import { ExternalLink, TriangleAlert, X } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands, type SecureInputStatus } from "../../shared/bindings";
import { invoke } from "../../shared/bridge";
import { secureInputText, secureInputWanted } from "./noticeLabels";

const TROUBLESHOOTING_PAGE = "https://github.com/vumo-app/vumo/wiki/Troubleshooting#shortcuts-blocked-by-secure-input";

// A warning while another program holds the keyboard in secure input and
// shortcuts cannot fire. The status is read once per banner.
export function SecureInputBanner() {
  const { t } = useTranslation();
  const [status, setStatus] = useState<SecureInputStatus | null>(null);
  const [dismissed, setDismissed] = useState(false);

  useEffect(() => {
    let live = true;
    commands
      .getSecureInputStatus()
      .then((answer) => live && setStatus(answer))
      .catch((error) => console.warn("Failed to fetch secure input status:", error));
    return () => {
      live = false;
    };
  }, []);

  const wanted = secureInputWanted(status);
  useEffect(() => {
    if (!wanted) setDismissed(false);
  }, [wanted]);
  if (!wanted || dismissed || !status) return null;

  return (
    <div className="flex items-center gap-3 rounded-(--radius-card) bg-(--color-warning-wash) px-4 py-3 text-sm">
      <TriangleAlert size={20} className="flex-none text-(--color-warning)" aria-hidden="true" />
      <span className="flex-1">{secureInputText(t, status)}</span>
      <button
        type="button"
        className="flex items-center gap-1 font-medium underline"
        onClick={() =>
          invoke("plugin:opener|open_url", { url: TROUBLESHOOTING_PAGE }).catch((error) =>
            console.error("Failed to open the troubleshooting page:", error),
          )
        }
      >
        {t("secureInput.learnMore")}
        <ExternalLink size={12} aria-hidden="true" />
      </button>
      <button type="button" aria-label={t("secureInput.dismiss")} onClick={() => setDismissed(true)}>
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}
