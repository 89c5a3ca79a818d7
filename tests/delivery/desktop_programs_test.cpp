// Direct typing into real programs on a private X display, under a window
// manager and without one.
#include <gtest/gtest.h>

#include "paste_input/input.h"
#include "platform/input/keyboard.h"
#include "tests/delivery/text_window_client.h"
#include "tests/support/desktop_programs.h"
#include "tests/support/x_display.h"

namespace vumo {
namespace {

class DesktopProgramsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto display = testing::XDisplay::start();
    ASSERT_TRUE(display) << display.error();
    display_ = std::move(*display).release();
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(display_, nullptr);
    auto keyboard = platform::open_x11_keyboard();
    ASSERT_TRUE(keyboard) << keyboard.error();
    keyboard_ = std::move(*keyboard);
  }

  // Openbox for the test when `managed`.
  static std::unique_ptr<testing::WindowManager> window_manager(bool managed) {
    if (!managed) return nullptr;
    auto wm = testing::WindowManager::start();
    EXPECT_TRUE(wm) << wm.error();
    return wm ? std::move(*wm) : nullptr;
  }

  static testing::XDisplay* display_;
  std::unique_ptr<platform::KeyboardSimulator> keyboard_;
};
testing::XDisplay* DesktopProgramsTest::display_ = nullptr;

// A text of the layout's keys, line ends and a tab, and characters typed
// through spare keys.
constexpr std::string_view kText = "Typed into Qt, line one.\nA tab\there, then é € and ü.";

TEST_F(DesktopProgramsTest, DirectTypingGivesAQtWindowTheWholeText) {
  for (const bool managed : {false, true}) {
    SCOPED_TRACE(managed ? "under openbox" : "without a window manager");
    const auto wm = window_manager(managed);
    auto editor = testing::QtTextEditor::start();
    ASSERT_TRUE(editor) << editor.error();
    const auto typed = paste_input::type_text(*keyboard_, kText);
    EXPECT_TRUE(typed) << typed.error();
    EXPECT_EQ((*editor)->wait_text(std::string(kText)), kText);
  }
}

// The test windows of the other toolkits under a window manager, which
// frames them and pings them too.
TEST_F(DesktopProgramsTest, DirectTypingGivesGtkAndXlibWindowsUnderAWindowManagerTheWholeText) {
  const auto wm = window_manager(true);
  paste_input::InputSimulator input;
  input.install(std::move(keyboard_));
  for (const std::string program : {VUMO_TEXT_WINDOW, VUMO_XLIB_TEXT_WINDOW}) {
    SCOPED_TRACE(program);
    TextWindow view("view", {}, program);
    ASSERT_TRUE(view.wait_ready());
    const auto [typed, shown] = type_and_read(view, input, std::string(kText));
    EXPECT_TRUE(typed) << typed.error().message;
    EXPECT_EQ(shown, kText);
  }
}

}  // namespace
}  // namespace vumo
