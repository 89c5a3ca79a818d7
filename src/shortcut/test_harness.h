// A shortcut app over the fakes of fake_shortcut_services.h and the fake
// global-shortcut service, for the layer's tests.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "base/events/event_sink.h"
#include "base/sync/clock.h"
#include "platform/shell/plugins/global_shortcut/fake_global_shortcuts.h"
#include "shortcut/fake_shortcut_services.h"

namespace vumo::shortcut {

// Drives a real `ShortcutApp` whose services are callbacks into the fakes held here. Those
// callbacks capture `this` and the addresses of members, so a harness has to stay where it was
// built. `app` is declared after everything it reaches, which lets construction finish the fakes
// first.
struct ShortcutHarness {
  FakeSettings settings;
  FakeCoordinator coordinator;
  shell::FakeGlobalShortcuts service;
  // The state is shared, not owned by the registry: the app takes the `FakeHotkeyRegistry` itself,
  // while a test goes on reading and firing through this pointer. `keys` works the same way for
  // the key source.
  std::shared_ptr<FakeHotkeyRegistry::Shared> hotkeys = std::make_shared<FakeHotkeyRegistry::Shared>();
  std::shared_ptr<FakeKeySource::Shared> keys = std::make_shared<FakeKeySource::Shared>();
  RecordingEventSink events;
  HeldTasks tasks;
  std::atomic<bool> recording{false};
  std::atomic<int> cancels{0};
  // Read at each start of the hotkey manager, so a change affects later starts only; the
  // constructor has already run by then.
  bool hotkey_manager_fails = false;
  bool coordinator_present = true;
  // Each report of the shortcuts another program holds, and of those still
  // held after a try again (under `reports_mutex`: the retrying thread's).
  std::mutex reports_mutex;
  std::vector<std::vector<std::string>> held_reports;
  std::vector<std::vector<std::string>> remain_reports;
  // The retrying thread's clock.
  FakeClock clock;
  std::unique_ptr<ShortcutApp> app;

  explicit ShortcutHarness(settings::KeyboardImplementation implementation,
                           shell::GlobalShortcuts* real_service = nullptr,
                           bool real_pello_keys = false) {
    // Chosen before the app exists, so that its first look at the settings finds this
    // implementation.
    settings.change([&](settings::AppSettings& s) { s.keyboard_implementation = implementation; });
    ShortcutServices services;
    services.get_settings = [this] { return settings.get(); };
    services.write_settings = [this](settings::AppSettings s) { return settings.write(std::move(s)); };
    // Looks at the flag on each call, so a test can take the coordinator away in the middle of a
    // run.
    services.coordinator = [this]() -> DictationInputSink* { return coordinator_present ? &coordinator : nullptr; };
    services.is_recording = [this] { return std::optional<bool>(recording.load()); };
    services.cancel_recording_dictation = [this] { ++cancels; };
    services.spawn_task = [this](std::function<void()> task) { tasks.spawn(std::move(task)); };
    services.events = &events;
    services.held_shortcuts_changed = [this](std::vector<std::string> held) {
      std::lock_guard lock(reports_mutex);
      held_reports.push_back(std::move(held));
    };
    services.held_shortcuts_remain = [this](std::vector<std::string> held) {
      std::lock_guard lock(reports_mutex);
      remain_reports.push_back(std::move(held));
    };
    services.clock = &clock;
    services.global_shortcuts = real_service ? real_service : &service;
    // With `real_pello_keys` both starters stay as `ShortcutServices` sets them by default, and
    // `hotkeys` and `keys` see nothing of the app.
    if (!real_pello_keys) {
      services.start_hotkey_manager =
          [this]() -> std::expected<std::unique_ptr<HotkeyRegistry>, pello_keys::HotkeyError> {
        if (hotkey_manager_fails)
          return std::unexpected(pello_keys::HotkeyError{pello_keys::HotkeyError::Kind::Platform, "no display", {}});
        return std::make_unique<FakeHotkeyRegistry>(hotkeys);
      };
      services.start_key_listener = [this]() -> std::expected<std::unique_ptr<KeyEventSource>, pello_keys::HotkeyError> {
        return std::make_unique<FakeKeySource>(keys);
      };
    }
    app = std::make_unique<ShortcutApp>(std::move(services));
  }
  // The app ends first, while the fakes, the mutex and the clock that its callbacks use still
  // exist.
  ~ShortcutHarness() { app.reset(); }

  std::vector<std::string> pello_registered() { return FakeHotkeyRegistry::registered(*hotkeys); }
  // Plays one hotkey event into the shared registry state as if the registry had reported it;
  // `text` picks the hotkey, and the result is the fake's own.
  bool fire(const std::string& text, bool pressed, std::uint32_t time = 0,
            pello_keys::HookFilter::Arming arming = 0) {
    return FakeHotkeyRegistry::fire(*hotkeys, text,
                                    pressed ? pello_keys::HotkeyState::Pressed : pello_keys::HotkeyState::Released,
                                    time, arming);
  }
};

}  // namespace vumo::shortcut
