// The X11 global-shortcut service on a private Xvfb display, keys pressed
// through XTest.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/shell/plugins/global_shortcut/global_shortcut.h"
#include "tests/support/x_display.h"
#include "tests/support/xtest_keys.h"

namespace vumo::shell {
namespace {

class Events {
 public:
  ShortcutHandler handler() {
    return [this](const Accelerator& a, ShortcutState s, std::uint32_t time) {
      std::lock_guard lock(mutex_);
      seen_.push_back(accelerator_text(a) + (s == ShortcutState::Pressed ? " down" : " up"));
      times_.push_back(time);
      changed_.notify_all();
    };
  }
  // Waits until `n` events arrived (or 5 s passed) and returns them.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.size() >= n; });
    return seen_;
  }
  std::vector<std::uint32_t> times() {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
  std::vector<std::uint32_t> times_;  // the server's time of each event's key
};

class GlobalShortcutsDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto display = testing::XDisplay::start();
    ASSERT_TRUE(display) << display.error();
    display_ = std::move(*display);
  }
  static void TearDownTestSuite() { display_.reset(); }
  static std::unique_ptr<testing::XDisplay> display_;
};
std::unique_ptr<testing::XDisplay> GlobalShortcutsDesktop::display_;

TEST_F(GlobalShortcutsDesktop, HeldShortcutGivesOnePressAndOneRelease) {
  auto service = open_x11_global_shortcuts();
  ASSERT_TRUE(service) << service.error();
  Events events;
  const auto ctrl_space = *parse_accelerator("ctrl+space");
  ASSERT_TRUE((*service)->register_shortcut(ctrl_space, events.handler()));
  EXPECT_TRUE((*service)->is_registered(ctrl_space));
  EXPECT_FALSE((*service)->register_shortcut(ctrl_space, events.handler()));

  testing::XTestKeys keys;
  ASSERT_TRUE(keys.ok());
  keys.press("Num_Lock");  // a lock state must not hide the shortcut
  keys.release("Num_Lock");
  keys.press("space");  // without ctrl: not ours
  keys.release("space");
  keys.press("Control_L");
  keys.press("space");
  keys.press("space");  // a repeat while held
  keys.release("space");
  keys.release("Control_L");
  EXPECT_EQ(events.wait_for(2), (std::vector<std::string>{"ctrl+space down", "ctrl+space up"}));

  ASSERT_TRUE((*service)->unregister_shortcut(ctrl_space));
  EXPECT_FALSE((*service)->is_registered(ctrl_space));
  EXPECT_FALSE((*service)->unregister_shortcut(ctrl_space));
  keys.press("Num_Lock");
  keys.release("Num_Lock");
  keys.press("Control_L");
  keys.press("space");
  keys.release("space");
  keys.release("Control_L");
  // A registration of another combination, pressed after, shows that the
  // old one gave nothing in between.
  ASSERT_TRUE((*service)->register_shortcut(*parse_accelerator("ctrl+shift+a"), events.handler()));
  keys.press("Control_L");
  keys.press("Shift_L");
  keys.press("a");
  keys.release("a");
  keys.release("Shift_L");
  keys.release("Control_L");
  EXPECT_EQ(events.wait_for(4), (std::vector<std::string>{"ctrl+space down", "ctrl+space up",
                                                          "ctrl+shift+a down", "ctrl+shift+a up"}));
}

// The cancel key of a dictation held on ctrl+space: Escape pressed with the
// held combination's Ctrl is "escape"; with a modifier of no held
// combination (Shift), or once the combination is let go, it is not.
TEST_F(GlobalShortcutsDesktop, APressWhileAnotherShortcutIsHeldDiscountsItsModifiers) {
  auto service = open_x11_global_shortcuts();
  ASSERT_TRUE(service) << service.error();
  Events events;
  ASSERT_TRUE((*service)->register_shortcut(*parse_accelerator("ctrl+space"), events.handler()));
  ASSERT_TRUE((*service)->register_shortcut(*parse_accelerator("escape"), events.handler()));
  ASSERT_TRUE((*service)->register_shortcut(*parse_accelerator("f12"), events.handler()));

  testing::XTestKeys keys;
  ASSERT_TRUE(keys.ok());
  keys.press("Control_L");
  keys.press("space");
  keys.press("Escape");
  keys.release("Escape");
  keys.press("Shift_L");
  keys.press("Escape");
  keys.release("Escape");
  keys.release("Shift_L");
  keys.release("space");
  keys.press("Escape");
  keys.release("Escape");
  keys.release("Control_L");
  keys.press("F12");  // a mark after the keys above
  keys.release("F12");
  EXPECT_EQ(events.wait_for(6), (std::vector<std::string>{"ctrl+space down", "escape down", "escape up",
                                                          "ctrl+space up", "f12 down", "f12 up"}));
}

// A release read after its key came down again (a busy service reads late;
// the second press goes elsewhere, as Ctrl+Shift+Escape does here) is the
// key let go, not a repeat of a held key.
TEST_F(GlobalShortcutsDesktop, AReleaseReadAfterItsKeyCameDownAgainIsStillARelease) {
  auto service = open_x11_global_shortcuts();
  ASSERT_TRUE(service) << service.error();
  Events events;
  // The first event's handler holds the service until every key below is
  // made, so it reads the Escape release with Escape down again.
  std::promise<void> keys_made;
  std::shared_future<void> made = keys_made.get_future().share();
  ShortcutHandler record = events.handler();
  bool first = true;
  ASSERT_TRUE((*service)->register_shortcut(*parse_accelerator("ctrl+space"),
                                            [&, record](const Accelerator& a, ShortcutState s, std::uint32_t t) {
                                              if (std::exchange(first, false)) made.wait();
                                              record(a, s, t);
                                            }));
  ASSERT_TRUE((*service)->register_shortcut(*parse_accelerator("escape"), events.handler()));

  testing::XTestKeys keys;
  ASSERT_TRUE(keys.ok());
  keys.press("Control_L");
  keys.press("space");
  keys.press("Escape");
  keys.release("Escape");
  keys.press("Shift_L");
  keys.press("Escape");
  keys_made.set_value();
  EXPECT_EQ(events.wait_for(3), (std::vector<std::string>{"ctrl+space down", "escape down", "escape up"}));
  keys.release("Escape");
  keys.release("Shift_L");
  keys.release("space");
  keys.release("Control_L");
  EXPECT_EQ(events.wait_for(4),
            (std::vector<std::string>{"ctrl+space down", "escape down", "escape up", "ctrl+space up"}));
}

// Each event carries the server's time of its key: a handler that runs
// late still sees how long the combination was held.
TEST_F(GlobalShortcutsDesktop, EventsCarryTheServersTimeOfTheirKeys) {
  auto service = open_x11_global_shortcuts();
  ASSERT_TRUE(service) << service.error();
  Events events;
  ASSERT_TRUE((*service)->register_shortcut(*parse_accelerator("ctrl+space"), events.handler()));
  Display* hand = XOpenDisplay(nullptr);
  ASSERT_NE(hand, nullptr);
  const auto key = [&](const char* name, bool down, unsigned delay_ms) {
    XTestFakeKeyEvent(hand, XKeysymToKeycode(hand, XStringToKeysym(name)), down, delay_ms);
    XSync(hand, False);
  };
  key("Control_L", true, 0);
  key("space", true, 0);
  key("space", false, 150);  // the server makes the release 150 ms later
  key("Control_L", false, 0);
  XCloseDisplay(hand);
  ASSERT_EQ(events.wait_for(2), (std::vector<std::string>{"ctrl+space down", "ctrl+space up"}));
  const auto times = events.times();
  EXPECT_GE(static_cast<std::int32_t>(times[1] - times[0]), 150);
}

TEST_F(GlobalShortcutsDesktop, CombinationHeldByAnotherProgramIsRefused) {
  auto first = open_x11_global_shortcuts();
  auto second = open_x11_global_shortcuts();
  ASSERT_TRUE(first && second);
  const auto accel = *parse_accelerator("alt+f5");
  ASSERT_TRUE((*first)->register_shortcut(accel, [](const Accelerator&, ShortcutState, std::uint32_t) {}));
  auto refused = (*second)->register_shortcut(accel, [](const Accelerator&, ShortcutState, std::uint32_t) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the key combination is held by another program");
  EXPECT_FALSE((*second)->is_registered(accel));
  ASSERT_TRUE((*first)->unregister_shortcut(accel));
  EXPECT_TRUE((*second)->register_shortcut(accel, [](const Accelerator&, ShortcutState, std::uint32_t) {}));
}

}  // namespace
}  // namespace vumo::shell
