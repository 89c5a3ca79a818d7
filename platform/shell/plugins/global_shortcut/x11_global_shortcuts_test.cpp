// The X11 global-shortcut service on a private Xvfb display, keys pressed
// through XTest.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/shell/plugins/global_shortcut/global_shortcut.h"
#include "tests/support/x_display.h"
#include "tests/support/xtest_keys.h"

namespace vumo::shell {
namespace {

class Events {
 public:
  ShortcutHandler handler() {
    return [this](const Accelerator& a, ShortcutState s) {
      std::lock_guard lock(mutex_);
      seen_.push_back(accelerator_text(a) + (s == ShortcutState::Pressed ? " down" : " up"));
      changed_.notify_all();
    };
  }
  // Waits until `n` events arrived (or 5 s passed) and returns them.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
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

TEST_F(GlobalShortcutsDesktop, CombinationHeldByAnotherProgramIsRefused) {
  auto first = open_x11_global_shortcuts();
  auto second = open_x11_global_shortcuts();
  ASSERT_TRUE(first && second);
  const auto accel = *parse_accelerator("alt+f5");
  ASSERT_TRUE((*first)->register_shortcut(accel, [](const Accelerator&, ShortcutState) {}));
  auto refused = (*second)->register_shortcut(accel, [](const Accelerator&, ShortcutState) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the key combination is held by another program");
  EXPECT_FALSE((*second)->is_registered(accel));
  ASSERT_TRUE((*first)->unregister_shortcut(accel));
  EXPECT_TRUE((*second)->register_shortcut(accel, [](const Accelerator&, ShortcutState) {}));
}

}  // namespace
}  // namespace vumo::shell
