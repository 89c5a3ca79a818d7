#include "paste_input/input.h"

#include <span>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "base/sync/oneshot.h"
#include "base/text/unicode.h"

namespace vumo::paste_input {

using platform::Key;
using platform::KeyDirection;
using settings::AutoSubmitKey;
using settings::PasteMethod;

void InputSimulator::install(std::unique_ptr<platform::KeyboardSimulator> keyboard) {
  std::lock_guard lock(mutex_);
  std::lock_guard installing(keyboard_mutex_);
  keyboard_ = std::move(keyboard);
}

std::shared_ptr<platform::KeyboardSimulator> InputSimulator::installed() {
  std::lock_guard lock(keyboard_mutex_);
  return keyboard_;
}

std::expected<InputSimulator::Locked, std::string> InputSimulator::lock() {
  std::unique_lock lock(mutex_);
  // Only an operation holding `mutex_` replaces the keyboard.
  platform::KeyboardSimulator* keyboard = installed().get();
  if (!keyboard) return std::unexpected(std::string("Input simulator state is not initialized"));
  return Locked(std::move(lock), keyboard);
}

std::optional<InputSimulator::Locked> InputSimulator::try_lock() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  platform::KeyboardSimulator* keyboard = installed().get();
  if (!keyboard) return std::nullopt;
  return Locked(std::move(lock), keyboard);
}

std::optional<std::uint64_t> InputSimulator::focused_window() {
  const auto keyboard = installed();
  if (!keyboard) return std::nullopt;
  return keyboard->focused_window();
}

bool InputSimulator::close(std::chrono::milliseconds limit) {
  if (const auto keyboard = installed()) keyboard->stop_sending();
  std::unique_lock lock(mutex_, limit);
  if (!lock.owns_lock()) return false;
  std::shared_ptr<platform::KeyboardSimulator> closed;
  {
    std::lock_guard closing(keyboard_mutex_);
    closed = std::move(keyboard_);
  }
  // No operation finds the keyboard from here on, so its end need not hold
  // the others off, and must not: it waits for its own thread, whose tells
  // take the paste step's lock, which a text waiting for the simulator may
  // hold meanwhile. That text is refused at once instead.
  lock.unlock();
  // A `focused_window` running now holds it a moment longer: the keys go
  // before this returns, whichever thread lets go of it last.
  while (closed.use_count() > 1) std::this_thread::yield();
  closed.reset();
  return true;
}

namespace {

// One key of a chord or submit key, with the prefix of its error.
struct Step {
  Key key;
  KeyDirection direction;
  std::string_view error_prefix;
};

// Sends `steps` as one batch: no key of another program, and no key of the
// user's, comes between them, and a modifier goes up right after the key it
// modifies. On X every key event carries the modifiers held when it was
// pressed, so the window reads the chord whole, and a key the user presses
// a moment later reaches the window without a modifier the user does not
// hold. `before_key` (when given) runs just before step `key_step` goes out.
// Whatever step fails, every modifier pressed before it is released again.
InputResult send_steps(platform::KeyboardSimulator& keyboard, std::span<const Step> steps,
                       std::size_t key_step = 0, const std::function<void()>& before_key = {}) {
  std::vector<platform::KeyEvent> events;
  events.reserve(steps.size());
  for (const Step& step : steps) events.push_back(platform::KeyEvent::key_event(step.key, step.direction));
  std::size_t at = 0;
  auto sent = keyboard.send_tracked(events, [&](std::size_t i) {
    at = i;
    if (before_key && i == key_step) before_key();
  });
  if (sent) return {};
  std::vector<Key> held;
  for (std::size_t i = 0; i < at; ++i) {
    if (steps[i].direction == KeyDirection::Press) held.push_back(steps[i].key);
    if (steps[i].direction == KeyDirection::Release) std::erase(held, steps[i].key);
  }
  for (auto it = held.rbegin(); it != held.rend(); ++it) (void)keyboard.key(*it, KeyDirection::Release);
  return std::unexpected(std::string(steps[at].error_prefix) + sent.error());
}

constexpr std::string_view kModifierPress = "Failed to press modifier key: ";
constexpr std::string_view kModifierRelease = "Failed to release modifier key: ";
constexpr std::string_view kShiftPress = "Failed to press Shift key: ";
constexpr std::string_view kShiftRelease = "Failed to release Shift key: ";
constexpr std::string_view kReturnPress = "Failed to press Return key: ";
constexpr std::string_view kReturnRelease = "Failed to release Return key: ";

}  // namespace

InputResult send_paste_chord(platform::KeyboardSimulator& keyboard, PasteMethod method, Clock& clock,
                             GrabbedKeys* grabbed, const std::function<void()>& sent) {
  const auto key_goes_out = [grabbed] {
    if (grabbed) grabbed->key_goes_out();
  };
  InputResult chord;
  switch (method) {
    case PasteMethod::CtrlV: {
      const Step steps[] = {{Key::Control, KeyDirection::Press, kModifierPress},
                            {Key::V, KeyDirection::Click, "Failed to click V key: "},
                            {Key::Control, KeyDirection::Release, kModifierRelease}};
      chord = send_steps(keyboard, steps, 1, key_goes_out);
      break;
    }
    case PasteMethod::ShiftInsert: {
      const Step steps[] = {{Key::Shift, KeyDirection::Press, kShiftPress},
                            {Key::Insert, KeyDirection::Click, "Failed to click Insert key: "},
                            {Key::Shift, KeyDirection::Release, kShiftRelease}};
      chord = send_steps(keyboard, steps, 1, key_goes_out);
      break;
    }
    case PasteMethod::CtrlShiftV: {
      const Step steps[] = {{Key::Control, KeyDirection::Press, kModifierPress},
                            {Key::Shift, KeyDirection::Press, kShiftPress},
                            {Key::V, KeyDirection::Click, "Failed to click V key: "},
                            {Key::Shift, KeyDirection::Release, kShiftRelease},
                            {Key::Control, KeyDirection::Release, kModifierRelease}};
      chord = send_steps(keyboard, steps, 2, key_goes_out);
      break;
    }
    default:
      return std::unexpected(std::string("The paste method has no paste chord"));
  }
  if (!chord) return chord;
  if (sent) sent();
  // What follows a chord (a submit key, the clipboard's restore) waits as
  // long after it as it always has.
  clock.sleep_for(kChordWait, CancelToken());
  return {};
}

InputResult send_auto_submit_key(platform::KeyboardSimulator& keyboard, AutoSubmitKey key) {
  switch (key) {
    case AutoSubmitKey::Enter: {
      const Step steps[] = {{Key::Return, KeyDirection::Press, kReturnPress},
                            {Key::Return, KeyDirection::Release, kReturnRelease}};
      return send_steps(keyboard, steps);
    }
    case AutoSubmitKey::CtrlEnter: {
      const Step steps[] = {{Key::Control, KeyDirection::Press, "Failed to press Control key: "},
                            {Key::Return, KeyDirection::Press, kReturnPress},
                            {Key::Return, KeyDirection::Release, kReturnRelease},
                            {Key::Control, KeyDirection::Release, "Failed to release Control key: "}};
      return send_steps(keyboard, steps);
    }
    case AutoSubmitKey::CmdEnter: {
      const Step steps[] = {{Key::Meta, KeyDirection::Press, "Failed to press Meta/Cmd key: "},
                            {Key::Return, KeyDirection::Press, kReturnPress},
                            {Key::Return, KeyDirection::Release, kReturnRelease},
                            {Key::Meta, KeyDirection::Release, "Failed to release Meta/Cmd key: "}};
      return send_steps(keyboard, steps);
    }
  }
  return {};
}

namespace {

constexpr std::string_view kTypePrefix = "Failed to send text directly: ";
constexpr std::string_view kTarget = "vumo_app_lib::clipboard";

// The events that type a text, and where in the text each one's
// characters begin.
struct TextEvents {
  std::vector<platform::KeyEvent> events;
  std::vector<std::size_t> starts;
};

// One event for each character of `text`.
std::expected<TextEvents, std::string> text_events(std::string_view text) {
  TextEvents out;
  const auto add = [&](platform::KeyEvent e, std::size_t start) {
    out.events.push_back(e);
    out.starts.push_back(start);
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    // Bytes that are no UTF-8 are typed as the replacement character.
    const char32_t c = text::next_code_point(text, i);
    if (c == 0) return std::unexpected(std::string(kTypePrefix) + "the text contained a null byte");
    if (c == U'\t') {
      add(platform::KeyEvent::key_event(Key::Tab, KeyDirection::Click), start);
    } else if (c == U'\n' || c == U'\r') {
      // A line end as a paste gives it, whichever convention the text
      // follows: "\r\n" and a lone "\r" are one line end too.
      if (c == U'\r' && i < text.size() && text[i] == '\n') ++i;
      add(platform::KeyEvent::key_event(Key::Return, KeyDirection::Click), start);
    } else if (c < 0x20 || c == 0x7f) {
      // Other control characters type nothing in a text field.
    } else {
      add(platform::KeyEvent::character_event(c), start);
    }
  }
  return out;
}

}  // namespace

InputResult type_text(platform::KeyboardSimulator& keyboard, std::string_view text) {
  auto events = text_events(text);
  if (!events) return std::unexpected(events.error());
  auto sent = keyboard.send(events->events);
  if (!sent) return std::unexpected(std::string(kTypePrefix) + sent.error());
  return {};
}

std::expected<bool, std::string> send_auto_submit_into(platform::KeyboardSimulator& keyboard, AutoSubmitKey key,
                                                       std::optional<std::uint64_t> into) {
  if (keyboard.focused_window() != into) return false;
  if (auto sent = send_auto_submit_key(keyboard, key); !sent) return std::unexpected(sent.error());
  return true;
}

bool focus_moved_since_release(std::optional<std::uint64_t> focused, std::optional<std::uint64_t> focus_at_release) {
  return focus_at_release && focused != focus_at_release;
}

bool wait_until_keys_up(InputSimulator& simulator, Clock& clock, const KeyRest& rest,
                        const std::function<bool()>& cancelled, const std::function<void()>& on_wait,
                        const std::function<void()>& each_look) {
  const auto key_down = [&] {
    auto locked = simulator.lock();
    if (!locked) return false;
    auto down = locked->keyboard().any_key_down();
    return down && *down;
  };
  Clock::duration held{0};
  auto last = clock.now();
  bool waited = false;
  for (;;) {
    if (cancelled()) return false;
    const auto now = clock.now();
    if (!key_down()) return true;
    if (!waited) {
      waited = true;
      on_wait();
    }
    each_look();
    if (!rest.recording()) held += now - last;
    if (held >= rest.limit) return false;
    last = now;
    clock.sleep_for(rest.check, CancelToken());
  }
}

InputResult run_on_main_thread(MainThread& main_thread, std::function<InputResult()> operation) {
  auto [tx, rx] = make_oneshot<InputResult>();
  auto sender = std::make_shared<OneshotSender<InputResult>>(std::move(tx));
  main_thread.post([operation = std::move(operation), sender = std::move(sender)]() mutable { sender->send(operation()); });
  auto reply = rx.wait();
  if (!reply) return std::unexpected(std::string("Main thread dropped the input request"));
  return std::move(*reply);
}

InputResult run_paste_chord(MainThread& main_thread, InputSimulator& simulator, PasteMethod method, Clock& clock,
                            GrabbedKeys* grabbed) {
  return run_on_main_thread(main_thread, [&simulator, method, &clock, grabbed]() -> InputResult {
    auto locked = simulator.lock();
    if (!locked) return std::unexpected(locked.error());
    return send_paste_chord(locked->keyboard(), method, clock, grabbed);
  });
}

std::expected<ChordLook, std::string> run_paste_chord_while_keys_up(MainThread& main_thread, InputSimulator& simulator,
                                                                    PasteMethod method, Clock& clock,
                                                                    GrabbedKeys* grabbed,
                                                                    std::function<bool()> withdrawn) {
  ChordLook look = ChordLook::Withdrawn;
  auto result = run_on_main_thread(main_thread, [&simulator, method, &clock, grabbed, &look, &withdrawn]() -> InputResult {
    if (withdrawn && withdrawn()) return {};
    auto locked = simulator.lock();
    if (!locked) return std::unexpected(locked.error());
    // Another program's key press between the look and the chord would
    // mix with it (Shift turns Ctrl+V into Ctrl+Shift+V), and a grab that
    // began between them would take it: other programs wait from the look
    // until the chord has gone out.
    platform::KeyboardSimulator& keyboard = locked->keyboard();
    keyboard.keep_others_out();
    if (auto down = keyboard.any_key_down(); down && *down) {
      keyboard.let_others_in();
      look = ChordLook::KeysDown;
      return {};
    }
    if (keyboard.keyboard_grabbed_elsewhere()) {
      keyboard.let_others_in();
      look = ChordLook::GrabbedElsewhere;
      return {};
    }
    look = ChordLook::Sent;
    auto chord = send_paste_chord(keyboard, method, clock, grabbed, [&keyboard] { keyboard.let_others_in(); });
    keyboard.let_others_in();  // a step failed
    return chord;
  });
  if (!result) return std::unexpected(result.error());
  return look;
}

std::expected<bool, std::string> run_auto_submit(MainThread& main_thread, InputSimulator& simulator,
                                                 AutoSubmitKey key, std::optional<std::uint64_t> into,
                                                 std::function<bool()> withdrawn) {
  bool sent = false;
  auto result = run_on_main_thread(main_thread, [&simulator, key, into, &sent, &withdrawn]() -> InputResult {
    if (withdrawn && withdrawn()) return {};
    auto locked = simulator.lock();
    if (!locked) return std::unexpected(locked.error());
    auto submitted = send_auto_submit_into(locked->keyboard(), key, into);
    if (!submitted) return std::unexpected(submitted.error());
    sent = *submitted;
    return {};
  });
  if (!result) return std::unexpected(result.error());
  return sent;
}

std::expected<Typed, TypingFailed> type_text_directly(
    InputSimulator& simulator, std::string_view text, Clock& clock, const KeyRest& rest, EchoLedger* own_keys,
    const std::function<bool()>& cancelled, const std::function<void(platform::KeyboardSimulator::Wait)>& waiting,
    std::optional<std::uint64_t> focus_at_release, const std::function<void()>& unread) {
  using Cause = platform::KeyboardSimulator::StopCause;
  auto all = text_events(text);
  if (!all) return std::unexpected(TypingFailed{all.error(), std::string(text)});
  std::span<const platform::KeyEvent> events(all->events);
  std::size_t offset = 0;  // of `events` in `all`
  Typed typed;
  const auto was_cancelled = [&] { return cancelled && cancelled(); };
  // However the typing ends, the keyboard no longer follows the text.
  struct EndText {
    InputSimulator& simulator;
    ~EndText() {
      if (auto locked = simulator.lock()) locked->keyboard().end_text();
    }
  } end_text{simulator};
  for (int resent = 0, batch = 0;; ++batch) {
    // The newest noted key before each event: the keys noted after it (up
    // to the next event's) are that event's. An event that did not go out
    // has none.
    std::vector<std::uint64_t> before(events.size(), ~std::uint64_t{0});
    if (!before.empty() && own_keys) before.front() = own_keys->last_serial();
    std::size_t reached = 0;  // the event going out last
    const auto failed = [&](std::string message, Cause cause) {
      const std::size_t at = offset + reached;
      std::string left = at < all->starts.size() ? std::string(text.substr(all->starts[at])) : std::string();
      return std::unexpected(TypingFailed{std::move(message), std::move(left), false, cause});
    };
    // The text waited before its first key went out, and another window
    // than the one focused at the release has the focus now: none of it goes.
    const auto withheld_from_release = [&] {
      log::info(kTarget, "Another window has the focus than the one focused at the release; not typing the text");
      reached = 0;
      auto failure = failed(std::string(kTypePrefix) + "another window has the focus", Cause::FocusMoved);
      failure.error().focus_left_release = true;
      return failure;
    };
    // The batch stopped at this event, unsent, while a key of the user's
    // was down.
    std::optional<std::size_t> held_at;
    bool paused_by_keys = false;  // `held_at` is for keys held (not a grab's keys)
    {
      // Typed here, not on the main thread: a window that takes its time
      // to read the keys holds up this thread only.
      auto locked = simulator.lock();
      if (!locked) return failed(locked.error(), Cause::NotStopped);
      platform::KeyboardSimulator& keyboard = locked->keyboard();
      if (batch == 0) typed.focus = keyboard.focused_window();
      // A wait in the batch before the text's first key (another
      // program's grab, a spare key kept for another window) holds the
      // text back as the wait for the keys between batches does: it goes
      // out only into the window focused at the release.
      bool first_out = offset > 0;
      bool waited_first = false;
      bool left_release = false;
      const std::function<bool()> stopped = [&] {
        if (was_cancelled()) return true;
        if (first_out || !waited_first) return false;
        left_release = focus_moved_since_release(simulator.focused_window(), focus_at_release);
        return left_release;
      };
      const std::function<void(platform::KeyboardSimulator::Wait)> told = [&](platform::KeyboardSimulator::Wait w) {
        if (!first_out) waited_first = true;
        if (waiting) waiting(w);
      };
      platform::KeyboardSimulator::BatchHooks hooks{[&](std::size_t i) {
                                                      reached = i;
                                                      first_out = true;
                                                      if (own_keys) before[i] = own_keys->last_serial();
                                                    },
                                                    stopped,
                                                    // A text goes on only into the window it began in.
                                                    batch == 0 ? std::nullopt : typed.focus, told, unread};
      auto result = keyboard.send_batch(events, hooks);
      if (!result && left_release && !was_cancelled()) return withheld_from_release();
      if (!result) {
        // Where the keyboard knows it, the window's text ends at the first
        // event it did not read (which may come before the one that failed).
        if (const auto unread = keyboard.unread_from()) reached = *unread;
        // A pause: a key of the user's held, or a grab that took keys of
        // the text (a shortcut's) and has ended.
        const Cause cause = keyboard.stop_cause();
        if ((cause == Cause::KeysHeld || cause == Cause::GrabTookKeys) && !was_cancelled()) {
          held_at = reached;
          paused_by_keys = cause == Cause::KeysHeld;
          if (cause == Cause::GrabTookKeys)
            log::info(kTarget, "A grab of the keyboard took some of the typed keys; typing them again");
        } else {
          auto failure = failed(std::string(kTypePrefix) + result.error(), keyboard.stop_cause());
          failure.error().cancelled = was_cancelled();
          return failure;
        }
      }
    }
    if (!held_at && (!own_keys || events.empty())) return typed;
    // A key of the user's mixes with typed keys (Alt turns letters into
    // shortcuts): the rest waits until the keys are up, as a paste chord
    // does. A grab also needs a key held down: the listener that holds it
    // sees the keys it took before the hand lets go.
    if (held_at && paused_by_keys) log::info(kTarget, "Keys of the keyboard are down; typing the rest once they are up");
    const bool rested =
        wait_until_keys_up(simulator, clock, rest, held_at && cancelled ? cancelled : [] { return false; });
    if (held_at && was_cancelled()) {
      auto failure = failed(std::string(kTypePrefix) + "typing was stopped", Cause::Stopped);
      failure.error().cancelled = true;
      return failure;
    }
    // Where the text goes on: after the last event that went out, or from
    // the first one a shortcut's grab took.
    std::size_t from = held_at.value_or(events.size());
    if (const auto first = own_keys ? own_keys->first_grabbed_since(before.front()) : std::nullopt) {
      log::info(kTarget,
                "A shortcut held again took some of the typed keys; typing the rest again once the keys are up");
      // The event whose keys include the first one the grab took: a press
      // that went there (the character's key, or Shift before it) typed
      // nothing, a release came after the character was typed.
      std::size_t at = 0;
      while (at + 1 < events.size() && before[at + 1] < first->serial) ++at;
      if (!first->event.down) ++at;
      if (resent++ >= kGrabbedKeysResends || !rested) {
        reached = at;
        return failed(std::string(kTypePrefix) + "a shortcut held down took the typed keys", Cause::KeysHeld);
      }
      from = std::min(from, at);
    }
    if (!rested) {
      reached = from;
      return failed(std::string(kTypePrefix) + "keys of the keyboard stayed held down", Cause::KeysHeld);
    }
    if (from >= events.size()) return typed;
    // Nothing of the text reached the window before the wait: it goes out
    // only into the window it was dictated into, as a paste chord that
    // waited does.
    if (offset + from == 0 && focus_at_release) {
      if (focus_moved_since_release(simulator.focused_window(), focus_at_release)) return withheld_from_release();
      typed.focus = focus_at_release;
    }
    events = events.subspan(from);
    offset += from;
  }
}

}  // namespace vumo::paste_input
