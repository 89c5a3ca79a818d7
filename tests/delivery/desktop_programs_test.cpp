// Direct typing into real programs on a private X display, under a window
// manager and without one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/sync/clock.h"
#include "paste_input/input.h"
#include "platform/input/keyboard.h"
#include "tests/delivery/text_window_client.h"
#include "tests/support/desktop_programs.h"
#include "tests/support/poll.h"
#include "tests/support/x_display.h"
#include "tests/support/x_display_suite.h"

namespace vumo {
namespace {

class DesktopProgramsTest : public testing::XDisplaySuite {
 protected:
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

  std::unique_ptr<platform::KeyboardSimulator> keyboard_;
};

// A text of the layout's keys, line ends and a tab, and characters typed
// through spare keys.
constexpr std::string_view kText = "Typed into Qt, line one.\nA tab\there, then é € and ü.";

// Each Qt version's editor, under a window manager and without one.
TEST_F(DesktopProgramsTest, DirectTypingGivesAQtWindowTheWholeText) {
  using Program = testing::QtTextEditor::Program;
  for (const bool managed : {false, true}) {
    const auto wm = window_manager(managed);
    for (const Program program : {Program::FeatherPad, Program::FocusWriter}) {
      SCOPED_TRACE(std::string(testing::QtTextEditor::name(program)) +
                   (managed ? " under openbox" : " without a window manager"));
      auto editor = testing::QtTextEditor::start(program);
      ASSERT_TRUE(editor) << editor.error();
      const auto typed = paste_input::type_text(*keyboard_, kText);
      EXPECT_TRUE(typed) << typed.error();
      EXPECT_EQ((*editor)->wait_text(std::string(kText)), kText);
    }
  }
}

// A click on the editor's own menu bar in the middle of a text: its menu
// opens and holds the keyboard while the focus stays on the window, and
// each typed letter would be a menu command (q quits, o opens a file, n a
// new tab). The click is the user's: the text stops before its next key,
// with a true beginning in the editor and the rest from the first
// character the editor did not get, and says a click stopped it; no key of
// the text goes to the menu, whether the user closes it soon or not. The
// menu opens between two keys (as the typing looks whether to stop).
TEST_F(DesktopProgramsTest, AMenuOpenedMidTextGetsNoneOfItsKeys) {
  using namespace std::chrono_literals;
  const std::string text =
      "quit now, open a new file and quote: a menu never takes these keys. "
      "quit now, open a new file and quote: a menu never takes these keys.";
  struct Case {
    std::string name;
    bool closed_soon;
  };
  const Case cases[] = {{"the menu closed soon", true}, {"the menu left open", false}};
  const auto wm = window_manager(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::X11KeyboardOptions options;
    options.grab_limit = c.closed_soon ? 30s : 300ms;
    auto keyboard = platform::open_x11_keyboard(nullptr, nullptr, options);
    ASSERT_TRUE(keyboard) << keyboard.error();
    paste_input::InputSimulator input;
    input.install(std::move(*keyboard));
    auto editor = testing::QtTextEditor::start();
    ASSERT_TRUE(editor) << editor.error();
    std::atomic<int> looks = 0;
    std::atomic<bool> opened = false;
    // Asked between the keys: the menu opens at the 20th time, and the
    // typing looks again once it holds the keyboard.
    const auto between_keys = [&] {
      if (++looks != 20) return false;
      (*editor)->click_menu_bar();
      opened = testing::poll_until([&] { return (*editor)->menu_open(); }, 10s);
      return false;
    };
    std::expected<paste_input::Typed, paste_input::TypingFailed> typed;
    std::thread typing([&] {
      typed = paste_input::type_text_directly(input, text, SystemClock::instance(), {}, nullptr, between_keys);
    });
    if (c.closed_soon) {
      ASSERT_TRUE(testing::poll_until([&] { return opened.load(); }, 30s));
      (*editor)->click_menu_bar();
    }
    typing.join();
    ASSERT_TRUE(opened) << "the menu did not open mid-text";
    if (!c.closed_soon) {
      (*editor)->click_menu_bar();
      EXPECT_TRUE(testing::poll_until([&] { return !(*editor)->menu_open(); }, 10s));
    }
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().cause, platform::KeyboardSimulator::StopCause::Click) << typed.error().message;
    const std::string& rest = typed.error().rest;
    EXPECT_TRUE(text.ends_with(rest)) << rest;
    const std::string sent = text.substr(0, text.size() - rest.size());
    EXPECT_FALSE(sent.empty());
    EXPECT_EQ((*editor)->wait_text(sent), sent);
    EXPECT_TRUE((*editor)->alone_and_running()) << "a menu command ran";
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
