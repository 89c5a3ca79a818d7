// Direct typing into windows that read late (busy, or without the ping),
// with the keyboard as the application opens it: its own limits, its
// records of spare keys and typed keys.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync/clock.h"
#include "base/sync/echo_ledger.h"
#include "base/text/unicode.h"
#include "paste_input/input.h"
#include "platform/input/keyboard.h"
#include "platform/input/record_file.h"
#include "tests/delivery/text_window_client.h"
#include "tests/support/keyboard_layout.h"
#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"
#include "tests/support/x_display_suite.h"
// Last: the X headers' macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "platform/input/x11_spare_keys.h"
#include "platform/input/x11_text_watch.h"
#include "platform/input/x11_window_reading.h"
#include "platform/input/xkb_layout.h"

namespace vumo {
namespace {

class DirectTypingTest : public testing::XDisplaySuite {
 protected:
  void SetUp() override {
    ASSERT_NE(display_, nullptr);
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);
  }
  void TearDown() override {
    if (x_) XCloseDisplay(x_);
  }

  // The keyboard with the application's options, its records in this
  // test's folder.
  static platform::X11KeyboardOptions options() {
    platform::X11KeyboardOptions o;
    const auto dir = testing::process_test_dir("direct-typing");
    o.spare_record = dir / "spare-keys";
    o.key_record = dir / "typed-keys";
    return o;
  }
  static std::unique_ptr<platform::KeyboardSimulator> open_keyboard(
      const platform::X11KeyboardOptions& o = options()) {
    auto keyboard = platform::open_x11_keyboard(nullptr, nullptr, o);
    EXPECT_TRUE(keyboard) << keyboard.error();
    return keyboard ? std::move(*keyboard) : nullptr;
  }
  // The keyboard with the application's options but `keep` for the spare
  // keys typed into a window without the ping.
  static std::unique_ptr<platform::KeyboardSimulator> open_keeping(std::chrono::milliseconds keep) {
    auto o = options();
    o.spare_keep_limit = keep;
    return open_keyboard(o);
  }
  // Types the text within the spare keys into `window` while its program
  // is stopped, runs `meanwhile`, then lets the program go on: the window
  // reads the text's keys only after `meanwhile`.
  static void type_while_stopped(TextWindow& window, platform::KeyboardSimulator& keyboard,
                                 const std::function<void()>& meanwhile) {
    window.freeze();
    const auto typed = paste_input::type_text(keyboard, kWithinSpares);
    EXPECT_TRUE(typed) << typed.error();
    meanwhile();
    window.thaw();
  }

  Display* x_ = nullptr;  // the test's own connection
};

// Another program's active pointer grab (a drag) while a mouse button is
// held: the keyboard stays free.
class HeldButtonDrag {
 public:
  explicit HeldButtonDrag(Display* x) : x_(x) {
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    grabbed_ = XGrabPointer(x_, DefaultRootWindow(x_), False, ButtonReleaseMask, GrabModeAsync, GrabModeAsync, None,
                            None, CurrentTime) == GrabSuccess;
    XSync(x_, False);
  }
  ~HeldButtonDrag() {
    XUngrabPointer(x_, CurrentTime);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XSync(x_, False);
  }
  bool grabbed() const { return grabbed_; }

 private:
  Display* x_;
  bool grabbed_ = false;
};

// A window that is busy for a while in the middle of a text (a blocking
// save) gets it whole while it keeps the focus, as does one that reads
// while another program drags with a button held: neither is a reason to
// split a text, with spare keys bound again or without.
TEST_F(DirectTypingTest, ABusyWindowAndADragWithAButtonHeldGetTheWholeText) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string text;
    bool drag = false;
  };
  const Case cases[] = {
      {"silent 2.5 s, within the spare keys", {"stall=10:2500"}, kWithinSpares},
      {"silent 2.5 s, spare keys bound again", {"stall=30:2500"}, kBeyondSpares},
      {"a drag with a button held, spare keys bound again", {}, kBeyondSpares, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    paste_input::InputSimulator input;
    input.install(open_keyboard());
    TextWindow view("view", c.options, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(view.wait_ready());
    std::optional<HeldButtonDrag> drag;
    if (c.drag) {
      ASSERT_TRUE(drag.emplace(x_).grabbed());
    }
    const auto [typed, shown] = type_and_read(view, input, c.text);
    EXPECT_TRUE(typed) << typed.error().message;
    EXPECT_EQ(shown, c.text);
  }
}

// A paste chord on a keyboard without a V presses a spare key bound to
// it, on the main thread: the chord returns without waiting for the window
// to show it read it, however long that window takes.
TEST_F(DirectTypingTest, AChordThroughASpareKeyNeverWaitsForTheWindow) {
  struct UsAgain {
    Display* x;
    ~UsAgain() { EXPECT_TRUE(testing::set_keyboard(x, {})); }
  } restored{x_};
  ASSERT_TRUE(testing::set_keyboard(x_, {"ru alone", "ru"}));
  auto o = options();
  o.answer_limit = std::chrono::minutes(10);
  auto keyboard = open_keyboard(o);
  ASSERT_TRUE(keyboard);
  TextWindow view("view", {}, VUMO_XLIB_TEXT_WINDOW);
  ASSERT_TRUE(view.wait_ready());
  view.freeze();
  std::atomic<bool> sent = false;
  std::thread chord([&] {
    const platform::KeyEvent keys[] = {platform::KeyEvent::key_event(platform::Key::Control, platform::KeyDirection::Press),
                                       platform::KeyEvent::key_event(platform::Key::V, platform::KeyDirection::Click),
                                       platform::KeyEvent::key_event(platform::Key::Control, platform::KeyDirection::Release)};
    keyboard->keep_others_out();
    const auto result = keyboard->send(keys);
    keyboard->let_others_in();
    EXPECT_TRUE(result) << result.error();
    sent = true;
  });
  EXPECT_TRUE(testing::poll_until([&] { return sent.load(); }, std::chrono::seconds(60)));
  // A wait that never ends is ended for the test's own end.
  keyboard->stop_sending();
  chord.join();
  view.thaw();
}


// A window without the ping reads its keys whenever it gets to them, and
// nobody can tell when it has: no spare key bound for it changes while it
// is kept for it, whatever happens before the window reads it.
TEST_F(DirectTypingTest, SpareKeysAWindowWithoutThePingHasYetToReadStayAsTheyWere) {
  // Far longer than the test.
  auto o = options();
  o.spare_keep_limit = std::chrono::minutes(10);
  struct Case {
    std::string name;
    // What happens before the window reads the text.
    std::function<void(std::unique_ptr<platform::KeyboardSimulator>&)> meanwhile;
  };
  const auto later_texts = [](std::unique_ptr<platform::KeyboardSimulator>& keyboard) {
    // Into other windows, slow enough that the first window's keys went
    // out long before the last text.
    paste_input::InputSimulator input;
    input.install(std::move(keyboard));
    for (int i = 0; i < 2; ++i) {
      TextWindow other("view", {"slow=30"}, VUMO_XLIB_TEXT_WINDOW);
      ASSERT_TRUE(other.wait_ready());
      const auto [typed, shown] = type_and_read(other, input, kBeyondSpares);
      EXPECT_TRUE(typed) << typed.error().message;
      EXPECT_EQ(shown, kBeyondSpares);
    }
  };
  const Case cases[] = {
      {"the keyboard ends", [](auto& keyboard) { keyboard.reset(); }},
      {"the keyboard ends and starts again",
       [&](auto& keyboard) {
         keyboard.reset();
         keyboard = open_keyboard(o);
       }},
      {"later texts into another window", later_texts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keyboard = open_keyboard(o);
    ASSERT_TRUE(keyboard);
    TextWindow late("view", {"no-ping"}, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(late.wait_ready());
    type_while_stopped(late, *keyboard, [&] { c.meanwhile(keyboard); });
    EXPECT_EQ(late.wait_text(kWithinSpares, 30s), kWithinSpares);
  }
}

// The window that has the keyboard focus now.
::Window focused(Display* x) {
  ::Window window = None;
  int revert = 0;
  XGetInputFocus(x, &window, &revert);
  return window;
}

// Spare keys typed into a window without the ping stay bound for it for a
// while only: a later text that needs them, into another window without the
// ping or a window that answers, waits until they are free and arrives
// whole. (A window without the ping still gets only what the spare keys
// free at its start can type.)
TEST_F(DirectTypingTest, SpareKeysKeptForAWindowWithoutThePingNeverCutALaterText) {
  const auto original = testing::core_keymap(x_);
  paste_input::InputSimulator input;
  input.install(open_keeping(std::chrono::seconds(1)));
  {
    TextWindow first("view", {"no-ping"}, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(first.wait_ready());
    const auto [typed, shown] = type_and_read(first, input, kBeyondSpares);
    ASSERT_FALSE(typed);
    EXPECT_EQ(shown + typed.error().rest, kBeyondSpares);
    // Every spare key is kept for it now.
    EXPECT_NE(testing::core_keymap(x_), original);
    // It stays open while the later texts are typed.
    struct Later {
      std::string name;
      std::vector<std::string> options;
      std::string program;
      std::string text;
    };
    const Later later[] = {{"another window without the ping", {"no-ping"}, VUMO_XLIB_TEXT_WINDOW, kWithinSpares},
                           {"a GTK window", {}, VUMO_TEXT_WINDOW, kBeyondSpares},
                           {"an Xlib window that answers", {}, VUMO_XLIB_TEXT_WINDOW, kBeyondSpares}};
    for (const Later& l : later) {
      SCOPED_TRACE(l.name);
      TextWindow view("view", l.options, l.program);
      ASSERT_TRUE(view.wait_ready());
      const auto [later_typed, later_shown] = type_and_read(view, input, l.text);
      EXPECT_TRUE(later_typed) << later_typed.error().message;
      EXPECT_EQ(later_shown, l.text);
    }
  }
}

// A window without the ping that has gone reads nothing more, and neither
// does another window given its id since: the spare keys kept for it are
// let go at the next text's end, long before their time, here one without
// spare keys into another window.
TEST_F(DirectTypingTest, SpareKeysKeptForAWindowThatWentAreLetGoAtOnce) {
  const auto original = testing::core_keymap(x_);
  struct Case {
    std::string name;
    bool same_id;  // the next window has the id of the one that went
  };
  const Case cases[] = {{"another window", false}, {"a window given the same id", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    paste_input::InputSimulator input;
    input.install(open_keeping(std::chrono::minutes(10)));
    ::Window went = None;
    {
      TextWindow late("view", {"no-ping"}, VUMO_XLIB_TEXT_WINDOW);
      ASSERT_TRUE(late.wait_ready());
      went = focused(x_);
      const auto [typed, shown] = type_and_read(late, input, kWithinSpares);
      EXPECT_TRUE(typed) << typed.error().message;
      EXPECT_NE(testing::core_keymap(x_), original);
    }
    // X gives a gone window's id to the next window its client's slot
    // makes: the same program started again.
    std::optional<TextWindow> next;
    for (int tries = 0; tries < 5; ++tries) {
      next.emplace("view", std::vector<std::string>{"no-ping"}, c.same_id ? VUMO_XLIB_TEXT_WINDOW : VUMO_TEXT_WINDOW);
      ASSERT_TRUE(next->wait_ready());
      if ((focused(x_) == went) == c.same_id) break;
      next.reset();
    }
    ASSERT_TRUE(next) << "no window with the id wanted";
    const auto [typed, shown] = type_and_read(*next, input, "ab");
    EXPECT_TRUE(typed) << typed.error().message;
    EXPECT_EQ(shown, "ab");
    EXPECT_EQ(testing::core_keymap(x_), original);
  }
}

// The keys kept for a window without the ping are let go as their time
// runs out, or soon after their window goes, with no other text to let go
// of them: the keymap is the user's again while the application waits.
TEST_F(DirectTypingTest, SpareKeysKeptForAWindowWithoutThePingAreLetGoWithoutAnotherText) {
  const auto original = testing::core_keymap(x_);
  struct Case {
    std::string name;
    std::chrono::milliseconds keep;
    bool closes;  // the window closes after the text
  };
  const Case cases[] = {{"their time runs out", std::chrono::seconds(1), false},
                        {"the window closes", std::chrono::minutes(10), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keyboard = open_keeping(c.keep);
    ASSERT_TRUE(keyboard);
    std::optional<TextWindow> late(std::in_place, "view", std::vector<std::string>{"no-ping"}, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(late->wait_ready());
    const auto typed = paste_input::type_text(*keyboard, kWithinSpares);
    EXPECT_TRUE(typed) << typed.error();
    EXPECT_EQ(late->wait_text(kWithinSpares, 30s), kWithinSpares);
    EXPECT_NE(testing::core_keymap(x_), original);
    if (c.closes) late.reset();
    EXPECT_TRUE(testing::poll_until([&] { return testing::core_keymap(x_) == original; }, std::chrono::seconds(30)));
  }
}

// A window without the ping given the id of one that went, whose keys may
// still be bound as its text begins, has its own keys kept for it as any
// other: it gets its text exact however late it reads it within their time.
TEST_F(DirectTypingTest, AWindowGivenTheIdOfOneThatWentKeepsItsOwnSpareKeys) {
  const auto original = testing::core_keymap(x_);
  paste_input::InputSimulator input;
  input.install(open_keeping(std::chrono::minutes(10)));
  ::Window went = None;
  {
    TextWindow first("view", {"no-ping"}, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(first.wait_ready());
    went = focused(x_);
    const auto [typed, shown] = type_and_read(first, input, "é ǅ");
    EXPECT_TRUE(typed) << typed.error().message;
  }
  std::optional<TextWindow> late;
  for (int tries = 0; tries < 5 && !late; ++tries) {
    late.emplace("view", std::vector<std::string>{"no-ping"}, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(late->wait_ready());
    if (focused(x_) != went) late.reset();
  }
  ASSERT_TRUE(late) << "no window with the id wanted";
  late->freeze();
  const auto typed = paste_input::type_text_directly(input, kWithinSpares, SystemClock::instance(), {}, nullptr);
  EXPECT_TRUE(typed) << typed.error().message;
  EXPECT_NE(testing::core_keymap(x_), original);
  late->thaw();
  EXPECT_EQ(late->wait_text(kWithinSpares, 30s), kWithinSpares);
}

// At the keyboard's end, the keys kept for a window without the ping whose
// time has run out are let go, the others stay for it, recorded; the next
// start lets go of those whose time has run out by then, and keeps the
// others.
TEST_F(DirectTypingTest, TheEndAndTheNextStartLetGoOfSpareKeysPastTheirTime) {
  const auto original = testing::core_keymap(x_);
  constexpr auto kShort = std::chrono::seconds(2);
  struct Case {
    std::string name;
    bool ends_after;    // the keyboard ends once the time has run out
    bool starts_after;  // the next starts once it has
  };
  const Case cases[] = {{"ends after the time", true, true},
                        {"ends within it, starts again after it", false, true},
                        {"ends and starts again within it", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Long where nothing is to run out in the case.
    const auto keep = c.starts_after ? kShort : std::chrono::milliseconds(std::chrono::minutes(10));
    std::optional<TextWindow> late(std::in_place, "view", std::vector<std::string>{"no-ping"}, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(late->wait_ready());
    auto keyboard = open_keeping(keep);
    ASSERT_TRUE(keyboard);
    const auto typed = paste_input::type_text(*keyboard, kWithinSpares);
    EXPECT_TRUE(typed) << typed.error();
    const auto pressed = std::chrono::steady_clock::now();
    if (c.ends_after) std::this_thread::sleep_until(pressed + keep);
    keyboard.reset();
    EXPECT_EQ(late->wait_text(kWithinSpares, 30s), kWithinSpares);
    EXPECT_EQ(testing::core_keymap(x_) == original, c.ends_after);
    if (!c.ends_after) {
      if (c.starts_after) {
        // The record's time, which may run out a little later.
        const auto record = platform::x11::SpareRecord(options().spare_record, DisplayString(x_)).read_all();
        ASSERT_TRUE(record);
        ASSERT_FALSE(record->second.empty());
        std::int64_t until = 0;
        for (const auto& [code, reader] : record->second) until = std::max(until, reader.until_ms);
        std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::milliseconds(until)));
      }
      keyboard = open_keeping(keep);
      EXPECT_EQ(testing::core_keymap(x_) == original, c.starts_after);
      // The window reads nothing more: what it kept goes at the next text.
      if (!c.starts_after) {
        late.reset();
        TextWindow other("view", {}, VUMO_XLIB_TEXT_WINDOW);
        ASSERT_TRUE(other.wait_ready());
        EXPECT_TRUE(paste_input::type_text(*keyboard, "ab"));
        EXPECT_EQ(testing::core_keymap(x_), original);
      }
      keyboard.reset();
    }
    EXPECT_EQ(testing::core_keymap(x_), original);
  }
}

// A window without the ping that reads its keys late, but within their
// keep time, gets every text exact: a spare key stays bound for its time
// after the last press that used it, whatever marked the window as a
// reader before (an earlier text whose keys were let go, an earlier
// process of the keyboard that ended, or was killed, with its keys kept).
TEST_F(DirectTypingTest, AWindowWithoutThePingThatReadsWithinTheKeepTimeGetsEveryTextExact) {
  const auto original = testing::core_keymap(x_);
  constexpr auto kKeep = std::chrono::seconds(3);
  // How late the window reads the second text: well within the keep time.
  constexpr auto kLate = std::chrono::seconds(1);
  struct Case {
    std::string name;
    // What comes between the first text and the second.
    std::function<void(std::unique_ptr<platform::KeyboardSimulator>&)> between;
  };
  const Case cases[] = {
      {"the first text's keys let go on their time",
       [&](auto&) {
         EXPECT_TRUE(testing::poll_until([&] { return testing::core_keymap(x_) == original; }, 30s));
       }},
      {"the keyboard ends and starts again with the first text's keys kept",
       [&](auto& keyboard) {
         keyboard.reset();
         keyboard = open_keeping(kKeep);
       }},
      {"the keyboard ends and starts again with the first text's keys kept, which then run out",
       [&](auto& keyboard) {
         keyboard.reset();
         keyboard = open_keeping(kKeep);
         EXPECT_TRUE(testing::poll_until([&] { return testing::core_keymap(x_) == original; }, 30s));
       }},
      {"the keyboard ends and starts again after the first text's keys were let go",
       [&](auto& keyboard) {
         EXPECT_TRUE(testing::poll_until([&] { return testing::core_keymap(x_) == original; }, 30s));
         keyboard.reset();
         keyboard = open_keeping(kKeep);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keyboard = open_keeping(kKeep);
    ASSERT_TRUE(keyboard);
    TextWindow late("view", {"no-ping"}, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(late.wait_ready());
    EXPECT_TRUE(paste_input::type_text(*keyboard, kWithinSpares));
    EXPECT_EQ(late.wait_text(kWithinSpares, 30s), kWithinSpares);
    c.between(keyboard);
    type_while_stopped(late, *keyboard, [&] { std::this_thread::sleep_for(kLate); });
    EXPECT_EQ(late.wait_text(kWithinSpares + kWithinSpares, 30s), kWithinSpares + kWithinSpares);
  }
}

// A window without the ping whose program is stopped (a frozen program)
// for far longer than the keep time reads its text exact once it goes on:
// the time runs only while it may read, also across the keyboard's end
// and start meanwhile.
TEST_F(DirectTypingTest, AWindowWithoutThePingStoppedPastTheKeepTimeGetsItsTextExact) {
  constexpr auto kKeep = std::chrono::seconds(1);
  // How long the program stays stopped: well past the keep time.
  constexpr auto kStopped = 3 * kKeep;
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "the keyboard ends and starts again meanwhile" : "the keyboard stays");
    auto keyboard = open_keeping(kKeep);
    ASSERT_TRUE(keyboard);
    TextWindow late("view", {"no-ping"}, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(late.wait_ready());
    type_while_stopped(late, *keyboard, [&] {
      const auto stopped_at = std::chrono::steady_clock::now();
      if (restart) {
        std::this_thread::sleep_until(stopped_at + kStopped / 2);
        keyboard.reset();
        keyboard = open_keeping(kKeep);
      }
      std::this_thread::sleep_until(stopped_at + kStopped);
    });
    EXPECT_EQ(late.wait_text(kWithinSpares, 30s), kWithinSpares);
  }
}

// A window without the ping that has not read its text by the end of the
// keep time (its program busy or blocked, or on another machine, where
// nothing shows what it read) may lack characters once its keys are let
// go: the text is told so as they go. One that read its keys at once is
// seen to have, and is told nothing.
TEST_F(DirectTypingTest, AWindowWithoutThePingThatMayNotHaveReadItsTextByTheKeepTimesEndIsToldSo) {
  constexpr auto kKeep = std::chrono::seconds(1);
  const auto original = testing::core_keymap(x_);
  const std::string late = std::to_string(std::chrono::milliseconds(4 * kKeep).count());
  struct Case {
    std::string name;
    std::vector<std::string> options;
    bool told;
  };
  const Case cases[] = {
      {"reads at once", {"no-ping"}, false},
      {"busy from its first key on, past the keep time", {"no-ping", "spin=1:" + late}, true},
      {"blocked from its first key on, past the keep time", {"no-ping", "stall=1:" + late}, true},
      {"a program of another machine", {"no-ping", "elsewhere"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    paste_input::InputSimulator input;
    input.install(open_keeping(kKeep));
    TextWindow view("view", c.options, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(view.wait_ready());
    std::atomic<int> told = 0;
    const auto typed = paste_input::type_text_directly(input, kWithinSpares, SystemClock::instance(), {}, nullptr, {},
                                                       {}, std::nullopt, [&] { ++told; });
    EXPECT_TRUE(typed) << typed.error().message;
    // The keys are let go on their time; the keyboard's end waits for what
    // that told.
    EXPECT_TRUE(testing::poll_until([&] { return testing::core_keymap(x_) == original; }, 30s));
    input.install(nullptr);
    EXPECT_EQ(told.load(), c.told ? 1 : 0);
    if (!c.told) {
      EXPECT_EQ(view.wait_text(kWithinSpares, 30s), kWithinSpares);
    }
  }
}

// A text whose keys are still kept for a window without the ping when the
// keyboard ends (the application quits, or is killed: the record was
// written as the keys went out) is told by the next start's keyboard,
// once, should the window not have read them by the end of their time:
// the text itself went with the process that typed it. Whether the next
// start comes before or after that time, and one that read its keys at
// once is told nothing by either.
TEST_F(DirectTypingTest, ATextKeptForAWindowWithoutThePingAcrossTheKeyboardsEndIsToldByTheNextStart) {
  constexpr auto kKeep = std::chrono::seconds(1);
  const auto original = testing::core_keymap(x_);
  // Busy far past the keep time and the next start's look.
  const std::string busy = "spin=1:" + std::to_string(std::chrono::milliseconds(8 * kKeep).count());
  struct Case {
    std::string name;
    std::vector<std::string> options;
    bool starts_after;  // the next keyboard starts once the record's time has run out
    bool told;
  };
  const Case cases[] = {
      {"reads at once", {"no-ping"}, false, false},
      {"busy, the next start within the keep time", {"no-ping", busy}, false, true},
      {"busy, the next start after it", {"no-ping", busy}, true, true},
      {"a program of another machine", {"no-ping", "elsewhere"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> told_before = 0;
    std::atomic<int> told_after = 0;
    paste_input::InputSimulator input;
    input.install(open_keeping(kKeep));
    TextWindow view("view", c.options, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(view.wait_ready());
    const auto typed = paste_input::type_text_directly(input, kWithinSpares, SystemClock::instance(), {}, nullptr, {},
                                                       {}, std::nullopt, [&] { ++told_before; });
    ASSERT_TRUE(typed) << typed.error().message;
    input.install(nullptr);
    ASSERT_NE(testing::core_keymap(x_), original) << "the keys were let go at the end";
    if (c.starts_after) {
      const auto record = platform::x11::SpareRecord(options().spare_record, DisplayString(x_)).read_all();
      ASSERT_TRUE(record);
      std::int64_t until = 0;
      for (const auto& [code, reader] : record->second) {
        EXPECT_TRUE(reader.owed);
        until = std::max(until, reader.until_ms);
      }
      std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::milliseconds(until)));
    }
    auto o = options();
    o.spare_keep_limit = kKeep;
    o.unread_before_start = [&] { ++told_after; };
    input.install(open_keyboard(o));
    EXPECT_TRUE(testing::poll_until([&] { return testing::core_keymap(x_) == original; }, 30s));
    input.install(nullptr);
    EXPECT_EQ(told_before.load(), 0);
    EXPECT_EQ(told_after.load(), c.told ? 1 : 0);
    if (!c.told) {
      EXPECT_EQ(view.wait_text(kWithinSpares, 30s), kWithinSpares);
    }
  }
}

// Two texts into a slow window without the ping with more distinct
// characters beyond the layout together than there are spare keys: the
// second waits, told, for the keys kept for the first to be let go and then
// arrives whole, rather than stopping at its first character that needs
// one of them.
TEST_F(DirectTypingTest, ATextThatNeedsSpareKeysKeptForAnEarlierTextWaitsForThem) {
  // Fifteen distinct letters each; the server leaves fewer than thirty
  // keycodes spare.
  const std::string first = "абвгдежзийклмно абвгдежзийклмно";
  const std::string second = "αβγδεζηθικλμνξο αβγδεζηθικλμνξο";
  for (const std::string slow : {"slow=5", "slow=15"}) {
    SCOPED_TRACE(slow);
    paste_input::InputSimulator input;
    input.install(open_keeping(std::chrono::seconds(2)));
    TextWindow view("view", {"no-ping", slow}, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(view.wait_ready());
    const auto [typed, shown] = type_and_read(view, input, first);
    EXPECT_TRUE(typed) << typed.error().message;
    std::vector<platform::KeyboardSimulator::Wait> waits;
    const auto later = paste_input::type_text_directly(input, second, SystemClock::instance(), {}, nullptr, {},
                                                       [&](platform::KeyboardSimulator::Wait w) { waits.push_back(w); });
    EXPECT_TRUE(later) << later.error().message;
    EXPECT_EQ(view.wait_text(first + second, 30s), first + second);
    EXPECT_EQ(waits, std::vector<platform::KeyboardSimulator::Wait>{platform::KeyboardSimulator::Wait::Window});
  }
}

// A window given the id of a window without the ping that went starts with
// nothing kept for it: a text beyond the spare keys into it loses nothing
// before it stops where they run out, the rest beginning at the first
// character it did not get, whether the keys kept for the window that
// went were still bound as it began or let go already.
TEST_F(DirectTypingTest, AWindowGivenTheIdOfOneThatWentLosesNothingBeforeItsTextStops) {
  const auto original = testing::core_keymap(x_);
  enum class LetGo { No, OnTheirTimeBeforeItWent, AsItWent };
  struct Case {
    std::string name;
    LetGo let_go;  // the keys kept for the window that went, before the next text
  };
  const Case cases[] = {{"the keys of the window that went still bound", LetGo::No},
                        {"the keys of the window that went let go on their time before it went",
                         LetGo::OnTheirTimeBeforeItWent},
                        {"the keys of the window that went let go as it went", LetGo::AsItWent}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    paste_input::InputSimulator input;
    const bool short_keep = c.let_go == LetGo::OnTheirTimeBeforeItWent;
    input.install(open_keeping(short_keep ? std::chrono::milliseconds(std::chrono::seconds(1))
                                          : std::chrono::milliseconds(std::chrono::minutes(10))));
    ::Window went = None;
    {
      TextWindow first("view", {"no-ping"}, VUMO_XLIB_TEXT_WINDOW);
      ASSERT_TRUE(first.wait_ready());
      went = focused(x_);
      const auto [typed, shown] = type_and_read(first, input, kWithinSpares);
      EXPECT_TRUE(typed) << typed.error().message;
      if (short_keep) {
        EXPECT_TRUE(testing::poll_until([&] { return testing::core_keymap(x_) == original; }, 30s));
      }
    }
    // The server gives a new client the lowest free client slot, so the
    // same program started right after the first one ended (no client
    // connected between) gets its resource base, and its window the same
    // id; only that window is taken.
    std::optional<TextWindow> next;
    for (int tries = 0; tries < 5 && !next; ++tries) {
      next.emplace("view", std::vector<std::string>{"no-ping"}, VUMO_XLIB_TEXT_WINDOW);
      ASSERT_TRUE(next->wait_ready());
      if (focused(x_) != went) next.reset();
    }
    ASSERT_TRUE(next) << "no window with the id wanted";
    if (c.let_go == LetGo::AsItWent) {
      EXPECT_TRUE(testing::poll_until([&] { return testing::core_keymap(x_) == original; }, 30s));
    }
    // It reads its keys a moment late, as a busy terminal does.
    next->freeze();
    const auto typed = paste_input::type_text_directly(input, kBeyondSpares, SystemClock::instance(), {}, nullptr);
    ASSERT_FALSE(typed);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    next->thaw();
    const std::string& rest = typed.error().rest;
    ASSERT_TRUE(kBeyondSpares.ends_with(rest)) << rest;
    const std::string sent = kBeyondSpares.substr(0, kBeyondSpares.size() - rest.size());
    EXPECT_EQ(next->wait_text(sent, 30s), sent);
  }
}

// A window without the ping that goes while its text is typed may have
// read none of it: the typing fails with the whole text as the rest.
TEST_F(DirectTypingTest, AWindowWithoutThePingThatGoesMidTextLeavesTheWholeText) {
  // Long: the window goes long before the keys run out.
  std::string text;
  for (int i = 0; i < 200; ++i) text += kWithinSpares;
  ASSERT_TRUE(testing::set_keyboard(x_, {}));
  paste_input::InputSimulator input;
  // Every key event is noted here before it is sent.
  auto sent = std::make_shared<EchoLedger>();
  auto keyboard = platform::open_x11_keyboard(nullptr, sent, options());
  ASSERT_TRUE(keyboard) << keyboard.error();
  input.install(std::move(*keyboard));
  std::optional<TextWindow> late(std::in_place, "view", std::vector<std::string>{"no-ping"}, VUMO_XLIB_TEXT_WINDOW);
  ASSERT_TRUE(late->wait_ready());
  late->freeze();
  std::expected<paste_input::Typed, paste_input::TypingFailed> typed;
  std::thread typing([&] { typed = paste_input::type_text_directly(input, text, SystemClock::instance(), {}, nullptr); });
  // Keys of the text went out to the window, which has yet to read them.
  EXPECT_TRUE(testing::poll_until([&] { return sent->last_serial() >= 40; }));
  late.reset();
  typing.join();
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().rest, text) << typed.error().message;
}

// A layout loaded while the window has yet to read a text's keys changes
// what they give: the typing stops, and the rest begins at the first
// character the window may not have got (before it, none is lost), also
// where the last key had gone out already. (A GTK window reads the keys
// before the notice of the change, an Xlib one may not.) The window stops
// itself once it shows the characters before the change, so the change
// always comes while the keys after them are unread.
TEST_F(DirectTypingTest, ALayoutLoadedMidTextLeavesTheRestFromTheFirstCharacterNotGot) {
  struct UsAgain {
    Display* x;
    ~UsAgain() { EXPECT_TRUE(testing::set_keyboard(x, {})); }
  } restored{x_};
  // No character needs Shift: one key press each.
  const std::string text = "съешь же ещё этих мягких французских булок да выпей чаю";
  const std::u32string letters = text::decode_utf8(text);
  struct Case {
    std::string name;
    std::string program;
    std::size_t switched_at;  // characters shown
    std::string stop;         // how the window stops there
  };
  const std::string last_key = std::to_string(letters.size());
  const Case cases[] = {
      {"Xlib, mid-text", VUMO_XLIB_TEXT_WINDOW, 5, "stop-after=5"},
      {"GTK, mid-text", VUMO_TEXT_WINDOW, 5, "stop-after=5"},
      // The window read the key before and answered the look after it, so
      // the last key went out; it stops as that key comes.
      {"Xlib, the last key sent and not yet read", VUMO_XLIB_TEXT_WINDOW, letters.size() - 1, "stop-at=" + last_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::set_keyboard(x_, {"ru alone", "ru"}));
    paste_input::InputSimulator input;
    input.install(open_keyboard());
    TextWindow view("view", {c.stop}, c.program);
    ASSERT_TRUE(view.wait_ready());
    const std::string start = text::encode_utf8(letters.substr(0, c.switched_at));
    const auto [typed, shown] = type_and_read(view, input, text, [&] {
      EXPECT_EQ(view.wait_text(start, 30s), start);
      EXPECT_TRUE(view.wait_stopped());
      EXPECT_TRUE(testing::set_keyboard(x_, {"us", "us"}));
      view.thaw();
    });
    ASSERT_FALSE(typed) << shown;
    EXPECT_EQ(typed.error().message, "Failed to send text directly: the keyboard layout changed while the text was typed");
    const std::string& rest = typed.error().rest;
    ASSERT_TRUE(text.ends_with(rest)) << rest;
    EXPECT_TRUE(shown.starts_with(text.substr(0, text.size() - rest.size()))) << shown << " | " << rest;
  }
}
// A keymap loaded while a text is typed that leaves every key of the layout
// as it was (the same layout loaded again by a layout switcher, a settings
// daemon or a keyboard plugged in; a keymap dumped before put back) undoes
// the spare keys' bindings: their keys would give nothing from then on. The
// text arrives exact, or stops with exactly the rest and says why: never
// short without a word. The window stops itself after a few characters
// typed through spare keys, so the load always comes in the middle.
TEST_F(DirectTypingTest, AKeymapLoadedAgainMidTextLeavesTheTextExactOrTold) {
  struct UsAgain {
    Display* x;
    ~UsAgain() { EXPECT_TRUE(testing::set_keyboard(x, {})); }
  } restored{x_};
  const std::string text = "é α Ж 😀 ǅ ñ ö é α Ж 😀 ǅ ñ ö";
  const std::string start = "é α Ж";
  const auto dumped = testing::process_test_dir("direct-typing") / "keymap.xkb";
  const std::string display_name = DisplayString(x_);
  struct Load {
    std::string name;
    std::function<bool(const testing::UserKeyboard&)> load;
  };
  const Load loads[] = {
      {"the same layout loaded again", [&](const testing::UserKeyboard& k) { return testing::set_keyboard(x_, k); }},
      {"a keymap dumped before put back",
       [&](const testing::UserKeyboard&) {
         return std::system(("xkbcomp -w 0 " + dumped.string() + " " + display_name).c_str()) == 0;
       }},
  };
  const testing::UserKeyboard keyboards[] = {{"us", "us"}, {"us,de", "us,de"}};
  const std::pair<std::string, std::string> programs[] = {{"GTK", VUMO_TEXT_WINDOW}, {"Xlib", VUMO_XLIB_TEXT_WINDOW}};
  for (const auto& [program_name, program] : programs)
    for (const auto& keyboard : keyboards)
      for (const Load& load : loads) {
        SCOPED_TRACE(program_name + ", " + keyboard.name + ", " + load.name);
        ASSERT_TRUE(testing::set_keyboard(x_, keyboard));
        ASSERT_EQ(std::system(("xkbcomp -w 0 " + display_name + " " + dumped.string()).c_str()), 0);
        paste_input::InputSimulator input;
        input.install(open_keyboard());
        TextWindow view("view", {"stop-after=" + std::to_string(text::decode_utf8(start).size())}, program);
        ASSERT_TRUE(view.wait_ready());
        const auto [typed, shown] = type_and_read(view, input, text, [&] {
          EXPECT_EQ(view.wait_text(start, 30s), start);
          EXPECT_TRUE(view.wait_stopped());
          EXPECT_TRUE(load.load(keyboard));
          view.thaw();
        });
        if (typed) {
          EXPECT_EQ(shown, text);
        } else {
          EXPECT_EQ(typed.error().message,
                    "Failed to send text directly: the keyboard layout changed while the text was typed");
          EXPECT_EQ(shown + typed.error().rest, text);
        }
      }
}

// The record of typed keys names, before a text's first key goes out, only
// the keys that text may press: a start after a crash lets go of those, and
// another program may hold any other key through XTest (AltGr, Ctrl).
TEST_F(DirectTypingTest, TheTypedKeysRecordNamesOnlyTheKeysOfTheText) {
  const auto o = options();
  paste_input::InputSimulator input;
  input.install(open_keyboard(o));
  TextWindow view("view", {}, VUMO_XLIB_TEXT_WINDOW);
  ASSERT_TRUE(view.wait_ready());
  // Frozen: the typing waits for the window to read the first key.
  view.freeze();
  const std::string text = "aB é";
  std::thread typing([&] { (void)paste_input::type_text_directly(input, text, SystemClock::instance(), {}, nullptr); });
  const platform::x11::KeyRecord record(o.key_record, DisplayString(x_));
  std::optional<std::vector<unsigned>> named;
  EXPECT_TRUE(testing::poll_until([&] { return (named = record.read()) && !named->empty(); }));
  view.thaw();
  typing.join();
  ASSERT_TRUE(named);
  const auto code = [&](KeySym sym) { return static_cast<unsigned>(XKeysymToKeycode(x_, sym)); };
  for (const KeySym sym : {XK_a, XK_b, XK_space, XK_Shift_L})
    EXPECT_NE(std::ranges::find(*named, code(sym)), named->end()) << XKeysymToString(sym);
  for (const KeySym sym : {XK_Control_L, XK_Alt_L, XK_Super_L, XK_ISO_Level3_Shift, XK_Caps_Lock, XK_Num_Lock, XK_c})
    if (code(sym) != 0) {
      EXPECT_EQ(std::ranges::find(*named, code(sym)), named->end()) << XKeysymToString(sym);
    }
}

// The records are one file per user, each naming its display: a keyboard
// on another display leaves another display's records as they are, from
// its start to its end.
TEST_F(DirectTypingTest, AKeyboardLeavesAnotherDisplaysRecordsAlone) {
  const auto o = options();
  platform::x11::KeyRecord(o.key_record, ":999").write({38, 50});
  platform::x11::SpareRecord(o.spare_record, ":999").write({{200, {XK_eacute, XK_Eacute}}});
  open_keyboard(o).reset();
  EXPECT_EQ(platform::x11::KeyRecord(o.key_record, ":999").read(), (std::vector<unsigned>{38, 50}));
  const auto spares = platform::x11::SpareRecord(o.spare_record, ":999").read();
  ASSERT_TRUE(spares);
  EXPECT_EQ(spares->size(), 1u);
}

// Another program that answers pings it never got, for a window that
// never answers (a hung one), with the tokens a counter would give: none
// of its answers is taken for the window's, and the typing stops as for a
// window that does not answer.
TEST_F(DirectTypingTest, AnswersToPingsThatOnlyAnotherProgramSendsProveNothing) {
  auto o = options();
  o.answer_limit = std::chrono::seconds(1);
  paste_input::InputSimulator input;
  input.install(open_keyboard(o));
  TextWindow hung("view", {"no-pong"}, VUMO_XLIB_TEXT_WINDOW);
  ASSERT_TRUE(hung.wait_ready());
  ::Window window = None;
  int revert = 0;
  XGetInputFocus(x_, &window, &revert);
  std::atomic<bool> done = false;
  std::thread forger([&] {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    while (!done) {
      for (long token = 1; token <= 2000; ++token) {
        XEvent answer{};
        answer.xclient.type = ClientMessage;
        answer.xclient.window = DefaultRootWindow(other);
        answer.xclient.message_type = XInternAtom(other, "WM_PROTOCOLS", False);
        answer.xclient.format = 32;
        answer.xclient.data.l[0] = static_cast<long>(XInternAtom(other, "_NET_WM_PING", False));
        answer.xclient.data.l[1] = token;
        answer.xclient.data.l[2] = static_cast<long>(window);
        XSendEvent(other, DefaultRootWindow(other), False, SubstructureNotifyMask | StructureNotifyMask, &answer);
      }
      XSync(other, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XCloseDisplay(other);
  });
  const auto typed = paste_input::type_text_directly(input, kWithinSpares, SystemClock::instance(), {}, nullptr);
  done = true;
  forger.join();
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message,
            "Failed to send text directly: the window did not show that it had read the keys typed so far");
}

// The text watch and the window reading select events on the window a
// text is typed into through the typing's one connection, the reading as
// a batch begins and ends, the watch for the whole text, across a pause.
// Neither undoes the other's selection: a shortcut's grab (the dictation's
// own, which pauses a text) that begins at any moment is seen as a grab.
// Missed, its key counts as a key the user pressed into the window, which
// stops the text.
TEST_F(DirectTypingTest, AShortcutsGrabIsSeenWhateverTheWindowReadingSelects) {
  TextWindow view("view", {}, VUMO_XLIB_TEXT_WINDOW);
  ASSERT_TRUE(view.wait_ready());
  Display* typing = XOpenDisplay(nullptr);
  ASSERT_NE(typing, nullptr);
  std::unique_ptr<Display, int (*)(Display*)> closed(typing, XCloseDisplay);
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(typing, &focus, &revert);
  // The shortcut, grabbed as the keyboard listener grabs it.
  const KeyCode key = XKeysymToKeycode(x_, XK_F7);
  XGrabKey(x_, key, AnyModifier, DefaultRootWindow(x_), False, GrabModeAsync, GrabModeAsync);
  XSync(x_, False);
  struct Moment {
    std::string name;
    std::function<void(platform::x11::WindowReading&)> select;
  };
  const Moment moments[] = {
      {"while the window is followed", [&](platform::x11::WindowReading& r) { EXPECT_TRUE(r.follow(focus)); }},
      {"once it is followed no more",
       [&](platform::x11::WindowReading& r) {
         EXPECT_TRUE(r.follow(focus));
         r.end();
       }},
  };
  platform::x11::TextWatch watch(typing);
  platform::x11::WindowReading reading(typing);
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.name);
    watch.start(focus, /*xtest_device=*/-1, /*grabbed=*/false);
    m.select(reading);
    XSync(typing, False);
    XTestFakeKeyEvent(x_, key, True, CurrentTime);
    XTestFakeKeyEvent(x_, key, False, CurrentTime);
    XSync(x_, False);
    // Every event of the press is in the queue after a round trip.
    const unsigned long before = NextRequest(typing);
    XSync(typing, False);
    watch.read(before);
    EXPECT_TRUE(watch.seen().key_grabbed);
    EXPECT_FALSE(watch.seen().key);
    reading.end();
    watch.stop();
  }
  watch.close();
  XUngrabKey(x_, key, AnyModifier, DefaultRootWindow(x_));
  XSync(x_, False);
}

}  // namespace
}  // namespace vumo
