#include "commands/mod/shortcut_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shortcut/pello_keys.h"
#include "shortcut/registration.h"
#include "shortcut/test_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll.h"
#include "tests/support/thread_wakeups.h"

namespace vumo::commands {
namespace {

using settings::KeyboardImplementation;
using Impl = KeyboardImplementation;
using shortcut::ShortcutHarness;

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

// At start-up the shortcuts are registered only for a user past the
// first-run guide, with the implementation the settings name; the page's
// call that follows finds them registered and registers nothing twice.
TEST(InitializeShortcuts, AtStartOnlyForAUserPastTheFirstRunGuide) {
  struct Case {
    Impl implementation;
    bool onboarding_completed;
  };
  for (const Case c : {Case{Impl::Framework, false}, Case{Impl::Framework, true}, Case{Impl::PelloKeys, false},
                       Case{Impl::PelloKeys, true}}) {
    SCOPED_TRACE(std::string(c.implementation == Impl::PelloKeys ? "pello-keys" : "global-shortcut service") +
                 (c.onboarding_completed ? ", guide done" : ", in the guide"));
    ShortcutHarness h(c.implementation);
    h.settings.change([&](settings::AppSettings& s) { s.onboarding_completed = c.onboarding_completed; });
    auto registered = [&] { return c.implementation == Impl::PelloKeys ? h.pello_registered() : h.service.registered(); };
    testing::LogCapture logs(1, 4);

    EXPECT_EQ(initialize_shortcuts_at_start(*h.app), c.onboarding_completed);
    EXPECT_EQ(h.app->shortcuts_initialized(), c.onboarding_completed);
    EXPECT_EQ(registered().size(), c.onboarding_completed ? 1u : 0u);

    initialize_shortcuts(*h.app);  // the page's command
    EXPECT_EQ(registered().size(), 1u);
    EXPECT_EQ(logs.count("Shortcuts initialized successfully"), 1);
    EXPECT_EQ(logs.count("Shortcuts already initialized"), c.onboarding_completed ? 1 : 0);
  }
}

// A shortcut another program holds is refused by either implementation; the
// user is told which (and told again when that changes), and the log does
// not call the set-up a success.
TEST(InitializeShortcuts, AShortcutAnotherProgramHoldsIsReportedNotClaimed) {
  for (const Impl implementation : {Impl::PelloKeys, Impl::Framework}) {
    SCOPED_TRACE(implementation == Impl::PelloKeys ? "pello-keys" : "global-shortcut service");
    ShortcutHarness h(implementation);
    testing::LogCapture logs(1, 4);
    h.hotkeys->held_elsewhere.push_back(*pello_keys::parse_hotkey("ctrl+space"));
    h.service.refuse_next_registration();
    initialize_shortcuts(*h.app);
    EXPECT_EQ(h.held_reports, (std::vector<std::vector<std::string>>{{"ctrl+space"}}));
    EXPECT_FALSE(logs.contains("Shortcuts initialized successfully"));
    EXPECT_TRUE(logs.contains("Shortcuts initialized, but another program holds ctrl+space: not registered"));

    // The user picks a free combination: the report empties.
    settings::ShortcutBinding moved = h.settings.get().bindings.at("transcribe");
    moved.current_binding = "ctrl+alt+d";
    ASSERT_TRUE(shortcut::register_shortcut(*h.app, moved));
    EXPECT_EQ(h.held_reports.back(), std::vector<std::string>{});
    EXPECT_TRUE(h.app->held_shortcuts().empty());
  }
}

// A shortcut another program held at the start works as soon as that
// program lets go; until then each try again says it is still held, so the
// warning the user closed comes back while the conflict lasts.
TEST(InitializeShortcuts, AShortcutAnotherProgramHeldWorksOnceItLetsGo) {
  for (const Impl implementation : {Impl::PelloKeys, Impl::Framework}) {
    SCOPED_TRACE(implementation == Impl::PelloKeys ? "pello-keys" : "global-shortcut service");
    ShortcutHarness h(implementation);
    const auto registered = [&] {
      return implementation == Impl::PelloKeys ? h.pello_registered() : h.service.registered();
    };
    const auto remained = [&] {
      std::lock_guard lock(h.reports_mutex);
      return h.remain_reports.size();
    };
    h.hotkeys->held_elsewhere.push_back(*pello_keys::parse_hotkey("ctrl+space"));
    h.service.refuse_next_registration();
    initialize_shortcuts(*h.app);
    ASSERT_EQ(h.app->held_shortcuts(), std::vector<std::string>{"ctrl+space"});
    if (implementation == Impl::PelloKeys) {
      // Still held at the first try.
      ASSERT_TRUE(h.clock.wait_for_sleepers(1));
      h.clock.advance(std::chrono::seconds(2));
      ASSERT_TRUE(testing::poll_until([&] { return remained() == 1; }));
      EXPECT_EQ(h.remain_reports.back(), std::vector<std::string>{"ctrl+space"});
      EXPECT_TRUE(registered().empty());
      h.hotkeys->held_elsewhere.clear();  // the other program lets go
    }
    ASSERT_TRUE(h.clock.wait_for_sleepers(1));
    h.clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(testing::poll_until([&] { return registered().size() == 1; })) << ::testing::PrintToString(registered());
    EXPECT_TRUE(testing::poll_until([&] { return h.app->held_shortcuts().empty(); }));
    {
      std::lock_guard lock(h.reports_mutex);
      EXPECT_EQ(h.held_reports.back(), std::vector<std::string>{});
    }
    EXPECT_EQ(remained(), implementation == Impl::PelloKeys ? 1u : 0u);
    // The shortcut dictates.
    if (implementation == Impl::PelloKeys) {
      EXPECT_TRUE(h.fire("ctrl+space", true));
    } else {
      EXPECT_TRUE(h.service.press("ctrl+space"));
    }
    EXPECT_TRUE(testing::poll_until([&] { return !h.coordinator.inputs().empty(); }));
  }
}

// While another program holds a shortcut, the tries again that it refuses
// are one conflict, logged once; once nothing is held the retrying thread
// sleeps until a registration is refused again, instead of waking every
// period for nothing.
TEST(InitializeShortcuts, TheRetryLogsAConflictOnceAndSleepsWhileNothingIsHeld) {
  ShortcutHarness h(Impl::Framework);
  testing::LogCapture logs(1, 3);
  const auto remained = [&] {
    std::lock_guard lock(h.reports_mutex);
    return h.remain_reports.size();
  };
  h.service.hold_elsewhere("ctrl+space");
  initialize_shortcuts(*h.app);
  for (std::size_t round = 1; round <= 3; ++round) {
    ASSERT_TRUE(h.clock.wait_for_sleepers(1));
    h.clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(testing::poll_until([&] { return remained() == round; }));
  }
  EXPECT_EQ(logs.count("register_service_shortcut registration error"), 1) << logs.all();

  h.service.let_go_elsewhere("ctrl+space");
  ASSERT_TRUE(h.clock.wait_for_sleepers(1));
  h.clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(testing::poll_until([&] { return h.service.registered() == std::vector<std::string>{"ctrl+space"}; }));
  // Nothing is held: the thread waits without a deadline on the clock.
  EXPECT_TRUE(testing::poll_until(
      [&] { return h.clock.sleepers() == 0 && testing::threads_asleep("shortcut-retry"); }));

  // A refusal wakes it: the shortcut is tried again a period later.
  h.service.hold_elsewhere("ctrl+alt+d");
  settings::ShortcutBinding moved = h.settings.get().bindings.at("transcribe");
  moved.current_binding = "ctrl+alt+d";
  h.settings.change([&](settings::AppSettings& s) { s.bindings["transcribe"] = moved; });
  EXPECT_FALSE(shortcut::register_shortcut(*h.app, moved));
  ASSERT_TRUE(h.clock.wait_for_sleepers(1));
  h.clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(testing::poll_until([&] { return remained() == 4; }));
  EXPECT_EQ(h.remain_reports.back(), std::vector<std::string>{"ctrl+alt+d"});
  EXPECT_EQ(logs.count("register_service_shortcut registration error"), 2) << logs.all();
}

TEST(SuspendAndResume, TouchEveryBindingButCancelAndHonourPostProcessing) {
  ShortcutHarness h(Impl::Framework);
  testing::LogCapture logs(1, 4);
  initialize_shortcuts(*h.app);
  h.settings.change([](settings::AppSettings& s) { s.bindings["cancel"].current_binding = "ctrl+space"; });
  suspend_all_shortcuts(*h.app);
  EXPECT_TRUE(h.service.registered().empty());
  // transcribe_with_post_process is not registered with post-processing off,
  // so it is not tried (which would log a failure each time).
  EXPECT_FALSE(logs.contains("could not unregister"));

  resume_all_shortcuts(*h.app);
  EXPECT_EQ(h.service.registered(), (std::vector<std::string>{"ctrl+space"}));
  resume_all_shortcuts(*h.app);  // again: refused, logged, nothing else
  EXPECT_TRUE(logs.contains("resume_all_shortcuts: could not register 'transcribe': Shortcut 'ctrl+space' is already in use"));

  h.settings.change([](settings::AppSettings& s) { s.post_process_enabled = true; });
  suspend_all_shortcuts(*h.app);
  resume_all_shortcuts(*h.app);
  EXPECT_EQ(h.service.registered(), (std::vector<std::string>{"ctrl+shift+space", "ctrl+space"}));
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
