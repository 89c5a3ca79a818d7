// After an update, the release note of the running version, shown once.

import { Fragment, useEffect, useRef, useState, type ReactNode } from "react";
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

// A plain reading of the note: headings, lists and paragraphs as text. No
// markup of the document ever reaches the page as HTML.
export function ReleaseNotesView({ markdown }: { markdown: string }) {
  const blocks: ReactNode[] = [];
  let list: { ordered: boolean; items: string[] } | null = null;
  let paragraph: string[] = [];
  const flush = () => {
    if (paragraph.length) {
      blocks.push(<p className="text-sm leading-relaxed">{paragraph.join(" ")}</p>);
      paragraph = [];
    }
    if (list) {
      const items = list.items.map((item, i) => <li key={i}>{item}</li>);
      blocks.push(
        list.ordered ? (
          <ol className="list-decimal space-y-1 ps-5 marker:text-(--color-ink-3)">{items}</ol>
        ) : (
          <ul className="list-disc space-y-1 ps-5 marker:text-(--color-ink-3)">{items}</ul>
        ),
      );
      list = null;
    }
  };
  for (const line of markdown.split(/\r?\n/)) {
    const heading = /^(#{1,3})\s+(.*)$/.exec(line);
    const bullet = /^\s*[-*+]\s+(.*)$/.exec(line);
    const numbered = /^\s*\d+[.)]\s+(.*)$/.exec(line);
    if (heading) {
      flush();
      const size = ["text-base", "text-[15px]", "text-sm"][heading[1].length - 1];
      blocks.push(<h3 className={`font-semibold ${size}`}>{heading[2]}</h3>);
    } else if (bullet || numbered) {
      if (paragraph.length || (list && list.ordered !== !!numbered)) flush();
      list ??= { ordered: !!numbered, items: [] };
      list.items.push((bullet ?? numbered)![1]);
    } else if (line.trim() === "") {
      flush();
    } else if (!/^\s*</.test(line)) {
      if (list) flush();
      paragraph.push(line.trim());
    }
  }
  flush();
  return (
    <div className="flex flex-col gap-3">
      {blocks.map((block, i) => (
        <Fragment key={i}>{block}</Fragment>
      ))}
    </div>
  );
}
