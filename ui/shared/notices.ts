// Texts of the native notice codes, shared by the main window and the overlay
// so that a code reads the same in both.

import type { TFunction } from "i18next";
import type { NoticeCode } from "./bindings";
import { platform } from "./bridge";
import i18n from "./i18n";

interface NoticeTextRow {
  titleKey: string;
  // Explanation key; "platform" builds it from the operating-system name.
  explanationKey?: string | "platform";
  // What the notice's detail holds, when it is not a text for the user.
  detail?: NoticeDetailKind;
  // The overlay's one line under the title: where the text is, or what to
  // do, for a text that did not (wholly) reach its window.
  reasonKey?: string;
}

// "text": shown as it is; "log": the failure's technical text, which the log
// keeps and the explanation turns into what to do; "keys": a shortcut's
// binding ("ctrl+space"), shown with the key names of the shortcut editor.
export type NoticeDetailKind = "text" | "log" | "keys";

const REST = "errors.reasonRestOnClipboard";
const MISSING = "errors.reasonMissingOnClipboard";
const WHOLE = "errors.reasonWholeTextOnClipboard";
const IN_HISTORY = "errors.reasonWholeTextInHistory";

const NOTICE_TEXTS: Record<NoticeCode, NoticeTextRow> = {
  TranscriptionFailed: { titleKey: "errors.transcriptionFailedTitle" },
  PasteFailed: { titleKey: "errors.pasteFailedTitle", explanationKey: "errors.pasteFailed" },
  NoMicrophone: { titleKey: "errors.noInputDeviceTitle", explanationKey: "errors.noInputDevice", detail: "log" },
  MicrophoneSilent: {
    titleKey: "errors.microphoneSilentTitle",
    explanationKey: "errors.microphoneSilent",
  },
  MicPermissionDenied: { titleKey: "errors.micPermissionDeniedTitle", explanationKey: "platform" },
  RecordingFailed: { titleKey: "errors.recordingFailedTitle" },
  ModelLoadFailed: { titleKey: "errors.modelLoadFailedTitle", explanationKey: "errors.modelLoadFailed" },
  NoModelSelected: {
    titleKey: "errors.noModelSelectedTitle",
    explanationKey: "errors.noModelSelected",
  },
  PostProcessFailed: {
    titleKey: "errors.postProcessFailedTitle",
    explanationKey: "errors.postProcessFailed",
  },
  FileTranscriptionFailed: { titleKey: "errors.fileTranscriptionFailedTitle" },
  FilePostProcessFailed: {
    titleKey: "errors.filePostProcessFailedTitle",
    explanationKey: "errors.filePostProcessFailed",
  },
  RecordingNotSaved: {
    titleKey: "errors.recordingNotSavedTitle",
    explanationKey: "errors.recordingNotSaved",
  },
  HistoryNotSaved: { titleKey: "errors.historyNotSavedTitle", explanationKey: "errors.historyNotSaved" },
  HistoryReset: { titleKey: "errors.historyResetTitle", explanationKey: "errors.historyReset" },
  SettingsReset: { titleKey: "errors.settingsResetTitle", explanationKey: "errors.settingsReset" },
  DictationNotSaved: { titleKey: "errors.dictationNotSavedTitle", explanationKey: "errors.dictationNotSaved" },
  SettingsRepaired: { titleKey: "errors.settingsRepairedTitle", explanationKey: "errors.settingsRepaired" },
  PasteKeysHeld: { titleKey: "errors.pasteKeysHeldTitle", explanationKey: "errors.pasteKeysHeld", reasonKey: MISSING },
  PasteFocusMoved: {
    titleKey: "errors.pasteFocusMovedTitle",
    explanationKey: "errors.pasteFocusMoved",
    reasonKey: "errors.reasonTextOnClipboard",
  },
  RecordingInterrupted: {
    titleKey: "errors.recordingInterruptedTitle",
    explanationKey: "errors.recordingInterrupted",
  },
  ShortcutUnavailable: {
    titleKey: "errors.shortcutUnavailableTitle",
    explanationKey: "errors.shortcutUnavailable",
    detail: "keys",
  },
  HistoryRepaired: { titleKey: "errors.historyRepairedTitle", explanationKey: "errors.historyRepaired" },
  RecordingNotDeleted: {
    titleKey: "errors.recordingNotDeletedTitle",
    explanationKey: "errors.recordingNotDeleted",
  },
  PasteNotSubmitted: {
    titleKey: "errors.pasteNotSubmittedTitle",
    explanationKey: "errors.pasteNotSubmitted",
  },
  PasteIncomplete: { titleKey: "errors.pasteIncompleteTitle", explanationKey: "errors.pasteIncomplete", reasonKey: REST },
  PasteKeyboardGrabbed: {
    titleKey: "errors.pasteKeyboardGrabbedTitle",
    explanationKey: "errors.pasteKeyboardGrabbed",
    reasonKey: MISSING,
  },
  // Most often a terminal, which takes no Ctrl+V: the user is told there
  // what to choose.
  PasteNotTaken: {
    titleKey: "errors.pasteNotTakenTitle",
    explanationKey: "errors.pasteNotTaken",
    reasonKey: "errors.reasonTerminalPasteMethod",
  },
  TypingCancelled: { titleKey: "errors.typingCancelledTitle", explanationKey: "errors.typingCancelled", reasonKey: REST },
  TypingFocusMoved: { titleKey: "errors.typingFocusMovedTitle", explanationKey: "errors.typingFocusMoved", reasonKey: REST },
  TypingWindowClosed: {
    titleKey: "errors.typingWindowClosedTitle",
    explanationKey: "errors.typingWindowClosed",
    reasonKey: REST,
  },
  TypingStoppedByClick: {
    titleKey: "errors.typingStoppedByClickTitle",
    explanationKey: "errors.typingStoppedByClick",
    reasonKey: REST,
  },
  // The window went before it showed it had read a key: the clipboard holds
  // the whole text, not a rest to paste after what the window shows.
  TypingWindowClosedWholeText: {
    titleKey: "errors.typingWindowClosedTitle",
    explanationKey: "errors.typingWindowClosedWholeText",
    reasonKey: WHOLE,
  },
  TypingWindowSilent: {
    titleKey: "errors.typingWindowSilentTitle",
    explanationKey: "errors.typingWindowSilent",
    reasonKey: REST,
  },
  TypingSpareKeysRunOut: {
    titleKey: "errors.typingSpareKeysRunOutTitle",
    explanationKey: "errors.typingSpareKeysRunOut",
    reasonKey: REST,
  },
  TypingStoppedByKey: {
    titleKey: "errors.typingStoppedByKeyTitle",
    explanationKey: "errors.typingStoppedByKey",
    reasonKey: REST,
  },
  TypingLayoutChanged: {
    titleKey: "errors.typingLayoutChangedTitle",
    explanationKey: "errors.typingLayoutChanged",
    reasonKey: REST,
  },
  // Typed whole, but the window may not have read all of it: the clipboard
  // holds the whole text, not a rest.
  TypingMayNotHaveArrived: {
    titleKey: "errors.typingMayNotHaveArrivedTitle",
    explanationKey: "errors.typingMayNotHaveArrived",
    reasonKey: WHOLE,
  },
  // Vumo's end stopped the typing and nothing kept the rest: the clipboard
  // holds none of the text, which History keeps whole. Not a text left on
  // the clipboard, so a hooked text is told the same way (History keeps it
  // as dictated).
  TypingStoppedByQuit: {
    titleKey: "errors.typingStoppedByQuitTitle",
    explanationKey: "errors.typingStoppedByQuit",
    reasonKey: IN_HISTORY,
  },
  // A text typed before Vumo's end whose window had not read all of its
  // keys when their keep time ran out after the next start: the process
  // that typed it is gone, so nothing of it is on the clipboard, and
  // History keeps it whole; a hooked text is told the same way.
  TypingBeforeEndMayNotHaveArrived: {
    titleKey: "errors.typingBeforeEndMayNotHaveArrivedTitle",
    explanationKey: "errors.typingBeforeEndMayNotHaveArrived",
    reasonKey: IN_HISTORY,
  },
  // Not taken, and the clipboard holds something else: the title says the
  // text is only in History; what to do is the same as for a text not taken.
  PasteNotTakenInHistory: {
    titleKey: "errors.pasteNotTakenInHistoryTitle",
    explanationKey: "errors.pasteNotTakenInHistory",
    reasonKey: "errors.reasonTerminalPasteMethod",
  },
  MicrophoneOpenFailed: {
    titleKey: "errors.recordingFailedTitle",
    explanationKey: "errors.microphoneOpenFailed",
    detail: "log",
  },
};

export interface NoticeTexts {
  titleKey: string;
  detail: NoticeDetailKind;
  // The overlay's line under the title, when the code has one.
  reasonKey?: string;
  // The translated explanation, when the code has one.
  explanation(t: TFunction): string | undefined;
}

// The operating-system plugin's platform ("windows", "linux", ...), or ""
// where no bridge answers (a page opened outside the application).
export function currentPlatformName(): string {
  try {
    return platform();
  } catch {
    return "";
  }
}

// The codes of a text left (wholly or in part) on the clipboard, whose
// explanations send the user to History for the whole text.
const LEFT_ON_CLIPBOARD: ReadonlySet<NoticeCode> = new Set<NoticeCode>([
  "PasteKeysHeld",
  "PasteFocusMoved",
  "PasteIncomplete",
  "PasteKeyboardGrabbed",
  "PasteNotTaken",
  "TypingCancelled",
  "TypingFocusMoved",
  "TypingWindowClosed",
  "TypingStoppedByClick",
  "TypingWindowClosedWholeText",
  "TypingWindowSilent",
  "TypingSpareKeysRunOut",
  "TypingStoppedByKey",
  "TypingLayoutChanged",
  "TypingMayNotHaveArrived",
]);

// `platformName` is the operating-system plugin's platform ("windows", ...).
// `hooked`: the text is the hook program's output, which History does not
// keep: a text left on the clipboard is explained without sending the user
// to History for it.
export function noticeTexts(code: NoticeCode, platformName: string, hooked = false): NoticeTexts {
  const row = NOTICE_TEXTS[code] ?? { titleKey: "errors.transcriptionFailedTitle" };
  return {
    titleKey: row.titleKey,
    detail: row.detail ?? "text",
    reasonKey: row.reasonKey,
    explanation(t) {
      if (hooked && LEFT_ON_CLIPBOARD.has(code)) return t("errors.hookedTextLeft");
      if (!row.explanationKey) return undefined;
      if (row.explanationKey === "platform") {
        // The platform's own wording only when the current language has it;
        // otherwise that language's generic wording.
        const own = `errors.micPermissionDenied.${platformName}`;
        const language = i18n.resolvedLanguage ?? i18n.language;
        const hasOwn = i18n.getResource(language, "translation", own) !== undefined;
        return t(hasOwn ? own : "errors.micPermissionDenied.generic");
      }
      return t(row.explanationKey);
    },
  };
}
