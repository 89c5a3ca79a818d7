// Notices: failures the user should see after the fact (a dictation that
// could not be transcribed, pasted or stored, a silent microphone, a model
// that failed to load, a failed file transcription, a damaged history or
// settings file that was kept aside).
//
// `NoticeStore` keeps the active notices, newest first, at most one per
// source, so never more than seven. Every change is announced to the web
// views as "notices-changed" {"notices": [...], "raised": notice | null}
// and then to the tray through the `sync_tray` callback. Notices are not
// persisted; start-up raises the one the last run's end left on disk.
//
// Thread safety: every member may be called from any thread. One mutex
// guards the list; "notices-changed" is sent while it is held, so events
// leave in the order of the changes and each payload is a consistent
// snapshot. `sync_tray` runs after the mutex is released (it reads the store
// itself), and must not be called with the store's lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/events/event_sink.h"

namespace vumo::notices {

// Values are the wire positions; names are written unchanged on the wire.
enum class NoticeCode : std::uint8_t {
  TranscriptionFailed = 0,
  PasteFailed = 1,
  NoMicrophone = 2,
  MicrophoneSilent = 3,
  MicPermissionDenied = 4,
  RecordingFailed = 5,
  ModelLoadFailed = 6,
  NoModelSelected = 7,
  PostProcessFailed = 8,
  FileTranscriptionFailed = 9,
  FilePostProcessFailed = 10,
  // The dictation's text was delivered, but its recording could not be
  // written; the detail is the reason.
  RecordingNotSaved = 11,
  // The dictation's text was delivered, but no history row could be
  // written (its recording, when written, stays); the detail is the reason.
  HistoryNotSaved = 12,
  // "history.db" could not be read and a new one was started; the detail
  // is where the damaged file was kept.
  HistoryReset = 13,
  // The settings file could not be read and every setting started from its
  // default; the detail is where the old file was kept.
  SettingsReset = 14,
  // Neither the dictation's recording nor its history row could be written
  // (a full disk, say): only the delivered text remains. The detail gives
  // both reasons.
  DictationNotSaved = 15,
  // Some stored settings could not be read and fell back to their
  // defaults; the detail names them and where a copy of the file was kept.
  SettingsRepaired = 16,
  // The dictation's text was not pasted because keys stayed held down
  // (another program's grab, or a stuck key, would have taken the paste);
  // it was left on the clipboard and is in History. Also a typing that
  // stopped for keys held down: its rest is on the clipboard.
  PasteKeysHeld = 17,
  // The text came long after the release, when another window than the one
  // dictated into had the focus: it was left on the clipboard and is in
  // History instead of being typed into that window.
  PasteFocusMoved = 18,
  // The recording was cut short by a failure of the sound server or the
  // microphone; what was captured before it was delivered. The detail is
  // the failure.
  RecordingInterrupted = 19,
  // A shortcut could not be registered because another program already
  // holds its keys; the detail is the shortcut's key text.
  ShortcutUnavailable = 20,
  // "history.db" could not be read, and every row it held was carried into
  // a new one: nothing was lost. The detail is where the damaged file was
  // kept.
  HistoryRepaired = 21,
  // The recording of an entry the user deleted could not be removed, also
  // when tried again at the next start; the detail names the files left.
  RecordingNotDeleted = 22,
  // The text was pasted, but the submit key asked for was not sent: the
  // target read the text only after the read wait, or another window had
  // the focus by then.
  PasteNotSubmitted = 23,
  // Typing the text stopped part way for a reason no other code names (the
  // keyboard failed, or typing was stopped without a cancel): the beginning
  // was typed, the rest is on the clipboard, and the text is in History.
  // The detail says where typing stopped and why
  // (`clipboard::typing_stopped_detail`, `clipboard::typing_stop_notice`).
  PasteIncomplete = 24,
  // The text was not pasted because another program holds the keyboard (a
  // screen lock, a password prompt, a window that captures the keys): it
  // was left on the clipboard and is in History. Also a typing that
  // stopped for such a grab: its rest is on the clipboard.
  PasteKeyboardGrabbed = 25,
  // The window did not take the text: no program read the pasted text
  // within the read wait, or not one of its typed characters arrived. The
  // text is on the clipboard and in History.
  PasteNotTaken = 26,
  // The window did not take the text, and it is not on the clipboard
  // either: another program put something there meanwhile (which stays),
  // or the user's clipboard was given back. History keeps the text as
  // dictated.
  PasteNotTakenInHistory = 27,
  // The microphone could not be opened because the sound system failed: the
  // sound server is not running or does not answer, or the microphone is
  // held by another program or refuses the format. The detail is the
  // failure's technical text, for the log; the user is told what to check.
  MicrophoneOpenFailed = 28,
  // The user cancelled while the text was typed: what went out stays, the
  // rest is on the clipboard. The detail says where typing stopped.
  TypingCancelled = 29,
  // Typing stopped because another window took the keyboard focus; the
  // rest is on the clipboard. A move between the typing's last look and
  // its key sends that one key to the new window, and the rest begins with
  // it. The detail says where typing stopped.
  TypingFocusMoved = 30,
  // Typing stopped because its window went away; the rest is on the
  // clipboard. The detail says where typing stopped.
  TypingWindowClosed = 31,
  // Typing stopped at a mouse click that gave another window the focus;
  // the rest is on the clipboard. The detail says where typing stopped.
  TypingStoppedByClick = 32,
  // Typing stopped because its window went away before it showed that it
  // had read any of the text (a window that cannot be asked may have shown
  // part of it): the whole text is on the clipboard.
  TypingWindowClosedWholeText = 33,
  // Typing stopped part way because the window did not show it read the
  // keys within the wait for a busy window; the rest is on the clipboard.
  // The detail says where typing stopped.
  TypingWindowSilent = 34,
  // Typing stopped part way because the text needs more characters that
  // the layout lacks than spare keys are free for a window that cannot
  // show it read them; the rest is on the clipboard. The detail says where
  // typing stopped.
  TypingSpareKeysRunOut = 35,
  // Typing stopped because a key was pressed into its window meanwhile (the
  // user's own, or another program's through XTest); the rest, from the
  // first character the window may not have got in its place, is on the
  // clipboard. The detail says where typing stopped.
  TypingStoppedByKey = 36,
  // Typing stopped because the keyboard layout, its group or the locks
  // changed (or a keymap was loaded again) under it; the rest is on the
  // clipboard. The detail says where typing stopped.
  TypingLayoutChanged = 37,
  // The text was typed, but the window did not read its keys in time
  // (its program busy or blocked, or on another machine) and may lack
  // characters of it typed through spare keys, which are let go: the whole
  // text is on the clipboard, and in History.
  TypingMayNotHaveArrived = 38,
  // The application's end stopped the typing part way, and no clipboard
  // manager kept the rest it left on the clipboard: the window has the text
  // up to where typing stopped, the clipboard nothing of it, and History
  // the whole text as dictated. The detail says where typing stopped.
  TypingStoppedByQuit = 39,
  // A text typed into a window without the ping (a terminal, a plain X
  // program) still had keys kept for that window when the application
  // ended (quit, killed or crashed); the next start took those keys over,
  // and the window had not read them when their keep time ran out (its
  // program busy or stopped, or on another machine): the text may lack the
  // characters beyond the keyboard layout typed through them. The process
  // that typed it has ended, so none of it is on the clipboard; History
  // keeps it as dictated. No detail.
  TypingBeforeEndMayNotHaveArrived = 40,
};

// In a clear request: any code of the source. Never stored.
inline constexpr std::uint8_t kAnyNoticeCode = 255;

enum class NoticeLevel : std::uint8_t { Error = 0, Warning = 1 };
// History: the history database and the storing of dictations; Settings:
// the settings file; Shortcut: the registration of the keyboard shortcuts.
// Delivery: a dictation's text that did not (wholly) reach its window. It
// has a slot of its own beside the dictation's, so that neither a newer
// dictation's success (which clears the Dictation slot) nor that
// dictation's own notice takes away what the user still has to paste; a
// newer undelivered text replaces it. Dictation and Delivery notices show
// on the overlay.
enum class NoticeSource : std::uint8_t {
  Dictation = 0,
  File = 1,
  Model = 2,
  History = 3,
  Settings = 4,
  Shortcut = 5,
  Delivery = 6,
};

std::string_view notice_code_name(NoticeCode code);
std::string_view notice_level_name(NoticeLevel level);    // "error", "warning"
std::string_view notice_source_name(NoticeSource source);  // "dictation", "file", "model", ..., "delivery"
// The code or source for a wire name; none for an unknown name.
std::optional<NoticeCode> parse_notice_code(std::string_view name);
std::optional<NoticeSource> parse_notice_source(std::string_view name);

struct Notice {
  NoticeCode code = NoticeCode::TranscriptionFailed;
  NoticeLevel level = NoticeLevel::Error;
  NoticeSource source = NoticeSource::Dictation;
  std::optional<std::string> detail;  // filled by the raiser
  // A delivery notice's text is the hook program's output, which History
  // does not keep (it keeps the text before the hook): the notice must not
  // send the user there for it.
  bool hooked = false;
  // The dictation's text the notice is about, as it was delivered or kept
  // (not a live preview's words): the overlay's card shows it. The store
  // does not keep it; none for a notice about no text.
  std::optional<std::string> text = std::nullopt;
  bool operator==(const Notice&) const = default;
};

// {"code":..,"level":..,"source":..,"detail":..|null,"hooked":..}, keys in that order.
std::string notice_json(const Notice& notice);
// The overlay's "overlay-notice" payload: the wire form and "text" (string
// or null).
std::string overlay_notice_json(const Notice& notice);
// The "notices-changed" payload: {"notices":[...],"raised":notice|null}.
std::string notices_changed_json(std::span<const Notice> notices, const Notice* raised);

inline constexpr std::string_view kNoticesChangedEvent = "notices-changed";

class NoticeStore {
 public:
  // `events` must outlive the store. `sync_tray` (may be empty) rebuilds the
  // tray from the store after each change.
  explicit NoticeStore(EventSink& events, std::function<void()> sync_tray = {});

  // Puts `notice` at the front, replacing any notice of the same source, and
  // announces the change with the notice as "raised".
  void store_notice(Notice notice);

  // Removes the notice of `source` whose code is `code` (any code when
  // `code` is `kAnyNoticeCode`). Announces the change, with "raised" null,
  // only when something was removed.
  void clear_notice(NoticeSource source, std::uint8_t code);
  void clear_notice(NoticeSource source, NoticeCode code) {
    clear_notice(source, static_cast<std::uint8_t>(code));
  }

  // The list operation behind `clear_notice`, without announcing anything.
  // Returns whether the list changed.
  bool remove_matching(NoticeSource source, std::uint8_t code);

  // Announces every active notice once more as "raised", oldest first, each
  // with the list as it is, which stays unchanged: for a view that began
  // listening after they were raised. One lock covers the whole, so a change
  // meanwhile cannot bring back a notice just dismissed, nor put an older
  // notice before a newer one. Returns the notices announced, oldest first.
  std::vector<Notice> raise_active_again();

  // A copy of the active notices, newest first.
  std::vector<Notice> active() const;

 private:
  bool remove_matching_locked(NoticeSource source, std::uint8_t code);
  void emit_locked(const Notice* raised);

  EventSink& events_;
  std::function<void()> sync_tray_;
  mutable std::mutex mutex_;
  std::vector<Notice> list_;
};

}  // namespace vumo::notices
