// After an update, the release note of the running version, shown once.

import { useEffect, useRef, useState, type ReactNode } from "react";
import Markdown, { type Components } from "react-markdown";
import { useTranslation } from "react-i18next";
import { invoke } from "../../shared/bridge";
import { ModalDialog } from "../components/settings";
import { useSettingsStore } from "../stores/settingsStore";
import { pickReleaseNote, type ReleaseNote } from "./whatsNew";

export function WhatsNewGate() {
  const isLoading = useSettingsStore((s) => s.isLoading);
  const loaded = useSettingsStore((s) => s.settings !== null);
  const showOnUpdate = useSettingsStore((s) => s.settings?.show_whats_new_on_update);
  const lastSeen = useSettingsStore((s) => s.settings?.whats_new_last_seen_version);
  const updateSetting = useSettingsStore((s) => s.updateSetting);
  const [note, setNote] = useState<ReleaseNote | null>(null);
  const [open, setOpen] = useState(false);
  const dismissed = useRef<string | null>(null);

  useEffect(() => {
    if (isLoading || !loaded || showOnUpdate === false) {
      setOpen(false);
      setNote(null);
      return;
    }
    let superseded = false;
    invoke<string>("plugin:app|version")
      .then((version) => {
        if (superseded) return;
        const picked = pickReleaseNote(version, lastSeen ?? "");
        if (!picked || picked.version === dismissed.current) {
          setOpen(false);
          setNote(null);
        } else {
          setNote(picked);
          setOpen(true);
        }
      })
      .catch((error) => console.error("Failed to load release notes:", error));
    return () => {
      superseded = true;
    };
  }, [isLoading, loaded, showOnUpdate, lastSeen]);

  if (!note) return null;
  return (
    <WhatsNewDialog
      note={note}
      open={open}
      onDismiss={() => {
        dismissed.current = note.version;
        setOpen(false);
        void updateSetting("whats_new_last_seen_version", note.version);
      }}
    />
  );
}

export function WhatsNewDialog({ note, open, onDismiss }: { note: ReleaseNote; open: boolean; onDismiss: () => void }) {
  const { t } = useTranslation();
  return (
    <ModalDialog
      open={open}
      onClose={onDismiss}
      title={t("whatsNew.title", { version: note.version })}
      closeLabel={t("common.close")}
    >
      <ReleaseNotesView markdown={note.markdown} />
    </ModalDialog>
  );
}

// The note's Markdown as React elements. Raw HTML in the document is never
// rendered, only the elements below are kept (others go with their content),
// and addresses with other schemes than the safe ones are emptied before any
// component sees them.
const NOTE_ELEMENTS = [
  "a", "blockquote", "br", "code", "em", "h1", "h2", "h3", "hr", "img", "li", "ol", "p", "pre", "strong", "ul",
];

// A link opens in the default browser; only absolute web and mail addresses
// qualify, anything else shows as its text.
const OPENABLE = /^(https?:\/\/|mailto:)/i;

// Images come only from the notes' own folder of the web assets.
export function releaseNoteImageAllowed(src: string | undefined): src is string {
  return !!src && src.startsWith("/release-notes/") && !src.includes("\\") && !src.includes("..");
}

function NoteLink({ href, children }: { href?: string; children?: ReactNode }) {
  if (!href || !OPENABLE.test(href)) return <>{children}</>;
  return (
    <a
      href={href}
      rel="noreferrer"
      className="text-(--color-logo-primary) underline"
      onClick={(event) => {
        event.preventDefault();
        invoke("plugin:opener|open_url", { url: href }).catch((error) =>
          console.error("Failed to open release note link:", error),
        );
      }}
    >
      {children}
    </a>
  );
}

const HEADING_SIZES = { h1: "text-base", h2: "text-[15px]", h3: "text-sm" } as const;

function heading(level: keyof typeof HEADING_SIZES) {
  return function NoteHeading({ children }: { children?: ReactNode }) {
    return <h3 className={`font-semibold ${HEADING_SIZES[level]}`}>{children}</h3>;
  };
}

const NOTE_COMPONENTS: Components = {
  h1: heading("h1"),
  h2: heading("h2"),
  h3: heading("h3"),
  p: ({ children }) => <p className="text-sm leading-relaxed">{children}</p>,
  ul: ({ children }) => <ul className="list-disc space-y-1 ps-5 marker:text-(--color-ink-3)">{children}</ul>,
  ol: ({ children }) => <ol className="list-decimal space-y-1 ps-5 marker:text-(--color-ink-3)">{children}</ol>,
  blockquote: ({ children }) => (
    <blockquote className="border-s-2 border-(--color-logo-primary)/50 ps-3 text-sm text-(--color-ink-2)">{children}</blockquote>
  ),
  hr: () => <hr className="border-(--color-line)" />,
  pre: ({ children }) => (
    <pre className="overflow-x-auto rounded-md bg-(--color-wash) p-3 text-xs">{children}</pre>
  ),
  code: ({ className, children }) =>
    className?.startsWith("language-") ? (
      <code className={`${className} block font-mono text-xs whitespace-pre`}>{children}</code>
    ) : (
      <code className="rounded bg-(--color-wash) px-1 py-0.5 font-mono text-[0.85em]">{children}</code>
    ),
  img: ({ src, alt }) =>
    typeof src === "string" && releaseNoteImageAllowed(src) ? (
      <img
        src={src}
        alt={alt ?? ""}
        loading="lazy"
        decoding="async"
        className="mx-auto block max-h-[288px] w-full object-contain"
      />
    ) : null,
  a: ({ href, children }) => <NoteLink href={href}>{children}</NoteLink>,
};

export function ReleaseNotesView({ markdown }: { markdown: string }) {
  return (
    <div className="flex flex-col gap-3" data-testid="release-notes">
      <Markdown skipHtml allowedElements={NOTE_ELEMENTS} components={NOTE_COMPONENTS}>
        {markdown}
      </Markdown>
    </div>
  );
}
