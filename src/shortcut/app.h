// What the shortcut layer uses of the rest of the application, and the
// layer's own process-wide state.
//
// `ShortcutServices` is filled once by the composition root: the settings,
// the transcription coordinator's input, the microphone manager's recording
// flag, the cancel operation, the asynchronous runtime, the web views'
// events and the two keyboard implementations (the shell's global-shortcut
// service and the pello-keys package). Tests fill it with fakes.
//
// `ShortcutApp` plays the part of the application handle for every
// operation of the layer: it holds the services and the state that lives as
// long as the process (the pello-keys state once it exists, the marker of
// the once-only shortcut set-up, the cancel shortcut's state and the action
// table). One instance per process; it must outlive every thread the layer
// starts, so the composition root keeps it until exit.
//
// Threads: every member may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/events/event_sink.h"
#include "base/sync/cancel.h"
#include "base/sync/clock.h"
#include "pello-keys/hotkey_manager.h"
#include "platform/shell/plugins/global_shortcut/global_shortcut.h"
#include "settings/settings_types.h"

namespace vumo::shortcut {

// One press or release of a dictation binding, for the transcription
// coordinator.
struct DictationInput {
  std::string binding_id;
  std::string shortcut;
  bool is_pressed = false;
  settings::ShortcutActivation activation = settings::ShortcutActivation::HoldOrToggle;
  std::chrono::nanoseconds hold_threshold{0};
  bool from_cli = false;
  // The keyboard's own time of the key event (the X server's, in ms), when
  // the keyboard implementation gave one.
  std::optional<std::uint32_t> key_time;
  // The implementation tells the sink how far it has read the keys
  // (`keys_read`) after a release.
  bool keys_read_reported = false;
  bool operator==(const DictationInput&) const = default;
};

// The coordinator's sending side (its `send_input`): reads the monotonic
// clock, queues the input and never blocks; a closed channel is its own to
// log.
class DictationInputSink {
 public:
  virtual ~DictationInputSink() = default;
  virtual void send_input(DictationInput input) = 0;
  // How far past a release of a dictation binding, on the keyboard's clock,
  // the coordinator needs the key events read before it acts on the
  // release (a press within that time undoes it); zero when it needs none.
  virtual std::chrono::milliseconds release_wait() const { return {}; }
  // Every key event the keyboard stamped before `until` (the X server's
  // time, in ms) has been sent, and every one the server had when the
  // keyboard's clock reading `reading` was asked for (`read_keys_to_present`).
  virtual void keys_read(std::uint32_t /*until*/, std::uint64_t /*reading*/) {}
  // A press of the cancel binding, after every dictation input sent before
  // it: `decide` runs (on any thread) with whether a recording runs that
  // no key event before the press has ended. A sink that cannot tell runs
  // it at once with true. The pello-keys implementation also asks it after
  // a dictation binding's release, to learn what the cancel key's presses
  // are from then on.
  virtual void cancel_key(std::function<void(bool recording_open)> decide) { decide(true); }
};

// An entry of the action table: what a binding does on press and release.
class BindingAction {
 public:
  virtual ~BindingAction() = default;
  virtual void start(const std::string& binding_id, const std::string& shortcut) = 0;
  virtual void stop(const std::string& binding_id, const std::string& shortcut) = 0;
  // A dictation binding's start as the coordinator decided it, when the
  // full cancels' counter stood at `cancel_generation`: a full cancel made
  // since ends what the start began. `start` by default.
  virtual void start_dictation(const std::string& binding_id, const std::string& shortcut,
                               std::uint64_t /*cancel_generation*/) {
    start(binding_id, shortcut);
  }
  // A dictation binding's press while the previous dictation is being
  // transcribed: its recording starts now, ahead of the dictation, which
  // `take_over_ahead` later takes on; true when it began (and no full
  // cancel came since the coordinator read `cancel_generation`). None by
  // default.
  virtual bool start_ahead(const std::string& /*binding_id*/, const std::string& /*shortcut*/,
                           std::uint64_t /*cancel_generation*/) {
    return false;
  }
  // Once the previous dictation is done: the dictation takes on the
  // recording started ahead for it if it still runs (true), and starts
  // nothing when a cancel discarded it (false).
  virtual bool take_over_ahead(const std::string& /*binding_id*/, const std::string& /*shortcut*/) { return false; }
  // Ends a recording started ahead before its dictation began; `stop` hands
  // it on later.
  virtual void stop_ahead(const std::string& /*binding_id*/, const std::string& /*shortcut*/) {}
  // A press that waited so long that it was dropped without recording:
  // tells the user.
  virtual void drop_press(const std::string& /*binding_id*/, std::chrono::nanoseconds /*age*/) {}
};

// What the pello-keys manager thread uses of a `pello_keys::HotkeyManager`.
class HotkeyRegistry {
 public:
  virtual ~HotkeyRegistry() = default;
  // `role`: each press waits for the event's `decision` while the
  // decisions are armed, or its press arms them.
  virtual std::expected<pello_keys::HotkeyId, pello_keys::HotkeyError> register_hotkey(
      const pello_keys::Hotkey& hotkey, pello_keys::PressRole role) = 0;
  virtual std::expected<void, pello_keys::HotkeyError> unregister(pello_keys::HotkeyId id) = 0;
  virtual std::optional<pello_keys::HotkeyEvent> try_recv() = 0;  // never blocks
  // Runs `notify` (on any thread) whenever events have been queued.
  virtual void set_event_notifier(std::function<void()> notify) = 0;
  // Asks the registry to read the X server's clock until it stands at
  // `server_time` (ms) or later; each reading ends up in `read_until`.
  virtual void read_clock_until(std::uint32_t /*server_time*/) {}
  // The server's time before which every key event has been queued (read
  // it before taking the events: those it covers are queued by then);
  // none until the clock was read.
  virtual std::optional<std::uint32_t> read_until() { return std::nullopt; }
  // A function for any thread, which may outlive the registry: it asks for
  // a reading of the server's clock sent after it is called and returns
  // that reading's number, none when no reading can come (the listener has
  // ended). Empty when the registry reads no clock.
  virtual std::function<std::optional<std::uint64_t>()> present_reader() { return {}; }
  // The number of the reading `read_until` comes from (0 before the first):
  // every key event the server had when that reading was asked for is
  // queued. Read it before taking the events, as `read_until`.
  virtual std::uint64_t last_reading() { return 0; }
  // A function for any thread, which may outlive the registry: it ends an
  // arming of the decisions that an event named (`HotkeyEvent::arming`).
  // Empty when the registry arms nothing.
  virtual std::function<void(pello_keys::HookFilter::Arming, pello_keys::Unarmed)> disarmer() { return {}; }
};

// What key recording uses of a `pello_keys::KeyboardListener`: the raw key
// events; releasing the source stops its hook thread.
class KeyEventSource {
 public:
  virtual ~KeyEventSource() = default;
  virtual std::optional<pello_keys::KeyEvent> try_recv() = 0;  // never blocks
};

// The real pello-keys objects behind the two seams above; the keys noted in
// `own_keys` (those the application injects) are not the user's.
std::expected<std::unique_ptr<HotkeyRegistry>, pello_keys::HotkeyError> start_pello_keys_hotkey_manager(
    std::shared_ptr<EchoLedger> own_keys = nullptr);
std::expected<std::unique_ptr<KeyEventSource>, pello_keys::HotkeyError> start_pello_keys_listener(
    std::shared_ptr<EchoLedger> own_keys = nullptr);

struct ShortcutServices {
  std::function<settings::AppSettings()> get_settings;
  std::function<std::expected<void, std::string>(settings::AppSettings)> write_settings;
  // The coordinator, or null while it does not exist.
  std::function<DictationInputSink*()> coordinator = [] { return nullptr; };
  // The microphone manager's recording flag; none while there is no manager.
  std::function<std::optional<bool>()> is_recording = [] { return std::optional<bool>(); };
  // The "cancel" binding's action: discards the dictation being recorded
  // (never one released before it); runs on the coordinator's thread (the
  // sink's `cancel_key`), or on the keyboard's without a coordinator.
  std::function<void()> cancel_recording_dictation = [] {};
  // Runs a task on the asynchronous runtime; nobody waits for it. Unset:
  // each task gets a short-lived thread of its own.
  std::function<void(std::function<void()>)> spawn_task;
  // The web views ("pello-keys-event" during key recording).
  EventSink* events = nullptr;
  // The shell's global-shortcut service; null when the shell has none.
  shell::GlobalShortcuts* global_shortcuts = nullptr;
  std::function<std::expected<std::unique_ptr<HotkeyRegistry>, pello_keys::HotkeyError>()> start_hotkey_manager =
      [] { return start_pello_keys_hotkey_manager(); };
  std::function<std::expected<std::unique_ptr<KeyEventSource>, pello_keys::HotkeyError>()> start_key_listener =
      [] { return start_pello_keys_listener(); };
  // The dictation actions ("transcribe", "transcribe_with_post_process") for
  // the action table; the coordinator runs them, the shortcut handler never.
  std::map<std::string, std::shared_ptr<BindingAction>> dictation_actions;
  // Told whenever the shortcuts whose keys another program holds change:
  // their key texts, in binding order (empty once none is left), for the
  // user to see. Runs on the registering thread; must not wait for it.
  std::function<void(std::vector<std::string> shortcuts)> held_shortcuts_changed = [](std::vector<std::string>) {};
  // The shortcuts another program holds are tried again every
  // `held_retry_period` on `clock`, so each works as soon as that program
  // lets go; while none is held the retrying thread sleeps until a
  // registration is refused. After each try that found some still held,
  // their key texts go to `held_shortcuts_remain` (on the retrying thread):
  // the warning stays while the conflict lasts, also once the user closed it.
  Clock* clock = &SystemClock::instance();
  std::chrono::milliseconds held_retry_period{2000};
  std::function<void(std::vector<std::string> shortcuts)> held_shortcuts_remain = [](std::vector<std::string>) {};
};

// The settings functions of the process store (settings_store.h).
void use_process_settings(ShortcutServices& services);

struct PelloKeysState;

class ShortcutApp {
 public:
  explicit ShortcutApp(ShortcutServices services);
  ~ShortcutApp();
  ShortcutApp(const ShortcutApp&) = delete;
  ShortcutApp& operator=(const ShortcutApp&) = delete;

  const ShortcutServices& services() const { return services_; }

  // The pello-keys state, or null before `init_pello_keys_shortcuts` put one
  // there. Put once; a later one is refused and handed back to be discarded.
  std::shared_ptr<PelloKeysState> pello_keys_state() const;
  std::shared_ptr<PelloKeysState> put_pello_keys_state(std::shared_ptr<PelloKeysState> state);

  // The once-only marker of `initialize_shortcuts`.
  bool shortcuts_initialized() const { return shortcuts_initialized_.load(); }
  void mark_shortcuts_initialized() { shortcuts_initialized_.store(true); }

  // The action table: "cancel", "test" and the dictation actions. Built with
  // the app, never changed.
  const std::map<std::string, std::shared_ptr<BindingAction>>& action_map() const { return action_map_; }

  // Records whether another program holds the keys of `binding_id`: a
  // registration of `shortcut` refused for that reason (true), or one that
  // succeeded (false). A change is passed on to `held_shortcuts_changed`;
  // returns whether there was one (a refusal of a shortcut already noted
  // held is the same conflict). The first shortcut held starts the retrying
  // thread ("shortcut-retry"), which runs until the app ends and is woken
  // by each shortcut noted held.
  bool note_held_shortcut(const std::string& binding_id, const std::string& shortcut, bool held);
  // The key texts another program holds now, in binding order.
  std::vector<std::string> held_shortcuts() const;

  // Whether the latest registration of `binding_id` was of `shortcut` and
  // refused because another program holds its keys: what the retry checks,
  // together with its registration, so that a binding changed or
  // registered since is left as it is.
  bool still_held(const std::string& binding_id, const std::string& shortcut) const;

  // --- the global-shortcut service's registrations (service_impl.h) ---
  // Each binding holds at most one combination there; the mutex makes a
  // registration, with its checks, one step.
  std::mutex service_mutex;
  std::map<std::string, shell::Accelerator> service_registered;  // binding id -> combination; under the mutex

  // --- the cancel shortcut (registration.h) ---
  struct CancelRegistration {
    settings::ShortcutBinding binding;                  // exactly as registered
    settings::KeyboardImplementation implementation;    // where it was registered
  };
  std::atomic<bool> cancel_shortcut_wanted{false};
  std::mutex cancel_shortcut_mutex;
  std::optional<CancelRegistration> cancel_shortcut_registered;  // under the mutex

 private:
  // The retrying thread's body (`ShortcutServices::held_retry_period`).
  void retry_held_shortcuts();
  // One held shortcut tried again, unless a registration or a change of its
  // binding settled it since.
  void retry_held_shortcut(const std::string& binding_id, const std::string& shortcut);
  // Drops the held shortcut of `binding_id` if it is still `shortcut`.
  void forget_held_shortcut(const std::string& binding_id, const std::string& shortcut);

  ShortcutServices services_;
  mutable std::mutex state_mutex_;
  std::shared_ptr<PelloKeysState> pello_keys_state_;
  std::atomic<bool> shortcuts_initialized_{false};
  std::map<std::string, std::shared_ptr<BindingAction>> action_map_;
  mutable std::mutex held_mutex_;
  std::map<std::string, std::string> held_shortcuts_;  // binding id -> key text
  std::condition_variable_any held_noted_;               // a shortcut was noted held
  CancelToken retry_stop_;
  std::jthread held_retry_;  // under held_mutex_; started with the first held shortcut
};

}  // namespace vumo::shortcut
