// The shared keyboard simulator and the keyboard operations that deliver a
// dictation: the three paste chords, the three submit keys and the typing of
// a whole text.
//
// The application creates one `InputSimulator` at start-up and installs the
// platform keyboard in it; every operation locks it for its whole run, so
// chords, submit keys and typed texts never interleave. Operations are run
// on the main thread (`run_on_main_thread`), the paste thread waits for them.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync/clock.h"
#include "base/sync/main_thread.h"
#include "platform/input/keyboard.h"
#include "settings/settings_types.h"

namespace vumo::paste_input {

using InputResult = std::expected<void, std::string>;

class InputSimulator {
 public:
  // A locked simulator; the lock is held while this lives.
  class Locked {
   public:
    platform::KeyboardSimulator& keyboard() { return *keyboard_; }

   private:
    friend class InputSimulator;
    Locked(std::unique_lock<std::mutex> lock, platform::KeyboardSimulator* k) : lock_(std::move(lock)), keyboard_(k) {}
    std::unique_lock<std::mutex> lock_;
    platform::KeyboardSimulator* keyboard_;
  };

  // Installs the keyboard (once, at start-up).
  void install(std::unique_ptr<platform::KeyboardSimulator> keyboard);

  // Waits for the lock. Error "Input simulator state is not initialized"
  // when no keyboard was installed.
  std::expected<Locked, std::string> lock();
  // Takes the lock only when it is free; none when busy or not installed.
  std::optional<Locked> try_lock();

 private:
  std::mutex mutex_;
  std::unique_ptr<platform::KeyboardSimulator> keyboard_;
};

// Ctrl+V, Shift+Insert or Ctrl+Shift+V for the three clipboard methods; the
// wait of 100 ms between the key click and the first release goes through
// `clock`. Whatever step fails, every modifier the chord pressed is released
// again before the error is returned. Other methods fail.
InputResult send_paste_chord(platform::KeyboardSimulator& keyboard, settings::PasteMethod method, Clock& clock);

// Enter, Ctrl+Enter or Meta+Enter, without waits; modifiers are released on
// failure as for the chords.
InputResult send_auto_submit_key(platform::KeyboardSimulator& keyboard, settings::AutoSubmitKey key);

// Types `text` in one batch: a tab is a click of Tab, a line feed a click of
// Return, every other character is typed as itself. A NUL sends nothing and
// fails with "Failed to send text directly: the text contained a null byte";
// every error reads "Failed to send text directly: " followed by the cause.
InputResult type_text(platform::KeyboardSimulator& keyboard, std::string_view text);

// Runs `operation` on the main thread and waits for its result. A task the
// main thread drops without running gives "Main thread dropped the input
// request".
InputResult run_on_main_thread(MainThread& main_thread, std::function<InputResult()> operation);

// The main-thread closures of the paste step: each locks the simulator, runs
// one operation and unlocks.
InputResult run_paste_chord(MainThread& main_thread, InputSimulator& simulator, settings::PasteMethod method,
                            Clock& clock);
InputResult run_auto_submit(MainThread& main_thread, InputSimulator& simulator, settings::AutoSubmitKey key);
InputResult type_text_directly(MainThread& main_thread, InputSimulator& simulator, std::string text);

}  // namespace vumo::paste_input
