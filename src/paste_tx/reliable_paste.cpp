#include "paste_tx/reliable_paste.h"

#include <optional>
#include <utility>

#include "base/log/log.h"
#include "base/sync/thread.h"

namespace vumo::paste_tx {
namespace {

constexpr std::string_view kTarget = "vumo_app_lib::paste_tx::x11";
constexpr std::string_view kReadTarget = "vumo_app_lib::paste_tx";

std::string_view printed_method(settings::PasteMethod m) {
  switch (m) {
    case settings::PasteMethod::CtrlV: return "CtrlV";
    case settings::PasteMethod::ShiftInsert: return "ShiftInsert";
    case settings::PasteMethod::CtrlShiftV: return "CtrlShiftV";
    default: return "?";
  }
}

}  // namespace

struct ReliablePaste::Transaction {
  explicit Transaction(PasteTxRequest r) : request(std::move(r)) {}

  const PasteTxRequest request;
  // Set once published; the snapshot, the reads and the loss of the clipboard.
  std::shared_ptr<TextOffer> offer;

  // Timing state.
  std::mutex timing;
  // When the newest chord began to go out: the read wait counts from it,
  // as the offer counts the target's reads.
  Clock::time_point chord_at{};
  bool chord_failed = false;
  bool settled = false;
  bool submitted = false;
  // Nobody read the text within the read wait: offered until somebody does.
  bool keep_offering = false;
  // The window that had the keyboard focus when the chord went out.
  std::optional<std::uint64_t> focus_at_chord;
  // The chord's keys, watched for a shortcut's grab taking them.
  paste_input::GrabbedKeys grabbed{request.own_keys};
  // Run once the target has read a text kept offered past the read wait.
  std::function<void()> on_late_read;
  // The user was told the text is on the clipboard (`keep_until_read`).
  bool told_on_clipboard = false;
  // A clipboard keeper took the text over (`TextOffer::taken_over`) before
  // the target's read could be seen: the target reads the keeper's copy,
  // which the offer cannot see. Once the display shows the target's request
  // for it (`keeper_read`), the user's clipboard comes back at
  // `give_back_at`, when the reads have had the quiet time; a read not seen
  // by then (the end of the read wait) leaves the text with the keeper.
  bool takeover_judged = false;
  bool taken_over = false;
  bool keeper_read = false;
  Clock::time_point give_back_at{};
  // A newer paste finished this one (`settle_superseded`).
  bool superseded = false;
  // The chord to be sent again stayed back: another window than the one
  // focused at the release has the focus (`resend_chord`).
  bool withheld = false;
};

ReliablePaste::ReliablePaste(platform::Clipboard& clipboard, paste_input::InputSimulator& simulator, Clock& clock,
                             PasteTxTiming timing, platform::Clipboard* primary, LeftOnClipboard* left)
    : clipboard_(clipboard), primary_(primary), left_(left), simulator_(simulator), clock_(clock), timing_(timing) {}

ReliablePaste::~ReliablePaste() {
  shutdown_.cancel();
  wait_settled();
}

void ReliablePaste::wait_settled() {
  std::vector<SettleThread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.thread.joinable()) t.thread.join();
}

bool ReliablePaste::settling() {
  std::lock_guard lock(threads_mutex_);
  for (const auto& t : threads_)
    if (!t.done->load()) return true;
  return false;
}

std::expected<void, PasteTxError> ReliablePaste::paste(const PasteTxRequest& request) {
  using Kind = PasteTxError::Kind;
  auto locked = simulator_.lock();
  if (!locked) return std::unexpected(PasteTxError{Kind::Unavailable, locked.error()});

  auto tx = std::make_shared<Transaction>(request);

  std::shared_ptr<Transaction> old;
  {
    std::lock_guard lock(active_mutex_);
    old = std::move(active_);
  }
  if (old) settle_superseded(old);

  auto snapshot = clipboard_.read_all();
  if (!snapshot) return std::unexpected(PasteTxError{Kind::Unavailable, "Clipboard snapshot failed: " + snapshot.error()});
  tx->offer = TextOffer::create(
      clipboard_, clock_, request.text, std::move(*snapshot),
      [](std::chrono::milliseconds ms) {
        log::info(kReadTarget, "[reliable-paste] clipboard read {}ms after chord", ms.count());
      },
      false, save_primary(primary_, request.method));
  // A publish that fails leaves both selections as they were.
  if (auto published = tx->offer->publish(); !published) {
    return std::unexpected(PasteTxError{Kind::Unavailable, "Clipboard publish failed: " + published.error()});
  }
  log::info(kTarget, "[reliable-paste] published transcript (delayed render)");

  auto chord = send_chord(*tx, locked->keyboard());
  // The settling begins once the chord has gone out (or failed), and its
  // read wait counts from the chord: however late the chord goes out, the
  // settling never decides before it (PRIMARY given back before the chord
  // would have a terminal paste the user's old selection).
  start_settling(tx);
  if (!chord) return std::unexpected(PasteTxError{Kind::ChordFailed, chord.error()});
  return {};
}

paste_input::InputResult ReliablePaste::send_chord(Transaction& tx, platform::KeyboardSimulator& keyboard) {
  // The chord goes to the focused window: its program is the reader that
  // counts, and it must still have the focus when the submit key goes out.
  const auto focus = keyboard.focused_window();
  {
    std::lock_guard lock(tx.timing);
    tx.chord_at = clock_.now();
    tx.focus_at_chord = focus;
    tx.grabbed.mark();
  }
  tx.offer->chord_at_now(focus ? std::optional(clipboard_.window_client(*focus)) : std::nullopt);
  auto chord = paste_input::send_paste_chord(keyboard, tx.request.method, clock_, &tx.grabbed);
  if (!chord) {
    {
      std::lock_guard lock(tx.timing);
      tx.chord_failed = true;
    }
    log::error(kTarget, "[reliable-paste] failed to send paste chord: {}", chord.error());
    return chord;
  }
  log::info(kTarget, "[reliable-paste] paste chord sent ({})", printed_method(tx.request.method));
  return {};
}

bool ReliablePaste::resend_chord(Transaction& tx) {
  log::info(kTarget, "[reliable-paste] a shortcut held again took the paste chord; sending it again once the keys are up");
  const auto given_up = [&] {
    std::lock_guard lock(tx.timing);
    return tx.settled || shutdown_.is_cancelled();
  };
  if (!paste_input::wait_until_keys_up(simulator_, clock_, tx.request.keys, given_up)) return true;
  // One read is one paste: a target that read the text while the keys were
  // held gets no second chord.
  if (tx.offer->read_after_chord()) {
    log::info(kTarget, "[reliable-paste] the target read the text while the keys were held; not sending the chord again");
    return true;
  }
  // The text has waited since its first chord: it goes only into the
  // window it was dictated into, as a text that waits in the paste step.
  if (paste_input::focus_moved_since_release(simulator_.focused_window(), tx.request.focus_at_release)) {
    {
      // Left here, under the transaction's lock: a newer paste that
      // finishes this one meanwhile (`settle_superseded`) then finds it
      // settled, and saves the text left, not the offer.
      std::lock_guard lock(tx.timing);
      if (tx.settled) return true;
      tx.settled = true;
      tx.withheld = true;
      log::warn(kTarget, "[reliable-paste] another window has the focus than the one focused at the release; not "
                         "sending the chord again");
      leave_withheld(tx);
    }
    if (tx.request.on_focus_moved && !shutdown_.is_cancelled()) tx.request.on_focus_moved();
    return false;
  }
  auto locked = simulator_.lock();
  if (!locked) return true;
  // The read wait starts over from this chord.
  (void)send_chord(tx, locked->keyboard());
  return true;
}

void ReliablePaste::leave_withheld(Transaction& tx) {
  // As the paste step leaves a text it withholds: on the clipboard as
  // plain text, for the user to paste where it belongs, also when another
  // program took the clipboard meanwhile; PRIMARY gets the user's
  // selection back.
  if (leave_text(tx)) {
    log::info(kTarget, "[reliable-paste] left transcript on clipboard as plain text");
  } else {
    log::warn(kTarget, "[reliable-paste] could not open clipboard to leave transcript");
  }
}

bool ReliablePaste::leave_text(Transaction& tx) {
  TextOffer& offer = *tx.offer;
  if (!left_) {
    if (offer.on_clipboard()) return offer.leave_text();
    give_primary_back(offer);
    return clipboard_.write_text(offer.text()).has_value();
  }
  const bool primary = offer.restore_primary();
  // Over its own offer, the clipboard held what the offer saved of it.
  const auto left = offer.on_clipboard()
                        ? left_->leave_over(clipboard_, offer.text(), tx.request.waited_turn, offer.snapshot())
                        : left_->leave(clipboard_, offer.text(), tx.request.waited_turn);
  return left && primary;
}

void ReliablePaste::start_settling(std::shared_ptr<Transaction> tx) {
  {
    std::lock_guard lock(active_mutex_);
    active_ = tx;
  }
  std::lock_guard lock(threads_mutex_);
  std::erase_if(threads_, [](SettleThread& t) { return t.done->load(); });  // jthread joins
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back({done, spawn_named("paste-tx", [this, tx = std::move(tx), done] {
                        settle_loop(tx);
                        done->store(true);
                      })});
}

void ReliablePaste::keep_until_read(std::shared_ptr<TextOffer> offer, std::function<void()> on_read,
                                    bool waited_turn) {
  finish_pending();
  give_primary_back(*offer);
  auto tx = std::make_shared<Transaction>(PasteTxRequest{.waited_turn = waited_turn});
  tx->offer = std::move(offer);
  tx->on_late_read = std::move(on_read);
  tx->keep_offering = true;
  tx->told_on_clipboard = true;
  log::info(kTarget, "[reliable-paste] no read within timeout; keeping the transcript offered until it is read");
  start_settling(std::move(tx));
}

void ReliablePaste::finish_pending() {
  std::shared_ptr<Transaction> old;
  {
    std::lock_guard lock(active_mutex_);
    old = std::move(active_);
  }
  if (old) settle_superseded(old);
}

void ReliablePaste::settle_superseded(const std::shared_ptr<Transaction>& old) {
  {
    std::lock_guard lock(old->timing);
    // Its text is left on the clipboard already.
    if (old->withheld) return;
    old->settled = true;
    old->superseded = true;
    old->takeover_judged = true;  // here, below
  }
  const bool read = old->offer->read_after_chord();
  if (read) report_late_read(*old);
  if (old->request.auto_submit && read) submit_after_paste(*old);
  if (!old->offer->still_ours()) {
    // Judged here, before this paste offers its own text: a keeper that
    // took the old text over gets the user's clipboard back first, once
    // the target was seen reading its copy; else the text stays with it,
    // and this paste gives it back in turn.
    if (!old->offer->taken_over()) return;
    bool keeper_read = false;
    {
      std::lock_guard lock(old->timing);
      keeper_read = old->keeper_read || old->chord_failed;
    }
    if (keeper_read || old->offer->target_asked_since_chord()) {
      finish_taken_over(*old);
    } else {
      leave_with_keeper(*old);
    }
    return;
  }
  // A text the user was told is on the clipboard stays there: it is what
  // the next paste gives back as the user's clipboard.
  if (old->told_on_clipboard && !read) {
    if (leave_text(*old)) {
      log::info(kTarget, "[reliable-paste] left the unread transcript on clipboard as plain text");
    } else {
      log::warn(kTarget, "[reliable-paste] could not open clipboard to leave transcript");
    }
    return;
  }
  finish(*old);
}

void ReliablePaste::report_late_read(Transaction& tx) {
  std::function<void()> report;
  {
    std::lock_guard lock(tx.timing);
    report = std::exchange(tx.on_late_read, {});
  }
  if (report && !shutdown_.is_cancelled()) report();
}

void ReliablePaste::settle_loop(std::shared_ptr<Transaction> tx) {
  TextOffer& offer = *tx->offer;
  enum class Why { Lost, Quiet, ChordFailed, Timeout };
  Why why = Why::Timeout;
  bool read = false;
  bool taken_over = false;
  bool keeper_read = false;  // or nothing to wait for: the chord failed
  bool superseded = false;
  bool withheld = false;  // left on the clipboard already
  for (;;) {
    clock_.sleep_for(timing_.tick, shutdown_);
    std::unique_lock lock(tx->timing);
    // A failed chord reached nobody: it settles quickly even when its failure
    // came after the read wait had already run out.
    const auto deadline = tx->chord_failed    ? tx->chord_at + timing_.chord_failed_timeout
                          : tx->keep_offering ? Clock::time_point::max()
                                              : tx->chord_at + timing_.read_timeout;
    const auto progress = offer.progress(clock_.now(), timing_.quiet, deadline);
    if (progress == TextOffer::Progress::Lost && !tx->takeover_judged && !offer.read_after_chord()) {
      tx->takeover_judged = true;
      lock.unlock();
      const bool taken = offer.taken_over();
      lock.lock();
      if (taken) {
        tx->taken_over = true;
        // A failed chord pasted nothing: nothing to wait for.
        tx->give_back_at = tx->chord_failed ? clock_.now() : tx->chord_at + timing_.read_timeout;
        log::info(kTarget, "[reliable-paste] a clipboard keeper took the transcript over; the target reads its copy");
      }
    }
    if (tx->taken_over && !tx->keeper_read && !tx->chord_failed) {
      lock.unlock();
      const bool asked = offer.target_asked_since_chord();
      lock.lock();
      if (asked && !tx->keeper_read) {
        tx->keeper_read = true;
        tx->give_back_at = clock_.now() + timing_.quiet;
        log::info(kTarget, "[reliable-paste] the target read the clipboard keeper's copy");
      }
    }
    const bool stopping = shutdown_.is_cancelled() || tx->settled;
    if (tx->taken_over && !stopping && clock_.now() < tx->give_back_at) continue;
    const bool settle = stopping || progress != TextOffer::Progress::Waiting;
    if (!settle) {
      if (!tx->chord_failed && !offer.read_after_chord() && tx->grabbed.resend_due()) {
        lock.unlock();
        if (!resend_chord(*tx)) {
          withheld = true;
          break;
        }
      }
      continue;
    }
    if (progress == TextOffer::Progress::TimedOut && !tx->chord_failed && !tx->settled && !shutdown_.is_cancelled()) {
      // The chord may still be queued in a frozen target: the old clipboard
      // must not be what it reads when it wakes.
      tx->keep_offering = true;
      // The user is told that the text waits on the clipboard: it stays
      // there for them, and a later read withdraws what they were told.
      const bool on_clipboard = offer.on_clipboard();
      if (tx->request.on_unread) {
        tx->told_on_clipboard = on_clipboard;
        tx->on_late_read = tx->request.on_read_after_wait;
      }
      lock.unlock();
      log::info(kTarget, "[reliable-paste] no read within timeout; keeping the transcript offered until it is read");
      give_primary_back(offer);
      if (tx->request.on_unread && !shutdown_.is_cancelled()) tx->request.on_unread(on_clipboard);
      continue;
    }
    tx->settled = true;
    taken_over = tx->taken_over;
    keeper_read = tx->keeper_read || tx->chord_failed;
    superseded = tx->superseded;
    read = offer.read_after_chord();
    why = offer.lost() ? Why::Lost : read ? Why::Quiet : tx->chord_failed ? Why::ChordFailed : Why::Timeout;
    break;
  }
  if (withheld) {
    std::lock_guard lock(active_mutex_);
    if (active_ == tx) active_.reset();
    return;
  }
  switch (why) {
    case Why::Lost:
      if (taken_over) {
        log::info(kTarget, "[reliable-paste] settling: the clipboard keeper's copy had the read wait");
      } else {
        log::info(kTarget, "[reliable-paste] settling: clipboard ownership lost");
      }
      break;
    case Why::Quiet: log::info(kTarget, "[reliable-paste] settling: reads went quiet"); break;
    case Why::ChordFailed:
      log::info(kTarget, "[reliable-paste] settling: chord injection failed, restoring quickly");
      break;
    default: log::info(kTarget, "[reliable-paste] settling: no read within timeout, restoring anyway"); break;
  }
  // A late read first withdraws the notice that nobody read the text, so
  // that a withheld submit key is what the user is told last.
  if (read) report_late_read(*tx);
  if ((why == Why::Lost || why == Why::Quiet) && tx->request.auto_submit && read) {
    submit_after_paste(*tx);
  } else if (taken_over && keeper_read && tx->request.auto_submit && !tx->chord_failed) {
    // The read of the keeper's copy cannot be seen: a Return might come
    // before the text it should send.
    log::warn(kTarget, "[reliable-paste] skipping auto-submit: a clipboard keeper served the text, its read is not seen");
    if (tx->request.on_unsubmitted && !shutdown_.is_cancelled()) tx->request.on_unsubmitted();
  }
  if (superseded) {
    // The newer paste that finished it (`settle_superseded`) has put its
    // clipboard where it belongs (given back, the text left, the keeper's
    // copy judged); an ending of its own here could come between that
    // paste's look and its act, and undo what the user was told.
    log::info(kTarget, "[reliable-paste] clipboard changed externally; leaving it untouched");
  } else if (offer.still_ours()) {
    finish(*tx);
  } else if (taken_over && !keeper_read) {
    leave_with_keeper(*tx);
  } else if (taken_over || (why == Why::Lost && read && offer.taken_over())) {
    finish_taken_over(*tx);
  } else {
    log::info(kTarget, "[reliable-paste] clipboard changed externally; leaving it untouched");
  }
  std::lock_guard lock(active_mutex_);
  if (active_ == tx) active_.reset();
}

void ReliablePaste::submit_after_paste(Transaction& tx) {
  std::optional<std::uint64_t> focus_at_chord;
  bool past_read_wait = false;
  {
    std::lock_guard lock(tx.timing);
    if (tx.submitted) return;
    tx.submitted = true;
    focus_at_chord = tx.focus_at_chord;
    // Once the settling has given up waiting, a read is late whatever the
    // chord's own clock says: the chord can leave well after the publish.
    past_read_wait = tx.keep_offering;
  }
  const auto unsubmitted = [&] {
    if (tx.request.on_unsubmitted && !shutdown_.is_cancelled()) tx.request.on_unsubmitted();
  };
  // A read long after the chord comes from a target that was frozen or
  // busy: the user may be typing elsewhere by now.
  const auto first_read = tx.offer->first_read_since_chord();
  if (!first_read || past_read_wait || *first_read > timing_.read_timeout) {
    log::warn(kTarget, "[reliable-paste] skipping auto-submit: the text was read after the read wait");
    return unsubmitted();
  }
  // The user moved on to another window before the text came: it is pasted
  // where the focus is, but a Return there was never dictated.
  if (focus_at_chord != tx.request.focus_at_release) {
    log::warn(kTarget, "[reliable-paste] skipping auto-submit: the text went to another window than the one focused at the release");
    return unsubmitted();
  }
  auto locked = simulator_.try_lock();
  if (!locked) {
    log::warn(kTarget, "[reliable-paste] skipping auto-submit: input state busy");
    return unsubmitted();
  }
  auto submitted = paste_input::send_auto_submit_into(locked->keyboard(), tx.request.auto_submit_key, focus_at_chord);
  if (submitted && !*submitted) {
    log::warn(kTarget, "[reliable-paste] skipping auto-submit: another window has the focus");
    return unsubmitted();
  }
}

void ReliablePaste::finish(Transaction& tx) {
  if (tx.request.copy_to_clipboard) {
    if (tx.offer->leave_text()) {
      log::info(kTarget, "[reliable-paste] left transcript on clipboard as plain text");
    } else {
      log::warn(kTarget, "[reliable-paste] could not open clipboard to leave transcript");
    }
    return;
  }
  restore_snapshot(*tx.offer);
}

void ReliablePaste::finish_taken_over(Transaction& tx) {
  if (tx.request.copy_to_clipboard) {
    // The keeper holds the text, as asked.
    give_primary_back(*tx.offer);
    log::info(kTarget, "[reliable-paste] left transcript on clipboard with the clipboard keeper");
    return;
  }
  // The user (or another program) copied something else meanwhile.
  if (!tx.offer->taken_over()) {
    log::info(kTarget, "[reliable-paste] clipboard changed externally; leaving it untouched");
    return;
  }
  if (!tx.offer->give_back_taken_over()) {
    log::warn(kTarget, "[reliable-paste] could not open clipboard to restore");
    return;
  }
  log::info(kTarget, "[reliable-paste] restored previous clipboard");
}

void ReliablePaste::leave_with_keeper(Transaction& tx) {
  // No window was seen taking the text: it stays where the keeper keeps
  // it, the user is told so, and PRIMARY gets the user's selection back.
  give_primary_back(*tx.offer);
  const bool kept = tx.offer->taken_over();
  log::warn(kTarget, "[reliable-paste] the target was not seen reading the clipboard keeper's copy; {}",
            kept ? "leaving the transcript with it" : "the clipboard holds something else now");
  if (tx.request.on_unread && !shutdown_.is_cancelled()) tx.request.on_unread(kept);
}

void ReliablePaste::give_primary_back(TextOffer& offer) {
  if (!offer.restore_primary()) log::warn(kTarget, "[reliable-paste] could not give the primary selection back");
}

void ReliablePaste::restore_snapshot(TextOffer& offer) {
  if (!offer.restore()) {
    log::warn(kTarget, "[reliable-paste] could not open clipboard to restore");
    return;
  }
  log::info(kTarget, "[reliable-paste] restored previous clipboard");
}

}  // namespace vumo::paste_tx
