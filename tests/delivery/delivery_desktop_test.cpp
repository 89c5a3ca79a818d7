// Text delivery on a private X display: chords, direct typing, the paste
// step's clipboard paste and the reliable paste, into a real GTK window.
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/events/event_sink.h"
#include "base/sync/clock.h"
#include "base/sync/echo_ledger.h"
#include "base/sync/main_thread.h"
#include "base/text/unicode.h"
#include "clipboard/paste.h"
#include "clipboard/prepared_paste.h"
#include "paste_input/input.h"
#include "paste_tx/reliable_paste.h"
#include "pello-keys/listener.h"
#include "platform/clipboard/clipboard.h"
#include "platform/input/keyboard.h"
#include "platform/process/process.h"
// After base/file (through process.h): the X headers define Status.
#include "platform/input/record_file.h"
#include "platform/input/x11_spare_keys.h"
#include <X11/extensions/XTest.h>
#include "tests/delivery/hung_clipboard_owner.h"
#include "tests/delivery/text_window_client.h"
#include "tests/support/clipboard_keeper.h"
#include "tests/support/keyboard_layout.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"
#include "tests/support/x_display_suite.h"
#include "tests/support/xtest_keys.h"

namespace vumo {
namespace {

using namespace std::chrono_literals;
using settings::PasteMethod;

// A main thread for the paste step: runs posted tasks in order on one thread.
class ThreadMainThread final : public MainThread {
 public:
  ThreadMainThread()
      : thread_([this](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          while (!stop.stop_requested()) {
            if (tasks_.empty()) {
              ready_.wait(lock, stop, [&] { return !tasks_.empty(); });
              continue;
            }
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
          }
        }) {}
  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> tasks_;
  std::jthread thread_;
};

class DeliveryDesktopTest : public testing::XDisplaySuite {
 protected:
  // How long the paste waits for another program to answer a clipboard
  // read: long enough for one on a busy machine; the tests of the limit
  // itself wait past it.
  static constexpr std::chrono::milliseconds kAnswerLimit = 2500ms;

  void SetUp() override {
    ASSERT_NE(display_, nullptr);
    auto keyboard = platform::open_x11_keyboard();
    ASSERT_TRUE(keyboard) << keyboard.error();
    input_.install(std::move(*keyboard));
    auto clipboard = platform::open_x11_clipboard({nullptr, kAnswerLimit});
    ASSERT_TRUE(clipboard) << clipboard.error();
    clipboard_ = std::move(*clipboard);
    auto primary = platform::open_x11_clipboard({nullptr, kAnswerLimit, platform::X11Selection::Primary});
    ASSERT_TRUE(primary) << primary.error();
    primary_ = std::move(*primary);
  }

  void screenshot(const std::string& name) {
    auto shot = display_->screenshot(name);
    EXPECT_TRUE(shot) << shot.error();
  }

  // The fixture's paste step, with a main thread of its own.
  clipboard::PasteServices paste_services(const settings::AppSettings& s) {
    settings_ = s;
    clipboard::PasteServices services;
    services.get_settings = [this] { return settings_; };
    services.cancel_counter = [] { return std::uint64_t{0}; };
    services.dictation_epoch = [] { return std::uint64_t{1}; };
    services.clipboard = clipboard_.get();
    services.primary = primary_.get();
    services.input = &input_;
    services.main_thread = &main_thread_;
    services.reliable_paste = reliable_.get();
    services.clock = &SystemClock::instance();
    services.events = &events_;
    services.paste_lock = &paste_lock_;
    services.hide_overlay = [] {};
    services.raise_notice = [this](notices::Notice n) { raised_.push_back(n); };
    services.store_notice = [this](notices::Notice n) { raised_.push_back(n); };
    // As the notice store: one list the paste step adds to and clears.
    services.clear_dictation_notices = [this] { raised_.clear(); };
    services.clear_notice = [this](notices::NoticeSource, notices::NoticeCode code) {
      std::erase_if(raised_, [code](const notices::Notice& n) { return n.code == code; });
    };
    services.set_tray_idle = [] {};
    return services;
  }

  // The window focused now.
  std::optional<std::uint64_t> focused_window() {
    auto locked = input_.lock();
    return locked ? locked->keyboard().focused_window() : std::nullopt;
  }

  // Pastes `text` as a dictation released in `released_in` (by default the
  // window focused now).
  void paste(const settings::AppSettings& s, const std::string& text,
             std::chrono::milliseconds read_wait = paste_tx::kReadWait,
             std::optional<std::optional<std::uint64_t>> released_in = std::nullopt) {
    clipboard::PasteRequest request;
    request.text = text;
    request.epoch = 1;
    request.requested_at = request.stopped_at = SystemClock::instance().now();
    request.focus_at_release = released_in ? *released_in : focused_window();
    auto services = paste_services(s);
    services.read_wait = read_wait;
    clipboard::paste_transcription(services, request);
  }

  // Another program's copy: text, and with `rich` the HTML and an image a
  // browser offers beside it, and a private target.
  void copy_in_other_program(bool rich) {
    auto other = platform::open_x11_clipboard({});
    ASSERT_TRUE(other);
    other_ = std::move(*other);
    previous_.clear();
    for (const auto& t : platform::utf8_text_targets()) previous_.push_back({t, t, 8, "previous text"});
    previous_.push_back({"application/x-vumo-test", "application/x-vumo-test", 8, std::string("\x01\x02 custom", 9)});
    if (rich) {
      previous_.push_back({"text/html", "text/html", 8, "<b>previous</b> text"});
      // Larger than a request without the big-requests extension.
      std::string image = std::string("\x89PNG\r\n\x1a\n", 8);
      for (std::uint32_t i = 0; image.size() < 300 * 1024; i = i * 1103515245u + 12345u) image += static_cast<char>(i >> 16);
      previous_.push_back({"image/png", "image/png", 8, image});
    }
    platform::ClipboardContent content;
    content.items = previous_;
    auto owned = other_->own(std::move(content));
    ASSERT_TRUE(owned);
    other_owner_ = *owned;
  }

  // Every target of the other program's copy is on the clipboard again,
  // byte for byte, and the dictated text's hint is gone.
  void expect_previous_clipboard() {
    for (const auto& item : previous_) {
      auto bytes = clipboard_->read_target(item.target);
      ASSERT_TRUE(bytes) << item.target << ": " << bytes.error();
      // Compared whole, reported by size: the image is large.
      EXPECT_TRUE(*bytes == item.bytes) << item.target << ": "
                                        << (*bytes ? std::to_string((*bytes)->size()) + " bytes" : "missing")
                                        << ", wanted " << item.bytes.size();
    }
    auto hint = clipboard_->read_target(paste_tx::kPasswordManagerHintTarget);
    ASSERT_TRUE(hint);
    EXPECT_FALSE(*hint);
  }

  // Whether the other program's copy still owns the clipboard, after every
  // change of owner so far.
  bool other_still_owns() {
    (void)other_->changes();
    return other_->owns(other_owner_);
  }

  // The release of the dictation shortcut: returns once the clipboard is
  // ready for the paste.
  void release(clipboard::PastePreparer& preparer) {
    constexpr std::string_view kReady = "for the paste at the release in";
    const int ready = logs_.count(kReady);
    preparer.prepare();
    ASSERT_TRUE(testing::poll_until([&] { return logs_.count(kReady) > ready; }));
  }

  // A dictation whose paste is prepared at its release and that then ends
  // without a paste: "bounce" (a press within the release deferral),
  // "cancel" or "empty result". While the paste is only prepared, the
  // clipboard is what `prepared` finds.
  void dictate_without_paste(const std::string& ending, const std::function<void()>& prepared) {
    auto services = paste_services(ctrl_v_settings());
    clipboard::PastePreparer preparer(services);
    ASSERT_NO_FATAL_FAILURE(release(preparer));
    prepared();
    if (ending == "bounce") {
      preparer.give_back();
    } else if (ending == "cancel") {
      clipboard::PasteRequest request;
      request.text = "dictated words";
      request.epoch = 1;
      request.cancel_snapshot = 1;  // the counter reads 0: cancelled since the stop
      request.prepared = preparer.take();
      clipboard::paste_transcription(services, std::move(request));
    } else {
      preparer.take().reset();
    }
  }

  static settings::AppSettings ctrl_v_settings() {
    settings::AppSettings s;
    s.paste_method = PasteMethod::CtrlV;
    return s;
  }

  void expect_outcome(std::string_view outcome) {
    EXPECT_NE(completion().find("\"outcome\":\"" + std::string(outcome) + "\""), std::string::npos) << completion();
  }

  std::string completion() {
    auto all = events_.payloads(clipboard::kTranscriptionCompleteEvent);
    return all.size() == 1 ? all[0] : "(" + std::to_string(all.size()) + " events)";
  }

  testing::LogCapture logs_;
  paste_input::InputSimulator input_;
  std::unique_ptr<platform::Clipboard> clipboard_;
  std::unique_ptr<platform::Clipboard> primary_;  // the PRIMARY selection
  ThreadMainThread main_thread_;
  RecordingEventSink events_;
  clipboard::PasteLock paste_lock_;
  settings::AppSettings settings_;
  std::vector<notices::Notice> raised_;
  std::unique_ptr<platform::Clipboard> other_;
  platform::Clipboard::OwnerId other_owner_ = 0;
  std::vector<platform::ClipboardItem> previous_;
  std::unique_ptr<paste_tx::ReliablePaste> reliable_;  // destroyed before the clipboard
};

TEST_F(DeliveryDesktopTest, EachPasteChordReachesTheWindowAsKeyEvents) {
  TextWindow window("entry");
  ASSERT_TRUE(window.wait_ready());
  auto locked = input_.lock();
  ASSERT_TRUE(locked);
  struct Case {
    PasteMethod method;
    std::string line;
  };
  for (const Case& c : {Case{PasteMethod::CtrlV, "key v control"}, Case{PasteMethod::ShiftInsert, "key Insert shift"},
                        Case{PasteMethod::CtrlShiftV, "key v control+shift"}}) {
    ASSERT_TRUE(paste_input::send_paste_chord(locked->keyboard(), c.method, SystemClock::instance()));
    EXPECT_TRUE(window.wait_for([&](const std::string& l) { return l == c.line; })) << c.line << "\n" << window.all_lines();
  }
  // Every modifier was released: a plain key arrives without any.
  ASSERT_TRUE(locked->keyboard().key(platform::Key::Tab, platform::KeyDirection::Click));
  EXPECT_TRUE(window.wait_for([](const std::string& l) { return l == "key Tab none"; }));
}

TEST_F(DeliveryDesktopTest, DirectTypingArrivesAsText) {
  {
    TextWindow view("view");
    ASSERT_TRUE(view.wait_ready());
    auto locked = input_.lock();
    ASSERT_TRUE(paste_input::type_text(locked->keyboard(), "a\tb\n"));
    EXPECT_EQ(view.wait_text("a\tb\n"), "a\tb\n");
  }
  TextWindow entry("entry");
  ASSERT_TRUE(entry.wait_ready());
  {
    // None of these is on the US layout: each is typed through a spare
    // keycode (the title-case ǅ is neither case of its letter's pair).
    auto locked = input_.lock();
    ASSERT_TRUE(paste_input::type_text(locked->keyboard(), "é€😀ǅ"));
  }
  EXPECT_EQ(entry.wait_text("é€😀ǅ"), "é€😀ǅ");
  screenshot("direct-typing");
}

// The keyboards users type on: another script's group active, a layout
// whose keys differ from US, the locks on, a layout with no Latin group,
// Greek dead keys.
const std::vector<testing::UserKeyboard> kUserKeyboards = {
    {"us,ru with Russian active", "us,ru", 1},
    {"us,gr with Greek active", "us,gr", 1},
    {"us,de with German active", "us,de", 1},
    {"us with Caps Lock", "us", 0, true},
    {"us,de with German active, Caps Lock and Num Lock", "us,de", 1, true, true},
    {"ru alone", "ru"},
    {"ru alone with Caps Lock", "ru", 0, true},
    {"gr alone, dead keys", "gr"},
};

// Puts the display's keyboard back as the other tests expect it.
class KeyboardRestored {
 public:
  explicit KeyboardRestored(Display* display) : display_(display) {}
  ~KeyboardRestored() { EXPECT_TRUE(testing::set_keyboard(display_, {})); }

 private:
  Display* display_;
};

TEST_F(DeliveryDesktopTest, DirectTypingGivesTheTextWhateverTheLayoutGroupAndLocks) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  std::unique_ptr<Display, int (*)(Display*)> closed(display, XCloseDisplay);
  KeyboardRestored restored(display);
  // Letters of both cases, what sits on shifted and third levels, what no
  // key of some layout gives (accents, ß, a dash, an emoji), the layouts'
  // own scripts, a colon before a space (a dead key on Greek), and far
  // more characters than spare keycodes where the layout has no Latin.
  const std::string text =
      "Hello World, Zoe & Yann: 1+2=3? @home {x} [y] <z> ~`|\\ – Straße, déjà vu 😀 library; "
      "«Ёлка» привет ΣΊΣΥΦΟΣ σοφός äöü\tThe quick brown fox jumps over the lazy dog "
      "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 0123456789 !\"#$%^*()_'-./\n";
  // A GTK window, and one that Xlib's own translation serves.
  for (const std::string& program : {std::string(VUMO_TEXT_WINDOW), std::string(VUMO_XLIB_TEXT_WINDOW)}) {
    SCOPED_TRACE(program);
    TextWindow view("view", {}, program);
    ASSERT_TRUE(view.wait_ready());
    std::string expected;
    for (const testing::UserKeyboard& keyboard : kUserKeyboards) {
      SCOPED_TRACE(keyboard.name);
      ASSERT_TRUE(testing::set_keyboard(display, keyboard));
      const auto keymap = testing::core_keymap(display);
      // The window writes its text at each change: it is read meanwhile, or
      // the window would stop on a full pipe and answer nothing.
      paste_input::InputResult typed;
      std::thread typing([&] {
        auto locked = input_.lock();
        typed = locked ? paste_input::type_text(locked->keyboard(), text) : std::unexpected(locked.error());
      });
      expected += text;
      EXPECT_EQ(view.wait_text(expected, 60s), expected);
      typing.join();
      ASSERT_TRUE(typed) << typed.error();
      // The group and the locks as the user left them, and no key left bound.
      EXPECT_EQ(testing::keyboard_state(display), keyboard.state(display));
      EXPECT_EQ(testing::core_keymap(display), keymap);
      if (view.wait_text(expected, 0ms) != expected) {
        screenshot("direct-typing-" + keyboard.layouts);
        break;
      }
    }
  }
}

// A keyboard of the tests of spare keys and slow windows: a record of its
// spare keys at `record` (none when empty), and `answer_limit` for a window
// to say it has read the keys.
std::unique_ptr<platform::KeyboardSimulator> open_keyboard(const std::filesystem::path& record,
                                                           std::chrono::milliseconds answer_limit) {
  platform::X11KeyboardOptions options;
  options.spare_record = record;
  options.answer_limit = answer_limit;
  auto keyboard = platform::open_x11_keyboard(nullptr, nullptr, options);
  EXPECT_TRUE(keyboard) << keyboard.error();
  return keyboard ? std::move(*keyboard) : nullptr;
}

// What the record of spare keys at `path` holds for this display.
std::optional<platform::x11::SpareRecord::Entries> recorded(Display* display, const std::filesystem::path& path) {
  return platform::x11::SpareRecord(path, DisplayString(display)).read();
}

// Types `text` on another thread while `window`'s report is read (the
// window writes its text at each key, and would stop on a full pipe);
// returns the typing's outcome once the window shows `shown`, or after a
// minute.
paste_input::InputResult type_into(TextWindow& window, platform::KeyboardSimulator& keyboard, const std::string& text,
                                   const std::string& shown) {
  paste_input::InputResult typed;
  std::thread typing([&] { typed = paste_input::type_text(keyboard, text); });
  EXPECT_EQ(window.wait_text(shown, 60s), shown);
  typing.join();
  return typed;
}

// A window that never says it has read the keys gets a true beginning of
// the text (typing goes at the window's pace: it waits for the first key to
// be read) and keeps the spare keys of its text bound past it; the next
// text, into a window that answers, still types each of those characters
// through its spare key, never through what the layout shows on it. Line
// ends arrive as the paste gives them. At its end the keyboard lets go of
// every binding and empties its record.
TEST_F(DeliveryDesktopTest, SpareKeysLeftBoundForAWindowThatNeverAnswersServeTheNextText) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  std::unique_ptr<Display, int (*)(Display*)> closed(display, XCloseDisplay);
  const auto keymap = testing::core_keymap(display);
  const auto record = testing::fresh_test_dir("spare-keys") / "spare_keys_bound";
  // The application's own limit: a window that answers, on a busy machine,
  // is never taken for one that does not.
  auto keyboard = open_keyboard(record, platform::X11KeyboardOptions{}.answer_limit);
  ASSERT_TRUE(keyboard);
  const std::string text = "«Grüße» «Zoë» — déjà vu\r\nÇa va? ñ 😀 ǅ\rend\x1b\n";
  const std::string shown = "«Grüße» «Zoë» — déjà vu\nÇa va? ñ 😀 ǅ\nend\n";
  const std::string first = "«";  // through a spare key
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> options;
    bool left_bound;
  };
  const Case cases[] = {{"never answers", VUMO_XLIB_TEXT_WINDOW, {"no-pong"}, true},
                        {"GTK, answers", VUMO_TEXT_WINDOW, {}, false},
                        {"Xlib, answers", VUMO_XLIB_TEXT_WINDOW, {}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextWindow view("view", c.options, c.program);
    ASSERT_TRUE(view.wait_ready());
    const auto typed = type_into(view, *keyboard, text, c.left_bound ? first : shown);
    if (c.left_bound) {
      EXPECT_FALSE(typed);
    } else {
      ASSERT_TRUE(typed) << typed.error();
    }
    const auto entries = recorded(display, record);
    ASSERT_TRUE(entries);
    EXPECT_EQ(!entries->empty(), c.left_bound);
    EXPECT_EQ(testing::core_keymap(display) != keymap, c.left_bound);
  }
  keyboard.reset();
  EXPECT_EQ(testing::core_keymap(display), keymap);
  const auto entries = recorded(display, record);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
}

// A typist killed in the middle of a text leaves its spare keys bound; the
// next keyboard to start with the same record lets go of them, but not of a
// recorded key that another program has bound to something else since.
TEST_F(DeliveryDesktopTest, AKilledTypistsSpareKeysAreTakenBackAtTheNextStartAndNothingElse) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  std::unique_ptr<Display, int (*)(Display*)> closed(display, XCloseDisplay);
  const auto keymap = testing::core_keymap(display);
  const auto record = testing::fresh_test_dir("spare-keys") / "spare_keys_bound";
  TextWindow hung("view", {"no-pong"}, VUMO_XLIB_TEXT_WINDOW);
  ASSERT_TRUE(hung.wait_ready());
  const std::string text = "éèêëāēīōū";
  auto typist =
      process::Child::spawn({.program = VUMO_TYPIST, .args = {VUMO_TYPIST, record.string(), text}, .env_set = {}});
  ASSERT_TRUE(typist);
  // The typing waits for the window to read its first key.
  EXPECT_EQ(hung.wait_text("é", 30s), "é");
  // Each binding is recorded before the server has it.
  const auto entries = recorded(display, record);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 9u);
  typist->kill();
  (void)typist->wait();
  EXPECT_NE(testing::core_keymap(display), keymap);
  // Another program gives the first recorded key symbols of its own.
  const KeyCode taken = entries->front().first;
  KeySym theirs[] = {XK_a, XK_A};
  XChangeKeyboardMapping(display, taken, 2, theirs, 1);
  XSync(display, False);
  {
    auto keyboard = open_keyboard(record, 100ms);
    const auto left = recorded(display, record);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
    for (const auto& [code, symbols] : *entries)
      EXPECT_EQ(XkbKeycodeToKeysym(display, code, 0, 0), code == taken ? KeySym(XK_a) : KeySym(NoSymbol))
          << "keycode " << static_cast<int>(code);
  }
  KeySym none[] = {NoSymbol, NoSymbol};
  XChangeKeyboardMapping(display, taken, 2, none, 1);
  XSync(display, False);
  EXPECT_TRUE(testing::poll_until([&] { return testing::core_keymap(display) == keymap; }));
}

// The application's end while a text waits for a window that does not say
// it has read the keys: the focused window is read at once meanwhile, the
// typing stops at once, and every key and binding goes with the keyboard.
TEST_F(DeliveryDesktopTest, AnEndWhileTypingWaitsForAWindowStopsItAndLetsGoOfEveryBinding) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  std::unique_ptr<Display, int (*)(Display*)> closed(display, XCloseDisplay);
  const auto keymap = testing::core_keymap(display);
  paste_input::InputSimulator input;
  input.install(open_keyboard({}, 3s));
  TextWindow hung("view", {"no-pong"}, VUMO_XLIB_TEXT_WINDOW);
  ASSERT_TRUE(hung.wait_ready());
  // Far more characters beyond the layout than spare keys: the typing waits
  // for the window before it binds a spare key again.
  const std::string text = "абвгдеёжзийклмнопрстуфхцчшщъыьэюя αβγδεζηθ";
  std::expected<paste_input::Typed, paste_input::TypingFailed> typed;
  std::thread typing([&] { typed = paste_input::type_text_directly(input, text, SystemClock::instance(), {}, nullptr); });
  EXPECT_EQ(hung.wait_text("а", 30s), "а");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(input.focused_window());
  EXPECT_TRUE(input.close(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  typing.join();
  ASSERT_FALSE(typed);
  EXPECT_TRUE(text.ends_with(typed.error().rest)) << typed.error().rest;
  EXPECT_FALSE(typed.error().rest.empty());
  EXPECT_EQ(testing::core_keymap(display), keymap);
}

// A window that closes while its text is typed: the user is told, and what
// it did not get is on the clipboard.
TEST_F(DeliveryDesktopTest, AWindowThatClosesMidTextFailsThePasteWithTheRestOnTheClipboard) {
  TextWindow view("view", {"close-after=5", "slow=20"}, VUMO_XLIB_TEXT_WINDOW);
  ASSERT_TRUE(view.wait_ready());
  settings::AppSettings s;
  s.paste_method = PasteMethod::Direct;
  const std::string text = "Hello wonderful world";
  paste(s, text);
  const std::string got = view.wait_text("Hello", 10s);
  EXPECT_TRUE(view.wait_for([](const std::string& l) { return l == "closed"; }));
  ASSERT_EQ(raised_.size(), 1u);
  EXPECT_EQ(raised_[0].code, notices::NoticeCode::TypingWindowClosed);
  expect_outcome("failed");
  const auto rest = clipboard_->read_text();
  ASSERT_TRUE(rest && *rest);
  EXPECT_TRUE(text.ends_with(**rest)) << **rest;
  EXPECT_GE(got.size() + (*rest)->size(), text.size()) << got << " + " << **rest;
}

// Windows that are slow to read the keys, or stop for a while, get the text
// exact, or a true beginning of it and a failure whose rest is exactly what
// they did not get: never a wrong character. A window nobody can ask never
// has a spare key bound again under its keys: a text that fits the spare
// keys reaches it whole, however slow it is; one that needs more stops
// where they run out. One that can be asked gets the text at its own pace,
// and one that stops answering stops it. Each stop names its cause.
TEST_F(DeliveryDesktopTest, SlowWindowsGetTheTextExactOrATrueBeginningOfItAndAFailure) {
  // Letters between the spare keys' characters: more keys for the window
  // to read before a spare key is free again.
  std::string spaced;
  for (const char32_t c : text::decode_utf8(kBeyondSpares)) spaced += text::encode_utf8(std::u32string(1, c)) + "ab";
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string text;
    bool whole;
    platform::KeyboardSimulator::StopCause cause = platform::KeyboardSimulator::StopCause::NotStopped;
  };
  using Cause = platform::KeyboardSimulator::StopCause;
  const Case cases[] = {
      {"no ping, 50 ms a key, within the spare keys", {"no-ping", "slow=50"}, kWithinSpares, true},
      {"no ping, stops 3 s, within the spare keys", {"no-ping", "stall=20:3000"}, kWithinSpares, true},
      {"no ping, 50 ms a key, beyond the spare keys", {"no-ping", "slow=50"}, spaced, false, Cause::SpareKeysRunOut},
      {"no ping, stops 3 s, beyond the spare keys", {"no-ping", "stall=20:3000"}, kBeyondSpares, false,
       Cause::SpareKeysRunOut},
      {"answers, 10 ms a key", {"slow=10"}, kBeyondSpares, true},
      {"stops answering for a while mid-text", {"stall=25:1500"}, kBeyondSpares, false, Cause::NoAnswer}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    paste_input::InputSimulator input;
    input.install(open_keyboard({}, 500ms));
    TextWindow view("view", c.options, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(view.wait_ready());
    const auto [typed, shown] = type_and_read(view, input, c.text);
    EXPECT_EQ(typed.has_value(), c.whole) << (typed ? "" : typed.error().message);
    if (typed) {
      EXPECT_EQ(shown, c.text);
    } else {
      EXPECT_TRUE(c.text.starts_with(shown)) << shown;
      EXPECT_EQ(shown + typed.error().rest, c.text);
      EXPECT_EQ(typed.error().cause, c.cause) << typed.error().message;
    }
  }
}

// A window that goes while its text is typed (it closes, or its program
// ends): what it got and the rest the typing reports leave no hole between
// them (the rest may begin with the key it read as it went), and no key
// goes anywhere once it has gone, not to the window under the pointer.
TEST_F(DeliveryDesktopTest, AWindowThatGoesMidTextLeavesTheRestFromWhereItStopped) {
  // Spare keys bound again and again: the window shows it read the keys
  // before each.
  const std::string text = kBeyondSpares + " and " + kBeyondSpares;
  // A window without the ping gets its keys as fast as it takes them: many
  // still go out as it goes.
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += kWithinSpares;
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> options;
    std::size_t gets;  // characters
    const std::string& text;
  };
  const Case cases[] = {{"Xlib, closes", VUMO_XLIB_TEXT_WINDOW, {"close-after=40"}, 40, text},
                        {"Xlib, its program ends", VUMO_XLIB_TEXT_WINDOW, {"exit-after=61"}, 61, text},
                        {"GTK, closes", VUMO_TEXT_WINDOW, {"close-after=25"}, 25, text},
                        {"Xlib without the ping, closes", VUMO_XLIB_TEXT_WINDOW, {"no-ping", "close-after=300"}, 300,
                         long_text},
                        {"Xlib without the ping, its program ends", VUMO_XLIB_TEXT_WINDOW,
                         {"no-ping", "exit-after=300"}, 300, long_text}};
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  std::unique_ptr<Display, int (*)(Display*)> closed(x, XCloseDisplay);
  for (const Case& c : cases) {
    const std::string& text = c.text;
    SCOPED_TRACE(c.name);
    // Under the pointer once the window typed into has gone.
    TextWindow under("view", {}, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(under.wait_ready());
    paste_input::InputSimulator input;
    input.install(open_keyboard({}, 2s));
    TextWindow view("view", c.options, c.program);
    ASSERT_TRUE(view.wait_ready());
    std::expected<paste_input::Typed, paste_input::TypingFailed> typed;
    std::thread typing([&] { typed = paste_input::type_text_directly(input, text, SystemClock::instance(), {}, nullptr); });
    const std::u32string all = text::decode_utf8(text);
    const std::string got = text::encode_utf8(all.substr(0, c.gets));
    EXPECT_EQ(view.wait_text(got, 30s), got);
    typing.join();
    ASSERT_FALSE(typed);
    const std::string& rest = typed.error().rest;
    EXPECT_TRUE(text.ends_with(rest)) << rest;
    if (c.options.front() == "no-ping") {
      // Nothing shows what it read before it went.
      EXPECT_EQ(rest, text);
    } else {
      // No hole, and at most the last key it read again.
      EXPECT_GE(got.size() + rest.size(), text.size()) << rest;
      EXPECT_LE(text::decode_utf8(rest).size(), all.size() - c.gets + 1) << rest;
    }
    EXPECT_EQ(under.wait_text("x", 300ms), "");
    // The focus went where it would have gone without the typing: the
    // keyboard still reaches the window under the pointer.
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(x, &focus, &revert);
    EXPECT_NE(focus, None);
  }
}

// A cancel while a text is typed into a window that takes its time stops
// the typing at once: the window has a true beginning, and the rest is
// exactly what it did not get.
TEST_F(DeliveryDesktopTest, ACancelStopsATypingAtOnce) {
  paste_input::InputSimulator input;
  input.install(open_keyboard({}, 2s));
  struct Case {
    std::string name;
    std::vector<std::string> options;
  };
  const Case cases[] = {{"answers, 20 ms a key", {"slow=20"}}, {"answers, stops for 3 s", {"stall=8:3000"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextWindow view("view", c.options, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(view.wait_ready());
    const std::string text = kWithinSpares + kWithinSpares;
    std::atomic<bool> cancelled = false;
    std::expected<paste_input::Typed, paste_input::TypingFailed> typed;
    std::thread typing([&] {
      typed = paste_input::type_text_directly(input, text, SystemClock::instance(), {}, nullptr,
                                              [&] { return cancelled.load(); });
    });
    const std::string start = text::encode_utf8(text::decode_utf8(text).substr(0, 5));
    EXPECT_EQ(view.wait_text(start, 30s), start);
    cancelled = true;
    typing.join();
    ASSERT_FALSE(typed);
    EXPECT_TRUE(typed.error().cancelled);
    // What the window still had to read arrives; nothing after it.
    std::string shown = view.wait_text(text.substr(0, text.size() - typed.error().rest.size()), 10s);
    EXPECT_EQ(shown + typed.error().rest, text);
    EXPECT_GT(typed.error().rest.size(), text.size() / 2);
  }
}

// The state a crash in the middle of a text leaves: a key down on the
// XTest device that the record names. The next start lets go of it, and of
// no key the record does not name. A text names its keys there before the
// first goes out.
TEST_F(DeliveryDesktopTest, AStartLetsGoOfAKeyACrashedTypingLeftDownAndOfNothingElse) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  std::unique_ptr<Display, int (*)(Display*)> closed(display, XCloseDisplay);
  const auto path = testing::fresh_test_dir("typed-keys") / "typed_keys_down";
  const KeyCode b = XKeysymToKeycode(display, XK_b), c = XKeysymToKeycode(display, XK_c);
  const auto down = [&](KeyCode code) {
    char keys[32] = {};
    XQueryKeymap(display, keys);
    return (keys[code / 8] & (1 << (code % 8))) != 0;
  };
  // A typing that waits for a window that never answers has named its keys.
  {
    TextWindow hung("view", {"no-pong"}, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(hung.wait_ready());
    platform::X11KeyboardOptions options;
    options.key_record = path;
    options.answer_limit = 30s;
    auto keyboard = platform::open_x11_keyboard(nullptr, nullptr, options);
    ASSERT_TRUE(keyboard);
    std::thread typing([&] { (void)(*keyboard)->send(std::vector{platform::KeyEvent::character_event(U'b'),
                                                                  platform::KeyEvent::character_event(U'B')}); });
    EXPECT_EQ(hung.wait_text("b", 30s), "b");
    const auto named = platform::x11::KeyRecord(path, DisplayString(display)).read();
    ASSERT_TRUE(named);
    EXPECT_NE(std::ranges::find(*named, unsigned{b}), named->end());
    (*keyboard)->stop_sending();
    typing.join();
  }
  // What a crash between a press and its release leaves, made on purpose:
  // b down on the XTest device and named; c down too, by another program.
  platform::x11::KeyRecord(path, DisplayString(display)).write({b});
  XTestFakeKeyEvent(display, b, True, CurrentTime);
  XTestFakeKeyEvent(display, c, True, CurrentTime);
  XSync(display, False);
  ASSERT_TRUE(down(b) && down(c));
  {
    platform::X11KeyboardOptions options;
    options.key_record = path;
    auto keyboard = platform::open_x11_keyboard(nullptr, nullptr, options);
    ASSERT_TRUE(keyboard);
    EXPECT_FALSE(down(b));
    EXPECT_TRUE(down(c));
    const auto named = platform::x11::KeyRecord(path, DisplayString(display)).read();
    ASSERT_TRUE(named);
    EXPECT_TRUE(named->empty());
  }
  XTestFakeKeyEvent(display, c, False, CurrentTime);
  XSync(display, False);
}

// A grab that freezes the keyboard (another program's, or the application's
// own while it decides on an Escape) holds the typed keys back in the
// server while the window answers pings: no spare key is bound again until
// the grab is over and the window has read them.
TEST_F(DeliveryDesktopTest, TypingWaitsOutAGrabThatHoldsTheKeysBack) {
  Display* grabber = XOpenDisplay(nullptr);
  ASSERT_NE(grabber, nullptr);
  std::unique_ptr<Display, int (*)(Display*)> closed(grabber, XCloseDisplay);
  const auto keymap = testing::core_keymap(grabber);
  const ::Window root = DefaultRootWindow(grabber);
  struct Case {
    std::string name;
    std::function<int()> grab;
    std::function<void()> let_go;
  };
  const Case cases[] = {
      {"the keyboard grabbed, its keys held",
       [&] { return XGrabKeyboard(grabber, root, False, GrabModeAsync, GrabModeSync, CurrentTime); },
       [&] { XUngrabKeyboard(grabber, CurrentTime); }},
      // The pointer grabbed, the keyboard frozen with it: a grab the
      // keyboard's own probe cannot see.
      {"the pointer grabbed, the keys held",
       [&] {
         return XGrabPointer(grabber, root, False, 0, GrabModeAsync, GrabModeSync, None, None, CurrentTime);
       },
       [&] { XUngrabPointer(grabber, CurrentTime); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    paste_input::InputSimulator input;
    input.install(open_keyboard({}, 10s));
    TextWindow view("view", {}, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(view.wait_ready());
    ASSERT_EQ(c.grab(), GrabSuccess);
    XSync(grabber, False);
    const auto [typed, shown] = type_and_read(view, input, kBeyondSpares, [&] {
      // The first spare keys bound, the typing soon needs them again.
      EXPECT_TRUE(testing::poll_until([&] { return testing::core_keymap(grabber) != keymap; }));
      std::this_thread::sleep_for(300ms);
      c.let_go();
      XSync(grabber, False);
    });
    EXPECT_TRUE(typed) << typed.error().message;
    EXPECT_EQ(shown, kBeyondSpares);
  }
}

// Whether another program's round trip to the display is answered within
// `limit`, on a connection of its own (a thread, so that a server held by
// somebody else fails the look instead of hanging the test). A round trip
// that is late is waited for after `unblock`.
bool display_answers(std::chrono::milliseconds limit, const std::function<void()>& unblock) {
  std::promise<bool> answered;
  auto done = answered.get_future();
  std::thread look([&] {
    // A new connection waits too while the server is held.
    Display* other = XOpenDisplay(nullptr);
    if (other) {
      ::Window focus = 0;
      int revert = 0;
      XGetInputFocus(other, &focus, &revert);
      XSync(other, False);
      XCloseDisplay(other);
    }
    answered.set_value(other != nullptr);
  });
  const bool in_time = done.wait_for(limit) == std::future_status::ready;
  if (!in_time) unblock();
  look.join();
  return in_time && done.get();
}

// Whether process `pid` has stopped (a SIGSTOP taken).
bool process_stopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto after_name = line.rfind(')');
  return after_name != std::string::npos && line.size() > after_name + 2 && line[after_name + 2] == 'T';
}

// A typing process stopped (SIGSTOP: a debugger, a frozen session, a
// starved process) in the middle of a long text holds no other program of
// the display back: every stop leaves another client's round trip answered,
// and the text goes on once it continues.
TEST_F(DeliveryDesktopTest, AStoppedTypistHoldsNoOtherProgramOfTheDisplayBack) {
  struct Case {
    std::string name;
    std::vector<std::string> window;
  };
  // A window without the ping takes the keys as fast as they go: the
  // typing is nothing but looks and keys.
  const Case cases[] = {{"a window without the ping", {"no-ping", "quiet"}},
                        {"a window that answers the ping", {"quiet"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextWindow view("view", c.window, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(view.wait_ready());
    auto typist = process::Child::spawn(
        {.program = VUMO_TYPIST, .args = {VUMO_TYPIST, "", std::string(2000, 'x'), "1000"}, .env_set = {}});
    ASSERT_TRUE(typist);
    const auto pid = static_cast<pid_t>(typist->pid());
    // The window has read another hundred characters: the typing is in
    // the middle of a text.
    const auto read_more = [&] {
      return view.wait_for([](const std::string& l) { return l.starts_with("count "); }, 30s).has_value();
    };
    for (int stop = 0; stop < 5; ++stop) {
      SCOPED_TRACE("stop " + std::to_string(stop));
      ASSERT_TRUE(read_more());
      ASSERT_EQ(::kill(pid, SIGSTOP), 0);
      ASSERT_TRUE(testing::poll_until([&] { return process_stopped(pid); }));
      EXPECT_TRUE(display_answers(5s, [&] { ::kill(pid, SIGCONT); }));
      ASSERT_EQ(::kill(pid, SIGCONT), 0);
    }
    EXPECT_TRUE(read_more());
    typist->kill();
    (void)typist->wait();
  }
}

// The paste chord's look at the keys and its keys hold no other program
// back either: a process that stands still between them (stopped, starved)
// leaves the display answering.
TEST_F(DeliveryDesktopTest, AChordsLookAtTheKeysHoldsNoOtherProgramBack) {
  auto keyboard = open_keyboard({}, 2s);
  ASSERT_TRUE(keyboard);
  keyboard->keep_others_out();
  ASSERT_TRUE(keyboard->any_key_down());
  EXPECT_TRUE(display_answers(5s, [&] { keyboard->let_others_in(); }));
  keyboard->let_others_in();
}

// The user's own input in the middle of a text ends it before its next
// key: a key pressed on the keyboard or by another program through XTest
// (F10 opens a menu that takes the keys after it, without a grab), a mouse
// button pressed in the window (it may move the caret, or open a menu). A
// modifier pauses the text, as it may begin a shortcut, and ends it once
// let go when it began none. Nothing of the text goes out after the press
// but a key that was already on its way; the rest the typing reports
// begins with the first character the window may not have got, so that the
// window's text and the rest leave no hole, and what stopped it is told.
// A key held past the wait, or the focus moved while it is held, ends the
// text too.
TEST_F(DeliveryDesktopTest, TheUsersOwnInputMidTextEndsItBeforeItsNextKey) {
  using Cause = platform::KeyboardSimulator::StopCause;
  testing::KeyboardDevice keyboard;
  ASSERT_TRUE(keyboard.ok());
  testing::XTestKeys program;
  ASSERT_TRUE(program.ok());
  Display* wm = XOpenDisplay(nullptr);
  ASSERT_NE(wm, nullptr);
  std::unique_ptr<Display, int (*)(Display*)> closed(wm, XCloseDisplay);
  enum class Then { LetGo, HoldOn, MoveTheFocus };
  struct Case {
    std::string name;
    std::function<bool(bool)> press;  // down or up
    bool pauses;                      // a modifier: the typing waits for it first
    std::vector<std::string> options;
    Then then;
    Cause cause;
  };
  const auto on_keyboard = [&](const std::string& key) {
    return [&, key](bool down) { return down ? keyboard.press(key) : keyboard.release(key); };
  };
  const auto by_program = [&](const std::string& key) {
    return [&, key](bool down) { return down ? program.press(key) : program.release(key); };
  };
  const auto button = [&](bool down) {
    XTestFakeButtonEvent(wm, 1, down ? True : False, CurrentTime);
    XSync(wm, False);
    return true;
  };
  const Case cases[] = {
      {"F10 on the keyboard", on_keyboard("F10"), false, {}, Then::LetGo, Cause::KeyPressed},
      {"F10 by another program", by_program("F10"), false, {}, Then::LetGo, Cause::KeyPressed},
      {"F10 into a menu that takes keys without a grab", on_keyboard("F10"), false, {"menu-f10"}, Then::LetGo,
       Cause::KeyPressed},
      {"a button pressed in the window", button, false, {}, Then::LetGo, Cause::Click},
      {"Shift on the keyboard, let go", on_keyboard("Shift_L"), true, {}, Then::LetGo, Cause::KeyPressed},
      {"Shift by another program, let go", by_program("Shift_L"), true, {}, Then::LetGo, Cause::KeyPressed},
      {"Shift on the keyboard, held on", on_keyboard("Shift_L"), true, {}, Then::HoldOn, Cause::KeysHeld},
      {"Shift on the keyboard, the focus moved", on_keyboard("Shift_L"), true, {}, Then::MoveTheFocus,
       Cause::FocusMoved}};
  const std::string text = "the user's own input ends a text; " + kWithinSpares;
  const std::string start = text.substr(0, 10);
  constexpr std::string_view kWaiting = "Keys of the keyboard are down";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    paste_input::InputSimulator input;
    input.install(open_keyboard({}, 10s));
    std::optional<TextWindow> other;
    ::Window other_window = 0;
    if (c.then == Then::MoveTheFocus) {
      other.emplace("view", std::vector<std::string>{}, VUMO_XLIB_TEXT_WINDOW);
      ASSERT_TRUE(other->wait_ready());
      int revert = 0;
      XGetInputFocus(wm, &other_window, &revert);
    }
    std::vector<std::string> options = {"slow=5"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    TextWindow view("view", options, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(view.wait_ready());
    const int waits = logs_.count(kWaiting);
    paste_input::KeyRest rest;
    rest.limit = c.then == Then::HoldOn ? 300ms : 30s;
    const auto [typed, shown] = type_and_read(
        view, input, text,
        [&] {
          EXPECT_EQ(view.wait_text(start, 30s), start);
          ASSERT_TRUE(c.press(true));
          if (c.pauses) {
            // The typing has seen the key and waits.
            EXPECT_TRUE(testing::poll_until([&] { return logs_.count(kWaiting) > waits; }, 30s));
          }
          if (c.then == Then::MoveTheFocus) {
            XSetInputFocus(wm, other_window, RevertToParent, CurrentTime);
            XSync(wm, False);
          }
          if (c.then != Then::HoldOn) {
            ASSERT_TRUE(c.press(false));
          }
        },
        rest);
    if (c.then == Then::HoldOn) {
      ASSERT_TRUE(c.press(false));
    }
    if (typed) {
      ADD_FAILURE() << "typed whole: " << shown;
      continue;
    }
    EXPECT_EQ(typed.error().cause, c.cause) << typed.error().message;
    const std::string& left = typed.error().rest;
    EXPECT_TRUE(text.starts_with(shown)) << shown;
    EXPECT_TRUE(text.ends_with(left)) << left;
    // No hole: the rest begins at the latest with the first character the
    // window did not get; the one that may have been on its way as the
    // user pressed may be in both.
    const std::size_t kept = text.size() - left.size();
    ASSERT_LE(kept, shown.size()) << shown << " | " << left;
    EXPECT_LE(text::decode_utf8(shown.substr(kept)).size(), 1u) << shown << " | " << left;
    if (other) {
      EXPECT_EQ(other->wait_text("x", 100ms), "");
    }
  }
}

// A keyboard through which another program acts right after the typing's
// last look before event `at` of its first batch, and before that event's
// keys go out: in the one moment no look can cover.
class BetweenLookAndKey : public platform::KeyboardSimulator {
 public:
  BetweenLookAndKey(std::unique_ptr<platform::KeyboardSimulator> keyboard, std::size_t at, std::function<void()> act)
      : keyboard_(std::move(keyboard)), at_(at), act_(std::move(act)) {}

  std::expected<void, std::string> send_batch(std::span<const platform::KeyEvent> events,
                                              const BatchHooks& hooks) override {
    if (!act_ || at_ >= events.size()) return keyboard_->send_batch(events, hooks);
    return keyboard_->send_batch(events, BatchHooks{[&](std::size_t i) {
                                                      if (i == at_ && act_) std::exchange(act_, {})();
                                                      if (hooks.before_each) hooks.before_each(i);
                                                    },
                                                    hooks.stopped, hooks.into});
  }
  std::expected<bool, std::string> any_key_down() override { return keyboard_->any_key_down(); }
  std::optional<std::uint64_t> focused_window() override { return keyboard_->focused_window(); }
  bool keyboard_grabbed_elsewhere() override { return keyboard_->keyboard_grabbed_elsewhere(); }
  StopCause stop_cause() const override { return keyboard_->stop_cause(); }
  std::optional<std::size_t> unread_from() const override { return keyboard_->unread_from(); }
  void end_text() override { keyboard_->end_text(); }

 private:
  std::unique_ptr<platform::KeyboardSimulator> keyboard_;
  std::size_t at_;
  std::function<void()> act_;
};

// A program that grabs the keyboard in the middle of a text (a screen
// locker, a password prompt, an open menu, the application's own tray
// menu) gets none of its keys: the typing waits the grab out, or stops
// once it lasts, with a true beginning and exactly the rest. A grab that
// begins between the typing's last look and a key takes that key, which
// the typing then sees went there: the window gets it once the grab ends,
// or the rest begins with it.
TEST_F(DeliveryDesktopTest, AKeyboardGrabbedMidTextGetsNoneOfItsKeys) {
  struct Case {
    std::string name;
    bool let_go;  // soon, within the typing's limit
    bool between_look_and_key = false;
    std::string program = VUMO_XLIB_TEXT_WINDOW;
  };
  const Case cases[] = {{"the grab ends soon", true},
                        {"the grab lasts", false},
                        {"a grab between a look and a key ends soon", true, true},
                        {"a grab between a look and a key lasts", false, true},
                        {"a grab between a look and a key ends soon, GTK", true, true, VUMO_TEXT_WINDOW},
                        {"a grab between a look and a key lasts, GTK", false, true, VUMO_TEXT_WINDOW}};
  const std::string text = "a grab in the middle of a text takes none of it; " + kWithinSpares;
  const std::string start = text.substr(0, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::X11KeyboardOptions options;
    options.answer_limit = 10s;
    options.grab_limit = c.let_go ? 30s : 300ms;
    auto keyboard = platform::open_x11_keyboard(nullptr, nullptr, options);
    ASSERT_TRUE(keyboard);
    Display* grabber = XOpenDisplay(nullptr);
    ASSERT_NE(grabber, nullptr);
    std::unique_ptr<Display, int (*)(Display*)> closed(grabber, XCloseDisplay);
    const ::Window root = DefaultRootWindow(grabber);
    XSelectInput(grabber, root, KeyPressMask);
    const auto grab = [&] {
      ASSERT_EQ(XGrabKeyboard(grabber, root, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
      XSync(grabber, False);
    };
    // Set by the typing's thread once it grabbed, before the test's thread
    // uses the connection again.
    std::atomic<bool> grabbed = false;
    paste_input::InputSimulator input;
    if (c.between_look_and_key) {
      input.install(std::make_unique<BetweenLookAndKey>(std::move(*keyboard), 12, [&] {
        grab();
        grabbed = true;
      }));
    } else {
      input.install(std::move(*keyboard));
    }
    TextWindow view("view", {"slow=5"}, c.program);
    ASSERT_TRUE(view.wait_ready());
    // The keys the grab took.
    const auto taken = [&] {
      int presses = 0;
      XEvent event;
      while (XCheckTypedEvent(grabber, KeyPress, &event)) ++presses;
      return presses;
    };
    const auto [typed, shown] = type_and_read(view, input, text, [&] {
      if (c.between_look_and_key) {
        ASSERT_TRUE(testing::poll_until([&] { return grabbed.load(); }, 30s));
      } else {
        EXPECT_EQ(view.wait_text(start, 30s), start);
        grab();
      }
      if (!c.let_go) return;
      // Long enough for keys sent meanwhile to reach the grab.
      std::this_thread::sleep_for(200ms);
      XUngrabKeyboard(grabber, CurrentTime);
      XSync(grabber, False);
    });
    XUngrabKeyboard(grabber, CurrentTime);
    XSync(grabber, False);
    // A grab that begins between the typing's last look and the key it
    // sends takes that one key, which the typing then sees went there: the
    // window gets it again once the grab ends, or the rest begins with it.
    if (c.between_look_and_key) {
      EXPECT_EQ(taken(), 1);
    } else {
      EXPECT_LE(taken(), 1);
    }
    if (c.let_go) {
      EXPECT_TRUE(typed) << typed.error().message;
      EXPECT_EQ(shown, text);
      continue;
    }
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().cause, platform::KeyboardSimulator::StopCause::KeyboardGrabbed) << typed.error().message;
    EXPECT_TRUE(text.starts_with(shown)) << shown;
    EXPECT_EQ(shown + typed.error().rest, text);
  }
}

// A grab that lasts in the middle of a text stops it once the typing's own
// grab limit has passed, whatever holds the keys: a program's grab of the
// keyboard (an open menu), one that holds the keys back in the server, a
// grab of the pointer without a button held that freezes the keyboard,
// with or without spare keys to bind again. The typing is over while the
// grab still lasts: nothing waits for the window's answers, which a grab
// holds back, for as long as a busy window is waited for.
TEST_F(DeliveryDesktopTest, AGrabThatLastsStopsTheTextWhileItLasts) {
  struct Case {
    std::string name;
    std::string text;
    std::function<int(Display*, ::Window)> grab;
  };
  const auto keyboard_grab = [](int keys) {
    return [keys](Display* d, ::Window root) { return XGrabKeyboard(d, root, False, GrabModeAsync, keys, CurrentTime); };
  };
  const Case cases[] = {
      {"the keyboard grabbed, within the spare keys", kWithinSpares, keyboard_grab(GrabModeAsync)},
      {"the keyboard grabbed, beyond the spare keys", kBeyondSpares, keyboard_grab(GrabModeAsync)},
      {"the keyboard grabbed, its keys held", kWithinSpares, keyboard_grab(GrabModeSync)},
      {"the pointer grabbed without a button, the keys held", kWithinSpares,
       [](Display* d, ::Window root) {
         return XGrabPointer(d, root, False, 0, GrabModeAsync, GrabModeSync, None, None, CurrentTime);
       }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::X11KeyboardOptions options;
    options.answer_limit = 60s;
    options.grab_limit = 300ms;
    auto keyboard = platform::open_x11_keyboard(nullptr, nullptr, options);
    ASSERT_TRUE(keyboard);
    paste_input::InputSimulator input;
    input.install(std::move(*keyboard));
    TextWindow view("view", {"slow=5"}, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(view.wait_ready());
    Display* grabber = XOpenDisplay(nullptr);
    ASSERT_NE(grabber, nullptr);
    std::unique_ptr<Display, int (*)(Display*)> closed(grabber, XCloseDisplay);
    const std::string start = c.text.substr(0, 6);
    std::atomic<bool> over = false;
    bool over_under_the_grab = false;
    const auto [typed, shown] = type_and_read(
        view, input, c.text,
        [&] {
          EXPECT_EQ(view.wait_text(start, 30s), start);
          ASSERT_EQ(c.grab(grabber, DefaultRootWindow(grabber)), GrabSuccess);
          XSync(grabber, False);
          // A typing that waits for the window's answers under the grab
          // would be over only once the grab ends.
          over_under_the_grab = testing::poll_until([&] { return over.load(); }, 20s);
          XUngrabKeyboard(grabber, CurrentTime);
          XUngrabPointer(grabber, CurrentTime);
          XSync(grabber, False);
        },
        {}, [&](std::chrono::nanoseconds) { over = true; });
    EXPECT_TRUE(over_under_the_grab) << "the typing ended only after the grab";
    ASSERT_FALSE(typed) << shown;
    EXPECT_EQ(typed.error().cause, platform::KeyboardSimulator::StopCause::KeyboardGrabbed) << typed.error().message;
    EXPECT_TRUE(c.text.ends_with(typed.error().rest)) << typed.error().rest;
  }
}

// A text that waits in the middle tells its caller what for, once: a
// window that stops for a while before it reads on, another program's grab
// that ends within the typing's limit; a window that reads as the keys
// come says nothing.
TEST_F(DeliveryDesktopTest, ATextThatWaitsTellsWhatItWaitsFor) {
  using Wait = platform::KeyboardSimulator::Wait;
  struct Case {
    std::string name;
    std::vector<std::string> options;
    bool grab;
    std::vector<Wait> told;
  };
  const Case cases[] = {{"a window that reads at once", {}, false, {}},
                        {"a window that stops for a while", {"stall=8:1500"}, false, {Wait::Window}},
                        {"a grab that ends soon", {"slow=5"}, true, {Wait::Grab}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::X11KeyboardOptions options;
    options.answer_limit = 30s;
    options.grab_limit = 30s;
    auto keyboard = platform::open_x11_keyboard(nullptr, nullptr, options);
    ASSERT_TRUE(keyboard);
    paste_input::InputSimulator input;
    input.install(std::move(*keyboard));
    TextWindow view("view", c.options, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(view.wait_ready());
    Display* grabber = XOpenDisplay(nullptr);
    ASSERT_NE(grabber, nullptr);
    std::unique_ptr<Display, int (*)(Display*)> closed(grabber, XCloseDisplay);
    std::mutex mutex;
    std::vector<Wait> told;
    const std::string text = "a text that waits in the middle; " + kWithinSpares;
    const std::string start = text.substr(0, 10);
    const auto [typed, shown] = type_and_read(
        view, input, text,
        [&] {
          if (!c.grab) return;
          EXPECT_EQ(view.wait_text(start, 30s), start);
          ASSERT_EQ(XGrabKeyboard(grabber, DefaultRootWindow(grabber), False, GrabModeAsync, GrabModeAsync,
                                  CurrentTime),
                    GrabSuccess);
          XSync(grabber, False);
          std::this_thread::sleep_for(300ms);
          XUngrabKeyboard(grabber, CurrentTime);
          XSync(grabber, False);
        },
        {}, [](std::chrono::nanoseconds) {},
        [&](Wait wait) {
          std::lock_guard lock(mutex);
          told.push_back(wait);
        });
    EXPECT_TRUE(typed) << typed.error().message;
    std::lock_guard lock(mutex);
    EXPECT_EQ(told, c.told);
  }
}

// Only a move of the focus to another top-level window stops a text: a
// move from a subwindow of the window typed into to its top level (a
// window manager focusing the frame's client) and the text goes on there
// whole. A move to another window stops it with a true beginning and the
// rest from the first character the window did not get, no hole between
// them, and says so: a click (a mouse button pressed as the other window
// takes the focus) as what stopped it. A key that went out as the focus
// moved is at the start of the rest, whether it reached the other window
// or not.
TEST_F(DeliveryDesktopTest, OnlyAMoveOfTheFocusToAnotherWindowStopsAText) {
  const std::string text = "a click in the window changes nothing; " + kWithinSpares;
  const std::string start = text.substr(0, 10);
  struct Case {
    std::string name;
    bool to_other_window;
    bool button_held = false;
    bool between_look_and_key = false;
  };
  const Case cases[] = {{"the focus moved within the window", false},
                        {"another window focused", true},
                        {"another window focused by a click", true, true},
                        {"another window focused between a look and a key", true, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextWindow other("view", {}, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(other.wait_ready());
    Display* wm = XOpenDisplay(nullptr);
    ASSERT_NE(wm, nullptr);
    std::unique_ptr<Display, int (*)(Display*)> closed(wm, XCloseDisplay);
    ::Window other_window = 0;
    int revert = 0;
    XGetInputFocus(wm, &other_window, &revert);
    const auto move_the_focus = [&](::Window to) {
      XSetInputFocus(wm, to, RevertToParent, CurrentTime);
      XSync(wm, False);
    };
    // Set by the typing's thread once it moved the focus, before the test's
    // thread uses the connection again.
    std::atomic<bool> moved = false;
    paste_input::InputSimulator input;
    if (c.between_look_and_key) {
      input.install(std::make_unique<BetweenLookAndKey>(open_keyboard({}, 10s), 12, [&] {
        move_the_focus(other_window);
        moved = true;
      }));
    } else {
      input.install(open_keyboard({}, 10s));
    }
    TextWindow view("view", {"slow=5", "focus-child"}, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(view.wait_ready());
    ::Window child = 0, root = 0, top = 0, *children = nullptr;
    unsigned count = 0;
    XGetInputFocus(wm, &child, &revert);
    ASSERT_TRUE(XQueryTree(wm, child, &root, &top, &children, &count));
    if (children) XFree(children);
    ASSERT_NE(top, root) << "the focus is on a subwindow";
    const auto [typed, shown] = type_and_read(view, input, text, [&] {
      if (c.between_look_and_key) {
        ASSERT_TRUE(testing::poll_until([&] { return moved.load(); }, 30s));
        return;
      }
      EXPECT_EQ(view.wait_text(start, 30s), start);
      if (c.button_held) XTestFakeButtonEvent(wm, 1, True, CurrentTime);
      move_the_focus(c.to_other_window ? other_window : top);
    });
    if (c.button_held) {
      XTestFakeButtonEvent(wm, 1, False, CurrentTime);
      XSync(wm, False);
    }
    if (!c.to_other_window) {
      EXPECT_TRUE(typed) << typed.error().message;
      EXPECT_EQ(shown, text);
      continue;
    }
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().cause, c.button_held ? platform::KeyboardSimulator::StopCause::Click
                                                 : platform::KeyboardSimulator::StopCause::FocusMoved)
        << typed.error().message;
    const std::string& left = typed.error().rest;
    EXPECT_TRUE(text.starts_with(shown)) << shown;
    EXPECT_TRUE(text.ends_with(left)) << left;
    const std::size_t kept = text.size() - left.size();
    ASSERT_LE(kept, shown.size()) << "a hole: " << shown << " | " << left;
    EXPECT_LE(text::decode_utf8(shown.substr(kept)).size(), 1u) << shown << " | " << left;
    // What went out as the focus moved, and nothing after it.
    const std::u32string rest_chars = text::decode_utf8(left);
    const std::string first = rest_chars.empty() ? std::string() : text::encode_utf8(rest_chars.substr(0, 1));
    const std::string there = other.wait_text(first, c.between_look_and_key ? 10s : 100ms);
    EXPECT_TRUE(there.empty() || there == first) << there;
    if (c.between_look_and_key) {
      // That key surely went there.
      EXPECT_EQ(there, first);
      EXPECT_EQ(shown + left, text);
    }
  }
}

// A layout switched once every key of the text went out, while the window
// has yet to read the last (it stops a while before it): each key was sent
// under the layout it was planned with, so the text arrives whole and the
// typing reports no failure.
TEST_F(DeliveryDesktopTest, ALayoutSwitchedAfterTheLastKeyLeavesTheTextWhole) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  std::unique_ptr<Display, int (*)(Display*)> closed(display, XCloseDisplay);
  KeyboardRestored restored(display);
  ASSERT_TRUE(testing::set_keyboard(display, {"us,ru", "us,ru"}));
  paste_input::InputSimulator input;
  input.install(open_keyboard({}, 5s));
  TextWindow view("view", {"stall=2:1500"}, VUMO_XLIB_TEXT_WINDOW);
  ASSERT_TRUE(view.wait_ready());
  const auto [typed, shown] = type_and_read(view, input, "ab", [&] {
    // The window answers for the first key, the last goes out, and the
    // window stops before it reads it.
    EXPECT_EQ(view.wait_text("a", 30s), "a");
    std::this_thread::sleep_for(300ms);
    XkbLockGroup(display, XkbUseCoreKbd, 1);
    XSync(display, False);
  });
  EXPECT_TRUE(typed) << typed.error().message;
  EXPECT_EQ(shown, "ab");
}

// A paste chord on a keyboard without a V presses a spare key bound to v:
// bound and recorded before the server is held, so that nothing waits for
// the disk while every other program waits; the record names nothing once
// the paste is over.
TEST_F(DeliveryDesktopTest, AChordsSpareKeyIsRecordedBeforeTheServerIsHeld) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  std::unique_ptr<Display, int (*)(Display*)> closed(display, XCloseDisplay);
  KeyboardRestored restored(display);
  ASSERT_TRUE(testing::set_keyboard(display, {"ru alone", "ru"}));
  TextWindow view("view");
  ASSERT_TRUE(view.wait_ready());
  const auto record = testing::fresh_test_dir("spare-keys") / "spare_keys_bound";
  auto keyboard = open_keyboard(record, platform::X11KeyboardOptions{}.answer_limit);
  ASSERT_TRUE(keyboard);
  const auto written = [&] {
    struct stat st {};
    return ::stat(record.c_str(), &st) == 0 ? std::optional(std::pair(st.st_ino, st.st_mtim.tv_nsec)) : std::nullopt;
  };
  keyboard->keep_others_out();
  const auto before = recorded(display, record);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size(), 1u);
  const auto at_hold = written();
  const platform::KeyEvent chord[] = {platform::KeyEvent::key_event(platform::Key::Control, platform::KeyDirection::Press),
                                      platform::KeyEvent::key_event(platform::Key::V, platform::KeyDirection::Click),
                                      platform::KeyEvent::key_event(platform::Key::Control, platform::KeyDirection::Release)};
  EXPECT_TRUE(keyboard->send(chord));
  EXPECT_EQ(written(), at_hold) << "the record was written under the hold";
  keyboard->let_others_in();
  EXPECT_TRUE(view.wait_for([](const std::string& l) { return l == "key v control"; }, 10s));
  const auto after = recorded(display, record);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

// The user switches the layout while a long text is typed (another group,
// or another keymap loaded): the rest would arrive for the old keyboard.
// The typing stops and says so, leaving the rest for the clipboard: what
// the window got is a true beginning of the text, and the rest exactly
// what it did not get.
TEST_F(DeliveryDesktopTest, ALayoutSwitchedWhileATextIsTypedStopsTheTyping) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  std::unique_ptr<Display, int (*)(Display*)> closed(display, XCloseDisplay);
  KeyboardRestored restored(display);
  struct Case {
    std::string name;
    std::function<void()> switch_layout;
  };
  const Case cases[] = {{"the group switched",
                         [&] {
                           XkbLockGroup(display, XkbUseCoreKbd, 1);
                           XSync(display, False);
                         }},
                        {"another layout loaded", [&] { EXPECT_TRUE(testing::set_keyboard(display, {"de", "de"})); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::set_keyboard(display, {"us,ru", "us,ru"}));
    paste_input::InputSimulator input;
    input.install(open_keyboard({}, 2s));
    // Slow enough that the switch comes while the typing waits for it.
    TextWindow view("view", {"slow=20"}, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(view.wait_ready());
    const std::string start = kBeyondSpares.substr(0, 10);  // five letters
    const auto [typed, shown] = type_and_read(view, input, kBeyondSpares, [&] {
      EXPECT_EQ(view.wait_text(start, 30s), start);
      c.switch_layout();
    });
    ASSERT_FALSE(typed) << shown;
    EXPECT_EQ(typed.error().message, "Failed to send text directly: the keyboard layout changed while the text was typed");
    EXPECT_EQ(shown + typed.error().rest, kBeyondSpares);
  }
}

// A keymap loaded again mid-text (a layout switcher, a settings daemon, a
// dumped keymap put back) undoes the spare keys' bindings: a window
// without the ping that reads a spare key's press only after the load
// gets nothing from it, and nothing shows what it has read. The rest then
// begins at the first character typed through a spare key: what the
// window holds before the rest is a true beginning, whether it read every
// key at once or none until after the load (stopped meanwhile). The load
// comes in the middle, between a look and the key after it.
TEST_F(DeliveryDesktopTest, AKeymapLoadedAgainIntoAWindowWithoutThePingLeavesNoHoleBeforeTheRest) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  std::unique_ptr<Display, int (*)(Display*)> closed(display, XCloseDisplay);
  KeyboardRestored restored(display);
  const std::string text = "plain letters first, " + kWithinSpares + " " + kWithinSpares;
  const auto dumped = testing::process_test_dir("delivery") / "keymap.xkb";
  const std::string display_name = DisplayString(display);
  struct Case {
    std::string name;
    bool stopped;  // the window reads nothing until the load is over
    std::function<bool()> load;
  };
  const auto same_layout = [&] { return testing::set_keyboard(display, {}); };
  const auto dump_put_back = [&] {
    return std::system(("xkbcomp -w 0 " + dumped.string() + " " + display_name).c_str()) == 0;
  };
  const Case cases[] = {{"reads at once, the same layout loaded again", false, same_layout},
                        {"reads at once, a dumped keymap put back", false, dump_put_back},
                        {"stopped, the same layout loaded again", true, same_layout},
                        {"stopped, a dumped keymap put back", true, dump_put_back}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::set_keyboard(display, {}));
    ASSERT_EQ(std::system(("xkbcomp -w 0 " + display_name + " " + dumped.string()).c_str()), 0);
    TextWindow view("view", {"no-ping"}, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(view.wait_ready());
    if (c.stopped) view.freeze();
    // Spare keys have gone out by then.
    const std::size_t at = text::decode_utf8(text.substr(0, text.find("Москва"))).size() + 3;
    paste_input::InputSimulator input;
    input.install(std::make_unique<BetweenLookAndKey>(open_keyboard({}, 10s), at, [&] {
      EXPECT_TRUE(c.load());
      if (c.stopped) view.thaw();
    }));
    const auto [typed, shown] = type_and_read(view, input, text);
    ASSERT_FALSE(typed) << shown;
    EXPECT_EQ(typed.error().message, "Failed to send text directly: the keyboard layout changed while the text was typed");
    const std::string& rest = typed.error().rest;
    ASSERT_TRUE(text.ends_with(rest)) << rest;
    const std::string kept = text.substr(0, text.size() - rest.size());
    EXPECT_TRUE(shown.starts_with(kept)) << "a hole: " << shown << " | " << rest;
  }
}

// The paste's Ctrl+V where no group has a Latin V: the V comes from a key
// bound to it for the moment; where one has, the chord keeps that key.
TEST_F(DeliveryDesktopTest, ThePasteWorksOnKeyboardsWithoutALatinGroupActive) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  std::unique_ptr<Display, int (*)(Display*)> closed(display, XCloseDisplay);
  KeyboardRestored restored(display);
  TextWindow view("view");
  ASSERT_TRUE(view.wait_ready());
  std::string expected;
  for (const testing::UserKeyboard& keyboard :
       {testing::UserKeyboard{"ru alone", "ru"}, testing::UserKeyboard{"ru alone with Caps Lock", "ru", 0, true},
        testing::UserKeyboard{"us,ru with Russian active", "us,ru", 1}}) {
    SCOPED_TRACE(keyboard.name);
    ASSERT_TRUE(testing::set_keyboard(display, keyboard));
    const auto keymap = testing::core_keymap(display);
    const std::string words = "dictated words on " + keyboard.name + " ";
    paste(ctrl_v_settings(), words);
    expected += words;
    EXPECT_EQ(view.wait_text(expected), expected) << logs_.all();
    EXPECT_EQ(testing::keyboard_state(display), keyboard.state(display));
    EXPECT_TRUE(testing::poll_until([&] { return testing::core_keymap(display) == keymap; }));
  }
}

TEST_F(DeliveryDesktopTest, ThePlainPasteHidesTheTextFromClipboardManagersAndRestoresARichCopy) {
  copy_in_other_program(/*rich=*/true);
  TextWindow view("view", {"watch-hint"});
  ASSERT_TRUE(view.wait_ready());
  paste(ctrl_v_settings(), "dictated words");
  EXPECT_EQ(view.wait_text("dictated words"), "dictated words");
  // What a clipboard manager saw when the text was offered.
  const std::string lines = view.all_lines();
  EXPECT_LT(lines.find("hint secret\n"), lines.find("text ")) << lines;
  EXPECT_TRUE(raised_.empty());
  expect_outcome("typed");
  screenshot("paste-step-clipboard");
  expect_previous_clipboard();
}

TEST_F(DeliveryDesktopTest, ThePlainPasteWaitsForABusyTargetToReadTheText) {
  copy_in_other_program(/*rich=*/false);
  // Busy for 1.5 s when the paste key arrives, far longer than the delay
  // after the chord.
  TextWindow view("view", {"busy=1500"});
  ASSERT_TRUE(view.wait_ready());
  paste(ctrl_v_settings(), "dictated words");
  EXPECT_EQ(view.wait_text("dictated words"), "dictated words") << view.all_lines();
  expect_outcome("typed");
  expect_previous_clipboard();
}

TEST_F(DeliveryDesktopTest, APlainPasteThatNobodyReadsIsReportedAndTheClipboardComesBack) {
  copy_in_other_program(/*rich=*/false);
  TextWindow view("view", {"deaf"});
  ASSERT_TRUE(view.wait_ready());
  paste(ctrl_v_settings(), "dictated words", /*read_wait=*/1500ms);
  EXPECT_TRUE(view.wait_for([](const std::string& l) { return l == "key v control"; })) << view.all_lines();
  expect_outcome("failed");
  // The clipboard is the user's again: the text is in History only.
  ASSERT_EQ(raised_.size(), 1u);
  EXPECT_EQ(raised_[0].code, notices::NoticeCode::PasteNotTakenInHistory);
  expect_previous_clipboard();
}

// A dictation that pastes nothing leaves the clipboard to the program that
// copied an image: it stays the owner, and every target is offered while
// the paste is only prepared and after the dictation.
TEST_F(DeliveryDesktopTest, ADictationThatPastesNothingLeavesTheCopyToItsProgram) {
  copy_in_other_program(/*rich=*/true);
  for (const std::string ending : {"bounce", "cancel", "empty result"}) {
    SCOPED_TRACE(ending);
    dictate_without_paste(ending, [&] {
      EXPECT_TRUE(other_still_owns());
      expect_previous_clipboard();
    });
    EXPECT_TRUE(other_still_owns());
    expect_previous_clipboard();
  }
  EXPECT_TRUE(events_.events().empty());
}

// The paste restores the clipboard saved at the release, unless a copy was
// made since, even by the same program: then that copy comes back.
TEST_F(DeliveryDesktopTest, ThePasteRestoresACopyMadeSinceTheRelease) {
  copy_in_other_program(/*rich=*/true);
  TextWindow view("view");
  ASSERT_TRUE(view.wait_ready());
  auto services = paste_services(ctrl_v_settings());
  clipboard::PastePreparer preparer(services);
  ASSERT_NO_FATAL_FAILURE(release(preparer));
  previous_ = {{"UTF8_STRING", "UTF8_STRING", 8, "copied since"}};
  platform::ClipboardContent copied;
  copied.items = previous_;
  ASSERT_TRUE(other_->own(std::move(copied)));
  clipboard::PasteRequest request;
  request.text = "dictated words";
  request.epoch = 1;
  request.prepared = preparer.take();
  clipboard::paste_transcription(services, std::move(request));
  EXPECT_EQ(view.wait_text("dictated words"), "dictated words");
  expect_outcome("typed");
  expect_previous_clipboard();
}

// A clipboard keeper holds the user's copy: a dictation that pastes nothing
// never takes the clipboard from it, so it never adopts a text-only offer
// in place of the copy.
TEST_F(DeliveryDesktopTest, ADictationThatPastesNothingLeavesAClipboardKeeperTheWholeCopy) {
  copy_in_other_program(/*rich=*/true);
  testing::ClipboardKeeper keeper;
  ASSERT_TRUE(keeper.ok());
  for (const std::string ending : {"bounce", "cancel", "empty result"}) {
    SCOPED_TRACE(ending);
    dictate_without_paste(ending, [] {});
    EXPECT_EQ(keeper.losses(), 0);
    ASSERT_TRUE(keeper.settled());
    expect_previous_clipboard();
  }
}

// What a program owns on the clipboard goes with it when it ends, unless it
// hands it over to the clipboard manager first: the manager reads the
// targets named, served while the hand-over waits (a rendered one too),
// and holds the content once the program has gone. Where nobody keeps it,
// the answer says why, and a manager that never answers costs the limit,
// never more.
TEST_F(DeliveryDesktopTest, AClipboardHandedOverAtTheEndOutlivesItsOwnerWhereAManagerKeepsIt) {
  using HandOver = platform::Clipboard::HandOver;
  enum class Manager { Absent, KeepsWhatIsHandedOver, KeepsEveryCopy, NeverAnswers };
  const struct {
    const char* name;
    Manager manager;
    bool readable;  // the content's text can be read
    HandOver answer;
    const char* left;  // the clipboard's text once the owner has gone
  } cases[] = {
      {"no manager", Manager::Absent, true, HandOver::NoManager, ""},
      {"a manager that keeps what it is handed", Manager::KeepsWhatIsHandedOver, true, HandOver::Kept,
       "dictated words"},
      {"a manager that can read none of it", Manager::KeepsWhatIsHandedOver, false, HandOver::Refused, ""},
      {"a manager that took it at once", Manager::KeepsEveryCopy, true, HandOver::NotOwner, "dictated words"},
      {"a manager that never answers", Manager::NeverAnswers, true, HandOver::TimedOut, ""},
  };
  constexpr auto kLimit = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testing::ClipboardKeeper> keeper;
    std::unique_ptr<testing::HungClipboardOwner> hung;
    if (c.manager == Manager::KeepsWhatIsHandedOver) keeper.emplace(testing::ClipboardKeeper::Keeps::HandedOver);
    if (c.manager == Manager::KeepsEveryCopy) keeper.emplace(testing::ClipboardKeeper::Keeps::EveryCopy);
    if (keeper) {
      ASSERT_TRUE(keeper->ok());
    }
    if (c.manager == Manager::NeverAnswers) {
      hung = testing::take_selection_and_hang("CLIPBOARD_MANAGER");
      ASSERT_TRUE(hung);
    }
    auto ending = platform::open_x11_clipboard({});
    ASSERT_TRUE(ending) << ending.error();
    platform::ClipboardContent content;
    content.items = {{"text/plain", "text/plain", 8, "dictated words"}};
    content.rendered_targets = {"UTF8_STRING"};
    content.render = [&c](const std::string&, platform::ClipboardClient) -> std::optional<std::string> {
      if (!c.readable) return std::nullopt;
      return "dictated words";
    };
    if (!c.readable) content.items.clear();
    const auto owner = (*ending)->own(std::move(content));
    ASSERT_TRUE(owner);
    // The ending program has seen the keeper take the clipboard.
    if (c.manager == Manager::KeepsEveryCopy) {
      ASSERT_TRUE(testing::poll_until([&] { return !(*ending)->owns(*owner); }));
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ((*ending)->hand_over(kLimit), c.answer);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.answer == HandOver::TimedOut) {
      EXPECT_GE(took, kLimit);
    }
    EXPECT_LT(took, kLimit + 5s);
    // Handed over again at once (the end's last hand-over after a typing's
    // own), maybe before the manager's taking reached the program: the
    // manager saves it once (below), whatever the answer.
    if (c.answer == HandOver::Kept) {
      const HandOver again = (*ending)->hand_over(kLimit);
      EXPECT_TRUE(again == HandOver::Kept || again == HandOver::NotOwner) << static_cast<int>(again);
    }
    ending->reset();
    auto left = clipboard_->read_text();
    ASSERT_TRUE(left) << left.error();
    EXPECT_EQ(left->value_or(""), c.left);
    if (c.manager == Manager::KeepsWhatIsHandedOver) {
      EXPECT_EQ(keeper->saves(), c.readable ? std::vector<std::optional<std::string>>{"dictated words"}
                                            : std::vector<std::optional<std::string>>{});
    }
  }
}

// The application's keyboard, with the user's hand coming down on a
// shortcut (F9) right before a chosen key goes out: the shortcut's grab,
// held by the application's own keyboard listener, takes that key and every
// one after it. The hand is another client's XTest keys; the simulator's
// hold on other programs is left out, as it does not keep out a keyboard's
// keys. At the next look at the keys the hand lets go, and the look waits
// until the listener has read every key up to then.
class HandOnShortcut final : public platform::KeyboardSimulator {
 public:
  HandOnShortcut(std::unique_ptr<platform::KeyboardSimulator> keyboard, pello_keys::KeyboardListener& listener)
      : keyboard_(std::move(keyboard)), listener_(listener) {}
  // A hand still down (nobody looked at the keys again) goes up, so that
  // the next test's hand comes down on a key that is up.
  ~HandOnShortcut() override {
    if (held_) hand_.release("F9");
  }

  // The hand comes down before the `n`th key event sent from now on (0:
  // the next).
  void come_down_before(std::size_t n) { due_ = n; }

  std::expected<void, std::string> send_batch(std::span<const platform::KeyEvent> events,
                                              const BatchHooks& hooks) override {
    if (!due_ || *due_ >= events.size()) {
      if (due_) *due_ -= events.size();
      return keyboard_->send_batch(events, hooks);
    }
    const std::size_t at = *due_;
    due_.reset();
    // Right after the keyboard's last look before that event, as a hand
    // that comes back in that instant.
    return keyboard_->send_batch(events, BatchHooks{[&](std::size_t i) {
                                                      if (i == at) {
                                                        EXPECT_TRUE(hand_.press("F9"));
                                                        held_ = true;
                                                      }
                                                      if (hooks.before_each) hooks.before_each(i);
                                                    },
                                                    hooks.stopped, hooks.into});
  }

  std::expected<bool, std::string> any_key_down() override {
    if (held_) let_go();
    return keyboard_->any_key_down();
  }

  std::optional<std::uint64_t> focused_window() override { return keyboard_->focused_window(); }
  StopCause stop_cause() const override { return keyboard_->stop_cause(); }
  std::optional<std::size_t> unread_from() const override { return keyboard_->unread_from(); }

  void let_go() {
    held_ = false;
    EXPECT_TRUE(hand_.release("F9"));
    // The listener's report of the release carries its server time; a
    // reading of the clock at that time comes once every key before it has
    // been read, also the copies the grab took.
    std::optional<std::uint32_t> released;
    while (auto event = listener_.events().recv_until(std::chrono::steady_clock::now() + 30s)) {
      if (released && event->clock_mark) return;
      if (!released && event->key == pello_keys::Key::F9 && !event->is_key_down) {
        released = event->time;
        listener_.clock_reader()(*released);
      }
    }
    ADD_FAILURE() << "the listener never read the hand's release";
  }

 private:
  std::unique_ptr<platform::KeyboardSimulator> keyboard_;
  pello_keys::KeyboardListener& listener_;
  testing::XTestKeys hand_;
  std::optional<std::size_t> due_;
  bool held_ = false;
};

// The paste step and direct typing with the application's keyboard
// listener holding the shortcuts F9 and Ctrl+F9, and its ledger of the keys
// the application sends.
class GrabbedDeliveryTest : public DeliveryDesktopTest {
 protected:
  void SetUp() override {
    DeliveryDesktopTest::SetUp();
    auto filter = std::make_shared<pello_keys::HookFilter>();
    filter->add({pello_keys::Modifiers{}, pello_keys::Key::F9});
    const auto generation = filter->add({pello_keys::Modifiers{pello_keys::Modifiers::CTRL}, pello_keys::Key::F9});
    auto listener = pello_keys::KeyboardListener::start(filter, {.own_keys = own_keys_});
    ASSERT_TRUE(listener) << pello_keys::to_string(listener.error());
    listener_.emplace(std::move(*listener));
    ASSERT_TRUE(filter->wait_applied(generation, std::chrono::steady_clock::now() + 30s));
    auto keyboard = platform::open_x11_keyboard(nullptr, own_keys_);
    ASSERT_TRUE(keyboard) << keyboard.error();
    auto hand = std::make_unique<HandOnShortcut>(std::move(*keyboard), *listener_);
    hand_ = hand.get();
    grabbed_input_.install(std::move(hand));
  }

  void paste_with_listener(const std::string& text) {
    clipboard::PasteRequest request;
    request.text = text;
    request.epoch = 1;
    request.requested_at = request.stopped_at = SystemClock::instance().now();
    request.focus_at_release = focused_window();
    auto services = paste_services(ctrl_v_settings());
    services.input = &grabbed_input_;
    services.own_keys = own_keys_.get();
    clipboard::paste_transcription(services, request);
  }

  std::expected<paste_input::Typed, paste_input::TypingFailed> type_with_listener(const std::string& text) {
    return paste_input::type_text_directly(grabbed_input_, text, SystemClock::instance(),
                                           paste_input::KeyRest{}, own_keys_.get());
  }

  std::shared_ptr<EchoLedger> own_keys_ = std::make_shared<EchoLedger>();
  std::optional<pello_keys::KeyboardListener> listener_;
  paste_input::InputSimulator grabbed_input_;
  HandOnShortcut* hand_ = nullptr;  // owned by `grabbed_input_`
};

// Two dictations pasted one after the other, the hand back on the shortcut
// while the second's chord holds Ctrl: its V goes to the grab, not the
// window, and the chord goes out again once the hand lets go. Each text is
// pasted once.
TEST_F(GrabbedDeliveryTest, AChordWhoseVTheGrabTookIsSentAgainAfterAnEarlierChord) {
  TextWindow entry("entry");
  ASSERT_TRUE(entry.wait_ready());
  paste_with_listener("first ");
  EXPECT_EQ(entry.wait_text("first "), "first ");
  hand_->come_down_before(1);  // the chord's Ctrl press, then its V
  paste_with_listener("second");
  EXPECT_EQ(entry.wait_text("first second"), "first second") << entry.all_lines();
  for (const auto& notice : raised_) EXPECT_NE(notice.code, notices::NoticeCode::PasteFailed);
  const std::string lines = entry.all_lines();
  std::size_t vs = 0;
  for (std::size_t at = 0; (at = lines.find("key v control\n", at)) != std::string::npos; ++at) ++vs;
  EXPECT_EQ(vs, 2u) << "one V of each text reached the window\n" << lines;
}

// Typed text the grab took from some key on is typed again from that very
// key, also where an earlier key of the same letter reached the window, and
// a text the grab took whole is typed again after an earlier one.
TEST_F(GrabbedDeliveryTest, TypedKeysTheGrabTookAreTypedAgainFromTheKeyItTook) {
  struct Case {
    std::string before;  // typed first, untouched
    std::string text;
    std::size_t grabbed_from;  // the character the hand comes down before
  };
  const Case cases[] = {{"", "hello", 3}, {"", "hello world", 7}, {"hello ", "hello", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before + c.text + " from " + std::to_string(c.grabbed_from));
    TextWindow entry("entry");
    ASSERT_TRUE(entry.wait_ready());
    if (!c.before.empty()) {
      ASSERT_TRUE(type_with_listener(c.before));
      ASSERT_EQ(entry.wait_text(c.before), c.before);
    }
    hand_->come_down_before(c.grabbed_from);
    const auto mark = own_keys_->last_serial();
    const auto typed = type_with_listener(c.text);
    EXPECT_TRUE(typed) << typed.error().message;
    EXPECT_TRUE(own_keys_->first_grabbed_since(mark)) << "the grab took none of the keys";
    EXPECT_EQ(entry.wait_text(c.before + c.text), c.before + c.text) << entry.all_lines();
  }
}

class ReliablePasteDesktopTest : public DeliveryDesktopTest {
 protected:
  void SetUp() override {
    DeliveryDesktopTest::SetUp();
    reliable_ = std::make_unique<paste_tx::ReliablePaste>(*clipboard_, input_, SystemClock::instance(),
                                                          paste_tx::PasteTxTiming{}, primary_.get());
  }
};

TEST_F(ReliablePasteDesktopTest, RestoresEveryTargetOfThePreviousOwner) {
  copy_in_other_program(/*rich=*/true);
  TextWindow view("view");
  ASSERT_TRUE(view.wait_ready());
  auto pasted = reliable_->paste({.text = "dictated words"});
  ASSERT_TRUE(pasted) << pasted.error().message;
  EXPECT_EQ(view.wait_text("dictated words"), "dictated words");
  reliable_->wait_settled();
  expect_previous_clipboard();
}

// A clipboard keeper (as clipboard managers do: it takes over every new
// clipboard content with what the new owner offers) takes the dictated text
// over as soon as it is offered, and the window reads it from the keeper,
// where the paste cannot see the read. The paste is not told as failed, and
// the user's copy comes back, every target of it, once the window has had
// the read wait for the keeper's copy: the keeper keeps the text, then the
// copy given back. Both pastes, each as the application runs it.
TEST_F(ReliablePasteDesktopTest, APasteAClipboardKeeperTookOverIsNotAFailureAndTheUsersCopyComesBack) {
  constexpr auto kReadWait = 1500ms;
  reliable_ = std::make_unique<paste_tx::ReliablePaste>(
      *clipboard_, input_, SystemClock::instance(), paste_tx::PasteTxTiming{.read_timeout = kReadWait}, primary_.get());
  for (const bool reliable : {false, true}) {
    SCOPED_TRACE(reliable ? "the reliable paste" : "the plain paste");
    raised_.clear();
    events_.clear();
    copy_in_other_program(/*rich=*/true);
    testing::ClipboardKeeper keeper;
    ASSERT_TRUE(keeper.ok());
    TextWindow view("view");
    ASSERT_TRUE(view.wait_ready());
    auto s = ctrl_v_settings();
    s.reliable_paste = reliable;
    paste(s, "dictated words", kReadWait);
    EXPECT_EQ(view.wait_text("dictated words"), "dictated words") << view.all_lines();
    reliable_->wait_settled();
    EXPECT_EQ(keeper.losses(), 2);
    ASSERT_TRUE(keeper.settled());
    EXPECT_EQ(keeper.adopted(),
              (std::vector<std::optional<std::string>>{"previous text", "dictated words", "previous text"}));
    EXPECT_TRUE(raised_.empty()) << notices::notice_code_name(raised_.front().code);
    expect_outcome("typed");
    expect_previous_clipboard();
  }
}

// Shift+Insert into a window that pastes the PRIMARY selection on it, as
// xterm and VTE terminals do, while another program holds a selected
// command line: the dictation is pasted, not the selection, and the
// selection comes back. Both pastes.
TEST_F(ReliablePasteDesktopTest, ShiftInsertIntoATerminalPastesTheTextNotTheSelectionWhichComesBack) {
  for (const bool reliable : {false, true}) {
    SCOPED_TRACE(reliable ? "reliable paste" : "plain paste");
    auto selecting = platform::open_x11_clipboard({.selection = platform::X11Selection::Primary});
    ASSERT_TRUE(selecting);
    const std::vector<platform::ClipboardItem> selected = {{"UTF8_STRING", "UTF8_STRING", 8, "rm -rf old\n"},
                                                           {"STRING", "STRING", 8, "rm -rf old\n"}};
    platform::ClipboardContent content;
    content.items = selected;
    ASSERT_TRUE((*selecting)->own(std::move(content)));
    TextWindow terminal("", {}, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(terminal.wait_ready());
    settings::AppSettings s = ctrl_v_settings();
    s.paste_method = PasteMethod::ShiftInsert;
    s.reliable_paste = reliable;
    events_.clear();
    raised_.clear();
    paste(s, "dictated words");
    EXPECT_EQ(terminal.wait_text("dictated words"), "dictated words") << terminal.all_lines();
    expect_outcome("typed");
    EXPECT_TRUE(raised_.empty());
    // Unread, the text would stay offered for good.
    ASSERT_TRUE(testing::poll_until([&] { return !reliable_->settling(); }, 15s));
    for (const auto& item : selected) {
      auto bytes = primary_->read_target(item.target);
      ASSERT_TRUE(bytes) << item.target << ": " << bytes.error();
      EXPECT_EQ(*bytes, std::optional<std::string>(item.bytes)) << item.target;
    }
    auto hint = primary_->read_target(paste_tx::kPasswordManagerHintTarget);
    ASSERT_TRUE(hint);
    EXPECT_FALSE(*hint);
  }
}

// A program that reads the clipboard through another connection than the
// one of its focused window, as LibreOffice Writer does: its read is the
// target's. The paste is not told as failed, and the user's clipboard comes
// back. Both pastes.
TEST_F(ReliablePasteDesktopTest, AReadThroughAnotherConnectionOfTheFocusedProgramIsTheTargetsRead) {
  reliable_ = std::make_unique<paste_tx::ReliablePaste>(*clipboard_, input_, SystemClock::instance(),
                                                        paste_tx::PasteTxTiming{.read_timeout = 1500ms});
  for (const bool reliable : {false, true}) {
    SCOPED_TRACE(reliable ? "reliable paste" : "plain paste");
    copy_in_other_program(/*rich=*/false);
    TextWindow writer("view", {"paste-clipboard"}, VUMO_XLIB_TEXT_WINDOW);
    ASSERT_TRUE(writer.wait_ready());
    settings::AppSettings s = ctrl_v_settings();
    s.reliable_paste = reliable;
    events_.clear();
    raised_.clear();
    paste(s, "dictated words", /*read_wait=*/1500ms);
    EXPECT_EQ(writer.wait_text("dictated words"), "dictated words") << writer.all_lines();
    expect_outcome("typed");
    EXPECT_TRUE(raised_.empty()) << notices::notice_code_name(raised_.front().code);
    // Unread, the text would stay offered for good.
    ASSERT_TRUE(testing::poll_until([&] { return !reliable_->settling(); }, 15s));
    expect_previous_clipboard();
  }
}

TEST_F(ReliablePasteDesktopTest, LeavesTheDictatedTextWhenAskedTo) {
  copy_in_other_program(/*rich=*/false);
  TextWindow view("view");
  ASSERT_TRUE(view.wait_ready());
  auto pasted = reliable_->paste({.text = "dictated words", .copy_to_clipboard = true});
  ASSERT_TRUE(pasted) << pasted.error().message;
  EXPECT_EQ(view.wait_text("dictated words"), "dictated words");
  reliable_->wait_settled();
  auto text = clipboard_->read_text();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, std::optional<std::string>("dictated words"));
  auto custom = clipboard_->read_target("application/x-vumo-test");
  ASSERT_TRUE(custom);
  EXPECT_FALSE(*custom);
}

// A target frozen longer than the read wait handles its queued chord when it
// wakes: it reads the dictated text, never the old clipboard, which comes
// back only after that read. A clipboard manager reading the text while the
// target is frozen does not end the offer. Both pastes: the plain one (its
// read wait; the failure it reported is withdrawn once the target read the
// text) and the reliable one (its own).
TEST_F(ReliablePasteDesktopTest, ATargetFrozenPastTheReadWaitPastesTheTextNotTheOldClipboard) {
  reliable_ = std::make_unique<paste_tx::ReliablePaste>(*clipboard_, input_, SystemClock::instance(),
                                                        paste_tx::PasteTxTiming{.read_timeout = 1500ms});
  const std::string kept = "no read within timeout; keeping the transcript offered until it is read";
  const std::string restored = "[reliable-paste] restored previous clipboard";
  for (const bool reliable : {false, true}) {
    SCOPED_TRACE(reliable ? "reliable paste" : "plain paste");
    copy_in_other_program(/*rich=*/false);
    TextWindow view("view");
    ASSERT_TRUE(view.wait_ready());
    view.freeze();
    settings::AppSettings s = ctrl_v_settings();
    s.reliable_paste = reliable;
    events_.clear();
    raised_.clear();
    const int kept_before = logs_.count(kept);
    const int restored_before = logs_.count(restored);
    paste(s, "dictated words", /*read_wait=*/1500ms);
    ASSERT_TRUE(testing::poll_until([&] { return logs_.count(kept) > kept_before; }, 15s)) << logs_.all();
    if (!reliable) {
      ASSERT_EQ(raised_.size(), 1u);
      EXPECT_EQ(raised_[0].code, notices::NoticeCode::PasteNotTaken);
    }

    // A clipboard manager, another program, reads the new owner.
    auto manager = platform::open_x11_clipboard({});
    ASSERT_TRUE(manager);
    auto seen = (*manager)->read_text();
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(*seen, std::optional<std::string>("dictated words"));
    // Its read went quiet long ago when this gives up.
    EXPECT_FALSE(testing::poll_until([&] { return logs_.count(restored) > restored_before; }, 1500ms));

    view.thaw();
    EXPECT_EQ(view.wait_text("dictated words", 15s), "dictated words") << view.all_lines();
    reliable_->wait_settled();
    expect_previous_clipboard();
    EXPECT_TRUE(raised_.empty()) << "the failure reported stays shown";
  }
}

// A frozen target reads the text once it wakes, by when the user may have
// gone on to another window: the text is pasted, no Return goes into that
// window, and the user is told the text was not submitted.
TEST_F(ReliablePasteDesktopTest, AFrozenTargetsLateReadSendsNoReturnIntoTheWindowFocusedSince) {
  reliable_ = std::make_unique<paste_tx::ReliablePaste>(*clipboard_, input_, SystemClock::instance(),
                                                        paste_tx::PasteTxTiming{.read_timeout = 1500ms});
  copy_in_other_program(/*rich=*/false);
  TextWindow view("view");
  ASSERT_TRUE(view.wait_ready());
  view.freeze();
  settings::AppSettings s = ctrl_v_settings();
  s.reliable_paste = true;
  s.auto_submit = true;
  paste(s, "dictated words");
  ASSERT_TRUE(testing::poll_until(
      [&] { return logs_.contains("no read within timeout; keeping the transcript offered until it is read"); }, 15s));
  TextWindow other("entry");  // takes the focus
  ASSERT_TRUE(other.wait_ready());
  view.thaw();
  EXPECT_EQ(view.wait_text("dictated words", 15s), "dictated words") << view.all_lines();
  reliable_->wait_settled();
  // A key sent now reaches the other window after anything sent before it.
  {
    auto locked = input_.lock();
    ASSERT_TRUE(locked);
    ASSERT_TRUE(locked->keyboard().key(platform::Key::Tab, platform::KeyDirection::Click));
  }
  ASSERT_TRUE(other.wait_for([](const std::string& l) { return l == "key Tab none"; })) << other.all_lines();
  EXPECT_EQ(other.all_lines().find("key Return"), std::string::npos) << other.all_lines();
  ASSERT_EQ(raised_.size(), 1u);
  EXPECT_EQ(raised_[0].code, notices::NoticeCode::PasteNotSubmitted);
  expect_previous_clipboard();
}

// A text that comes after the user went on to another window is pasted
// there, but no Return follows it: a Return could send a message or a form
// the user never dictated into. The user is told. In the window focused at
// the release, the Return follows the text. Both pastes.
TEST_F(ReliablePasteDesktopTest, TheSubmitKeyGoesOnlyIntoTheWindowFocusedAtTheRelease) {
  for (const bool reliable : {false, true}) {
    for (const bool moved : {false, true}) {
      SCOPED_TRACE(reliable ? "reliable paste" : "plain paste");
      SCOPED_TRACE(moved ? "the focus moved after the release" : "the same window");
      TextWindow dictated("entry");
      ASSERT_TRUE(dictated.wait_ready());
      const auto released_in = focused_window();
      ASSERT_TRUE(released_in);
      std::optional<TextWindow> other;
      if (moved) {
        other.emplace("entry");  // takes the focus
        ASSERT_TRUE(other->wait_ready());
        ASSERT_NE(focused_window(), released_in);
      }
      TextWindow& focused = moved ? *other : dictated;
      settings::AppSettings s = ctrl_v_settings();
      s.reliable_paste = reliable;
      s.auto_submit = true;
      events_.clear();
      raised_.clear();
      paste(s, "dictated words", paste_tx::kReadWait, released_in);
      EXPECT_EQ(focused.wait_text("dictated words"), "dictated words") << focused.all_lines();
      reliable_->wait_settled();
      // A key sent now reaches the window after anything sent before it.
      {
        auto locked = input_.lock();
        ASSERT_TRUE(locked);
        ASSERT_TRUE(locked->keyboard().key(platform::Key::Tab, platform::KeyDirection::Click));
      }
      ASSERT_TRUE(focused.wait_for([](const std::string& l) { return l == "key Tab none"; })) << focused.all_lines();
      EXPECT_EQ(focused.all_lines().find("key Return") != std::string::npos, !moved) << focused.all_lines();
      expect_outcome("typed");
      if (moved) {
        ASSERT_EQ(raised_.size(), 1u);
        EXPECT_EQ(raised_[0].code, notices::NoticeCode::PasteNotSubmitted);
      } else {
        EXPECT_TRUE(raised_.empty());
      }
    }
  }
}

// An owner that answers its text but not its image in time: what answered
// (the text above all) is saved and comes back, instead of an empty
// clipboard.
TEST_F(ReliablePasteDesktopTest, AnOwnerThatAnswersOnlyPartlyGetsWhatAnsweredBack) {
  for (const bool reliable : {false, true}) {
    SCOPED_TRACE(reliable ? "reliable paste" : "plain paste");
    TextWindow view("view");
    ASSERT_TRUE(view.wait_ready());
    auto other = platform::open_x11_clipboard({});
    ASSERT_TRUE(other);
    other_ = std::move(*other);
    platform::ClipboardContent content;
    for (const auto& t : platform::utf8_text_targets()) content.items.push_back({t, t, 8, "previous text"});
    content.rendered_targets = {"image/png"};
    content.render = [](const std::string&, platform::ClipboardClient) -> std::optional<std::string> {
      std::this_thread::sleep_for(kAnswerLimit + 1500ms);  // an image that takes too long to make
      return std::string("\x89PNG");
    };
    ASSERT_TRUE(other_->own(std::move(content)));

    settings::AppSettings s = ctrl_v_settings();
    s.reliable_paste = reliable;
    events_.clear();
    paste(s, "dictated words");
    EXPECT_EQ(view.wait_text("dictated words", 15s), "dictated words") << view.all_lines();
    expect_outcome("typed");
    reliable_->wait_settled();
    auto text = clipboard_->read_text();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, std::optional<std::string>("previous text"));
  }
}

TEST_F(ReliablePasteDesktopTest, AnOwnerThatNeverAnswersDoesNotHangThePaste) {
  for (const bool reliable : {true, false}) {
    SCOPED_TRACE(reliable ? "reliable paste" : "plain paste");
    // A client that takes the clipboard and then never reads its events.
    auto hung = testing::take_clipboard_and_hang();
    ASSERT_TRUE(hung);

    TextWindow view("view");
    ASSERT_TRUE(view.wait_ready());
    settings::AppSettings s = ctrl_v_settings();
    s.reliable_paste = reliable;
    events_.clear();
    const auto started = std::chrono::steady_clock::now();
    paste(s, "dictated words");
    // At most two reads time out before the text is offered.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2 * kAnswerLimit + 6s);
    EXPECT_EQ(view.wait_text("dictated words"), "dictated words");
    expect_outcome("typed");
    reliable_->wait_settled();
  }
}

}  // namespace
}  // namespace vumo
