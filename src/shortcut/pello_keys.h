// The keyboard implementation over the pello-keys package: one long-lived
// manager thread owns the hotkey manager, turns registration commands into
// registered hotkeys and hotkey events into calls of the shortcut handler;
// everything else reaches it through its command channel. Key recording
// (raw key events forwarded to the web views while the user records a new
// shortcut) keeps its listener here too.
//
// Threads: the manager thread ("pello-keys-manager") runs the handler for
// pello-keys events, so nothing it runs may wait for it. Register and
// unregister may be called from any other thread; each waits for the
// manager's answer without a time limit, holding no lock while it waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/sync/channel.h"
#include "base/sync/oneshot.h"
#include "settings/settings_types.h"
#include "shortcut/app.h"

namespace vumo::shortcut {

using RegistrationResult = std::expected<void, std::string>;
// Registered (true), or left alone (false), by a retry.
using RetryResult = std::expected<bool, std::string>;

struct PelloKeysCommand {
  struct Register {
    std::string binding_id;
    std::string hotkey;  // the binding's key text
    OneshotSender<RegistrationResult> reply;
  };
  // A register that the manager thread makes only while the binding's
  // latest registration is still the refusal of `hotkey` for another
  // program's hold (`ShortcutApp::still_held`).
  struct RetryHeld {
    std::string binding_id;
    std::string hotkey;
    OneshotSender<RetryResult> reply;
  };
  struct Unregister {
    std::string binding_id;
    OneshotSender<RegistrationResult> reply;
  };
  struct Shutdown {};
  std::variant<Register, RetryHeld, Unregister, Shutdown> command;
};

// The implementation's state, kept by the app for the life of the process.
// Releasing it stops key recording, shuts the manager thread down and joins
// it; the hotkey manager's registrations end with it.
struct PelloKeysState {
  PelloKeysState() = default;
  ~PelloKeysState();
  PelloKeysState(const PelloKeysState&) = delete;
  PelloKeysState& operator=(const PelloKeysState&) = delete;

  // Key recording: the loop thread runs while this is true.
  std::shared_ptr<std::atomic<bool>> recording_loop_running = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> key_recording_active{false};
  std::mutex recording_listener_mutex;
  std::unique_ptr<KeyEventSource> recording_listener;
  std::mutex recording_binding_id_mutex;
  std::optional<std::string> recording_binding_id;
  std::mutex recording_thread_mutex;
  std::thread recording_thread;

  std::mutex command_sender_mutex;
  std::optional<Sender<PelloKeysCommand>> command_sender;
  std::mutex manager_thread_mutex;
  std::thread manager_thread;

  // The hotkey manager's present reader (`HotkeyRegistry::present_reader`);
  // set before the state is kept, never changed.
  std::function<std::optional<std::uint64_t>()> present_reader;
};

// Starts the hotkey manager and the manager thread, registers the built-in
// bindings (not "cancel"; "transcribe_with_post_process" only with
// post-processing on) and keeps the state in the app. Fails, with nothing
// left running, when the hotkey manager cannot start (no usable display).
std::expected<void, std::string> init_pello_keys_shortcuts(ShortcutApp& app);

// One binding in or out through the manager thread.
RegistrationResult register_pello_keys_shortcut(PelloKeysState& state, const settings::ShortcutBinding& binding);
RegistrationResult unregister_pello_keys_shortcut(ShortcutApp& app, settings::ShortcutBinding binding);
// The retry of a held shortcut (`retry_held_shortcut_with`, registration.h).
RetryResult retry_pello_keys_shortcut(PelloKeysState& state, const settings::ShortcutBinding& binding);

// Asks the hotkey manager's listener for a reading of the X server's clock
// sent now, so that it catches up with every key event the server has had
// until now; returns the reading's number, which the coordinator's
// `keys_read` reports once those events were sent. None without a listener
// that can (no pello-keys state, or its listener has ended). Any thread.
std::optional<std::uint64_t> read_keys_to_present(const ShortcutApp& app);

// The body of the key-recording thread: forwards each event of the state's
// recording listener as "pello-keys-event" until `running` falls or the
// state is gone.
void run_pello_keys_recording_loop(ShortcutApp& app, std::shared_ptr<std::atomic<bool>> running);

// The payload of "pello-keys-event" for one key event:
// {"modifiers":[...],"key":..,"is_key_down":..,"hotkey_string":".."}.
std::string pello_keys_event_json(const pello_keys::KeyEvent& event);

inline constexpr std::string_view kPelloKeysEvent = "pello-keys-event";

}  // namespace vumo::shortcut
