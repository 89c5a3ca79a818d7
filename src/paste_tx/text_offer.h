// The dictated text on the clipboard for one paste, and the clipboard it
// replaced. Both clipboard pastes (the plain one of the paste step and the
// reliable paste) go through it, so neither loses what the user had copied
// and neither shows the text to clipboard managers.
//
//   auto offer = TextOffer::create(clipboard, clock, text, clipboard.read_all().value_or({}));
//   if (auto published = offer->publish(); !published) ...;   // the clipboard is unchanged
//   offer->chord_at_now(clipboard.window_client(focus));        // just before the paste chord
//   ... send the chord, then poll `offer->progress(...)` ...
//   if (offer->still_ours()) offer->restore();                  // every saved target comes back
//
// Publishing takes the clipboard with the text offered only by delayed
// rendering (under the text targets; answered when an application converts
// one, every answer recorded as a read) beside the password-manager hint
// "x-kde-passwordManagerHint" = "secret", which keeps clipboard managers and
// their history away. No SAVE_TARGETS hand-over is ever offered.
//
// Thread safety: every member may be called from any thread; the reads and
// the loss of the clipboard are recorded on the clipboard's own thread.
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

namespace vumo::paste_tx {

// How long a paste waits for the target to read the text after the chord,
// and how often it looks.
inline constexpr std::chrono::milliseconds kReadWait{8000};
inline constexpr std::chrono::milliseconds kReadCheckPeriod{25};

// The target that tells clipboard managers to keep the content out of their history.
inline constexpr const char* kPasswordManagerHintTarget = "x-kde-passwordManagerHint";

class TextOffer : public std::enable_shared_from_this<TextOffer> {
 public:
  // Called once, on the clipboard's thread, at the first read at or after
  // the chord, with the time since the chord.
  using FirstReadObserver = std::function<void(std::chrono::milliseconds since_chord)>;

  // `snapshot` is what the clipboard held before (empty: nothing, or, with
  // `snapshot_failed`, something that could not be read).
  static std::shared_ptr<TextOffer> create(platform::Clipboard& clipboard, Clock& clock, std::string text,
                                           std::vector<platform::ClipboardItem> snapshot,
                                           FirstReadObserver on_first_read = {}, bool snapshot_failed = false);

  // Takes the clipboard with the text and the hint; the clipboard's error
  // when it cannot be taken (the clipboard is then unchanged).
  std::expected<void, std::string> publish();

  // Marks the moment of the paste chord: only reads from now on count, and
  // only those of `target` (the program the chord goes to) when it is known.
  void chord_at_now(std::optional<platform::ClipboardClient> target = std::nullopt);

  enum class Progress {
    Waiting,     // nothing decided yet
    Lost,        // another program took the clipboard
    ReadsQuiet,  // read after the chord, and the newest read is at least `quiet` old
    TimedOut,    // `deadline` passed before that
  };
  Progress progress(Clock::time_point now, Clock::duration quiet, Clock::time_point deadline) const;

  // True when the target read the text at or after the chord.
  bool read_after_chord() const;
  // How long after the chord the target first read the text.
  std::optional<Clock::duration> first_read_since_chord() const;
  bool lost() const;
  // True while the clipboard still holds this offer (nobody took it).
  bool still_ours() const;

  // Puts every saved target back, or clears the clipboard when it held
  // nothing. When what it held could not be read, the text stays as plain
  // text instead: a clipboard that held something is never left empty.
  // False when the clipboard refused.
  bool restore();
  // Leaves the text alone on the clipboard as plain text (no hint); false
  // when the clipboard refused.
  bool leave_text();

  const std::vector<platform::ClipboardItem>& snapshot() const { return snapshot_; }

  TextOffer(platform::Clipboard& clipboard, Clock& clock, std::string text,
            std::vector<platform::ClipboardItem> snapshot, FirstReadObserver on_first_read, bool snapshot_failed);

 private:
  struct Read {
    Clock::time_point at;
    platform::ClipboardClient reader;
  };
  bool counts(const Read& read) const;                                   // mutex_ held
  std::optional<Clock::time_point> newest_read_after_chord() const;  // mutex_ held
  void record_read(platform::ClipboardClient reader);

  platform::Clipboard& clipboard_;
  Clock& clock_;
  const std::string text_;
  const std::vector<platform::ClipboardItem> snapshot_;
  const FirstReadObserver on_first_read_;
  const bool snapshot_failed_;

  mutable std::mutex mutex_;
  std::vector<Read> reads_;
  std::optional<Clock::time_point> chord_at_;
  std::optional<platform::ClipboardClient> target_;
  bool first_read_seen_ = false;
  bool lost_ = false;
  std::optional<platform::Clipboard::OwnerId> published_;
};

}  // namespace vumo::paste_tx
