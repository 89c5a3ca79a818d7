// A clipboard paste made ready at the release of the dictation shortcut.
//
// A release is acted on only after the coordinator's deferral (a press
// within it continues the dictation); then the recording is taken and
// transcribed, and only then could the paste take the clipboard and begin
// its wait (`paste_delay_ms`) before the paste chord. A preparation takes
// the clipboard at the release instead, with the text to come
// (`paste_tx::TextOffer::create_pending`): the wait runs meanwhile, and the
// chord goes at the later of the ownership plus the wait and the text
// known.
//
//   PastePreparer preparer(services);
//   preparer.prepare();                  // the release (coordinator thread)
//   auto prepared = preparer.take();     // the stop: it goes with the dictation
//   preparer.give_back();                // or: the dictation goes on
//
//   // the paste step
//   if (auto claimed = prepared->claim()) ...;   // the paste lock comes with it
//
// Only the clipboard paste without the transaction is prepared: the
// transaction sends its chord as soon as it owns the clipboard, so it has no
// wait to overlap, and it reads the clipboard it saves itself. A
// preparation holds the paste lock from the release on, so no other
// delivery touches the clipboard meanwhile; a release that finds another
// delivery running prepares nothing. Whatever drops a preparation unused
// (a continued or cancelled dictation, an empty, failed or filtered
// result, another paste method) gives the clipboard back as it was, unless
// another program took it meanwhile.
//
// The clipboard is saved and taken on a thread of the preparation's own, so
// that a clipboard owner slow to answer never holds up the coordinator.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/sync/clock.h"
#include "clipboard/paste.h"
#include "paste_tx/text_offer.h"

namespace vumo::clipboard {

// Logs how long after the paste chord the target first read the text.
void log_first_read_after_chord(std::chrono::milliseconds since_chord);

// Withdraws a pending offer and puts back what the clipboard held, unless
// another program took the clipboard meanwhile.
void give_back_offer(paste_tx::TextOffer& offer);

// The prepared clipboard in the paste step's hands. The paste lock passed
// with it: the holder adopts it. Dropped unused, it gives the clipboard
// back.
class ClaimedPaste {
 public:
  ClaimedPaste(std::shared_ptr<paste_tx::TextOffer> offer, Clock::time_point owned_at)
      : offer_(std::move(offer)), owned_at_(owned_at) {}
  ClaimedPaste(ClaimedPaste&&) = default;
  ClaimedPaste& operator=(ClaimedPaste&&) = delete;
  ~ClaimedPaste() { give_back(); }

  // The offer for the paste, which then restores the clipboard itself;
  // none (and the clipboard given back) when another program took the
  // clipboard since the release.
  std::shared_ptr<paste_tx::TextOffer> use();
  // When the clipboard was taken: the paste's wait counts from here.
  Clock::time_point owned_at() const { return owned_at_; }
  void give_back();

 private:
  std::shared_ptr<paste_tx::TextOffer> offer_;
  Clock::time_point owned_at_;
};

class PreparedPaste {
 public:
  // Starts saving and taking the clipboard; the caller holds the paste
  // lock, which passes to the preparation.
  explicit PreparedPaste(const PasteServices& services);
  ~PreparedPaste();
  PreparedPaste(const PreparedPaste&) = delete;
  PreparedPaste& operator=(const PreparedPaste&) = delete;

  // Waits until the clipboard is taken, and hands it (with the paste lock)
  // to the paste. None when the preparation failed or was given back (the
  // paste lock is then free again).
  std::optional<ClaimedPaste> claim();
  // Gives the clipboard back and frees the paste lock; at once, or, while
  // the clipboard is still being taken, on the preparation's thread once it
  // is. Nothing after `claim`.
  void give_back();

 private:
  enum class State { Preparing, Ready, Claimed, GivenBack };
  void prepare();

  const PasteServices& s_;
  std::mutex mutex_;
  std::condition_variable prepared_;
  State state_ = State::Preparing;
  bool give_back_asked_ = false;
  std::shared_ptr<paste_tx::TextOffer> offer_;
  Clock::time_point owned_at_{};
  std::jthread worker_;  // last: it uses the members above
};

class PastePreparer {
 public:
  explicit PastePreparer(const PasteServices& services) : s_(services) {}
  ~PastePreparer() { give_back(); }

  // A release that may stop the dictation in a moment: prepares the paste
  // when the settings paste through the clipboard without the transaction
  // and no other delivery runs (a preparation left over is given back).
  void prepare();
  // The dictation stops: its preparation, if any, goes with it.
  std::shared_ptr<PreparedPaste> take();
  // The dictation goes on (or was cancelled): the clipboard comes back.
  void give_back();

 private:
  const PasteServices& s_;
  std::mutex mutex_;
  std::shared_ptr<PreparedPaste> prepared_;
};

}  // namespace vumo::clipboard
