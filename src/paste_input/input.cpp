#include "paste_input/input.h"

#include <vector>

#include "base/sync/oneshot.h"
#include "base/text/unicode.h"

namespace vumo::paste_input {

using platform::Key;
using platform::KeyDirection;
using settings::AutoSubmitKey;
using settings::PasteMethod;

void InputSimulator::install(std::unique_ptr<platform::KeyboardSimulator> keyboard) {
  std::lock_guard lock(mutex_);
  keyboard_ = std::move(keyboard);
}

std::expected<InputSimulator::Locked, std::string> InputSimulator::lock() {
  std::unique_lock lock(mutex_);
  if (!keyboard_) return std::unexpected(std::string("Input simulator state is not initialized"));
  return Locked(std::move(lock), keyboard_.get());
}

std::optional<InputSimulator::Locked> InputSimulator::try_lock() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !keyboard_) return std::nullopt;
  return Locked(std::move(lock), keyboard_.get());
}

namespace {

// One key sequence: each step names its error prefix; modifiers that were
// pressed and not yet released are released when a later step fails.
class Sequence {
 public:
  explicit Sequence(platform::KeyboardSimulator& keyboard) : keyboard_(keyboard) {}
  ~Sequence() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) (void)keyboard_.key(*it, KeyDirection::Release);
  }

  InputResult step(Key key, KeyDirection direction, std::string_view error_prefix) {
    auto sent = keyboard_.key(key, direction);
    if (!sent) return std::unexpected(std::string(error_prefix) + sent.error());
    if (direction == KeyDirection::Press) held_.push_back(key);
    if (direction == KeyDirection::Release) std::erase(held_, key);
    return {};
  }

 private:
  platform::KeyboardSimulator& keyboard_;
  std::vector<Key> held_;
};

#define VUMO_STEP(seq, key, dir, prefix)              \
  if (auto r = (seq).step(key, dir, prefix); !r) { \
    return r;                                      \
  }

constexpr std::string_view kModifierPress = "Failed to press modifier key: ";
constexpr std::string_view kModifierRelease = "Failed to release modifier key: ";
constexpr std::string_view kShiftPress = "Failed to press Shift key: ";
constexpr std::string_view kShiftRelease = "Failed to release Shift key: ";

void chord_wait(Clock& clock) { clock.sleep_for(std::chrono::milliseconds(100), CancelToken()); }

}  // namespace

InputResult send_paste_chord(platform::KeyboardSimulator& keyboard, PasteMethod method, Clock& clock) {
  Sequence s(keyboard);
  switch (method) {
    case PasteMethod::CtrlV:
      VUMO_STEP(s, Key::Control, KeyDirection::Press, kModifierPress);
      VUMO_STEP(s, Key::V, KeyDirection::Click, "Failed to click V key: ");
      chord_wait(clock);
      VUMO_STEP(s, Key::Control, KeyDirection::Release, kModifierRelease);
      return {};
    case PasteMethod::ShiftInsert:
      VUMO_STEP(s, Key::Shift, KeyDirection::Press, kShiftPress);
      VUMO_STEP(s, Key::Insert, KeyDirection::Click, "Failed to click Insert key: ");
      chord_wait(clock);
      VUMO_STEP(s, Key::Shift, KeyDirection::Release, kShiftRelease);
      return {};
    case PasteMethod::CtrlShiftV:
      VUMO_STEP(s, Key::Control, KeyDirection::Press, kModifierPress);
      VUMO_STEP(s, Key::Shift, KeyDirection::Press, kShiftPress);
      VUMO_STEP(s, Key::V, KeyDirection::Click, "Failed to click V key: ");
      chord_wait(clock);
      VUMO_STEP(s, Key::Shift, KeyDirection::Release, kShiftRelease);
      VUMO_STEP(s, Key::Control, KeyDirection::Release, kModifierRelease);
      return {};
    default:
      return std::unexpected(std::string("The paste method has no paste chord"));
  }
}

InputResult send_auto_submit_key(platform::KeyboardSimulator& keyboard, AutoSubmitKey key) {
  Sequence s(keyboard);
  constexpr std::string_view kReturnPress = "Failed to press Return key: ";
  constexpr std::string_view kReturnRelease = "Failed to release Return key: ";
  switch (key) {
    case AutoSubmitKey::Enter:
      VUMO_STEP(s, Key::Return, KeyDirection::Press, kReturnPress);
      VUMO_STEP(s, Key::Return, KeyDirection::Release, kReturnRelease);
      return {};
    case AutoSubmitKey::CtrlEnter:
      VUMO_STEP(s, Key::Control, KeyDirection::Press, "Failed to press Control key: ");
      VUMO_STEP(s, Key::Return, KeyDirection::Press, kReturnPress);
      VUMO_STEP(s, Key::Return, KeyDirection::Release, kReturnRelease);
      VUMO_STEP(s, Key::Control, KeyDirection::Release, "Failed to release Control key: ");
      return {};
    case AutoSubmitKey::CmdEnter:
      VUMO_STEP(s, Key::Meta, KeyDirection::Press, "Failed to press Meta/Cmd key: ");
      VUMO_STEP(s, Key::Return, KeyDirection::Press, kReturnPress);
      VUMO_STEP(s, Key::Return, KeyDirection::Release, kReturnRelease);
      VUMO_STEP(s, Key::Meta, KeyDirection::Release, "Failed to release Meta/Cmd key: ");
      return {};
  }
  return {};
}

#undef VUMO_STEP

InputResult type_text(platform::KeyboardSimulator& keyboard, std::string_view text) {
  constexpr std::string_view kPrefix = "Failed to send text directly: ";
  std::vector<platform::KeyEvent> events;
  for (std::size_t i = 0; i < text.size();) {
    // Bytes that are no UTF-8 are typed as the replacement character.
    const char32_t c = text::next_code_point(text, i);
    if (c == 0) return std::unexpected(std::string(kPrefix) + "the text contained a null byte");
    if (c == U'\t') {
      events.push_back(platform::KeyEvent::key_event(Key::Tab, KeyDirection::Click));
    } else if (c == U'\n') {
      events.push_back(platform::KeyEvent::key_event(Key::Return, KeyDirection::Click));
    } else {
      events.push_back(platform::KeyEvent::character_event(c));
    }
  }
  auto sent = keyboard.send(events);
  if (!sent) return std::unexpected(std::string(kPrefix) + sent.error());
  return {};
}

InputResult run_on_main_thread(MainThread& main_thread, std::function<InputResult()> operation) {
  auto [tx, rx] = make_oneshot<InputResult>();
  auto sender = std::make_shared<OneshotSender<InputResult>>(std::move(tx));
  main_thread.post([operation = std::move(operation), sender = std::move(sender)]() mutable { sender->send(operation()); });
  auto reply = rx.wait();
  if (!reply) return std::unexpected(std::string("Main thread dropped the input request"));
  return std::move(*reply);
}

InputResult run_paste_chord(MainThread& main_thread, InputSimulator& simulator, PasteMethod method, Clock& clock) {
  return run_on_main_thread(main_thread, [&simulator, method, &clock]() -> InputResult {
    auto locked = simulator.lock();
    if (!locked) return std::unexpected(locked.error());
    return send_paste_chord(locked->keyboard(), method, clock);
  });
}

InputResult run_auto_submit(MainThread& main_thread, InputSimulator& simulator, AutoSubmitKey key) {
  return run_on_main_thread(main_thread, [&simulator, key]() -> InputResult {
    auto locked = simulator.lock();
    if (!locked) return std::unexpected(locked.error());
    return send_auto_submit_key(locked->keyboard(), key);
  });
}

InputResult type_text_directly(MainThread& main_thread, InputSimulator& simulator, std::string text) {
  return run_on_main_thread(main_thread, [&simulator, text = std::move(text)]() -> InputResult {
    auto locked = simulator.lock();
    if (!locked) return std::unexpected(locked.error());
    return type_text(locked->keyboard(), text);
  });
}

}  // namespace vumo::paste_input
