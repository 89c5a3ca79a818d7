// The dictated text on the clipboard for one paste, and the clipboard it
// replaced. Both clipboard pastes (the plain one of the paste step and the
// reliable paste) go through it, so neither loses what the user had copied
// and neither shows the text to clipboard managers.
//
// The paste chords meant for terminals (Shift+Insert, Ctrl+Shift+V) offer
// the text on the PRIMARY selection too, the same way: xterm and VTE
// terminals paste PRIMARY on Shift+Insert, and some on Ctrl+Shift+V, so
// without it they would paste whatever the user selected last. A read of
// either selection is the target's read, and each selection gets back what
// it held, unless another program took it meanwhile.
//
//   auto offer = TextOffer::create(clipboard, clock, text, clipboard.read_all().value_or({}),
//                                  {}, false, save_primary(primary, method));
//   if (auto published = offer->publish(); !published) ...;   // the clipboard is unchanged
//   offer->chord_at_now(clipboard.window_client(focus));        // just before the paste chord
//   ... send the chord, then poll `offer->progress(...)` ...
//   if (offer->still_ours()) offer->restore();                  // every saved target comes back
//
// Publishing takes the clipboard with the text offered only by delayed
// rendering (under the text targets; answered when an application converts
// one, every answer recorded as a read) beside the password-manager hint
// "x-kde-passwordManagerHint" = "secret", which keeps clipboard managers and
// their history away. The offer itself is never handed to a clipboard
// manager; what is still on the clipboard at the application's end (a paste
// nobody took stays offered) is, with the hint among its targets, for the
// manager to heed.
//
// Thread safety: every member may be called from any thread; the reads and
// the loss of a selection are recorded on that selection's own thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/sync/clock.h"
#include "platform/clipboard/clipboard.h"
#include "settings/settings_types.h"

namespace vumo::paste_tx {

// How long a paste waits for the target to read the text after the chord,
// and how often it looks.
inline constexpr std::chrono::milliseconds kReadWait{8000};
inline constexpr std::chrono::milliseconds kReadCheckPeriod{25};

// The target that tells clipboard managers to keep the content out of their history.
inline constexpr const char* kPasswordManagerHintTarget = "x-kde-passwordManagerHint";

// The PRIMARY selection, offered beside the clipboard, and what it held
// (empty: nothing, or, with `snapshot_failed`, something that could not be
// read).
struct PrimaryOffer {
  platform::Clipboard* primary = nullptr;
  std::vector<platform::ClipboardItem> snapshot;
  bool snapshot_failed = false;
};

// Whether a paste by `method` offers the text on PRIMARY too: the chords
// terminals take (Shift+Insert, Ctrl+Shift+V); Ctrl+V pastes CLIPBOARD.
bool offers_on_primary(settings::PasteMethod method);

// PRIMARY saved for a paste by `method` (its read waits at most the
// selection's read time limit); none when the method leaves it alone or
// there is no `primary`.
std::optional<PrimaryOffer> save_primary(platform::Clipboard* primary, settings::PasteMethod method);

class TextOffer : public std::enable_shared_from_this<TextOffer> {
 public:
  // Called once, on the clipboard's thread, at the first read at or after
  // the chord, with the time since the chord.
  using FirstReadObserver = std::function<void(std::chrono::milliseconds since_chord)>;

  // `snapshot` is what the clipboard held before (empty: nothing, or, with
  // `snapshot_failed`, something that could not be read). With `primary`
  // the text is offered on PRIMARY too.
  static std::shared_ptr<TextOffer> create(platform::Clipboard& clipboard, Clock& clock, std::string text,
                                           std::vector<platform::ClipboardItem> snapshot,
                                           FirstReadObserver on_first_read = {}, bool snapshot_failed = false,
                                           std::optional<PrimaryOffer> primary = std::nullopt);

  // Takes the clipboard (and PRIMARY) with the text and the hint; the
  // error when either cannot be taken (both are then as they were).
  std::expected<void, std::string> publish();

  // Marks the moment of the paste chord: only reads from now on count, and
  // only those of `target` (the program the chord goes to) when it is known.
  void chord_at_now(std::optional<platform::ClipboardClient> target = std::nullopt);

  enum class Progress {
    Waiting,     // nothing decided yet
    Lost,        // other programs took every selection offered
    ReadsQuiet,  // read after the chord, and the newest read is at least `quiet` old
    TimedOut,    // `deadline` passed before that
  };
  Progress progress(Clock::time_point now, Clock::duration quiet, Clock::time_point deadline) const;

  // True when the target read the text at or after the chord.
  bool read_after_chord() const;
  // How long after the chord the target first read the text.
  std::optional<Clock::duration> first_read_since_chord() const;
  bool lost() const;
  // True while a selection still holds this offer (nobody took it).
  bool still_ours() const;
  // True while the clipboard (PRIMARY aside) still holds this offer.
  bool on_clipboard() const;
  // The text offered.
  const std::string& text() const { return text_; }

  // Whether another program took the clipboard over with the text itself,
  // as clipboard keepers do: it read the offer, then took the clipboard,
  // and serves exactly the text. The target then reads the text from that
  // program, where the offer cannot see it (`target_asked_since_chord`
  // tells whether it did). Asks the clipboard's owner for its text (call it
  // with no lock held); false while the offer is still on the clipboard.
  bool taken_over();
  // Whether another program took the clipboard after it had read the offer:
  // a keeper that adopted it, serving the text or its own version of it.
  bool adopted() const;
  // Whether the target (the program named at the chord) has asked for the
  // clipboard's text since the chord, of whichever program held it, as the
  // display shows every program's requests: its read of a keeper's copy.
  // False when the target or its requests are not known. Call it with no
  // lock held.
  bool target_asked_since_chord();
  // Gives the user's clipboard back after a takeover (`taken_over`), as
  // `restore` does: the saved targets go back as this program's, and the
  // keeper keeps those then; PRIMARY comes back as `restore` gives it.
  // False when a selection refused.
  bool give_back_taken_over();

  // Each selection that still holds the offer gets every saved target
  // back, or is cleared when it held nothing. When what it held could not
  // be read, the text stays as plain text instead: a selection that held
  // something is never left empty. False when a selection refused.
  bool restore();
  // Leaves the text alone on the clipboard as plain text (no hint), and
  // gives PRIMARY back as `restore` does; false when a selection refused.
  bool leave_text();
  // Gives PRIMARY back as `restore` does, now, and keeps the text offered on
  // the clipboard alone: a paste that failed must not leave the dictation
  // in place of the user's selection. From then on only the clipboard
  // counts (`lost`, `still_ours`). False when PRIMARY refused.
  bool restore_primary();

  // What the clipboard held.
  const std::vector<platform::ClipboardItem>& snapshot() const { return offered_.front().snapshot; }

  TextOffer(platform::Clipboard& clipboard, Clock& clock, std::string text,
            std::vector<platform::ClipboardItem> snapshot, FirstReadObserver on_first_read, bool snapshot_failed,
            std::optional<PrimaryOffer> primary);

 private:
  struct Read {
    Clock::time_point at;
    platform::ClipboardClient reader;
  };
  // A selection the text is offered on: the clipboard first, then PRIMARY.
  struct Offered {
    platform::Clipboard* selection;
    std::vector<platform::ClipboardItem> snapshot;
    bool snapshot_failed;
    // mutex_ held:
    std::optional<platform::Clipboard::OwnerId> published;
    bool lost = false;
  };
  bool counts(const Read& read) const;                                   // mutex_ held
  std::optional<Clock::time_point> newest_read_after_chord() const;  // mutex_ held
  void record_read(platform::ClipboardClient reader);
  platform::ClipboardContent content(std::size_t index);
  // Whether `offered` still holds this offer.
  bool holds(const Offered& offered) const;
  // Puts back what `offered` held (see `restore`).
  bool give_back(const Offered& offered);

  Clock& clock_;
  const std::string text_;
  const FirstReadObserver on_first_read_;

  mutable std::mutex mutex_;
  std::vector<Offered> offered_;  // its size and members before `published` are fixed
  std::vector<Read> reads_;
  std::optional<Clock::time_point> chord_at_;
  std::optional<platform::ClipboardClient> target_;
  // How often the target had asked for the clipboard's text by the chord.
  std::optional<std::uint64_t> target_requests_at_chord_;
  bool first_read_seen_ = false;
};

}  // namespace vumo::paste_tx
