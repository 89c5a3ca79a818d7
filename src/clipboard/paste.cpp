#include "clipboard/paste.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/sync/echo_ledger.h"
#include "base/sync/oneshot.h"
#include "base/text/debug_format.h"
#include "base/text/unicode.h"
#include "clipboard/log_target.h"
#include "clipboard/prepared_paste.h"
#include "paste_tx/text_offer.h"
#include "platform/process/process.h"

namespace vumo::clipboard {
namespace {

using settings::ClipboardHandling;
using settings::PasteMethod;

constexpr std::string_view kActions = "vumo_app_lib::actions";
constexpr std::string_view kImagePrefix = "image/";

std::string_view printed_method(PasteMethod m) {
  switch (m) {
    case PasteMethod::CtrlV: return "CtrlV";
    case PasteMethod::Direct: return "Direct";
    case PasteMethod::None: return "None";
    case PasteMethod::ShiftInsert: return "ShiftInsert";
    case PasteMethod::CtrlShiftV: return "CtrlShiftV";
    case PasteMethod::ExternalScript: return "ExternalScript";
  }
  return "?";
}

void log_first_read_after_chord(std::chrono::milliseconds since_chord) {
  log::debug(kClipboard, "Clipboard read {}ms after the paste chord", since_chord.count());
}

std::string json_number(double v) { return std::isfinite(v) ? fmt::format("{}", v) : std::string("null"); }

using Delivery = std::expected<void, std::string>;

// Why a text was not (wholly) pasted but left on the clipboard.
struct Withheld {
  notices::NoticeCode code;
  std::string reason;  // for the log
  std::optional<std::string> detail = std::nullopt;  // for the notice
  // A typing that stopped part way: what reached the window. The overlay's
  // card shows it, so that its last words are where the typing stopped.
  std::optional<std::string> typed = std::nullopt;
};

// Whether the delivery went through the transaction, which does its own
// submit key and clipboard handling; or whether a cancel came while the
// text still waited to go out, or another program held the keyboard, and
// nothing was pasted; or whether the text (or what of it was not typed) is
// left on the clipboard already, not pasted (`left`), and whether a cancel
// stopped its typing.
struct Delivered {
  bool by_transaction = false;
  bool withdrawn = false;
  bool keyboard_grabbed = false;
  std::optional<Withheld> left = std::nullopt;
  bool typing_cancelled = false;
  // A clipboard keeper took the text over and served it to the target: the
  // target's read is not seen, so no submit key may follow.
  bool read_unseen = false;
  // The chord waited for the keys or a grab, or a typing for the keys
  // before its first key reached the window, and another window than the
  // one focused at the release has the focus since: nothing was pasted.
  bool focus_moved = false;
};

std::expected<void, paste_tx::PasteTxError> run_transaction(const PasteServices& s,
                                                            const paste_tx::PasteTxRequest& request) {
  using Result = std::expected<void, paste_tx::PasteTxError>;
  auto [tx, rx] = make_oneshot<Result>();
  auto sender = std::make_shared<OneshotSender<Result>>(std::move(tx));
  auto* reliable = s.reliable_paste;
  s.main_thread->post([reliable, request, sender = std::move(sender)]() { sender->send(reliable->paste(request)); });
  auto reply = rx.wait();
  if (!reply)
    return std::unexpected(paste_tx::PasteTxError{paste_tx::PasteTxError::Kind::Unavailable,
                                                  "Main thread dropped the input request"});
  return std::move(*reply);
}

// How this paste waits for the keyboard to rest before it sends keys.
paste_input::KeyRest key_rest(const PasteServices& s) {
  return {.recording = s.recording, .limit = s.key_release_wait, .check = s.read_check};
}

// The line on the card of a newer dictation, recording while this text
// waits for the keys (its shortcut held for it), that says the text follows
// once they are let go. Looked at on every look at the keys: a recording
// that begins only after the wait did (a press soon after the release, its
// microphone still opening) gets the line as soon as it records. Taken back
// when the wait ends.
class ReleaseLine {
 public:
  explicit ReleaseLine(const PasteServices& s) : s_(s) {}
  ReleaseLine(const ReleaseLine&) = delete;
  ReleaseLine& operator=(const ReleaseLine&) = delete;
  ~ReleaseLine() { end(); }
  // True while the line shows.
  bool look() {
    if (!told_ && s_.recording()) {
      told_ = true;
      s_.show_waiting_for_release(true);
    }
    return told_;
  }
  void end() {
    if (std::exchange(told_, false)) s_.show_waiting_for_release(false);
  }

 private:
  const PasteServices& s_;
  bool told_ = false;
};

// Waits until no key of the keyboard is down (`paste_input::KeyRest`): the
// wait has no limit while a dictation records (its keys are held on
// purpose) and gives up after `key_release_wait` of held keys otherwise, or
// when `cancelled` holds. False when the keys stayed down or the dictation
// was cancelled. `on_wait` runs once when the wait begins; `release` is
// looked at at every look that finds a key down, and ended with the wait.
bool wait_until_keys_up(const PasteServices& s, const std::function<bool()>& cancelled, ReleaseLine& release,
                        const std::function<void()>& on_wait) {
  if (!s.input) return true;
  bool waited = false;
  const bool up = paste_input::wait_until_keys_up(
      *s.input, *s.clock, key_rest(s), cancelled,
      [&] {
        log::info(kClipboard, "Waiting for the keys to be released before pasting");
        waited = true;
        on_wait();
      },
      [&] { release.look(); });
  release.end();
  if (up && waited) log::debug(kClipboard, "Keys released; pasting");
  return up;
}

// What only the target's reading decides, after the paste step has shown
// its outcome: a text kept offered past the read wait that the target did
// read (the failure shown is then untrue), a submit key withheld (also when
// the focus moved away from the window the text went to).
struct LateOutcome {
  std::function<void()> read_after_wait;
  std::function<void()> unsubmitted;
  // The transaction's target has not read the text within the read wait;
  // `on_clipboard`: the clipboard holds the text meanwhile.
  std::function<void(bool on_clipboard)> not_read;
  // The transaction's chord to be sent again stayed back: another window
  // than the one focused at the release has the focus. The text is on the
  // clipboard.
  std::function<void()> focus_moved;
  // The typed text's window may not have read all of it (its keys went
  // unread for their keep time): the whole text goes on the clipboard.
  // Called on the keyboard's thread, with the paste lock free.
  std::function<void()> typed_unread;
  // Called under the paste lock once the delivery has run (the rest of a
  // typing that stopped is on the clipboard by then): a text left there
  // after that is a later delivery's.
  std::function<void()> delivery_ended;
};

// The window that has the keyboard focus: the chord goes to it, and only
// its program's reads of the offered text count. None when no window has
// the focus.
std::optional<std::uint64_t> focused_window(const PasteServices& s) {
  if (!s.input) return std::nullopt;
  return s.input->focused_window();
}

// The clipboard paste without the transaction. The text is offered by
// delayed rendering (for the chords terminals take, on PRIMARY too), so the
// paste sees when the target takes it: the previous clipboard and PRIMARY
// (every target of them) come back only once the target's
// reads have been quiet for `paste_delay_after_ms`, or after the read wait;
// a text that the target did not read is a failed paste. `waited_turn`:
// the paste waited behind the delivery before it.
// The window that had the keyboard focus when the text went out (the last
// chord's, or the typing's): the submit key goes only into it.
using FocusAtKeys = std::optional<std::uint64_t>;

std::expected<Delivered, std::string> clipboard_paste(const PasteServices& s, const settings::AppSettings& settings,
                                                      const std::string& text, const LateOutcome& late,
                                                      FocusAtKeys& focus_at_chord,
                                                      std::optional<std::uint64_t> focus_at_release,
                                                      const std::shared_ptr<PreparedPaste>& prepared,
                                                      const std::function<bool()>& cancelled,
                                                      const std::function<void()>& show_waiting,
                                                      const std::function<void()>& show_waiting_for_keyboard,
                                                      bool waited_turn) {
  platform::Clipboard& clipboard = *s.clipboard;
  Clock& clock = *s.clock;
  // An earlier text still waiting for its reader gives the clipboard back
  // first, so that what is saved now is the user's own.
  if (s.reliable_paste) s.reliable_paste->finish_pending();
  // The clipboard saved at the release, unless it changed since.
  std::optional<std::vector<platform::ClipboardItem>> saved = prepared ? prepared->saved() : std::nullopt;
  bool save_failed = false;
  if (saved) {
    log::debug(kClipboard, "Pasting with the clipboard saved at the release");
  } else {
    auto read = clipboard.read_all();
    if (read) {
      saved = std::move(*read);
    } else {
      log::warn(kClipboard, "Could not save the clipboard before pasting: {}", read.error());
      save_failed = true;
    }
  }
  auto offer = paste_tx::TextOffer::create(clipboard, clock, text,
                                           saved ? std::move(*saved) : std::vector<platform::ClipboardItem>{},
                                           log_first_read_after_chord, save_failed,
                                           paste_tx::save_primary(s.primary, settings.paste_method));
  if (auto published = offer->publish(); !published)
    return std::unexpected("Failed to write to clipboard: " + published.error());

  // Some targets see a new clipboard only after a while (a remote desktop
  // or a virtual machine's viewer forwards it to the program inside): the
  // wait lets the text reach them before the chord does, so it follows the
  // write, however long the text took to come.
  clock.sleep_for(std::chrono::milliseconds(settings.paste_delay_ms), CancelToken());
  const auto quiet = std::chrono::milliseconds(settings.paste_delay_after_ms);
  std::expected<void, std::string> chord;
  Clock::time_point chord_at;
  Clock::time_point deadline;
  // Keys pressed again during the delay would take the chord: it waits for
  // them. A hand that comes back between that look and the chord has its
  // grab take the chord's V (the target never asks for the text); the
  // chord goes out again once the keys are up.
  paste_input::GrabbedKeys grabbed(s.own_keys);
  // The chord itself looks at the keys once more on the main thread, right
  // before it goes out: a key that came down since the wait sends it back
  // to waiting. Keys held past the wait's limit, or a hand that keeps
  // coming back for as long, get the chord anyway. A chord sent `again`
  // stays back when the target has read the text meanwhile: one read is
  // one paste. A cancel that comes while the text waits (the keys held
  // are often the user's next dictation) withdraws it: nothing goes out
  // after a cancel.
  bool withdrawn = false;
  // Another program took the clipboard after reading the offer, before the
  // target did (a keeper); it serves the very text (`taken_over`) or its own
  // version of it.
  bool takeover_judged = false;
  bool taken_over = false;
  // When the target was seen asking the keeper that took the text over.
  std::optional<Clock::time_point> keeper_read_at;
  std::optional<Clock::time_point> grabbed_since;
  bool keyboard_grabbed = false;
  // A text that waited here (for the keys, for a grab, or to go out again
  // after a shortcut's grab took its chord) goes only into the window
  // focused at its release, as one that waited before the delivery
  // (`withhold`): the user may have moved on meanwhile (an Alt+Tab).
  bool moved_away = false;
  const auto send_chord = [&](bool again) {
    const auto first_look = clock.now();
    bool waited = again;
    for (;;) {
      // Keys held now are most often the shortcut of a newer dictation,
      // pressed since the look before the delivery: its card says that
      // this text follows once they are let go.
      ReleaseLine release(s);
      const bool up = wait_until_keys_up(s, cancelled, release, [&] { waited = true; }) &&
                      clock.now() - first_look < s.key_release_wait;
      if (again && offer->read_after_chord()) {
        log::info(kClipboard, "The target read the text while the keys were held; not sending the chord again");
        return;
      }
      if (cancelled()) {
        withdrawn = true;
        return;
      }
      if (waited && paste_input::focus_moved_since_release(focused_window(s), focus_at_release)) {
        chord = std::unexpected(std::string("another window has the focus"));
        moved_away = true;
        return;
      }
      grabbed.mark();
      focus_at_chord = focused_window(s);
      offer->chord_at_now(focus_at_chord ? std::optional(s.clipboard->window_client(*focus_at_chord)) : std::nullopt);
      chord_at = clock.now();
      deadline = chord_at + std::max<Clock::duration>(quiet, s.read_wait);
      if (!up) {
        chord = paste_input::run_paste_chord(*s.main_thread, *s.input, settings.paste_method, clock, &grabbed);
        return;
      }
      auto look = paste_input::run_paste_chord_while_keys_up(*s.main_thread, *s.input, settings.paste_method, clock,
                                                             &grabbed, cancelled);
      if (!look) {
        chord = std::unexpected(look.error());
        return;
      }
      if (*look == paste_input::ChordLook::Sent) {
        chord = {};
        return;
      }
      waited = true;
      // A grab that began since the look before the delivery: the chord
      // would go to the program that holds the keyboard.
      if (*look == paste_input::ChordLook::GrabbedElsewhere) {
        if (!grabbed_since) {
          grabbed_since = clock.now();
          show_waiting_for_keyboard();
        }
        if (clock.now() - *grabbed_since >= s.grabbed_keyboard_wait) {
          chord = std::unexpected(std::string("another program holds the keyboard"));
          keyboard_grabbed = true;
          return;
        }
        clock.sleep_for(s.read_check, CancelToken());
      }
    }
  };
  send_chord(false);
  if (withdrawn) {
  } else if (!chord) {
    clock.sleep_for(quiet, CancelToken());
  } else {
    bool told_waiting = false;
    for (;;) {
      const auto progress = offer->progress(clock.now(), quiet, deadline);
      // Another program owns the clipboard before the target read the offer:
      // a clipboard keeper that took the text over (or serves its own
      // version of it) serves the target, which reads it there, unseen by
      // the offer: the display shows the target's request for it.
      if (!takeover_judged && !offer->read_after_chord() && !offer->on_clipboard() && offer->adopted()) {
        takeover_judged = true;
        taken_over = offer->taken_over();
        if (taken_over) log::info(kClipboard, "A clipboard keeper took the text over; the target reads its copy");
      }
      if (takeover_judged) {
        if (!keeper_read_at && offer->target_asked_since_chord()) {
          keeper_read_at = clock.now();
          log::info(kClipboard, "The target read the clipboard's text from the program that owns it now");
        }
        if (keeper_read_at ? clock.now() - *keeper_read_at >= quiet : clock.now() >= deadline) break;
      } else if (progress != paste_tx::TextOffer::Progress::Waiting) {
        break;
      }
      if (!told_waiting && !offer->read_after_chord() && clock.now() - chord_at >= s.waiting_for_paste_after) {
        told_waiting = true;
        show_waiting();
      }
      if (!offer->read_after_chord() && grabbed.resend_due()) {
        log::info(kClipboard, "A shortcut held again took the paste chord; sending it again once the keys are up");
        send_chord(true);
        if (withdrawn) break;
        if (!chord) {
          clock.sleep_for(quiet, CancelToken());
          break;
        }
        continue;
      }
      clock.sleep_for(s.read_check, CancelToken());
    }
  }

  // The target was seen reading what another program serves now: the paste
  // went to it (`keeper_read`: the keeper's copy of this very text).
  const bool read_elsewhere = takeover_judged && keeper_read_at.has_value();
  const bool keeper_read = taken_over && read_elsewhere;
  const bool unread = !withdrawn && chord && !offer->read_after_chord() && !taken_over;
  // The text stays on the clipboard for the user to paste.
  bool kept_on_clipboard = false;
  if (taken_over) {
    // The user's clipboard comes back once the target has read the keeper's
    // copy (the keeper keeps what is given back); left as the text when
    // asked, which is written again after the paste. A text no window was
    // seen reading stays with the keeper.
    if (!keeper_read || settings.clipboard_handling == ClipboardHandling::CopyToClipboard) {
      (void)offer->restore_primary();
    } else if (offer->taken_over()) {
      (void)offer->give_back_taken_over();
    } else {
      (void)offer->restore_primary();
      log::info(kClipboard, "The clipboard changed during the paste; leaving it untouched");
    }
  } else if (unread && s.reliable_paste && offer->still_ours()) {
    // The target may be frozen with the chord queued: it reads the text,
    // not the old clipboard, when it wakes; the clipboard comes back then.
    // PRIMARY gets the user's selection back at once.
    kept_on_clipboard = offer->on_clipboard();
    // A text that waited its turn behind one left on the clipboard goes
    // after it there, should a newer paste find it still unread: both
    // were told to be on the clipboard.
    s.reliable_paste->keep_until_read(offer, late.read_after_wait, waited_turn);
  } else if (offer->still_ours()) {
    const bool image = std::ranges::any_of(offer->snapshot(), [](const platform::ClipboardItem& item) {
      return item.target.starts_with(kImagePrefix);
    });
    if (image) log::info(kClipboard, "Restoring image to clipboard");
    (void)offer->restore();
  } else if (offer->taken_over()) {
    // A keeper that took the text over once it was read, or with nothing
    // pasted: nothing is left to wait for.
    log::info(kClipboard, "A clipboard keeper took the text over; giving the clipboard back");
    (void)offer->give_back_taken_over();
  } else {
    log::info(kClipboard, "The clipboard changed during the paste; leaving it untouched");
  }
  if (withdrawn) return Delivered{.withdrawn = true};
  if (keyboard_grabbed) return Delivered{.keyboard_grabbed = true};
  if (moved_away) return Delivered{.focus_moved = true};
  if (!chord) return std::unexpected(chord.error());
  if (read_elsewhere) return Delivered{.read_unseen = true};
  if (!offer->read_after_chord()) {
    const auto waited = std::max(quiet, s.read_wait).count();
    std::string reason = fmt::format("no application read the text within {} ms", waited);
    // Another program that copied the very text keeps it there for the
    // user as well.
    const auto taken_over = [&] {
      if (offer->on_clipboard()) return false;
      auto now = clipboard.read_text();
      return now && *now == text;
    };
    if (kept_on_clipboard || taken_over())
      return Delivered{.left = Withheld{notices::NoticeCode::PasteNotTaken, std::move(reason)}};
    return Delivered{.left = Withheld{notices::NoticeCode::PasteNotTakenInHistory, std::move(reason)}};
  }
  return Delivered{};
}

// Leaves `text` on the clipboard for the user (`LeftOnClipboard`): after
// the text left before when this delivery waited its turn behind it.
std::expected<void, std::string> leave_on_clipboard(const PasteServices& s, const std::string& text,
                                                    bool waited_turn) {
  if (!s.left_on_clipboard) {
    if (auto written = s.clipboard->write_text(text); !written) return std::unexpected(written.error());
    return {};
  }
  return s.left_on_clipboard->leave(*s.clipboard, text, waited_turn);
}

// The end of a typing that stopped before the end of `text`: what was not
// typed goes on the clipboard (the whole text is in History), for the user
// to paste where it belongs. A cancel before the first character withdraws
// the text as before a paste chord: nothing went out, and the clipboard
// stays the user's.
std::expected<Delivered, std::string> typing_stopped(const PasteServices& s, const std::string& text,
                                                     const paste_input::TypingFailed& failed, bool waited_turn) {
  using notices::NoticeCode;
  if (failed.cancelled && failed.rest.size() >= text.size()) return Delivered{.withdrawn = true};
  // Everything went out, yet the typing failed: nothing to leave.
  if (failed.rest.empty() || !s.clipboard) return std::unexpected(failed.message);
  if (auto written = leave_on_clipboard(s, failed.rest, waited_turn); !written)
    return std::unexpected(failed.message + "; and failed to write the rest to clipboard: " + written.error());
  // Not one character reached the window: the window did not take the
  // text, or what stopped the typing kept it back, as its notice says.
  const bool nothing_typed = failed.rest.size() >= text.size();
  TypingStopNotice told = typing_stop_notice(failed.cause, failed.cancelled, nothing_typed);
  std::string reason = failed.message;
  // The application's end stopped the typing: what it left on the
  // clipboard outlives it only in a clipboard manager's keeping. Without
  // one, the window holds the text up to where typing stopped and History
  // the whole of it; a window that took none of it did not take the text.
  if (s.ending()) {
    using HandOver = platform::Clipboard::HandOver;
    const HandOver handed = s.clipboard->hand_over(s.hand_over_limit);
    if (handed != HandOver::Kept && handed != HandOver::NotOwner) {
      told = {nothing_typed ? NoticeCode::PasteNotTakenInHistory : NoticeCode::TypingStoppedByQuit, {}};
      reason += handed == HandOver::NoManager ? "; no clipboard manager keeps the rest at the end"
                                              : "; the clipboard manager did not keep the rest at the end";
    }
  }
  Withheld left{told.code, std::move(reason)};
  // Nothing typed: the title says it all, or the reason does.
  if (nothing_typed) {
    if (!told.reason.empty()) left.detail = std::string(told.reason);
  } else {
    left.detail = typing_stopped_detail(text, failed.rest);
    left.typed = text.substr(0, text.size() - failed.rest.size());
    if (!told.reason.empty()) *left.detail += " (" + std::string(told.reason) + ")";
  }
  return Delivered{.left = std::move(left), .typing_cancelled = failed.cancelled};
}

Delivery external_script(const settings::AppSettings& settings, const std::string& text) {
  if (!settings.external_script_path || settings.external_script_path->empty())
    return std::unexpected(std::string("External script path is not configured"));
  const std::string& path = *settings.external_script_path;
  log::info(kClipboard, "Pasting via external script: {}", path);
  process::SpawnOptions options;
  options.program = path;
  options.args = {path, text};
  options.null_streams = true;
  auto child = process::Child::spawn(options);
  if (!child) return std::unexpected(fmt::format("Failed to execute external script '{}': {}", path, child.error().message()));
  auto status = child->wait();
  if (!status) return std::unexpected(fmt::format("Failed to execute external script '{}': {}", path, status.error().message()));
  if (status->signalled || status->code != 0) {
    const std::string code = status->signalled ? status->describe() : std::to_string(status->code);
    return std::unexpected(fmt::format("External script '{}' failed with exit code {}", path, code));
  }
  return {};
}

// Steps after the settings read, up to the end of the delivery. The submit
// key goes only into the window that had the focus at the release
// (`focus_at_release`).
std::expected<Delivered, std::string> deliver(const PasteServices& s, const settings::AppSettings& settings,
                                              const std::string& text, const LateOutcome& late,
                                              const std::shared_ptr<PreparedPaste>& prepared,
                                              std::optional<std::uint64_t> focus_at_release,
                                              const std::function<bool()>& cancelled,
                                              const std::function<void()>& show_waiting_for_paste,
                                              const std::function<void()>& show_waiting_for_keyboard,
                                              bool waited_turn) {
  Delivery delivered;
  FocusAtKeys focus_at_keys;
  bool read_unseen = false;
  const PasteMethod method = settings.paste_method;
  if (pastes_through_clipboard(method)) {
    if (settings.reliable_paste && s.reliable_paste) {
      auto tx = run_transaction(s, {.text = text,
                                    .method = method,
                                    .auto_submit = settings.auto_submit,
                                    .auto_submit_key = settings.auto_submit_key,
                                    .copy_to_clipboard =
                                        settings.clipboard_handling == ClipboardHandling::CopyToClipboard,
                                    .focus_at_release = focus_at_release,
                                    .on_unsubmitted = late.unsubmitted,
                                    .on_unread = late.not_read,
                                    .on_read_after_wait = late.read_after_wait,
                                    .on_focus_moved = late.focus_moved,
                                    .own_keys = s.own_keys,
                                    .keys = key_rest(s),
                                    .waited_turn = waited_turn});
      if (tx) return Delivered{true};
      // The text was offered but never pasted: a failure, not a second try.
      if (tx.error().kind == paste_tx::PasteTxError::Kind::ChordFailed) return std::unexpected(tx.error().message);
      log::warn(kClipboard, "Reliable paste unavailable ({}); falling back to legacy paste", tx.error().message);
    }
    auto pasted = clipboard_paste(s, settings, text, late, focus_at_keys, focus_at_release, prepared, cancelled,
                                  show_waiting_for_paste, show_waiting_for_keyboard, waited_turn);
    if (!pasted) return std::unexpected(pasted.error());
    if (pasted->withdrawn || pasted->keyboard_grabbed || pasted->focus_moved || pasted->left) return pasted;
    read_unseen = pasted->read_unseen;
  } else if (method == PasteMethod::Direct) {
    // What the text waits for in the middle is shown, not the words of
    // the dictation that is being typed.
    const auto waiting = [&](platform::KeyboardSimulator::Wait wait) {
      if (wait == platform::KeyboardSimulator::Wait::Grab) {
        show_waiting_for_keyboard();
      } else {
        show_waiting_for_paste();
      }
    };
    auto typed = paste_input::type_text_directly(*s.input, text, *s.clock, key_rest(s), s.own_keys, cancelled,
                                                 waiting, focus_at_release, late.typed_unread);
    if (!typed && typed.error().focus_left_release) return Delivered{.focus_moved = true};
    if (!typed) return typing_stopped(s, text, typed.error(), waited_turn);
    focus_at_keys = typed->focus;
  } else if (method == PasteMethod::None) {
    log::info(kClipboard, "PasteMethod::None selected - skipping paste action");
  } else {
    // The script types into the window focused when it starts.
    focus_at_keys = focused_window(s);
    delivered = external_script(settings, text);
  }
  if (!delivered) return std::unexpected(delivered.error());

  if (method != PasteMethod::None && settings.auto_submit && read_unseen) {
    // A Return sent without a read seen might come before the text.
    log::warn(kClipboard, "Skipping auto-submit: a clipboard keeper served the text, its read is not seen");
    late.unsubmitted();
  } else if (method != PasteMethod::None && settings.auto_submit && focus_at_keys != focus_at_release) {
    // The user moved on to another window before the text came: it goes
    // where the focus is, but a Return there was never dictated.
    log::warn(kClipboard, "Skipping auto-submit: the text went to another window than the one focused at the release");
    late.unsubmitted();
  } else if (method != PasteMethod::None && settings.auto_submit) {
    s.clock->sleep_for(std::chrono::milliseconds(50), CancelToken());
    // The text went out before a cancel and stays; the key that would send
    // it on is looked at against the cancel on the main thread right before
    // it goes, as the chord is, and stays back after one.
    auto submit = paste_input::run_auto_submit(*s.main_thread, *s.input, settings.auto_submit_key, focus_at_keys,
                                               cancelled);
    if (!submit) {
      log::warn(kClipboard, "Paste succeeded, but auto-submit failed: {}", submit.error());
    } else if (!*submit && cancelled()) {
      log::info(kClipboard, "Skipping auto-submit: the dictation was cancelled after its text went out");
    } else if (!*submit) {
      log::warn(kClipboard, "Skipping auto-submit: another window has the focus since the paste");
      late.unsubmitted();
    }
  }
  if (settings.clipboard_handling == ClipboardHandling::CopyToClipboard) {
    if (auto written = s.clipboard->write_text(text); !written)
      return std::unexpected("Failed to write to clipboard: " + written.error());
  }
  return Delivered{false};
}

// The text left on the clipboard because it waited its turn while the user
// moved to another window.
Withheld focus_moved_since_release() {
  return {notices::NoticeCode::PasteFocusMoved, "the text waited its turn and another window has the focus now"};
}

// The text left on the clipboard because another program held the keyboard.
Withheld keyboard_grabbed_elsewhere() {
  return {notices::NoticeCode::PasteKeyboardGrabbed, "another program holds the keyboard"};
}

// Whether another program holds the keyboard and goes on holding it for
// `s.grabbed_keyboard_wait` (a grab of this process's own key listener
// lasts while it decides a key press, at most its time limit).
// `on_wait` runs once when the wait begins (the grab held the paste back).
bool keyboard_stays_grabbed(const PasteServices& s, const std::function<bool()>& cancelled,
                            const std::function<void()>& on_wait) {
  if (!s.input) return false;
  const auto grabbed = [&] {
    auto locked = s.input->lock();
    return locked && locked->keyboard().keyboard_grabbed_elsewhere();
  };
  const auto first_look = s.clock->now();
  for (bool told = false; grabbed(); told = true) {
    if (!told) on_wait();
    if (cancelled() || s.clock->now() - first_look >= s.grabbed_keyboard_wait) return !cancelled();
    s.clock->sleep_for(s.read_check, CancelToken());
  }
  return false;
}

// Whether the paste must not go out: keys that stay down, another program
// that holds the keyboard, or a text whose turn comes while another window
// has the focus than the one focused at the release. The user dictated into
// that window: a text that waited (behind an earlier text still going out,
// for the keys, for a grab) or came long after the release must not go
// into the window the user has moved on to since. `waited_turn`: an
// earlier delivery held this one back.
std::optional<Withheld> withhold(const PasteServices& s, const settings::AppSettings& settings,
                                 const PasteRequest& request, const std::function<bool()>& cancelled,
                                 bool waited_turn) {
  if (settings.paste_method == PasteMethod::None) return std::nullopt;
  const auto focus_moved = [&] {
    return paste_input::focus_moved_since_release(focused_window(s), request.focus_at_release);
  };
  if (request.long_overdue && focus_moved())
    return Withheld{notices::NoticeCode::PasteFocusMoved,
                    "the text came long after the release and another window has the focus now"};
  bool waited = waited_turn;
  // The overlay says why the text has not come yet; while a newer
  // dictation records, holding the keys (its shortcut), its card says that
  // this text follows once they are let go.
  ReleaseLine release(s);
  const auto tell_user = [&] {
    waited = true;
    if (!release.look() && s.dictation_epoch() == request.epoch) s.show_waiting_for_keys();
  };
  const bool up = wait_until_keys_up(s, cancelled, release, tell_user);
  if (!up && !cancelled())
    return Withheld{notices::NoticeCode::PasteKeysHeld,
                    fmt::format("keys stayed held down for {} ms", s.key_release_wait.count())};
  // Keys sent now would go to the program that holds the keyboard (a
  // screen locker, a password prompt), not to the window the text is for.
  const bool sends_keys = settings.paste_method != PasteMethod::ExternalScript;
  const auto tell_grabbed = [&] {
    waited = true;
    if (s.dictation_epoch() == request.epoch && !s.recording()) s.show_waiting_for_keyboard();
  };
  if (sends_keys && keyboard_stays_grabbed(s, cancelled, tell_grabbed)) return keyboard_grabbed_elsewhere();
  if (sends_keys && waited && focus_moved()) return focus_moved_since_release();
  return std::nullopt;
}

// Holds back what the target's reading decides (`LateOutcome`) until the
// paste step has shown its own outcome, whichever comes first, so that the
// step's display never undoes it.
class OutcomeGate {
 public:
  // Runs `action` now when the outcome is shown, else once it is.
  void run(std::function<void()> action) {
    {
      std::lock_guard lock(mutex_);
      if (!open_) {
        pending_.push_back(std::move(action));
        return;
      }
    }
    action();
  }
  // The outcome is shown.
  void open() {
    std::vector<std::function<void()>> pending;
    {
      std::lock_guard lock(mutex_);
      open_ = true;
      pending.swap(pending_);
    }
    for (auto& action : pending) action();
  }

 private:
  std::mutex mutex_;
  bool open_ = false;
  std::vector<std::function<void()>> pending_;
};

// The reports of a dictation's delivery that come after the paste step:
// they concern that dictation only while no newer one has started.
LateOutcome late_outcome(const PasteServices& s, std::uint64_t epoch, const std::shared_ptr<OutcomeGate>& gate,
                         const std::string& text, bool hooked, bool waited_turn) {
  using notices::NoticeCode;
  auto current = [dictation_epoch = s.dictation_epoch, epoch] { return dictation_epoch() == epoch; };
  LateOutcome late;
  // The target read the text after all: the notice that it did not take
  // it was untrue, also once a newer dictation has begun (its success would
  // leave that notice). The overlay is that dictation's then.
  late.read_after_wait = [gate, current, clear = s.clear_notice, hide = s.hide_overlay] {
    gate->run([current, clear, hide] {
      log::info(kActions, "The target read the text after the read wait; withdrawing the paste failure");
      clear(notices::NoticeSource::Delivery, NoticeCode::PasteNotTaken);
      if (current()) hide();
    });
  };
  // The paste the transaction reported gone out was not taken: the user
  // learns where the text is, as after a plain paste nobody read.
  late.not_read = [gate, current, text, hooked, raise = s.raise_notice, store = s.store_notice](bool on_clipboard) {
    gate->run([current, text, hooked, raise, store, on_clipboard] {
      if (on_clipboard) {
        log::warn(kActions, "Text not pasted (no application read it within the read wait); left on the clipboard");
      } else {
        log::warn(kActions, "Text not pasted (no application read it within the read wait); the text is in History");
      }
      notices::Notice notice{on_clipboard ? NoticeCode::PasteNotTaken : NoticeCode::PasteNotTakenInHistory,
                             notices::NoticeLevel::Warning, notices::NoticeSource::Delivery, std::nullopt, hooked};
      if (current()) {
        notice.text = text;
        raise(notice);
      } else {
        store(notice);
      }
    });
  };
  // The text that went out waited to go out again, while the user moved
  // on: it is told as a text the paste step withholds.
  late.focus_moved = [gate, current, text, hooked, raise = s.raise_notice, store = s.store_notice] {
    gate->run([current, text, hooked, raise, store] {
      const Withheld withheld = focus_moved_since_release();
      log::warn(kActions, "Text not pasted ({}); left on the clipboard", withheld.reason);
      notices::Notice notice{withheld.code, notices::NoticeLevel::Warning, notices::NoticeSource::Delivery,
                             withheld.detail, hooked};
      if (current()) {
        notice.text = text;
        raise(notice);
      } else {
        store(notice);
      }
    });
  };
  // How many texts had been left on the clipboard by the delivery's end.
  auto left_by_end = std::make_shared<std::atomic<std::uint64_t>>(0);
  late.delivery_ended = [left = s.left_on_clipboard, left_by_end] {
    if (left) *left_by_end = left->left();
  };
  // Once for the text, however many of its keys go unread. That is seconds
  // after its typing: a text a later delivery left on the clipboard since,
  // told to be there, stays, and this one goes after it; as any text left,
  // it also goes after the one it waited its turn behind.
  late.typed_unread = [gate, current, text, hooked, waited_turn, left_by_end, raise = s.raise_notice,
                       store = s.store_notice, clipboard = s.clipboard, left = s.left_on_clipboard,
                       lock = s.paste_lock, told = std::make_shared<std::atomic<bool>>(false)] {
    if (told->exchange(true) || !clipboard) return;
    gate->run([current, text, hooked, waited_turn, left_by_end, raise, store, clipboard, left, lock] {
      std::unique_lock<PasteLock> held;
      if (lock) held = std::unique_lock(*lock);
      std::expected<void, std::string> written;
      if (left) {
        written = left->leave_late(*clipboard, text, waited_turn, *left_by_end);
      } else if (auto own = clipboard->write_text(text); !own) {
        written = std::unexpected(own.error());
      }
      if (!written) {
        log::warn(kActions, "The window may not have read all of the typed text, and the clipboard could not take it: {}",
                  written.error());
        return;
      }
      log::warn(kActions, "The window may not have read all of the typed text; the whole text is on the clipboard");
      notices::Notice notice{NoticeCode::TypingMayNotHaveArrived, notices::NoticeLevel::Warning,
                             notices::NoticeSource::Delivery, std::nullopt, hooked};
      if (current()) {
        notice.text = text;
        raise(notice);
      } else {
        store(notice);
      }
    });
  };
  late.unsubmitted = [gate, current, raise = s.raise_notice, store = s.store_notice] {
    gate->run([current, raise, store] {
      const notices::Notice notice{NoticeCode::PasteNotSubmitted, notices::NoticeLevel::Warning,
                                   notices::NoticeSource::Dictation, std::nullopt};
      if (current()) {
        raise(notice);
      } else {
        store(notice);
      }
    });
  };
  return late;
}

// The ending of a dictation a cancel ended before its text went out. Its
// display goes back only while it is still the newest dictation: one that
// began since (also after the cancel) keeps the overlay and the tray. The
// user is told only when a newer dictation had begun before the cancel,
// which was then meant for what the user saw.
void abandon_cancelled(const PasteServices& s, const PasteRequest& request) {
  log::debug(kActions, "Transcription operation cancelled before paste");
  if (s.dictation_epoch() == request.epoch) {
    s.hide_overlay();
    s.set_tray_idle();
  }
  // The pipeline stored its row before the hand-off.
  if (s.followed_at_cancel(request.cancel_snapshot, request.epoch))
    s.store_notice(earlier_dictation_cancelled_notice(true));
}

// How much of the text around the point where its typing stopped the
// notice quotes, on each side.
constexpr std::size_t kExcerptWords = 3;
constexpr std::size_t kExcerptChars = 24;
constexpr std::string_view kEllipsis = "\u2026";

// At most `kExcerptWords` words and `kExcerptChars` characters of `part`
// next to the stop: its end (`at_end`) or its start, with its white space as
// the text has it (the rest on the clipboard may begin with a space), and an
// ellipsis where the text goes on.
std::string excerpt(std::string_view part, bool at_end) {
  std::u32string chars = text::decode_utf8(part);
  if (at_end) std::ranges::reverse(chars);
  std::size_t taken = 0;
  std::size_t words = 0;
  bool in_word = false;
  for (; taken < chars.size() && taken < kExcerptChars; ++taken) {
    const bool space = text::is_whitespace(chars[taken]);
    if (!space && !in_word && words++ == kExcerptWords) break;
    in_word = !space;
  }
  std::u32string shown = chars.substr(0, taken);
  const bool goes_on = taken < chars.size();
  // The space before a word left out belongs to the ellipsis.
  if (goes_on)
    while (!shown.empty() && text::is_whitespace(shown.back())) shown.pop_back();
  if (at_end) std::ranges::reverse(shown);
  const std::string words_text = text::encode_utf8(shown);
  if (!goes_on) return words_text;
  return at_end ? std::string(kEllipsis) + words_text : words_text + std::string(kEllipsis);
}

}  // namespace

std::string typing_stopped_detail(std::string_view text, std::string_view rest) {
  const std::string_view typed = text.substr(0, text.size() - std::min(rest.size(), text.size()));
  return fmt::format("{}/{} \"{}\" | \"{}\"", text::decode_utf8(typed).size(), text::decode_utf8(text).size(),
                     excerpt(typed, true), excerpt(rest, false));
}

TypingStopNotice typing_stop_notice(platform::KeyboardSimulator::StopCause cause, bool cancelled, bool nothing_typed) {
  using Cause = platform::KeyboardSimulator::StopCause;
  using notices::NoticeCode;
  if (cancelled) return {NoticeCode::TypingCancelled, {}};
  // Where no code names the cause: the window took part of the text, or
  // none of it.
  const NoticeCode partly = nothing_typed ? NoticeCode::PasteNotTaken : NoticeCode::PasteIncomplete;
  switch (cause) {
    case Cause::FocusMoved: return {NoticeCode::TypingFocusMoved, {}};
    // A window gone before it showed it read a key leaves the whole text
    // on the clipboard, not a rest: pasting it where the window showed a
    // part would repeat that part.
    case Cause::WindowClosed:
      return {nothing_typed ? NoticeCode::TypingWindowClosedWholeText : NoticeCode::TypingWindowClosed, {}};
    case Cause::Click: return {NoticeCode::TypingStoppedByClick, {}};
    case Cause::KeysHeld: return {NoticeCode::PasteKeysHeld, {}};
    case Cause::KeyboardGrabbed:
    case Cause::GrabTookKeys: return {NoticeCode::PasteKeyboardGrabbed, {}};
    case Cause::KeyPressed: return {NoticeCode::TypingStoppedByKey, {}};
    case Cause::LayoutChanged: return {NoticeCode::TypingLayoutChanged, {}};
    // A window that took nothing is told as such; one that took a part
    // and then fell silent has a title of its own.
    case Cause::NoAnswer:
      if (nothing_typed) return {partly, "window stopped reading the keys"};
      return {NoticeCode::TypingWindowSilent, {}};
    case Cause::SpareKeysRunOut: return {NoticeCode::TypingSpareKeysRunOut, {}};
    case Cause::Stopped:
    case Cause::NotStopped: break;
  }
  return {partly, {}};
}

notices::Notice earlier_dictation_cancelled_notice(bool in_history) {
  // The dictation's slot, not the delivery's: the delivery notice of an
  // earlier text whose rest is still on the clipboard stays.
  return {notices::NoticeCode::PasteFailed, notices::NoticeLevel::Warning, notices::NoticeSource::Dictation,
          std::string("A cancel ended this dictation before its text was pasted: a newer dictation had begun since "
                      "its release.") +
              (in_history ? " Its text is in History." : "")};
}

bool pastes_through_clipboard(PasteMethod m) {
  return m == PasteMethod::CtrlV || m == PasteMethod::ShiftInsert || m == PasteMethod::CtrlShiftV;
}

std::string_view outcome_name(TranscriptionOutcome outcome) {
  switch (outcome) {
    case TranscriptionOutcome::Typed: return "typed";
    case TranscriptionOutcome::Empty: return "empty";
    case TranscriptionOutcome::Silent: return "silent";
    case TranscriptionOutcome::Failed: return "failed";
  }
  return "failed";
}

std::string transcription_complete_json(TranscriptionOutcome outcome, double audio_seconds, double wait_seconds) {
  return fmt::format(R"({{"outcome":"{}","audio_seconds":{},"wait_seconds":{}}})", outcome_name(outcome),
                     json_number(audio_seconds), json_number(wait_seconds));
}

void emit_transcription_complete(EventSink& events, Clock& clock, TranscriptionOutcome outcome,
                                 std::uint64_t sample_count, Clock::time_point stopped_at) {
  const auto now = clock.now();
  const double wait = stopped_at > now ? 0.0 : std::chrono::duration<double>(now - stopped_at).count();
  const double audio = static_cast<double>(sample_count) / 16000.0;
  events.emit(kTranscriptionCompleteEvent, transcription_complete_json(outcome, audio, wait));
}

void paste_transcription(const PasteServices& s, PasteRequest request) {
  const std::function<bool()> cancelled = [&] { return s.cancel_counter() != request.cancel_snapshot; };
  if (cancelled()) {
    abandon_cancelled(s, request);
    return;
  }
  std::expected<Delivered, std::string> result;
  std::optional<Withheld> withheld;
  std::string text;  // as delivered, or kept
  auto gate = std::make_shared<OutcomeGate>();
  // Opened on every way out, after the outcome's display.
  struct OpenAtEnd {
    OutcomeGate& gate;
    ~OpenAtEnd() { gate.open(); }
  } open_at_end{*gate};
  {
    // An earlier text still going out (typed, or waiting for its reader)
    // holds this one back: the window it was dictated into may have lost
    // the focus meanwhile (`withhold`).
    std::unique_lock lock(*s.paste_lock, std::try_to_lock);
    const bool waited_turn = !lock.owns_lock();
    if (waited_turn) {
      log::info(kClipboard, "Waiting for the text before this one to go out");
      lock.lock();
    }
    // A cancel may have come while this paste waited for an earlier one.
    if (cancelled()) {
      lock.unlock();
      abandon_cancelled(s, request);
      return;
    }
    const settings::AppSettings settings = s.get_settings();
    text = std::move(request.text);
    if (settings.append_trailing_space) text += ' ';
    log::info(kClipboard, "Using paste method: {}, delay before: {}ms, delay after: {}ms",
              printed_method(settings.paste_method), settings.paste_delay_ms, settings.paste_delay_after_ms);
    withheld = withhold(s, settings, request, cancelled, waited_turn);
    // A cancel may come while the paste waits for the keys, before its
    // chord or while it waits to send it again: the text does not go out.
    bool withdrawn = !withheld && cancelled();
    if (!withheld && !withdrawn) {
      // The overlay says why the text has not come yet, unless a newer
      // dictation shows there.
      const auto show_waiting_for_paste = [&] {
        if (s.dictation_epoch() == request.epoch && !s.recording()) s.show_waiting_for_paste();
      };
      const auto show_waiting_for_keyboard = [&] {
        if (s.dictation_epoch() == request.epoch && !s.recording()) s.show_waiting_for_keyboard();
      };
      const LateOutcome late = late_outcome(s, request.epoch, gate, text, request.hooked, waited_turn);
      result = deliver(s, settings, text, late, request.prepared, request.focus_at_release, cancelled,
                       show_waiting_for_paste, show_waiting_for_keyboard, waited_turn);
      late.delivery_ended();
      withdrawn = result && result->withdrawn;
      if (result && result->keyboard_grabbed) withheld = keyboard_grabbed_elsewhere();
      if (result && result->focus_moved) withheld = focus_moved_since_release();
    }
    if (withdrawn) {
      lock.unlock();
      abandon_cancelled(s, request);
      return;
    }
    if (withheld) {
      if (auto written = leave_on_clipboard(s, text, waited_turn); !written) {
        result = std::unexpected(fmt::format("Not pasted ({}), and failed to write to clipboard: {}",
                                             withheld->reason, written.error()));
        withheld.reset();
      }
    }
  }

  const bool current = s.dictation_epoch() == request.epoch;
  using notices::Notice;
  using notices::NoticeCode;
  using notices::NoticeLevel;
  using notices::NoticeSource;
  // A dictation that did not reach the target: its notice shows at once
  // while it is still the current dictation, else it waits in the store.
  // The overlay's card shows the text the notice is about; of a typing
  // that stopped part way, the part the window got.
  std::optional<std::string> typed;
  const auto with_text = [&](Notice notice) {
    notice.text = typed ? *typed : text;
    return notice;
  };
  const auto end_undelivered = [&](const Notice& notice) {
    if (current) {
      s.raise_notice(with_text(notice));
      s.set_tray_idle();
    } else {
      s.store_notice(notice);
    }
    emit_transcription_complete(*s.events, *s.clock, TranscriptionOutcome::Failed, request.sample_count,
                                request.stopped_at);
  };
  if (withheld) {
    // Kept in History by the pipeline; the clipboard holds it now.
    log::warn(kActions, "Text not pasted ({}); left on the clipboard", withheld->reason);
    return end_undelivered(
        Notice{withheld->code, NoticeLevel::Warning, NoticeSource::Delivery, withheld->detail, request.hooked});
  }
  if (result && result->left) {
    // The text, or what of it was not typed, is on the clipboard already.
    const Withheld& left = *result->left;
    const Notice notice{left.code, NoticeLevel::Warning, NoticeSource::Delivery, left.detail, request.hooked};
    typed = left.typed;
    if (left.code == NoticeCode::TypingStoppedByQuit) {
      log::warn(kActions, "Text typed only in part ({}); the rest is not kept on the clipboard, the text is in History",
                left.reason);
    } else if (left.code == NoticeCode::PasteNotTakenInHistory) {
      log::warn(kActions, "Text not pasted ({}); the clipboard holds something else, the text is in History",
                left.reason);
    } else if (left.detail && left.code != NoticeCode::PasteNotTaken) {
      log::warn(kActions, "Text typed only in part ({}); the rest of the text is on the clipboard", left.reason);
    } else {
      log::warn(kActions, "Text not pasted ({}); left on the clipboard", left.reason);
    }
    if (result->typing_cancelled) {
      // The cancel ends the dictation as any cancel does, and the user is
      // told what it left where they cancelled, while it is the newest.
      log::info(kActions, "Transcription operation cancelled while its text was typed");
      if (current) {
        s.raise_notice(with_text(notice));
        s.set_tray_idle();
      } else {
        s.store_notice(notice);
      }
      return;
    }
    return end_undelivered(notice);
  }
  if (result) {
    log::debug(kActions, "Text pasted successfully in {}", text::debug_duration(s.clock->now() - request.requested_at));
    if (current) s.clear_dictation_notices();
    if (request.notice || request.post_process_failed) {
      Notice notice = request.notice ? *request.notice
                                     : Notice{NoticeCode::PostProcessFailed, NoticeLevel::Warning,
                                              NoticeSource::Dictation, std::nullopt};
      if (current) {
        s.raise_notice(with_text(notice));
      } else {
        s.store_notice(notice);
      }
    } else if (current) {
      s.hide_overlay();
    }
    if (current) s.set_tray_idle();
    emit_transcription_complete(*s.events, *s.clock, TranscriptionOutcome::Typed, request.sample_count,
                                request.stopped_at);
    return;
  }
  log::error(kActions, "Failed to paste transcription: {}", result.error());
  end_undelivered(Notice{NoticeCode::PasteFailed, NoticeLevel::Error, NoticeSource::Delivery, std::nullopt});
}

}  // namespace vumo::clipboard
