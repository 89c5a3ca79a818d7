// The shell's global-shortcut service: key combinations that reach the
// application whatever window has the keyboard focus, with a press and a
// release event for each.
//
//   auto shortcuts = vumo::shell::open_x11_global_shortcuts();       // own X connection
//   auto accel = vumo::shell::parse_accelerator("ctrl+space");
//   (*shortcuts)->register_shortcut(*accel, [](const Accelerator& a, ShortcutState s, std::uint32_t time) { ... });
//   (*shortcuts)->unregister_shortcut(*accel);
//
// Key text grammar: words joined by "+", case and surrounding blanks
// ignored; any number of modifiers ("ctrl"/"control", "shift",
// "alt"/"option", "super"/"meta"/"cmd"/"command"/"win"/"windows") and exactly
// one main key: a letter, a digit, "f1".."f24", "space", "enter"/"return",
// "tab", "escape"/"esc", "backspace", "delete"/"del", "insert", "home",
// "end", "pageup", "pagedown", "up", "down", "left", "right", the
// punctuation keys by name or by character ("minus" or "-", "equal" or "=",
// "comma", "period", "slash", "semicolon", "quote", "backquote",
// "bracketleft", "bracketright", "backslash"), "printscreen", "pause".
//
// Threads: every member may be called from any thread. The X11 service does
// its X work on its own thread ("global-shortcut") and the caller waits for
// the outcome; handlers run on that thread, one event at a time, and may
// call the service themselves. A press is delivered once however long the
// key is held (auto-repeat gives nothing more); the release follows when the
// main key goes up. While a combination is held, its modifiers do not count
// against another one's press: with ctrl+space held, Escape gives "escape".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vumo {
class EchoLedger;
}

namespace vumo::shell {

// One key combination as the service keys its registrations.
struct Accelerator {
  static constexpr std::uint32_t kShift = 0x1;
  static constexpr std::uint32_t kCtrl = 0x2;
  static constexpr std::uint32_t kAlt = 0x4;
  static constexpr std::uint32_t kSuper = 0x8;

  std::uint32_t modifiers = 0;
  std::uint32_t keysym = 0;  // the X keysym of the main key (its unshifted symbol)
  std::uint64_t id = 0;      // derived from the two above

  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

enum class ShortcutState { Pressed, Released };

// `time` is the X server's time of the key event, in ms (it wraps at 2^32).
using ShortcutHandler = std::function<void(const Accelerator&, ShortcutState, std::uint32_t time)>;

// The refusal of a combination whose keys another program has grabbed.
inline constexpr std::string_view kHeldByAnotherProgram = "the key combination is held by another program";

// The service's name in messages about what it supports.
inline constexpr std::string_view kGlobalShortcutServiceName = "X11";

// Reads key text; the error says which word is wrong.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

// The text form, "ctrl+alt+shift+super+<key>" with the modifiers present;
// parse_accelerator reads it back.
std::string accelerator_text(const Accelerator& accelerator);

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;

  // Whether this service holds a registration of the combination.
  virtual bool is_registered(const Accelerator& accelerator) = 0;

  // Registers the combination; `handler` is kept until it is unregistered.
  // Fails when this service or another program holds it already.
  virtual std::expected<void, std::string> register_shortcut(const Accelerator& accelerator,
                                                             ShortcutHandler handler) = 0;

  // Removes a registration and its handler; fails when there is none.
  virtual std::expected<void, std::string> unregister_shortcut(const Accelerator& accelerator) = 0;
};

// The X11 service on a connection of its own to `display_name` (null:
// $DISPLAY). Fails when the display cannot be opened. Key events this
// process injected itself (noted in `own_keys`, by keycode) are passed over:
// a grab that is active while the process sends keys delivers them here.
std::expected<std::unique_ptr<GlobalShortcuts>, std::string> open_x11_global_shortcuts(
    const char* display_name = nullptr, std::shared_ptr<EchoLedger> own_keys = nullptr);

}  // namespace vumo::shell
