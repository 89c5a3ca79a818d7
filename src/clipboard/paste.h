// The paste step: the last stage of a dictation. Delivers the finished text
// to the focused application by the method the settings choose, then reports
// the outcome (notices, tray, overlay, "transcription-complete-event").
//
// Runs on the dictation's own "paste" thread; every chord and submit key
// goes to the main thread and the step waits for it, while a text typed
// directly is typed on the paste thread itself (a slow window holds up
// nothing else). A typing that stops half way (its window closed or lost
// the focus, the layout changed, the window did not read the keys, the
// user held keys or another program grabbed the keyboard for too long, or
// the user cancelled) leaves the rest of the text on the clipboard, and the
// user is told what stopped it, by the keyboard's account
// (`typing_stop_notice`), and how far it got (`typing_stopped_detail`). One process-wide
// lock (the paste lock, owned by the application and handed in) keeps two
// deliveries from interleaving their clipboard writes and key input.
//
// No key goes out while a key of the keyboard is down: a held key of the
// dictation's shortcut keeps the shortcut's grab active, and the grab would
// take the paste chord instead of the focused window. The step waits for
// the keys to come up (without a limit while a dictation records, else for
// `key_release_wait`) and sends the chord at once; a chord whose V a
// shortcut pressed again in that instant took is sent again once the keys
// are up, unless the target has read the text by then.
// Keys that stay down, another program that holds the keyboard (its grab
// would take every key sent), or a text whose turn comes while another
// window has the focus than the one focused at its release, once it waited
// (behind an earlier text still going out, for the keys, for a grab, to go
// out again after a shortcut's grab took its chord or its first typed keys)
// or came long after the release, leave the text on the clipboard (it is in
// History too) with a notice saying so; so does a paste that no program
// reads. A paste a clipboard keeper took over (it serves the text to the
// window itself, see `paste_tx::ReliablePaste`) is a paste given: no
// notice, no submit key, and the user's clipboard back after the read wait. The submit key goes only into the window that had the
// focus at the release: a text pasted into another one is not submitted,
// and the user is told.
//
// A notice of a text that did not (wholly) reach its window has a source of
// its own (`notices::NoticeSource::Delivery`): a newer dictation's success,
// which clears the dictation notices, and its own notices leave it.
//
// A cancel (the cancel counter moved on from the request's) that comes
// before the clipboard paste's chord went out, also while the text waits
// for the keys or to send the chord again, ends the step: nothing is
// pasted after it, and the clipboard is the user's again. A text the
// target read before the cancel stays pasted. A cancel while the text is
// typed stops the typing: what went out stays, the rest is left on the
// clipboard, and the user is told that the typing was cancelled, on the
// overlay too while the dictation is the newest. The overlay's notice card
// is handed the text the notice is about (`notices::Notice::text`).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/events/event_sink.h"
#include "base/sync/clock.h"
#include "base/sync/main_thread.h"
#include "notices/notices.h"
#include "paste_input/input.h"
#include "paste_tx/left_on_clipboard.h"
#include "paste_tx/reliable_paste.h"
#include "platform/clipboard/clipboard.h"
#include "settings/settings_types.h"

namespace vumo {
class EchoLedger;
}

namespace vumo::clipboard {

enum class TranscriptionOutcome { Typed, Empty, Silent, Failed };

// "typed", "empty", "silent", "failed".
std::string_view outcome_name(TranscriptionOutcome outcome);

inline constexpr std::string_view kTranscriptionCompleteEvent = "transcription-complete-event";

// {"outcome":..,"audio_seconds":..,"wait_seconds":..}; a number that is not
// finite is written as null.
std::string transcription_complete_json(TranscriptionOutcome outcome, double audio_seconds, double wait_seconds);

// Sends "transcription-complete-event": audio_seconds is `sample_count` at
// 16 kHz, wait_seconds the time since `stopped_at` (0 when it lies ahead).
void emit_transcription_complete(EventSink& events, Clock& clock, TranscriptionOutcome outcome,
                                 std::uint64_t sample_count, Clock::time_point stopped_at);

// Whether `method` pastes through the clipboard (with a paste chord).
bool pastes_through_clipboard(settings::PasteMethod method);

// The notice for a dictation that a cancel ended before its text was
// pasted, after a newer dictation had begun: that cancel was meant for what
// the user saw, so the text released before must not vanish unseen. It
// takes the dictation's slot: an earlier text's delivery notice stays.
// `in_history`: its row is kept.
notices::Notice earlier_dictation_cancelled_notice(bool in_history);

// The detail of a notice of a typing that stopped, in no language of its
// own, for a typing of `text` that stopped with `rest` not typed: the
// characters (code points) typed of all, then the last words typed and the
// first words left, each in quotes, an ellipsis where the text goes on
// beyond them. At most three words and 24 characters on each side; the
// white space next to the stop is quoted as it is (the rest on the
// clipboard may begin with a space):
//   typing_stopped_detail("Hello wonderful world", " world")
//     == "15/21 \"Hello wonderful\" | \" world\""
std::string typing_stopped_detail(std::string_view text, std::string_view rest);

// The notice of a typing that stopped before the end of its text, from
// what stopped it as the keyboard tells (`cause`), whether the user
// cancelled it, and whether not one character reached the window: the code
// whose title names what happened (cancelled, the focus moved, the window
// went, with the whole text left where it showed it read none, a click, a
// key pressed, keys held, the keyboard held by another program, the layout
// changed, the window fell silent part way, the spare keys ran out); for a
// cause no title names, the partial typing or, with nothing typed, the
// window that took nothing, and `reason` ("window stopped reading the
// keys"; empty where nothing more is known) for the notice's detail to end
// with.
struct TypingStopNotice {
  notices::NoticeCode code;
  std::string_view reason;
  bool operator==(const TypingStopNotice&) const = default;
};
TypingStopNotice typing_stop_notice(platform::KeyboardSimulator::StopCause cause, bool cancelled, bool nothing_typed);

// How long a paste waits for the user to let go of the keys.
inline constexpr std::chrono::milliseconds kKeyReleaseWait{30000};
// How long a paste waits for another program to let go of the keyboard.
inline constexpr std::chrono::milliseconds kGrabbedKeyboardWait{1500};

// How long the application's end waits for a clipboard manager to take
// what it leaves on the clipboard.
inline constexpr std::chrono::milliseconds kHandOverLimit{1000};

// The lock that keeps two deliveries from interleaving their clipboard
// writes and key input.
using PasteLock = std::mutex;

// What the deliveries left on the clipboard, shared with the reliable paste.
using LeftOnClipboard = paste_tx::LeftOnClipboard;

class PreparedPaste;

// What the pipeline hands to the paste thread.
struct PasteRequest {
  std::string text;
  Clock::time_point requested_at{};
  Clock::time_point stopped_at{};
  std::uint64_t cancel_snapshot = 0;  // the microphone manager's cancel counter read by stop
  std::uint64_t epoch = 0;            // the dictation's epoch, read at its stop
  std::uint64_t sample_count = 0;
  bool post_process_failed = false;
  // The hook program changed the text: History keeps the text before the
  // change, so a notice of a text left on the clipboard says so
  // (`notices::Notice::hooked`).
  bool hooked = false;
  // A failure of the dictation to show once its text is delivered (the
  // microphone failed during the recording); it goes before the
  // post-processing warning.
  std::optional<notices::Notice> notice;
  // The text came long after the release, far past the worker's ordinary
  // answer time, and the window that had the keyboard focus at the release:
  // if another window has the focus by the time of the paste, the user has
  // moved on, and the text is not typed into that window; nor is a text
  // that waited its turn. A text in time that did not wait goes there, but
  // without the submit key.
  bool long_overdue = false;
  std::optional<std::uint64_t> focus_at_release;
  // The clipboard saved for this dictation's paste at its release, if it
  // was (dropped unused, nothing else is left to undo).
  std::shared_ptr<PreparedPaste> prepared;
};

// What the paste step uses of the application. Every member must outlive
// the call; `reliable_paste` may be null (the clipboard methods then paste
// without the transaction), and so may `input` where only a method that
// sends no keys of its own is used (an external script).
struct PasteServices {
  std::function<settings::AppSettings()> get_settings;
  std::function<std::uint64_t()> cancel_counter;
  std::function<std::uint64_t()> dictation_epoch;
  // Whether a newer dictation had begun when the cancel came that ended the
  // dictation of `epoch`, whose stop read the cancel counter at
  // `cancel_snapshot` (one that began after the cancel does not count).
  std::function<bool(std::uint64_t cancel_snapshot, std::uint64_t epoch)> followed_at_cancel =
      [](std::uint64_t, std::uint64_t) { return false; };
  platform::Clipboard* clipboard = nullptr;
  // The PRIMARY selection (may be null): the chords terminals take
  // (Shift+Insert, Ctrl+Shift+V) paste the text from it too.
  platform::Clipboard* primary = nullptr;
  paste_input::InputSimulator* input = nullptr;
  MainThread* main_thread = nullptr;
  paste_tx::ReliablePaste* reliable_paste = nullptr;
  Clock* clock = nullptr;
  EventSink* events = nullptr;
  PasteLock* paste_lock = nullptr;
  // What the deliveries left on the clipboard (may be null: each text left
  // replaces the one before).
  LeftOnClipboard* left_on_clipboard = nullptr;
  // How long the clipboard paste without the transaction waits for the
  // target to read the text after the chord, and how often it looks.
  std::chrono::milliseconds read_wait = paste_tx::kReadWait;
  std::chrono::milliseconds read_check = paste_tx::kReadCheckPeriod;
  // Whether a dictation records now (its keys may be held on purpose).
  std::function<bool()> recording = [] { return false; };
  // How long a paste waits for every key to be up before it sends any,
  // counted only while no dictation records; then the text is left on the
  // clipboard instead.
  std::chrono::milliseconds key_release_wait = kKeyReleaseWait;
  // How long a paste waits for another program to let go of the keyboard
  // (a grab of this process's own key listener ends within its decision
  // limit); then the text is left on the clipboard instead.
  std::chrono::milliseconds grabbed_keyboard_wait = kGrabbedKeyboardWait;
  // The keys the application sends, as the keyboard listeners see them
  // come back: tells when a shortcut's grab took the paste chord. May be
  // null (no listener).
  EchoLedger* own_keys = nullptr;
  // The display of a dictation's outcome.
  std::function<void()> hide_overlay;
  // Tells the user that the text waits for the keys to be released.
  std::function<void()> show_waiting_for_keys = [] {};
  // Tells the user that the clipboard paste waits for the window to take
  // the text, once it has waited `waiting_for_paste_after` since the chord
  // without a read (a window that reads at once shows nothing new).
  std::function<void()> show_waiting_for_paste = [] {};
  std::chrono::milliseconds waiting_for_paste_after{400};
  // Tells the user that the text waits for another program to let go of
  // the keyboard (its grab), before the chord or in the middle of a typed
  // text. A typed text that waits for a busy window shows the wait for
  // the window to take the text (`show_waiting_for_paste`).
  std::function<void()> show_waiting_for_keyboard = [] {};
  // Tells the user, on the card of the newer dictation that records while
  // this text waits for the keys (its shortcut held down for it), that the
  // text is pasted once the shortcut is let go (true), and that it waits no
  // more (false).
  std::function<void(bool)> show_waiting_for_release = [](bool) {};
  std::function<void(notices::Notice)> raise_notice;
  std::function<void(notices::Notice)> store_notice;
  std::function<void()> clear_dictation_notices;
  // Removes the notice of `source` whose code is `code`
  // (`notices::NoticeStore::clear_notice`): a text the target read after
  // all withdraws the notice that it was not taken.
  std::function<void(notices::NoticeSource, notices::NoticeCode)> clear_notice = [](notices::NoticeSource,
                                                                                    notices::NoticeCode) {};
  std::function<void()> set_tray_idle;
  // Whether the application is ending. A typing the end stopped leaves its
  // rest on the clipboard, which goes with the application unless a
  // clipboard manager takes it (`Clipboard::hand_over`, within
  // `hand_over_limit`): without one the user is told that the end stopped
  // the typing, the window holding the text up to there and History the
  // whole of it (`NoticeCode::TypingStoppedByQuit`).
  std::function<bool()> ending = [] { return false; };
  std::chrono::milliseconds hand_over_limit = kHandOverLimit;
};

// The body of the "paste" thread.
void paste_transcription(const PasteServices& services, PasteRequest request);

}  // namespace vumo::clipboard
