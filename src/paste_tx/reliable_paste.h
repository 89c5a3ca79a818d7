// The reliable paste: a clipboard paste that hands the dictated text only to
// the application that asks for it and puts the user's clipboard back
// afterwards.
//
// One transaction: read every target of the current clipboard (the
// snapshot); offer the text on the clipboard (`TextOffer`: delayed rendering,
// every read recorded, the password-manager hint beside it; for the chords
// terminals take, on PRIMARY too, whose targets are saved and put back the
// same way); send the paste
// chord; then, on the transaction's own thread, wait until the reads have
// gone quiet (200 ms after the last read after the chord), or 0.5 s after a
// failed chord, or until another program takes the clipboard; press the
// submit key when asked and the text was read; and finally put every
// snapshot target back (or leave the text alone as plain text when asked),
// unless another program changed the clipboard meanwhile. Only reads by the
// program the chord went to count (see `TextOffer`).
//
// A hand that presses the shortcut again in the instant before the chord
// has the shortcut's grab take the chord's V: the target never asks for the
// text. The settling then sends the chord again once the keys are up (at
// most `paste_input::kGrabbedKeysResends` times), unless the target has
// read the text by then, and the read wait starts over from that chord. A
// grab that takes only what follows the V (the chord's Ctrl release) sends
// nothing again: the target got the V and pastes. The chord sent again
// goes only into the window that had the focus at the release
// (`paste_input::focus_moved_since_release`): when the user has moved to
// another one meanwhile, nothing is sent, the text is left on the clipboard
// as plain text (PRIMARY gets the user's selection back), and the request's
// `on_focus_moved` tells the user.
//
// The submit key goes out only right after the target read the text within
// the read wait, only when the chord went to the window that had the focus
// at the release of the dictation, and only while that window still has
// the focus: a Return sent later, or into another window, could send a
// message or a form the user never meant to. A text pasted without it is
// reported through the request's `on_unsubmitted`.
//
// A clipboard keeper (a program that takes over every new clipboard text,
// as clipboard managers do: it reads the offer right after publication and
// then owns the clipboard with the same text) is not another program's
// copy: the target reads the text from the keeper, where the offer cannot
// see it, but the display shows the target's request for the clipboard's
// text (`TextOffer::target_asked_since_chord`). Once it has, the paste
// counts as given to the window and the user's clipboard comes back when
// the reads have had the quiet time, taken as this program's again (the
// keeper then keeps that); it is not submitted (the keeper's answer is not
// seen). A target not seen asking by the end of the read wait did not take
// the text: it stays with the keeper, on the clipboard, and `on_unread`
// tells the user. A clipboard that holds something else by then is left
// alone.
//
// A target that has not read the text 8 s after the chord may be frozen
// with the chord still queued: putting the old clipboard back then would
// paste it into the document once the target wakes. The text stays offered
// until the target's first read after the chord (or until another program
// takes the clipboard, or the next paste starts), and only then is the
// clipboard put back; the request's `on_unread` tells the user meanwhile. PRIMARY does not wait: the user's selection comes
// back at the end of the read wait (a terminal that did not take the paste
// must not keep the dictation in its place), and the text stays offered on
// the clipboard alone. The plain paste of the paste step hands such an
// offer over too (`keep_until_read`).
//
// Log lines begin "[reliable-paste] " and never contain the text.
//
// Thread safety: `paste` runs on the main thread (it holds the shared input
// simulator for its whole run); the settling runs on one thread per
// transaction. A newer transaction settles the older one before it
// snapshots. Destroying the service settles and joins every transaction.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/cancel.h"
#include "base/sync/clock.h"
#include "paste_input/input.h"
#include "paste_tx/left_on_clipboard.h"
#include "paste_tx/text_offer.h"
#include "platform/clipboard/clipboard.h"
#include "settings/settings_types.h"

namespace vumo::paste_tx {

struct PasteTxTiming {
  std::chrono::milliseconds tick = kReadCheckPeriod;
  std::chrono::milliseconds quiet{200};
  std::chrono::milliseconds read_timeout = kReadWait;
  std::chrono::milliseconds chord_failed_timeout{500};
};

struct PasteTxRequest {
  std::string text;
  settings::PasteMethod method = settings::PasteMethod::CtrlV;
  bool auto_submit = false;
  settings::AutoSubmitKey auto_submit_key = settings::AutoSubmitKey::Enter;
  bool copy_to_clipboard = false;
  // The window that had the keyboard focus at the release of the dictation
  // (none when no window had it): the only window the submit key may go to.
  std::optional<std::uint64_t> focus_at_release{};
  // Called on the settling thread when the target read the text but the
  // submit key asked for was not sent (the read came after the read wait,
  // the focus had moved since the release, or the keyboard was busy).
  std::function<void()> on_unsubmitted{};
  // Called on the settling thread when the target has not read the text
  // within the read wait: the text stays offered until it does.
  // `on_clipboard`: the clipboard holds it meanwhile (else only PRIMARY
  // did, which goes back to the user's selection).
  std::function<void(bool on_clipboard)> on_unread{};
  // Called on the settling thread when the target reads the text after all,
  // once `on_unread` has been called.
  std::function<void()> on_read_after_wait{};
  // Called on the settling thread when the chord to be sent again (a
  // shortcut's grab took the first one) stayed back because another window
  // than the one focused at the release has the focus: the text is left on
  // the clipboard.
  std::function<void()> on_focus_moved{};
  // The keys the application sends, as the keyboard listeners see them come
  // back (may be null): a chord that a shortcut's grab took is sent again,
  // once the keyboard is at rest (`keys`), while the target has not read the
  // text.
  EchoLedger* own_keys = nullptr;
  paste_input::KeyRest keys{};
  // The paste waited its turn behind the delivery before it: a text it
  // leaves on the clipboard goes after the one that delivery left there
  // (`LeftOnClipboard`).
  bool waited_turn = false;
};

struct PasteTxError {
  enum class Kind {
    Unavailable,  // nothing was pasted and the clipboard is as it was: paste another way
    ChordFailed,  // the text was offered but the chord could not be sent: the paste failed
  };
  Kind kind;
  std::string message;
};

class ReliablePaste {
 public:
  // `primary` (may be null): the PRIMARY selection, offered beside the
  // clipboard for the chords terminals take. `left` (may be null: each
  // text left replaces what was there): what the deliveries left on the
  // clipboard, which every text this leaves there goes through.
  ReliablePaste(platform::Clipboard& clipboard, paste_input::InputSimulator& simulator, Clock& clock,
                PasteTxTiming timing = {}, platform::Clipboard* primary = nullptr, LeftOnClipboard* left = nullptr);
  ~ReliablePaste();
  ReliablePaste(const ReliablePaste&) = delete;
  ReliablePaste& operator=(const ReliablePaste&) = delete;

  // Runs one transaction up to the chord; the settling goes on afterwards.
  std::expected<void, PasteTxError> paste(const PasteTxRequest& request);

  // Settles `offer` (published, its chord sent, the target has not read it
  // within the read wait) like a transaction: PRIMARY given back at once,
  // the text offered on the clipboard until the target's first read after
  // the chord has gone quiet, the clipboard then put back. `on_read` (may
  // be empty) runs on the settling thread once the target has read the
  // text. The user has been told the text is on the clipboard: a paste
  // that comes before the target read it leaves it there as plain text,
  // the clipboard that paste saves and gives back, after the text left
  // before it when `waited_turn` (as `PasteTxRequest::waited_turn`).
  void keep_until_read(std::shared_ptr<TextOffer> offer, std::function<void()> on_read = {},
                       bool waited_turn = false);

  // Finishes the transaction that is still settling, putting its clipboard
  // back, before another paste takes the clipboard.
  void finish_pending();

  // Blocks until every transaction has settled (for tests and shutdown).
  void wait_settled();
  // True while a transaction has not settled yet.
  bool settling();

  struct Transaction;

 private:
  void settle_loop(std::shared_ptr<Transaction> tx);
  // Makes `tx` the active transaction and starts its settling thread.
  void start_settling(std::shared_ptr<Transaction> tx);
  void settle_superseded(const std::shared_ptr<Transaction>& old);
  void submit_after_paste(Transaction& tx);
  // Sends the chord again once the keys are up (a grab took it). False when
  // it stayed back because the focus left the window of the release: the
  // transaction is settled then, its text to be left on the clipboard.
  bool resend_chord(Transaction& tx);
  // The end of a transaction whose chord stayed back (`resend_chord`).
  void leave_withheld(Transaction& tx);
  // Leaves the transaction's text alone on the clipboard as plain text, or
  // after the text left before it (`LeftOnClipboard`), and gives PRIMARY
  // back; false when a selection refused.
  bool leave_text(Transaction& tx);
  // Sends the transaction's chord to the focused window.
  paste_input::InputResult send_chord(Transaction& tx, platform::KeyboardSimulator& keyboard);
  // Runs the transaction's `on_late_read`, once.
  void report_late_read(Transaction& tx);
  void finish(Transaction& tx);
  // The end of a transaction a clipboard keeper took over.
  void finish_taken_over(Transaction& tx);
  // The end of one whose target was not seen reading the keeper's copy.
  void leave_with_keeper(Transaction& tx);
  // The read wait ran out: the user's selection comes back to PRIMARY.
  void give_primary_back(TextOffer& offer);
  void restore_snapshot(TextOffer& offer);

  platform::Clipboard& clipboard_;
  platform::Clipboard* primary_;
  LeftOnClipboard* left_;
  paste_input::InputSimulator& simulator_;
  Clock& clock_;
  PasteTxTiming timing_;
  CancelToken shutdown_;

  std::mutex active_mutex_;
  std::shared_ptr<Transaction> active_;

  std::mutex threads_mutex_;
  struct SettleThread {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<SettleThread> threads_;  // joined once done, or at the end
};

}  // namespace vumo::paste_tx
