#include "commands/mod/shortcut_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shortcut/pello_keys.h"
#include "shortcut/registration.h"
#include "shortcut/test_harness.h"
#include "tests/support/log_capture.h"

namespace vumo::commands {
namespace {

using settings::KeyboardImplementation;
using Impl = KeyboardImplementation;
using shortcut::ShortcutHarness;

std::string current(ShortcutHarness& h, const std::string& id) { return h.settings.get().bindings.at(id).current_binding; }

// --- set-up, suspension, resumption ---------------------------------------------

TEST(InitializeShortcuts, RunsOnceAndFallsBackFromAFailingPelloKeysStart) {
  ShortcutHarness h(Impl::PelloKeys);
  testing::LogCapture logs(1, 4);
  h.hotkey_manager_fails = true;
  initialize_shortcuts(*h.app);
  EXPECT_EQ(h.settings.get().keyboard_implementation, Impl::Framework);
  EXPECT_EQ(h.service.registered(), (std::vector<std::string>{"ctrl+space"}));
  EXPECT_TRUE(logs.contains("Failed to initialize pello-keys shortcuts: Failed to create HotkeyManager"));
  EXPECT_TRUE(logs.contains("Shortcuts initialized successfully"));

  initialize_shortcuts(*h.app);
  EXPECT_EQ(logs.count("Shortcuts already initialized"), 1);
  EXPECT_EQ(h.service.registered().size(), 1u);

  ShortcutHarness none(Impl::None);
  initialize_shortcuts(*none.app);
  EXPECT_TRUE(logs.contains("Built-in keyboard shortcuts disabled; use CLI flags or signals"));
  EXPECT_TRUE(none.app->shortcuts_initialized());
}

TEST(SuspendAndResume, TouchEveryBindingButCancelAndResumeHonoursPostProcessing) {
  ShortcutHarness h(Impl::Framework);
  testing::LogCapture logs(1, 4);
  initialize_shortcuts(*h.app);
  h.settings.change([](settings::AppSettings& s) { s.bindings["cancel"].current_binding = "ctrl+space"; });
  suspend_all_shortcuts(*h.app);
  EXPECT_TRUE(h.service.registered().empty());
  // transcribe_with_post_process was not registered: tried, logged.
  EXPECT_TRUE(logs.contains("suspend_all_shortcuts: could not unregister 'transcribe_with_post_process'"));

  resume_all_shortcuts(*h.app);
  EXPECT_EQ(h.service.registered(), (std::vector<std::string>{"ctrl+space"}));
  resume_all_shortcuts(*h.app);  // again: refused, logged, nothing else
  EXPECT_TRUE(logs.contains("resume_all_shortcuts: could not register 'transcribe': Shortcut 'ctrl+space' is already in use"));

  h.settings.change([](settings::AppSettings& s) { s.post_process_enabled = true; });
  suspend_all_shortcuts(*h.app);
  resume_all_shortcuts(*h.app);
  EXPECT_EQ(h.service.registered(), (std::vector<std::string>{"ctrl+shift+space", "ctrl+space"}));
}

// --- binding change --------------------------------------------------------------

TEST(ChangeBinding, ANewTextIsRegisteredBeforeItIsSavedAndTheOldOneIsGone) {
  ShortcutHarness h(Impl::Framework);
  initialize_shortcuts(*h.app);
  auto response = change_binding_body(*h.app, "transcribe", "ctrl+alt+r");
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->success);
  EXPECT_EQ(response->binding->current_binding, "ctrl+alt+r");
  EXPECT_EQ(h.service.registered(), (std::vector<std::string>{"ctrl+alt+r"}));
  EXPECT_EQ(current(h, "transcribe"), "ctrl+alt+r");
  EXPECT_EQ(binding_response_json(*response).rfind(R"({"success":true,"binding":{"id":"transcribe",)", 0), 0u);

  auto reset = reset_binding(*h.app, "transcribe");
  ASSERT_TRUE(reset && reset->success);
  EXPECT_EQ(h.service.registered(), (std::vector<std::string>{"ctrl+space"}));
  EXPECT_EQ(reset_binding(*h.app, "nope").error(), "Binding with id 'nope' not found");
}

TEST(ChangeBinding, RefusalsPutThePreviousShortcutBackAndSaveNothing) {
  ShortcutHarness h(Impl::Framework);
  initialize_shortcuts(*h.app);
  const int writes = h.settings.writes();

  EXPECT_EQ(change_binding_body(*h.app, "transcribe", " \t").error(), "Binding cannot be empty");
  EXPECT_EQ(change_binding_body(*h.app, "transcribe", "ctrl+shift").error(),
            "X11 shortcuts must include a main key (letter, number, F-key, etc.) in addition to modifiers");
  EXPECT_EQ(change_binding_body(*h.app, "transcribe", "fn+a").error(),
            "The 'fn' key is not supported by X11 global shortcuts");
  EXPECT_EQ(h.service.registered(), (std::vector<std::string>{"ctrl+space"}));

  // Already in use (by another program here): success false, old one back.
  h.service.refuse_next_registration();
  auto refused = change_binding_body(*h.app, "transcribe", "f8");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (BindingResponse{false, std::nullopt,
                                       "Failed to register shortcut: Couldn't register shortcut 'f8': the key "
                                       "combination is held by another program"}));
  EXPECT_EQ(binding_response_json(*refused).rfind(R"({"success":false,"binding":null,"error":"Failed)", 0), 0u);
  EXPECT_EQ(h.service.registered(), (std::vector<std::string>{"ctrl+space"}));

  // A write that fails leaves registered what is stored.
  h.settings.fail_writes(true);
  auto unsaved = change_binding_body(*h.app, "transcribe", "f7");
  ASSERT_TRUE(unsaved);
  EXPECT_FALSE(unsaved->success);
  EXPECT_EQ(h.service.registered(), (std::vector<std::string>{"ctrl+space"}));
  h.settings.fail_writes(false);

  EXPECT_EQ(current(h, "transcribe"), "ctrl+space");
  EXPECT_EQ(h.settings.writes(), writes + 1);  // only the failed attempt

  auto unknown = change_binding_body(*h.app, "nope", "f2");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->error, "Binding with id 'nope' not found in defaults");
}

TEST(ChangeBinding, CancelIsStoredUnregisteredButStillChecked) {
  ShortcutHarness h(Impl::PelloKeys);
  initialize_shortcuts(*h.app);
  auto stored = change_binding_body(*h.app, "cancel", " ctrl+q ");
  ASSERT_TRUE(stored && stored->success);
  EXPECT_EQ(current(h, "cancel"), " ctrl+q ");  // kept exactly as sent
  EXPECT_EQ(h.pello_registered(), (std::vector<std::string>{"Ctrl+Space"}));

  auto refused = change_binding_body(*h.app, "cancel", "ctrl+nokey");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Invalid shortcut for PelloKeys: ", 0), 0u) << refused.error();
  EXPECT_EQ(current(h, "cancel"), " ctrl+q ");

  // Also when only the defaults know it: stored, never registered.
  h.settings.change([](settings::AppSettings& s) { s.bindings.erase("cancel"); });
  auto from_defaults = change_binding_body(*h.app, "cancel", "ctrl+w");
  ASSERT_TRUE(from_defaults && from_defaults->success);
  EXPECT_EQ(current(h, "cancel"), "ctrl+w");
  EXPECT_EQ(h.pello_registered(), (std::vector<std::string>{"Ctrl+Space"}));
}

TEST(ChangeBinding, ValidationPerImplementation) {
  EXPECT_TRUE(validate_pello_keys_shortcut("ctrl+shift", Impl::PelloKeys));
  EXPECT_EQ(validate_pello_keys_shortcut(" ", Impl::PelloKeys).error(), "Shortcut cannot be empty");
  EXPECT_EQ(validate_pello_keys_shortcut("ctrl+nokey", Impl::PelloKeys).error().rfind("Invalid shortcut for PelloKeys: ", 0), 0u);
  EXPECT_TRUE(validate_pello_keys_shortcut("anything at all", Impl::None));
  EXPECT_FALSE(validate_pello_keys_shortcut("ctrl+shift", Impl::Framework));

  ShortcutHarness none(Impl::None);
  auto saved = change_binding_body(*none.app, "transcribe", "whatever");
  ASSERT_TRUE(saved && saved->success);
  EXPECT_EQ(current(none, "transcribe"), "whatever");
}

// --- key recording -------------------------------------------------------------------

TEST(KeyRecording, ForwardsKeysWhileTheBindingsAreSuspendedAndRestoresThem) {
  ShortcutHarness h(Impl::PelloKeys);
  initialize_shortcuts(*h.app);
  ASSERT_EQ(h.pello_registered().size(), 1u);

  ASSERT_TRUE(start_pello_keys_recording(*h.app, "transcribe"));
  EXPECT_TRUE(h.pello_registered().empty());
  {
    std::lock_guard lock(h.keys->mutex);
    h.keys->events.push_back({pello_keys::Modifiers{pello_keys::Modifiers::CTRL_LEFT}, std::nullopt, true, std::nullopt});
    h.keys->events.push_back({pello_keys::Modifiers{pello_keys::Modifiers::CTRL_LEFT}, pello_keys::Key::Space, true, std::nullopt});
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (h.events.payloads("pello-keys-event").size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(h.events.payloads("pello-keys-event"),
            (std::vector<std::string>{
                R"({"modifiers":[],"key":null,"is_key_down":true,"hotkey_string":"ctrl_left"})",
                R"({"modifiers":[],"key":"space","is_key_down":true,"hotkey_string":"ctrl_left+space"})"}));

  // A second start is refused before it touches the bindings.
  EXPECT_EQ(start_pello_keys_recording(*h.app, "transcribe").error(), "Already recording");
  EXPECT_TRUE(h.pello_registered().empty());

  ASSERT_TRUE(stop_pello_keys_recording(*h.app));
  EXPECT_EQ(h.pello_registered(), (std::vector<std::string>{"Ctrl+Space"}));
  EXPECT_EQ(h.keys->open, 0);
  EXPECT_FALSE(h.app->pello_keys_state()->key_recording_active.load());
}

TEST(KeyRecording, OnlyUnderPelloKeys) {
  ShortcutHarness h(Impl::Framework);
  initialize_shortcuts(*h.app);
  EXPECT_EQ(start_pello_keys_recording(*h.app, "transcribe").error(),
            "pello-keys is not the active keyboard implementation");
  EXPECT_EQ(stop_pello_keys_recording(*h.app).error(), "pello-keys is not the active keyboard implementation");
  EXPECT_EQ(h.service.registered(), (std::vector<std::string>{"ctrl+space"}));

  ShortcutHarness uninitialised(Impl::PelloKeys);
  EXPECT_EQ(start_pello_keys_recording(*uninitialised.app, "transcribe").error(), "PelloKeysState not initialized");
}

}  // namespace
}  // namespace vumo::commands
