// Both keyboard implementations on a private X display: the shortcuts the
// commands register are held through XTest and reach the coordinator's
// input; the cancel shortcut exists only while it is wanted; a changed
// binding works at once and the old one is gone; key recording reports the
// keys and gives the shortcuts back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/mod/shortcut_commands.h"
#include "platform/shell/plugins/global_shortcut/global_shortcut.h"
#include "shortcut/registration.h"
#include "shortcut/test_harness.h"
#include "tests/support/x_display.h"
#include "tests/support/xtest_keys.h"

// libXtst leaks the record of an enabled RECORD context when the server
// goes away first, which the pello-keys listener's teardown may meet.
extern "C" const char* __lsan_default_suppressions() { return "leak:XRecordEnableContextAsync\n"; }

namespace vumo::shortcut {
namespace {

using settings::KeyboardImplementation;

class ShortcutsOnX : public ::testing::TestWithParam<KeyboardImplementation> {
 protected:
  static void SetUpTestSuite() {
    auto display = testing::XDisplay::start();
    ASSERT_TRUE(display) << display.error();
    display_ = std::move(*display);
  }
  static void TearDownTestSuite() { display_.reset(); }

  void SetUp() override {
    auto service = shell::open_x11_global_shortcuts();
    ASSERT_TRUE(service) << service.error();
    service_ = std::move(*service);
    harness_ = std::make_unique<ShortcutHarness>(GetParam(), service_.get(), /*real_pello_keys=*/true);
    ASSERT_TRUE(keys_.ok());
  }
  void TearDown() override {
    harness_.reset();
    service_.reset();
  }

  // Holds the combination (modifier key names, then the main key) and lets go.
  void hold(std::initializer_list<const char*> modifiers, const char* key) {
    for (auto m : modifiers) keys_.press(m);
    keys_.press(key);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    keys_.release(key);
    for (auto m : modifiers) keys_.release(m);
  }

  static std::unique_ptr<testing::XDisplay> display_;
  std::unique_ptr<shell::GlobalShortcuts> service_;
  std::unique_ptr<ShortcutHarness> harness_;
  testing::XTestKeys keys_;
};
std::unique_ptr<testing::XDisplay> ShortcutsOnX::display_;

TEST_P(ShortcutsOnX, HeldShortcutGivesAPressAndARelease) {
  auto& h = *harness_;
  commands::initialize_shortcuts(*h.app);
  ASSERT_EQ(h.settings.get().keyboard_implementation, GetParam());  // no fallback happened
  hold({"Control_L"}, "space");
  auto inputs = h.coordinator.wait_for(2);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].binding_id, "transcribe");
  EXPECT_EQ(inputs[0].shortcut, "ctrl+space");
  EXPECT_TRUE(inputs[0].is_pressed);
  EXPECT_FALSE(inputs[1].is_pressed);
}

TEST_P(ShortcutsOnX, CancelShortcutExistsOnlyWhileWanted) {
  auto& h = *harness_;
  commands::initialize_shortcuts(*h.app);
  h.recording = true;
  // Each escape is followed by a dictation press: keys reach the handler in
  // the order they were pressed, so once that press has arrived the escape
  // before it has been handled (or was never seen).
  auto escape_then_dictation = [&](std::size_t inputs_after) {
    hold({}, "Escape");
    hold({"Control_L"}, "space");
    return h.coordinator.wait_for(inputs_after).size() == inputs_after;
  };
  ASSERT_TRUE(escape_then_dictation(2));
  EXPECT_EQ(h.cancels.load(), 0);  // not registered yet

  set_cancel_shortcut_wanted(*h.app, true);
  h.tasks.run_all();
  ASSERT_TRUE(escape_then_dictation(4));
  EXPECT_EQ(h.cancels.load(), 1);

  set_cancel_shortcut_wanted(*h.app, false);
  h.tasks.run_all();
  ASSERT_TRUE(escape_then_dictation(6));
  EXPECT_EQ(h.cancels.load(), 1);
}

TEST_P(ShortcutsOnX, ChangedBindingWorksAtOnceAndTheOldOneIsGone) {
  auto& h = *harness_;
  commands::initialize_shortcuts(*h.app);
  // What a binding change does to the keyboard implementation: the old key
  // text off, the new one on.
  auto binding = h.settings.get().bindings.at("transcribe");
  ASSERT_TRUE(unregister_shortcut(*h.app, binding));
  binding.current_binding = "ctrl+shift+d";
  auto changed = register_shortcut(*h.app, binding);
  ASSERT_TRUE(changed) << changed.error();
  hold({"Control_L"}, "space");
  hold({"Control_L", "Shift_L"}, "d");
  // Keys arrive in order: the old shortcut's press, had it been seen, would
  // come first.
  const auto inputs = h.coordinator.wait_for(2);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].shortcut, "ctrl+shift+d");
  EXPECT_TRUE(inputs[0].is_pressed);
  EXPECT_FALSE(inputs[1].is_pressed);
}

INSTANTIATE_TEST_SUITE_P(BothImplementations, ShortcutsOnX,
                         ::testing::Values(KeyboardImplementation::Framework, KeyboardImplementation::PelloKeys),
                         [](const auto& info) {
                           return info.param == KeyboardImplementation::Framework ? std::string("GlobalShortcutService")
                                                                                  : std::string("PelloKeys");
                         });

using KeyRecordingOnX = ShortcutsOnX;

TEST_P(KeyRecordingOnX, ReportsTheKeysAndGivesTheShortcutsBack) {
  auto& h = *harness_;
  commands::initialize_shortcuts(*h.app);
  ASSERT_TRUE(commands::start_pello_keys_recording(*h.app, "transcribe"));
  hold({"Control_L"}, "space");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (h.events.payloads("pello-keys-event").size() < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto events = h.events.payloads("pello-keys-event");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], R"({"modifiers":[],"key":null,"is_key_down":true,"hotkey_string":"ctrl_left"})");
  EXPECT_EQ(events[1], R"({"modifiers":[],"key":"space","is_key_down":true,"hotkey_string":"ctrl_left+space"})");
  ASSERT_TRUE(commands::stop_pello_keys_recording(*h.app));
  EXPECT_TRUE(h.coordinator.inputs().empty());  // suspended while recording

  hold({"Control_L"}, "space");
  EXPECT_EQ(h.coordinator.wait_for(2).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(PelloKeys, KeyRecordingOnX, ::testing::Values(KeyboardImplementation::PelloKeys));

}  // namespace
}  // namespace vumo::shortcut
