// The hotkey manager and the keyboard listener against a private Xvfb
// display: XTest presses keys, a plain Xlib window holds the focus and
// records what reaches it.
// GoogleTest first: Xlib defines macros (None, Bool) that clash with its names.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/sync/echo_ledger.h"
#include "pello-keys/hotkey_manager.h"
#include "pello-keys/listener.h"
#include "platform/input/keyboard.h"
#include "platform/input/x11_device_keys.h"
#include "tests/support/poll.h"
#include "tests/support/run_to_end.h"
#include "tests/support/thread_wakeups.h"

extern char** environ;

// When the server goes away mid-recording, libXtst never gets the reply
// that frees its record of the enabled context: a leak in the library, on a
// path a test takes on purpose.
extern "C" const char* __lsan_default_suppressions() { return "leak:XRecordEnableContextAsync\n"; }

namespace vumo::pello_keys {
namespace {

using Clock = std::chrono::steady_clock;
// How long an expected event may take: a bound for a slow or busy machine,
// never waited out when the event comes.
constexpr auto kWait = std::chrono::seconds(30);

// A private Xvfb server on a free display number, stopped with the object.
class PrivateDisplay {
 public:
  explicit PrivateDisplay(std::vector<std::string> extra_args = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "320x240x24"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    // Xvfb writes the display number once it accepts connections.
    std::string number;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline && number.find('\n') == std::string::npos) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[16];
      const auto n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') != std::string::npos) name_ = ":" + number.substr(0, number.find('\n'));
  }
  ~PrivateDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// A client of the display: a mapped window that has the keyboard focus and
// records the keys that reach it, and XTest to press keys.
class FocusedWindow {
 public:
  explicit FocusedWindow(const std::string& display) {
    if (display.empty()) return;
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(dpy_, win_);
    XEvent event;
    do XNextEvent(dpy_, &event);
    while (event.type != MapNotify);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  ~FocusedWindow() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  void press(KeySym sym) { fake(sym, true); }
  void release(KeySym sym) { fake(sym, false); }
  // A release that the server makes `delay_ms` after it gets the request.
  void release_after(KeySym sym, unsigned delay_ms) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), False, delay_ms);
    XSync(dpy_, False);
  }
  void tap(KeySym sym) {
    press(sym);
    release(sym);
  }

  unsigned keycode(KeySym sym) const { return XKeysymToKeycode(dpy_, sym); }

  void click(unsigned button) {
    XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    XSync(dpy_, False);
  }

  // Auto-repeat after `delay_ms`, every `interval_ms`, so a test can hold a
  // key long enough to repeat without waiting long.
  void fast_auto_repeat(unsigned delay_ms, unsigned interval_ms) {
    XAutoRepeatOn(dpy_);
    XkbSetAutoRepeatRate(dpy_, XkbUseCoreKbd, delay_ms, interval_ms);
    XSync(dpy_, False);
  }

  // Reads the window's events until a press of `sym` arrives; returns the
  // keysyms of every press seen before it, or nothing at the deadline.
  std::optional<std::vector<KeySym>> presses_until(KeySym sym) {
    std::vector<KeySym> before;
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      while (XPending(dpy_) > 0) {
        XEvent event;
        XNextEvent(dpy_, &event);
        if (event.type != KeyPress) continue;
        const KeySym got = XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(event.xkey.keycode), 0, 0);
        if (got == sym) return before;
        before.push_back(got);
      }
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    return std::nullopt;
  }

 private:
  void fake(KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), down ? True : False, CurrentTime);
    XSync(dpy_, False);
  }

  Display* dpy_ = nullptr;
  Window win_ = 0;
};

// The server's own keyboard device, as a keyboard the user types on: its
// keys have a state of their own, apart from the XTest device's.
class DeviceKeyboard {
 public:
  explicit DeviceKeyboard(const std::string& display) {
    if (display.empty() || !(dpy_ = XOpenDisplay(display.c_str()))) return;
    int count = 0;
    XDeviceInfo* devices = XListInputDevices(dpy_, &count);
    for (int i = 0; i < count && !device_; ++i)
      if (devices[i].use == IsXExtensionKeyboard && std::strcmp(devices[i].name, "Xvfb keyboard") == 0)
        device_ = XOpenDevice(dpy_, devices[i].id);
    if (devices) XFreeDeviceList(devices);
  }
  ~DeviceKeyboard() {
    if (device_) XCloseDevice(dpy_, device_);
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return device_ != nullptr; }

  void key(KeySym sym, bool down) {
    XTestFakeDeviceKeyEvent(dpy_, device_, XKeysymToKeycode(dpy_, sym), down ? True : False, nullptr, 0, CurrentTime);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_ = nullptr;
  XDevice* device_ = nullptr;
};

// The server's key state: of the core keyboard, and of the XTest device
// every XTest client shares (its keys may stay down after the core
// keyboard let go of them).
class ServerKeys {
 public:
  explicit ServerKeys(const std::string& display) {
    if (display.empty() || !(dpy_ = XOpenDisplay(display.c_str()))) return;
    int count = 0;
    XDeviceInfo* devices = XListInputDevices(dpy_, &count);
    for (int i = 0; i < count && !xtest_; ++i)
      if (devices[i].use == IsXExtensionKeyboard && std::strcmp(devices[i].name, "Virtual core XTEST keyboard") == 0)
        xtest_ = XOpenDevice(dpy_, devices[i].id);
    if (devices) XFreeDeviceList(devices);
  }
  ~ServerKeys() {
    if (xtest_) XCloseDevice(dpy_, xtest_);
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return xtest_ != nullptr; }

  // Every key down on the core keyboard, as keysyms.
  std::vector<KeySym> core_down() {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    return keysyms_of(platform::x11::keys_down(keys));
  }
  // Every key down on the XTest device, as keysyms.
  std::vector<KeySym> xtest_down() {
    return keysyms_of(platform::x11::keys_down(dpy_, xtest_).value_or(platform::x11::KeyBits{}));
  }

 private:
  std::vector<KeySym> keysyms_of(const platform::x11::KeyBits& keys) {
    std::vector<KeySym> syms;
    for (unsigned k = 8; k < keys.size(); ++k)
      if (keys[k]) syms.push_back(XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(k), 0, 0));
    return syms;
  }

  Display* dpy_ = nullptr;
  XDevice* xtest_ = nullptr;
};

// A clock that moves 4 s on at each reading: every echo the listener looks
// for in a ledger on it is older than the ledger's 3 s, as when a busy
// machine lets the listener read the process's own keys late.
class LateReadingClock final : public vumo::Clock {
 public:
  time_point now() const override { return time_point(std::chrono::seconds(4) * ++readings_); }
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
  bool sleep_until(time_point, const CancelToken&) override { return true; }

 private:
  mutable std::atomic<long> readings_{0};
};

// Polls `next` until it yields a value or the deadline passes.
template <class F>
auto wait_for(F next) -> decltype(next()) {
  const auto deadline = Clock::now() + kWait;
  while (Clock::now() < deadline) {
    if (auto value = next()) return value;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

Hotkey hotkey(std::string_view text) { return *parse_hotkey(text); }

// Whether the listener's hook thread polls `descriptors` descriptors: one
// inside a round trip to the server (its control connection alone), three
// in its loop, where it waits for input.
bool hook_thread_polls(unsigned long descriptors) {
  bool waits = false;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    char text[128] = {};
    FILE* comm = std::fopen((task + "/comm").c_str(), "r");
    if (!comm) continue;
    const bool hook = std::fgets(text, sizeof text, comm) && std::string(text) == "pello-keys-hook\n";
    std::fclose(comm);
    if (!hook) continue;
    if (FILE* syscall = std::fopen((task + "/syscall").c_str(), "r")) {
      long number = -1;
      unsigned long fds = 0, count = 0;
      if (std::fscanf(syscall, "%ld %lx %lx", &number, &fds, &count) == 3) {
#ifdef SYS_poll
        waits = waits || (number == SYS_poll && count == descriptors);
#endif
        waits = waits || (number == SYS_ppoll && count == descriptors);
      }
      std::fclose(syscall);
    }
  }
  ::closedir(dir);
  return waits;
}

using vumo::testing::wakeups_of_threads;

class HotkeyManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    ASSERT_TRUE(window_.ok());
    auto manager = HotkeyManager::start({{display_.name()}});
    ASSERT_TRUE(manager.has_value()) << to_string(manager.error());
    manager_.emplace(std::move(*manager));
    // A hotkey that is pressed last in each sequence: once its Pressed
    // arrives, every event of the keys before it has been dispatched.
    sentinel_ = *manager_->register_hotkey(hotkey("f12"));
  }

  // The manager's events up to (not including) the sentinel's press.
  std::vector<HotkeyEvent> events_until_sentinel() {
    window_.tap(XK_F12);
    std::vector<HotkeyEvent> events;
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      while (auto event = manager_->try_recv()) {
        if (event->id == sentinel_) {
          if (event->state == HotkeyState::Pressed) return events;
          continue;
        }
        events.push_back(*event);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the sentinel hotkey never arrived";
    return events;
  }

  // A manager started again with the ledger of the keys the application
  // sends, and a second sentinel, "ctrl+f11".
  // `decision_limit`: how long a press decided per press may wait.
  void restart_with(std::shared_ptr<EchoLedger> own_keys,
                    std::chrono::milliseconds decision_limit = ListenerOptions{}.decision_limit) {
    manager_.reset();
    ManagerOptions options{{display_.name()}};
    options.listener.own_keys = std::move(own_keys);
    options.listener.decision_limit = decision_limit;
    auto manager = HotkeyManager::start(std::move(options));
    ASSERT_TRUE(manager.has_value()) << to_string(manager.error());
    manager_.emplace(std::move(*manager));
    sentinel_ = *manager_->register_hotkey(hotkey("f12"));
    // The server may still be tearing down the first manager's connections: a
    // sentinel heard shows that this one receives the keys that follow.
    EXPECT_TRUE(events_until_sentinel().empty());
    held_sentinel_ = *manager_->register_hotkey(hotkey("ctrl+f11"));
    arming_hotkey_.reset();
  }

  // Arms the decisions as a dictation key's press does: "ctrl+f9",
  // registered to arm them, tapped. Returns the arming its Released event
  // names; the listener armed them before it sent the press.
  HookFilter::Arming arm_decisions() {
    if (!arming_hotkey_) arming_hotkey_ = *manager_->register_hotkey(hotkey("ctrl+f9"), PressRole::ArmsDecisions);
    window_.press(XK_Control_L);
    window_.tap(XK_F9);
    window_.release(XK_Control_L);
    // The window had the Ctrl: what reaches it next is the caller's.
    window_.tap(XK_b);
    EXPECT_TRUE(window_.presses_until(XK_b));
    HookFilter::Arming pressed = 0;
    const auto released = wait_for([&]() -> std::optional<HotkeyEvent> {
      while (auto event = manager_->try_recv()) {
        if (event->id != *arming_hotkey_) continue;
        if (event->state == HotkeyState::Pressed) pressed = event->arming;
        if (event->state == HotkeyState::Released) return event;
      }
      return std::nullopt;
    });
    EXPECT_TRUE(released);
    if (!released) return 0;
    EXPECT_NE(released->arming, 0u);
    EXPECT_EQ(released->arming, pressed);
    return released->arming;
  }

  // The manager's events up to the press of "ctrl+f11", tapped while the
  // user holds Ctrl; nothing when it never came.
  std::optional<std::vector<HotkeyEvent>> events_until_held_sentinel() {
    window_.tap(XK_F11);
    std::vector<HotkeyEvent> events;
    const bool came = wait_for([&]() -> std::optional<bool> {
                        while (auto event = manager_->try_recv()) {
                          if (event->id == held_sentinel_) return true;
                          if (event->id != sentinel_) events.push_back(*event);
                        }
                        return std::nullopt;
                      }).has_value();
    if (!came) return std::nullopt;
    return events;
  }

  PrivateDisplay display_;
  FocusedWindow window_{display_.name()};
  // A clock for a ledger the manager reads late with: it outlives the
  // manager, whose listener reads it until it stops.
  LateReadingClock late_clock_;
  std::optional<HotkeyManager> manager_;
  HotkeyId sentinel_;
  HotkeyId held_sentinel_;
  std::optional<HotkeyId> arming_hotkey_;
};

TEST_F(HotkeyManagerTest, PressAndReleaseGiveOnePressedThenOneReleased) {
  const auto id = *manager_->register_hotkey(hotkey("ctrl+space"));
  window_.press(XK_Control_L);
  window_.press(XK_space);
  window_.release(XK_space);
  window_.release(XK_Control_L);
  EXPECT_EQ(events_until_sentinel(),
            (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}, {id, HotkeyState::Released}}));
}

// Each event carries the server's time of its key event: a reader that
// takes both events late (as a busy listener would) still sees how long the
// key was held.
TEST_F(HotkeyManagerTest, EventsCarryTheServersTimeOfTheirKeys) {
  const auto id = *manager_->register_hotkey(hotkey("ctrl+space"));
  window_.press(XK_Control_L);
  window_.press(XK_space);
  window_.release_after(XK_space, 150);
  window_.release(XK_Control_L);
  std::vector<HotkeyEvent> events;
  ASSERT_TRUE(wait_for([&]() -> std::optional<bool> {
    while (auto event = manager_->try_recv()) events.push_back(*event);
    if (events.size() >= 2) return true;
    return std::nullopt;
  }));
  ASSERT_EQ(events, (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}, {id, HotkeyState::Released}}));
  EXPECT_GE(static_cast<std::int32_t>(events[1].time - events[0].time), 150);
}

// Asked to read the server's clock past a time, the manager reads it until
// it has: every key event the server stamped before a reading is queued by
// the time the reading shows, so an owner that reads the reading first and
// the events after has every event up to it, however late it reads. Once
// past the time, the clock is read no more.
TEST_F(HotkeyManagerTest, ReadingTheServersClockQueuesEveryEarlierEventFirst) {
  const auto id = *manager_->register_hotkey(hotkey("ctrl+space"));
  EXPECT_EQ(manager_->read_until(), std::nullopt);
  window_.press(XK_Control_L);
  window_.press(XK_space);
  window_.release(XK_space);
  std::vector<HotkeyEvent> events;
  const auto take = [&](std::size_t n) {
    return wait_for([&]() -> std::optional<bool> {
      while (auto event = manager_->try_recv()) events.push_back(*event);
      if (events.size() >= n) return true;
      return std::nullopt;
    });
  };
  ASSERT_TRUE(take(2));
  const std::uint32_t target = events[1].time + 50;
  manager_->read_clock_until(target);
  window_.press(XK_space);  // pressed again at once, like a bounce
  std::optional<std::uint32_t> until;
  ASSERT_TRUE(wait_for([&]() -> std::optional<bool> {
    until = manager_->read_until();
    while (auto event = manager_->try_recv()) events.push_back(*event);
    if (until && static_cast<std::int32_t>(*until - target) >= 0) return true;
    return std::nullopt;
  }));
  const std::size_t at_reading = events.size();
  ASSERT_TRUE(take(3));
  window_.release(XK_space);
  window_.release(XK_Control_L);
  EXPECT_EQ(events, (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed},
                                              {id, HotkeyState::Released},
                                              {id, HotkeyState::Pressed}}));
  for (std::size_t i = at_reading; i < events.size(); ++i)
    EXPECT_GE(static_cast<std::int32_t>(events[i].time - *until), 0) << "event " << i << " came after the reading";
  EXPECT_LT(static_cast<std::int32_t>(*until - target), 1000) << "read long past the time asked";

  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(manager_->read_until(), until);
}

// Asked for a reading of the server's clock made now, the listener sends
// one after the request and numbers it: an owner that sees that number (or
// a higher one) before it takes the events has every key the server had
// when it asked, however late it reads. Each request gets a reading of its
// own; once the manager is gone, none comes.
TEST_F(HotkeyManagerTest, AReadingOfThePresentComesAfterEveryKeyTheServerHadWhenItWasAskedFor) {
  const auto id = *manager_->register_hotkey(hotkey("ctrl+space"));
  const auto read_present = manager_->present_reader();
  EXPECT_EQ(manager_->last_reading(), 0u);
  std::vector<HotkeyEvent> events;
  const auto take_until_read = [&](std::uint64_t reading) {
    return wait_for([&]() -> std::optional<bool> {
      const bool read = manager_->last_reading() >= reading;
      while (auto event = manager_->try_recv()) events.push_back(*event);
      if (read) return true;
      return std::nullopt;
    });
  };
  window_.press(XK_Control_L);
  window_.press(XK_space);
  const auto first = read_present();
  ASSERT_TRUE(first);
  ASSERT_TRUE(take_until_read(*first));
  EXPECT_EQ(events, (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}}));

  window_.release(XK_space);
  const auto second = read_present();
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *first);
  ASSERT_TRUE(take_until_read(*second));
  EXPECT_EQ(events, (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}, {id, HotkeyState::Released}}));
  window_.release(XK_Control_L);

  manager_.reset();
  EXPECT_EQ(read_present(), std::nullopt);
}

TEST_F(HotkeyManagerTest, AHeldHotkeyRepeatsNothing) {
  const auto id = *manager_->register_hotkey(hotkey("ctrl+space"));
  window_.fast_auto_repeat(20, 10);
  // A second listener sees the raw presses, so the test knows the key has
  // repeated before it lets go.
  auto observer = KeyboardListener::start(nullptr, {display_.name()});
  ASSERT_TRUE(observer.has_value()) << to_string(observer.error());
  window_.press(XK_Control_L);
  window_.press(XK_space);
  int space_presses = 0;
  const bool repeated = wait_for([&]() -> std::optional<bool> {
                          while (auto e = observer->try_recv())
                            if (e->key == Key::Space && e->is_key_down) ++space_presses;
                          if (space_presses >= 3) return true;
                          return std::nullopt;
                        }).has_value();
  window_.release(XK_space);
  window_.release(XK_Control_L);
  ASSERT_TRUE(repeated) << "the key did not repeat; presses seen: " << space_presses;
  EXPECT_EQ(events_until_sentinel(),
            (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}, {id, HotkeyState::Released}}));
}

TEST_F(HotkeyManagerTest, ReleasingTheModifierFirstReleasesTheHotkey) {
  const auto id = *manager_->register_hotkey(hotkey("ctrl+space"));
  window_.press(XK_Control_L);
  window_.press(XK_space);
  window_.release(XK_Control_L);
  const auto at_modifier_release = events_until_sentinel();
  window_.release(XK_space);
  EXPECT_EQ(at_modifier_release,
            (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}, {id, HotkeyState::Released}}));
  EXPECT_TRUE(events_until_sentinel().empty());
}

// The cancel key of a dictation held on ctrl+space: the held hotkey's
// modifiers are the hand on that hotkey, so Escape pressed with them still
// fires "escape"; a modifier of no held hotkey still counts.
TEST_F(HotkeyManagerTest, AHotkeyPressedWhileAnotherIsHeldDiscountsItsModifiers) {
  const auto dictation = *manager_->register_hotkey(hotkey("ctrl+space"));
  const auto cancel = *manager_->register_hotkey(hotkey("escape"));
  using S = HotkeyState;

  window_.press(XK_Control_L);
  window_.press(XK_space);
  window_.tap(XK_Escape);
  window_.release(XK_space);
  window_.release(XK_Control_L);
  EXPECT_EQ(events_until_sentinel(), (std::vector<HotkeyEvent>{{dictation, S::Pressed},
                                                                {cancel, S::Pressed},
                                                                {cancel, S::Released},
                                                                {dictation, S::Released}}));

  // Once the hotkey is let go, the Ctrl still down is Ctrl again.
  window_.press(XK_Control_L);
  window_.tap(XK_space);
  window_.tap(XK_Escape);
  window_.release(XK_Control_L);
  EXPECT_EQ(events_until_sentinel(),
            (std::vector<HotkeyEvent>{{dictation, S::Pressed}, {dictation, S::Released}}));
}

TEST_F(HotkeyManagerTest, SidesFamiliesAndModifierOnlyHotkeys) {
  const auto either = *manager_->register_hotkey(hotkey("ctrl+space"));
  const auto left = *manager_->register_hotkey(hotkey("lctrl+space"));
  const auto with_shift = *manager_->register_hotkey(hotkey("ctrl+shift+space"));
  const auto chord = *manager_->register_hotkey(hotkey("ctrl+shift"));
  auto sorted = [](std::vector<HotkeyEvent> v) {
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return std::tie(a.id, a.state) < std::tie(b.id, b.state); });
    return v;
  };
  using S = HotkeyState;

  window_.press(XK_Control_L);
  window_.tap(XK_space);
  window_.release(XK_Control_L);
  EXPECT_EQ(sorted(events_until_sentinel()),
            sorted({{either, S::Pressed}, {left, S::Pressed}, {either, S::Released}, {left, S::Released}}));

  window_.press(XK_Control_R);
  window_.tap(XK_space);
  window_.release(XK_Control_R);
  EXPECT_EQ(events_until_sentinel(), (std::vector<HotkeyEvent>{{either, S::Pressed}, {either, S::Released}}));

  // Shift completes the modifier-only chord; Space then presses only the
  // hotkey that names Shift; letting go of Control releases both.
  window_.press(XK_Control_L);
  window_.press(XK_Shift_L);
  window_.press(XK_space);
  window_.release(XK_Control_L);
  window_.release(XK_space);
  window_.release(XK_Shift_L);
  EXPECT_EQ(events_until_sentinel(), (std::vector<HotkeyEvent>{{chord, S::Pressed},
                                                               {with_shift, S::Pressed},
                                                               {with_shift, S::Released},
                                                               {chord, S::Released}}));
}

TEST_F(HotkeyManagerTest, MouseButtons) {
  auto observer = KeyboardListener::start(nullptr, {display_.name()});
  ASSERT_TRUE(observer.has_value()) << to_string(observer.error());
  const auto middle = *manager_->register_hotkey(hotkey("mmb"));
  const auto back = *manager_->register_hotkey(hotkey("ctrl+mouse4"));
  window_.click(1);  // a plain left click is no input for hotkeys
  window_.click(2);
  window_.press(XK_Control_R);
  window_.click(8);
  window_.click(1);
  window_.release(XK_Control_R);
  using S = HotkeyState;
  EXPECT_EQ(events_until_sentinel(), (std::vector<HotkeyEvent>{
                                         {middle, S::Pressed}, {middle, S::Released},
                                         {back, S::Pressed}, {back, S::Released}}));
  // The observer's own stream, up to the sentinel key's release.
  std::vector<KeyEvent> seen;
  wait_for([&]() -> std::optional<bool> {
    while (auto e = observer->try_recv()) {
      seen.push_back(*e);
      if (e->key == Key::F12 && !e->is_key_down) return true;
    }
    return std::nullopt;
  });
  const Modifiers ctrl{Modifiers::CTRL_RIGHT};
  EXPECT_EQ(seen, (std::vector<KeyEvent>{
                      {{}, Key::MouseMiddle, true, {}},
                      {{}, Key::MouseMiddle, false, {}},
                      {ctrl, std::nullopt, true, Modifiers::CTRL_RIGHT},
                      {ctrl, Key::MouseX1, true, {}},
                      {ctrl, Key::MouseX1, false, {}},
                      {ctrl, Key::MouseLeft, true, {}},
                      {ctrl, Key::MouseLeft, false, {}},
                      {{}, std::nullopt, false, Modifiers::CTRL_RIGHT},
                      {{}, Key::F12, true, {}},
                      {{}, Key::F12, false, {}},
                  }));
}

TEST_F(HotkeyManagerTest, RegistrationErrorsAndIds) {
  // The sentinel took id 0.
  const auto first = manager_->register_hotkey(hotkey("ctrl+space"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value, 1u);
  const auto again = manager_->register_hotkey(hotkey("Control+SPACE"));
  ASSERT_FALSE(again);
  EXPECT_EQ(to_string(again.error()), "Hotkey already registered: Ctrl+Space (id: HotkeyId(1))");
  EXPECT_EQ(manager_->register_hotkey(hotkey("lctrl+space"))->value, 2u);  // the failure used no id

  EXPECT_TRUE(manager_->unregister(*first));
  const auto gone = manager_->unregister(*first);
  ASSERT_FALSE(gone);
  EXPECT_EQ(to_string(gone.error()), "Hotkey with id HotkeyId(1) not found");
  EXPECT_EQ(manager_->register_hotkey(hotkey("ctrl+space"))->value, 3u);
}

// The application's own paste chord, sent while the user holds the hotkey
// (the next dictation's), is not the user's: its Ctrl release does not
// release the hotkey. Only the user's release does.
TEST_F(HotkeyManagerTest, TheKeysTheApplicationSendsAreNotTheUsers) {
  auto own_keys = std::make_shared<EchoLedger>();
  ASSERT_NO_FATAL_FAILURE(restart_with(own_keys));
  const auto id = *manager_->register_hotkey(hotkey("ctrl+space"));
  auto keyboard = platform::open_x11_keyboard(display_.name().c_str(), own_keys);
  ASSERT_TRUE(keyboard) << keyboard.error();

  window_.press(XK_Control_L);
  window_.press(XK_space);
  // A listener that has yet to read the user's Ctrl press when the chord
  // goes out (a busy machine) must still take it for the user's.
  auto late_reader = own_keys->cursor();
  const platform::KeyEvent chord[] = {
      platform::KeyEvent::key_event(platform::Key::Control, platform::KeyDirection::Press),
      platform::KeyEvent::key_event(platform::Key::V, platform::KeyDirection::Click),
      platform::KeyEvent::key_event(platform::Key::Control, platform::KeyDirection::Release)};
  const auto before_chord = own_keys->last_serial();
  ASSERT_TRUE((*keyboard)->send(chord));
  EXPECT_FALSE(late_reader.take({window_.keycode(XK_Control_L), true}));
  // The held hotkey's grab took the chord, and the ledger says so.
  EXPECT_TRUE(wait_for([&]() -> std::optional<bool> {
    if (own_keys->grabbed_since(before_chord)) return true;
    return std::nullopt;
  }));
  const auto during = events_until_held_sentinel();
  ASSERT_TRUE(during);
  EXPECT_EQ(*during, (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}}));
  window_.release(XK_space);
  // The chord left the Ctrl the user holds down; the user's release lets go.
  window_.release(XK_Control_L);
  auto after = events_until_sentinel();
  std::erase_if(after, [&](const HotkeyEvent& e) { return e.id == held_sentinel_; });
  EXPECT_EQ(after, (std::vector<HotkeyEvent>{{id, HotkeyState::Released}}));

  // With no key held, the chord goes to the focused window.
  const auto before_free_chord = own_keys->last_serial();
  ASSERT_TRUE((*keyboard)->send(chord));
  EXPECT_TRUE(events_until_sentinel().empty());
  EXPECT_FALSE(own_keys->grabbed_since(before_free_chord));
}

// The user's keys through another XTest client (a remote desktop, an
// on-screen keyboard) meet the paste chord on the server's one injection
// device, and a keyboard's keys meet it on the server's core keyboard: the
// user's Ctrl pressed while the chord holds Ctrl gives no device event, and
// the chord's release would let go of it. The listener still follows the
// user's Ctrl, whatever falls inside the chord's hold, and the chord leaves
// that Ctrl down on the server instead of releasing it: the shortcut is
// neither ended nor hidden, no Space reaches the window without its Ctrl,
// and the next chord's Ctrl still goes down.
TEST_F(HotkeyManagerTest, AnotherClientsKeysThatTheChordHidesAreStillTheUsers) {
  auto own_keys = std::make_shared<EchoLedger>();
  ASSERT_NO_FATAL_FAILURE(restart_with(own_keys));
  const auto id = *manager_->register_hotkey(hotkey("ctrl+space"));
  auto keyboard = platform::open_x11_keyboard(display_.name().c_str(), own_keys);
  ASSERT_TRUE(keyboard) << keyboard.error();

  DeviceKeyboard board(display_.name());
  ASSERT_TRUE(board.ok());

  enum By { Chord, User };
  struct Step {
    By by;
    KeySym key;
    bool down;
  };
  struct Case {
    const char* name;
    std::vector<Step> held;    // the steps that leave the user holding the shortcut
    std::vector<Step> let_go;  // and the ones after
  };
  const Case cases[] = {
      {"Space inside the chord's hold",
       {{Chord, XK_Control_L, true}, {User, XK_Control_L, true}, {User, XK_space, true}, {Chord, XK_v, true},
        {Chord, XK_v, false}, {Chord, XK_Control_L, false}},
       {{User, XK_space, false}, {User, XK_Control_L, false}}},
      {"Space after the chord's Ctrl release, Ctrl let go first",
       {{Chord, XK_Control_L, true}, {User, XK_Control_L, true}, {Chord, XK_v, true}, {Chord, XK_v, false},
        {Chord, XK_Control_L, false}, {User, XK_space, true}},
       {{User, XK_Control_L, false}, {User, XK_space, false}}},
      {"Ctrl held before the chord",
       {{User, XK_Control_L, true}, {Chord, XK_Control_L, true}, {Chord, XK_v, true}, {Chord, XK_v, false},
        {Chord, XK_Control_L, false}, {User, XK_space, true}},
       {{User, XK_space, false}, {User, XK_Control_L, false}}},
  };
  // The user's hands: another XTest client, and a keyboard.
  const std::pair<const char*, std::function<void(KeySym, bool)>> hands[] = {
      {"another XTest client", [&](KeySym key, bool down) { down ? window_.press(key) : window_.release(key); }},
      {"a keyboard", [&](KeySym key, bool down) { board.key(key, down); }}};
  const unsigned ctrl = window_.keycode(XK_Control_L);
  bool user_holds_ctrl = false;
  bool by_client = false;  // whether the hand is another XTest client's
  std::uint64_t chord_ctrl = 0;  // the serial of the chord's Ctrl press
  const auto run = [&](const std::vector<Step>& steps, const std::function<void(KeySym, bool)>& user) {
    for (const Step& step : steps) {
      if (step.by == User) {
        user(step.key, step.down);
        if (step.key == XK_Control_L) user_holds_ctrl = step.down;
        continue;
      }
      // The chord holds Ctrl for 100 ms, long enough for the listener to
      // see another client's Ctrl pressed inside it; here it comes at once.
      // A keyboard's keys are read from the server at the release.
      if (step.key == XK_Control_L && !step.down && user_holds_ctrl && by_client && chord_ctrl != 0) {
        ASSERT_TRUE(vumo::testing::poll_until([&] { return own_keys->held_by_others_since(ctrl, chord_ctrl); }, kWait))
            << "the listener never saw the user's Ctrl";
      }
      const auto key = step.key == XK_v ? platform::Key::V : platform::Key::Control;
      const auto before = own_keys->last_serial();
      ASSERT_TRUE((*keyboard)->key(key, step.down ? platform::KeyDirection::Press : platform::KeyDirection::Release));
      // A chord that finds Ctrl down does not press it.
      if (step.key == XK_Control_L && step.down)
        chord_ctrl = own_keys->last_serial() != before ? own_keys->last_serial() : 0;
    }
  };
  for (const auto& [hand, user] : hands) {
    by_client = &user == &hands[0].second;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", by " + hand);
      ASSERT_NO_FATAL_FAILURE(run(c.held, user));
      const auto held = events_until_held_sentinel();
      EXPECT_TRUE(held) << "the user's Ctrl was lost";
      EXPECT_EQ(held.value_or(std::vector<HotkeyEvent>{}), (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}}));
      ASSERT_NO_FATAL_FAILURE(run(c.let_go, user));
      auto after = events_until_sentinel();
      std::erase_if(after, [&](const HotkeyEvent& e) { return e.id == held_sentinel_; });
      EXPECT_EQ(after, (std::vector<HotkeyEvent>{{id, HotkeyState::Released}}));
      // The chord left the user's Ctrl down on the server: the shortcut's
      // grab took the Space, no plain Space reached the window, and no key
      // stays down.
      window_.tap(XK_a);
      const auto reached = window_.presses_until(XK_a);
      ASSERT_TRUE(reached);
      EXPECT_EQ(std::count(reached->begin(), reached->end(), XK_space), 0);
      const auto down = (*keyboard)->any_key_down();
      EXPECT_TRUE(down && !*down);
      // Nothing the chord left down keeps the next chord's Ctrl from going
      // down.
      ASSERT_NO_FATAL_FAILURE(run({{Chord, XK_Control_L, true}, {Chord, XK_v, true}, {Chord, XK_v, false},
                                   {Chord, XK_Control_L, false}},
                                  user));
      window_.tap(XK_a);
      EXPECT_EQ(window_.presses_until(XK_a), (std::vector<KeySym>{XK_Control_L, XK_v})) << "the next chord";
    }
  }
}

// Whether someone else holds the chord's Ctrl at its release is read from
// the server, never from what a listener once saw: a listener stopped
// between the user's press and release, or one that reads the process's own
// Ctrl press late (and so takes it for another client's), leaves no Ctrl
// down after the chord, where every key the user types would become
// Ctrl+key.
TEST_F(HotkeyManagerTest, NoKeyStaysDownAfterTheChordWhatEverTheListenerMissed) {
  DeviceKeyboard board(display_.name());
  ASSERT_TRUE(board.ok());
  ServerKeys server(display_.name());
  ASSERT_TRUE(server.ok());
  const platform::KeyEvent press_ctrl = platform::KeyEvent::key_event(platform::Key::Control, platform::KeyDirection::Press);
  const platform::KeyEvent rest_of_chord[] = {
      platform::KeyEvent::key_event(platform::Key::V, platform::KeyDirection::Click),
      platform::KeyEvent::key_event(platform::Key::Control, platform::KeyDirection::Release)};
  struct Case {
    const char* name;
    bool reads_late;
    // Before the chord, with the listener running.
    std::function<void(EchoLedger&)> before;
    // Between the chord's Ctrl press (with its serial in the ledger) and
    // its release.
    std::function<void(EchoLedger&, std::uint64_t)> inside = [](EchoLedger&, std::uint64_t) {};
  };
  const unsigned ctrl = window_.keycode(XK_Control_L);
  const Case cases[] = {
      {"a listener stopped while a keyboard held Ctrl", false,
       [&](EchoLedger&) {
         board.key(XK_Control_L, true);
         ASSERT_TRUE(events_until_held_sentinel()) << "the listener never saw the keyboard's Ctrl";
         manager_.reset();
         board.key(XK_Control_L, false);
       }},
      {"a listener stopped while another client held Ctrl it pressed inside the chord's hold", false,
       [](EchoLedger&) {},
       [&](EchoLedger& ledger, std::uint64_t press) {
         window_.press(XK_Control_L);
         ASSERT_TRUE(vumo::testing::poll_until([&] { return ledger.held_by_others_since(ctrl, press); }, kWait))
             << "the listener never saw the other client's Ctrl";
         manager_.reset();
         window_.release(XK_Control_L);
       }},
      {"a listener that reads the chord's own Ctrl late", true, [](EchoLedger&) {},
       [&](EchoLedger&, std::uint64_t) {
         ASSERT_TRUE(events_until_held_sentinel()) << "the listener never read the chord's Ctrl";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto own_keys = c.reads_late ? std::make_shared<EchoLedger>(late_clock_) : std::make_shared<EchoLedger>();
    ASSERT_NO_FATAL_FAILURE(restart_with(own_keys));
    auto keyboard = platform::open_x11_keyboard(display_.name().c_str(), own_keys);
    ASSERT_TRUE(keyboard) << keyboard.error();
    ASSERT_NO_FATAL_FAILURE(c.before(*own_keys));
    ASSERT_TRUE((*keyboard)->key(press_ctrl.key, press_ctrl.direction));
    ASSERT_NO_FATAL_FAILURE(c.inside(*own_keys, own_keys->last_serial()));
    ASSERT_TRUE((*keyboard)->send(rest_of_chord));
    EXPECT_EQ(server.core_down(), std::vector<KeySym>{});
    EXPECT_EQ(server.xtest_down(), std::vector<KeySym>{});
  }
}

// The user's Ctrl pressed on a keyboard inside the chord's hold is kept,
// however far behind the listener is (here: none runs at all): the chord's
// release reads the keyboards from the server. Once the user lets go, with
// nobody to see it, the Ctrl the chord left on the XTest device is let go
// there by the next chord, which reaches the window whole.
TEST_F(HotkeyManagerTest, TheUsersCtrlInsideTheChordsHoldIsKeptThoughNoListenerSawIt) {
  DeviceKeyboard board(display_.name());
  ASSERT_TRUE(board.ok());
  ServerKeys server(display_.name());
  ASSERT_TRUE(server.ok());
  manager_.reset();
  auto keyboard = platform::open_x11_keyboard(display_.name().c_str(), std::make_shared<EchoLedger>());
  ASSERT_TRUE(keyboard) << keyboard.error();
  const platform::KeyEvent rest_of_chord[] = {
      platform::KeyEvent::key_event(platform::Key::V, platform::KeyDirection::Click),
      platform::KeyEvent::key_event(platform::Key::Control, platform::KeyDirection::Release)};
  ASSERT_TRUE((*keyboard)->key(platform::Key::Control, platform::KeyDirection::Press));
  board.key(XK_Control_L, true);
  ASSERT_TRUE((*keyboard)->send(rest_of_chord));
  EXPECT_EQ(server.core_down(), std::vector<KeySym>{XK_Control_L}) << "the chord let go of the user's Ctrl";
  board.key(XK_Control_L, false);
  EXPECT_EQ(server.core_down(), std::vector<KeySym>{});

  window_.tap(XK_b);
  ASSERT_TRUE(window_.presses_until(XK_b));
  ASSERT_TRUE((*keyboard)->key(platform::Key::Control, platform::KeyDirection::Press));
  ASSERT_TRUE((*keyboard)->send(rest_of_chord));
  window_.tap(XK_a);
  EXPECT_EQ(window_.presses_until(XK_a), (std::vector<KeySym>{XK_Control_L, XK_v}));
  EXPECT_EQ(server.core_down(), std::vector<KeySym>{});
  EXPECT_EQ(server.xtest_down(), std::vector<KeySym>{});
}

// Another program that sends keys through XTest and ends while it holds
// Ctrl leaves it down on the XTest device, which every XTest client shares
// (the server keeps it), as `xdotool --clearmodifiers` does when it puts
// back the Ctrl the user holds. Once the user's keyboard lets go of the core
// keyboard's Ctrl, nobody holds it: the chord lets go of it there before its
// own press, and its release then lets go of its own Ctrl, at every paste.
// Were it left down, every key the user types next would be Ctrl+key.
TEST_F(HotkeyManagerTest, ACtrlAProgramThatEndedLeftOnTheXTestDeviceIsLetGoByEveryChord) {
  DeviceKeyboard board(display_.name());
  ASSERT_TRUE(board.ok());
  ServerKeys server(display_.name());
  ASSERT_TRUE(server.ok());
  const platform::KeyEvent chord[] = {
      platform::KeyEvent::key_event(platform::Key::Control, platform::KeyDirection::Press),
      platform::KeyEvent::key_event(platform::Key::V, platform::KeyDirection::Click),
      platform::KeyEvent::key_event(platform::Key::Control, platform::KeyDirection::Release)};
  struct Case {
    const char* name;
    std::function<void()> leave_ctrl;  // leaves Ctrl down on the XTest device alone
  };
  const Case cases[] = {
      {"a client that ends holding Ctrl, then the user taps Ctrl on a keyboard",
       [&] {
         Display* other = XOpenDisplay(display_.name().c_str());
         ASSERT_NE(other, nullptr);
         XTestFakeKeyEvent(other, window_.keycode(XK_Control_L), True, CurrentTime);
         XCloseDisplay(other);
         ASSERT_TRUE(events_until_held_sentinel()) << "the listener never saw the other client's Ctrl";
         board.key(XK_Control_L, true);
         board.key(XK_Control_L, false);
       }},
      {"xdotool --clearmodifiers while the user holds Ctrl on a keyboard",
       [&] {
         board.key(XK_Control_L, true);
         ASSERT_EQ(vumo::testing::run_to_end({"xdotool", "key", "--clearmodifiers", "Shift_L"}, kWait,
                                             {"DISPLAY=" + display_.name()}), std::optional<int>(0));
         ASSERT_TRUE(events_until_held_sentinel()) << "the listener never saw xdotool's Ctrl";
         board.key(XK_Control_L, false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto own_keys = std::make_shared<EchoLedger>();
    ASSERT_NO_FATAL_FAILURE(restart_with(own_keys));
    auto keyboard = platform::open_x11_keyboard(display_.name().c_str(), own_keys);
    ASSERT_TRUE(keyboard) << keyboard.error();
    ASSERT_NO_FATAL_FAILURE(c.leave_ctrl());
    ASSERT_EQ(server.xtest_down(), std::vector<KeySym>{XK_Control_L});
    ASSERT_EQ(server.core_down(), std::vector<KeySym>{});
    for (int paste = 1; paste <= 2; ++paste) {
      SCOPED_TRACE("paste " + std::to_string(paste));
      window_.tap(XK_b);
      ASSERT_TRUE(window_.presses_until(XK_b));
      ASSERT_TRUE((*keyboard)->send(chord));
      window_.tap(XK_a);
      EXPECT_EQ(window_.presses_until(XK_a), (std::vector<KeySym>{XK_Control_L, XK_v}));
      EXPECT_EQ(server.core_down(), std::vector<KeySym>{}) << "the user's next key would be Ctrl+key";
      EXPECT_EQ(server.xtest_down(), std::vector<KeySym>{});
    }
  }
}

// Other programs that press Ctrl through XTest inside the chord's hold hold
// it whether or not they still run: the server keeps the keys of a program
// that ended down (`xdotool keydown` ends at once; its keyup comes later,
// from another run). The chord leaves that Ctrl down, and so does the
// keyboard simulator's end, whenever those programs end and in whatever
// order; one release, by anyone, lets go of it for all of them.
TEST_F(HotkeyManagerTest, ACtrlOtherProgramsPressInsideTheChordStaysDownAfterTheyEndUntilItIsReleased) {
  ServerKeys server(display_.name());
  ASSERT_TRUE(server.ok());
  const unsigned ctrl = window_.keycode(XK_Control_L);
  const platform::KeyEvent rest_of_chord[] = {
      platform::KeyEvent::key_event(platform::Key::V, platform::KeyDirection::Click),
      platform::KeyEvent::key_event(platform::Key::Control, platform::KeyDirection::Release)};
  struct Case {
    const char* name;
    std::size_t programs;                   // each presses Ctrl inside the hold, in this order
    std::vector<std::size_t> end_before;    // the programs that end before the chord's release
    std::vector<std::size_t> end_after;     // and after it
  };
  const Case cases[] = {
      {"a program that ends before the chord's release", 1, {0}, {}},
      {"a program that ends after the chord's release", 1, {}, {0}},
      {"two programs, the later one ending first", 2, {1}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto own_keys = std::make_shared<EchoLedger>();
    ASSERT_NO_FATAL_FAILURE(restart_with(own_keys));
    auto keyboard = platform::open_x11_keyboard(display_.name().c_str(), own_keys);
    ASSERT_TRUE(keyboard) << keyboard.error();
    ASSERT_TRUE((*keyboard)->key(platform::Key::Control, platform::KeyDirection::Press));
    const auto chord_ctrl = own_keys->last_serial();
    std::vector<Display*> programs;
    for (std::size_t i = 0; i < c.programs; ++i) {
      programs.push_back(XOpenDisplay(display_.name().c_str()));
      ASSERT_NE(programs.back(), nullptr);
      XTestFakeKeyEvent(programs.back(), ctrl, True, CurrentTime);
      XSync(programs.back(), False);
    }
    ASSERT_TRUE(vumo::testing::poll_until([&] { return own_keys->held_by_others_since(ctrl, chord_ctrl); }, kWait))
        << "the listener never saw the other programs' Ctrl";
    // Each end, then a key after it: once its press is read, so is the end.
    const auto end = [&](const std::vector<std::size_t>& which) {
      for (std::size_t i : which) {
        XCloseDisplay(programs[i]);
        programs[i] = nullptr;
      }
      if (!which.empty()) {
        EXPECT_TRUE(events_until_held_sentinel()) << "Ctrl was let go";
      }
    };
    end(c.end_before);
    ASSERT_TRUE((*keyboard)->send(rest_of_chord));
    end(c.end_after);
    EXPECT_EQ(server.core_down(), std::vector<KeySym>{XK_Control_L}) << "the chord let go of the programs' Ctrl";
    keyboard->reset();
    EXPECT_EQ(server.core_down(), std::vector<KeySym>{XK_Control_L}) << "the simulator's end let go of it";
    // `xdotool keyup`, from a run of its own.
    window_.release(XK_Control_L);
    EXPECT_EQ(server.core_down(), std::vector<KeySym>{});
    EXPECT_EQ(server.xtest_down(), std::vector<KeySym>{});
    for (Display* program : programs)
      if (program) XCloseDisplay(program);
  }
}

// A process that ends while it holds a key for the user (left down on the
// XTest device, which every XTest client shares) leaves it there once it is
// killed: the core keyboard lets go when the user does, the XTest device
// does not, and a press of it there through XTest changes nothing. The next
// chord still reaches the window as Ctrl+V, not as a plain "v"; and a
// simulator opened at start lets go of it at once, so another program's
// shortcut sent through XTest before any chord keeps its Ctrl (its grab
// takes the Space, which would else reach the window as a plain space); a
// key the core keyboard shows down, a program's or a keyboard's, it leaves
// alone. A keyboard simulator that is destroyed lets go of what it left
// down for the user.
TEST_F(HotkeyManagerTest, AKeyLeftDownByAnEndedProcessStillLetsTheNextChordAndShortcutThrough) {
  DeviceKeyboard board(display_.name());
  ASSERT_TRUE(board.ok());
  ServerKeys server(display_.name());
  ASSERT_TRUE(server.ok());
  const auto ctrl_down = [](platform::KeyboardSimulator& k) {
    return k.key(platform::Key::Control, platform::KeyDirection::Press).has_value();
  };
  const auto ctrl_up = [](platform::KeyboardSimulator& k) {
    return k.key(platform::Key::Control, platform::KeyDirection::Release).has_value();
  };

  // Destroyed while it holds Ctrl for the user: it lets go of it.
  {
    auto keyboard = platform::open_x11_keyboard(display_.name().c_str(), std::make_shared<EchoLedger>());
    ASSERT_TRUE(keyboard) << keyboard.error();
    ASSERT_TRUE(ctrl_down(**keyboard));
    board.key(XK_Control_L, true);
    ASSERT_TRUE(ctrl_up(**keyboard));
    EXPECT_EQ(server.xtest_down(), std::vector<KeySym>{XK_Control_L}) << "left down for the user";
  }
  board.key(XK_Control_L, false);
  EXPECT_EQ(server.xtest_down(), std::vector<KeySym>{}) << "destroyed";

  // Killed while it holds Ctrl for the user, in a process of its own.
  const auto killed_holding_ctrl = [&] {
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char step = 0;
      auto keyboard = platform::open_x11_keyboard(display_.name().c_str(), std::make_shared<EchoLedger>());
      if (!keyboard || !ctrl_down(**keyboard) || ::write(from_child[1], "p", 1) != 1) ::_exit(1);
      if (::read(to_child[0], &step, 1) != 1 || !ctrl_up(**keyboard) || ::write(from_child[1], "r", 1) != 1)
        ::_exit(1);
      for (;;) ::pause();
    }
    char step = 0;
    ASSERT_EQ(::read(from_child[0], &step, 1), 1);
    board.key(XK_Control_L, true);
    ASSERT_EQ(::write(to_child[1], "h", 1), 1);
    const bool released = ::read(from_child[0], &step, 1) == 1;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
    ASSERT_TRUE(released);
    board.key(XK_Control_L, false);
    ASSERT_EQ(server.xtest_down(), std::vector<KeySym>{XK_Control_L}) << "left down by the killed process";
    ASSERT_EQ(server.core_down(), std::vector<KeySym>{});
  };

  {
    SCOPED_TRACE("the next chord");
    ASSERT_NO_FATAL_FAILURE(killed_holding_ctrl());
    auto keyboard = platform::open_x11_keyboard(display_.name().c_str(), std::make_shared<EchoLedger>());
    ASSERT_TRUE(keyboard) << keyboard.error();
    window_.tap(XK_b);
    ASSERT_TRUE(window_.presses_until(XK_b));
    const platform::KeyEvent chord[] = {
        platform::KeyEvent::key_event(platform::Key::Control, platform::KeyDirection::Press),
        platform::KeyEvent::key_event(platform::Key::V, platform::KeyDirection::Click),
        platform::KeyEvent::key_event(platform::Key::Control, platform::KeyDirection::Release)};
    ASSERT_TRUE((*keyboard)->send(chord));
    window_.tap(XK_a);
    EXPECT_EQ(window_.presses_until(XK_a), (std::vector<KeySym>{XK_Control_L, XK_v}));
    EXPECT_EQ(server.xtest_down(), std::vector<KeySym>{});
    EXPECT_EQ(server.core_down(), std::vector<KeySym>{});
  }
  {
    SCOPED_TRACE("a start, then another program's shortcut");
    ASSERT_NO_FATAL_FAILURE(killed_holding_ctrl());
    const auto id = *manager_->register_hotkey(hotkey("ctrl+space"));
    auto keyboard = platform::open_x11_keyboard(display_.name().c_str(), std::make_shared<EchoLedger>());
    ASSERT_TRUE(keyboard) << keyboard.error();
    EXPECT_EQ((*keyboard)->let_go_of_keys_left_down(), std::vector<std::string>{"Control_L"});
    EXPECT_EQ(server.xtest_down(), std::vector<KeySym>{});
    window_.tap(XK_b);
    ASSERT_TRUE(window_.presses_until(XK_b));
    window_.press(XK_Control_L);
    window_.tap(XK_space);
    window_.release(XK_Control_L);
    window_.tap(XK_a);
    EXPECT_EQ(window_.presses_until(XK_a), (std::vector<KeySym>{XK_Control_L})) << "the Space went to the window";
    EXPECT_EQ(events_until_sentinel(),
              (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}, {id, HotkeyState::Released}}));
  }
  {
    // A key the core keyboard shows down is someone's: a program's that
    // pressed it through XTest, running or ended, or a keyboard's too.
    SCOPED_TRACE("a start while others hold Ctrl");
    auto keyboard = platform::open_x11_keyboard(display_.name().c_str(), std::make_shared<EchoLedger>());
    ASSERT_TRUE(keyboard) << keyboard.error();
    struct Holder {
      const char* who;
      bool program_ends;
      bool keyboard_too;
    };
    const Holder holders[] = {{"a running program", false, false},
                              {"a program that ended", true, false},
                              {"a running program and a keyboard", false, true}};
    for (const Holder& h : holders) {
      SCOPED_TRACE(h.who);
      Display* program = XOpenDisplay(display_.name().c_str());
      ASSERT_NE(program, nullptr);
      XTestFakeKeyEvent(program, window_.keycode(XK_Control_L), True, CurrentTime);
      XSync(program, False);
      if (h.program_ends) XCloseDisplay(program);
      if (h.keyboard_too) board.key(XK_Control_L, true);
      EXPECT_EQ((*keyboard)->let_go_of_keys_left_down(), std::vector<std::string>{});
      EXPECT_EQ(server.core_down(), std::vector<KeySym>{XK_Control_L});
      EXPECT_EQ(server.xtest_down(), std::vector<KeySym>{XK_Control_L});
      if (h.keyboard_too) board.key(XK_Control_L, false);
      window_.release(XK_Control_L);
      if (!h.program_ends) XCloseDisplay(program);
    }
  }
}

// What the process writes to its standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    file_ = std::tmpfile();
    if (saved_ >= 0 && file_) dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() { restore(); }
  // Restores standard error and returns what was written to it.
  std::string text() {
    restore();
    std::string out;
    if (!file_) return out;
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// A combination another program has grabbed is refused, not shared: the
// other program would receive every press and repeat too. The refusal is
// told once while that program holds it, however often it is tried again.
TEST_F(HotkeyManagerTest, AHotkeyAnotherProgramHoldsIsRefused) {
  StderrCapture told;
  Display* other = XOpenDisplay(display_.name().c_str());
  ASSERT_NE(other, nullptr);
  const KeyCode k = XKeysymToKeycode(other, XK_k);
  const Window root = DefaultRootWindow(other);
  for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
    XGrabKey(other, k, ControlMask | lock, root, False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  const auto refused = manager_->register_hotkey(hotkey("ctrl+k"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HotkeyError::Kind::HeldByAnotherProgram);
  EXPECT_EQ(to_string(refused.error()), "Another program already uses Ctrl+K");
  // Another thread of the process sets its own X error handler all the
  // while, as GTK's error traps do on the main thread: the refusal still
  // reaches the listener.
  {
    const XErrorHandler before = XSetErrorHandler(nullptr);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
      while (!done) XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    });
    for (int i = 0; i < 20; ++i) {
      const auto again = manager_->register_hotkey(hotkey("ctrl+k"));
      EXPECT_FALSE(again) << "registration " << i << " took a combination another program holds";
      if (again) break;
      EXPECT_EQ(again.error().kind, HotkeyError::Kind::HeldByAnotherProgram);
    }
    done = true;
    swapper.join();
    XSetErrorHandler(before);
  }
  EXPECT_EQ(occurrences(told.text(), "another program holds it"), 1);
  // Once the other program lets go, the combination is free to take.
  XCloseDisplay(other);
  const auto taken = manager_->register_hotkey(hotkey("ctrl+k"));
  ASSERT_TRUE(taken) << to_string(taken.error());
  window_.press(XK_Control_L);
  window_.tap(XK_k);
  window_.release(XK_Control_L);
  EXPECT_EQ(events_until_sentinel(),
            (std::vector<HotkeyEvent>{{*taken, HotkeyState::Pressed}, {*taken, HotkeyState::Released}}));
}

TEST_F(HotkeyManagerTest, UnregisteringAHeldHotkeySendsNoRelease) {
  const auto id = *manager_->register_hotkey(hotkey("ctrl+space"));
  window_.press(XK_Control_L);
  window_.press(XK_space);
  ASSERT_EQ(wait_for([&] { return manager_->try_recv(); }), (HotkeyEvent{id, HotkeyState::Pressed}));
  ASSERT_TRUE(manager_->unregister(id));
  window_.release(XK_space);
  window_.release(XK_Control_L);
  EXPECT_TRUE(events_until_sentinel().empty());
}

TEST_F(HotkeyManagerTest, OtherKeysReachTheFocusedWindowButASwallowedHotkeyDoesNot) {
  ASSERT_TRUE(manager_->register_hotkey(hotkey("ctrl+space")));
  // Plain Space and Control+A pass; Control+Space does not, also with Caps
  // Lock on; the letter typed after each shows what came before it.
  window_.tap(XK_space);
  window_.tap(XK_a);
  EXPECT_EQ(window_.presses_until(XK_a), (std::vector<KeySym>{XK_space}));

  window_.press(XK_Control_L);
  window_.tap(XK_space);
  window_.tap(XK_a);
  window_.release(XK_Control_L);
  EXPECT_EQ(window_.presses_until(XK_a), (std::vector<KeySym>{XK_Control_L}));

  window_.tap(XK_Caps_Lock);
  window_.press(XK_Control_L);
  window_.tap(XK_space);
  window_.release(XK_Control_L);
  window_.tap(XK_b);
  window_.tap(XK_Caps_Lock);
  EXPECT_EQ(window_.presses_until(XK_b), (std::vector<KeySym>{XK_Caps_Lock, XK_Control_L}));
}

// The next press of the hotkey decided per press, with its decision; none
// when it never came.
std::optional<HotkeyEvent> decided_press(HotkeyManager& manager, HotkeyId id) {
  return wait_for([&]() -> std::optional<HotkeyEvent> {
    while (auto event = manager.try_recv())
      if (event->id == id && event->state == HotkeyState::Pressed && event->decision) return event;
    return std::nullopt;
  });
}

// A hotkey decided per press holds each press, while the decisions are
// armed, until the owner answers:
// taken, the focused window never sees it; handed on (or dropped
// unanswered), the window gets it, before the keys that came after it,
// whatever the lock keys.
TEST_F(HotkeyManagerTest, APressDecidedPerPressReachesTheWindowOnlyWhenHandedOn) {
  const auto id = *manager_->register_hotkey(hotkey("escape"), PressRole::DecidedPerPress);
  arm_decisions();
  struct Case {
    const char* name;
    std::vector<KeySym> locks;  // tapped on before, off after
    std::function<void(HotkeyEvent&)> answer;
    bool window_gets_it;
  };
  const auto take = [](HotkeyEvent& e) { EXPECT_TRUE(e.decision->take()); };
  const auto hand_on = [](HotkeyEvent& e) { EXPECT_FALSE(e.decision->hand_on()); };
  const auto drop = [](HotkeyEvent& e) { e.decision.reset(); };
  const Case cases[] = {
      {"taken", {}, take, false},
      {"handed on", {}, hand_on, true},
      {"dropped unanswered", {}, drop, true},
      {"handed on under Num Lock", {XK_Num_Lock}, hand_on, true},
      {"taken under Caps Lock and Num Lock", {XK_Caps_Lock, XK_Num_Lock}, take, false},
      {"handed on under Caps Lock and Num Lock", {XK_Caps_Lock, XK_Num_Lock}, hand_on, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (KeySym lock : c.locks) window_.tap(lock);
    window_.tap(XK_b);
    ASSERT_TRUE(window_.presses_until(XK_b));
    window_.tap(XK_Escape);  // the server holds it, and the release after it
    auto pressed = decided_press(*manager_, id);
    ASSERT_TRUE(pressed);
    c.answer(*pressed);
    window_.tap(XK_a);
    EXPECT_EQ(window_.presses_until(XK_a), c.window_gets_it ? std::vector<KeySym>{XK_Escape} : std::vector<KeySym>{});
    for (KeySym lock : c.locks) window_.tap(lock);
  }
}

// Taps `keys` (each pressed and released) through `other` back to back
// under a server grab: the server handles them with nothing between, so
// they share a millisecond unless its clock ticks just then. A test that
// needs them to makes its round again until their events show they did.
void tap_at_once(Display* other, std::initializer_list<KeySym> keys) {
  XGrabServer(other);
  for (KeySym key : keys) {
    XTestFakeKeyEvent(other, XKeysymToKeycode(other, key), True, CurrentTime);
    XTestFakeKeyEvent(other, XKeysymToKeycode(other, key), False, CurrentTime);
  }
  XUngrabServer(other);
  XSync(other, False);
}
constexpr int kRoundsForOneMillisecond = 20;

// Two presses of one key that the server stamps with the same millisecond
// (a program sends both at once) are two presses: each waits for its own
// answer and ends as that answer says, whichever comes first.
TEST_F(HotkeyManagerTest, TwoPressesOfOneKeyInOneMillisecondEachGetTheirOwnDecision) {
  ASSERT_NO_FATAL_FAILURE(restart_with(nullptr, std::chrono::hours(1)));
  const auto id = *manager_->register_hotkey(hotkey("escape"), PressRole::DecidedPerPress);
  arm_decisions();
  Display* other = XOpenDisplay(display_.name().c_str());
  ASSERT_NE(other, nullptr);
  // Each press is taken or handed on; one of the two reaches the window.
  const auto answer = [](HotkeyEvent& e, bool take) {
    if (take) EXPECT_TRUE(e.decision->take());
    else EXPECT_FALSE(e.decision->hand_on());
  };
  struct Case {
    const char* name;
    bool take_first;
  };
  for (const Case& c : {Case{"handed on, then taken", false}, Case{"taken, then handed on", true}}) {
    SCOPED_TRACE(c.name);
    bool one_millisecond = false;
    for (int round = 0; round < kRoundsForOneMillisecond && !one_millisecond; ++round) {
      tap_at_once(other, {XK_Escape, XK_Escape});
      auto first = decided_press(*manager_, id);
      ASSERT_TRUE(first);
      answer(*first, c.take_first);
      auto second = decided_press(*manager_, id);
      ASSERT_TRUE(second);
      answer(*second, !c.take_first);
      window_.tap(XK_a);
      EXPECT_EQ(window_.presses_until(XK_a), (std::vector<KeySym>{XK_Escape}));
      one_millisecond = first->time == second->time;
    }
    EXPECT_TRUE(one_millisecond) << "the server's clock ticked between the presses of every round";
  }
  XCloseDisplay(other);
}

// A plain hotkey's press just before a press the server holds for a
// decision, in the same millisecond, leaves the held press to its owner:
// taken, the window never sees it.
TEST_F(HotkeyManagerTest, AnotherHotkeysPressInTheSameMillisecondLeavesAHeldPressToItsOwner) {
  ASSERT_NO_FATAL_FAILURE(restart_with(nullptr, std::chrono::hours(1)));
  const auto id = *manager_->register_hotkey(hotkey("escape"), PressRole::DecidedPerPress);
  arm_decisions();
  Display* other = XOpenDisplay(display_.name().c_str());
  ASSERT_NE(other, nullptr);
  bool one_millisecond = false;
  for (int round = 0; round < kRoundsForOneMillisecond && !one_millisecond; ++round) {
    tap_at_once(other, {XK_F12, XK_Escape});
    std::optional<std::uint32_t> plain_press;
    auto held = wait_for([&]() -> std::optional<HotkeyEvent> {
      while (auto event = manager_->try_recv()) {
        if (event->id == sentinel_ && event->state == HotkeyState::Pressed) plain_press = event->time;
        if (event->id == id && event->state == HotkeyState::Pressed && event->decision) return event;
      }
      return std::nullopt;
    });
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->decision->take());
    window_.tap(XK_a);
    EXPECT_EQ(window_.presses_until(XK_a), std::vector<KeySym>{});
    one_millisecond = plain_press == held->time;
  }
  EXPECT_TRUE(one_millisecond) << "the server's clock ticked between the presses of every round";
  XCloseDisplay(other);
}

// Whatever the owner does, the keyboard goes on: a press nobody answers is
// handed on when the time limit passes, and when the listener stops.
TEST_F(HotkeyManagerTest, APressNobodyAnswersReachesTheWindowAtTheTimeLimitOrTheStop) {
  ASSERT_NO_FATAL_FAILURE(restart_with(nullptr, std::chrono::milliseconds(200)));
  const auto id = *manager_->register_hotkey(hotkey("escape"), PressRole::DecidedPerPress);
  arm_decisions();
  window_.tap(XK_Escape);
  auto kept = decided_press(*manager_, id);
  ASSERT_TRUE(kept);
  window_.tap(XK_a);
  EXPECT_EQ(window_.presses_until(XK_a), (std::vector<KeySym>{XK_Escape}));
  EXPECT_FALSE(kept->decision->take());  // too late: the window had it

  ASSERT_NO_FATAL_FAILURE(restart_with(nullptr, std::chrono::hours(1)));
  const auto again = *manager_->register_hotkey(hotkey("escape"), PressRole::DecidedPerPress);
  arm_decisions();
  window_.tap(XK_Escape);
  kept = decided_press(*manager_, again);
  ASSERT_TRUE(kept);
  manager_.reset();
  window_.tap(XK_a);
  EXPECT_EQ(window_.presses_until(XK_a), (std::vector<KeySym>{XK_Escape}));
}

// A key the application sends itself (a submit key, typed text) that a
// grab decided per press holds is the focused window's at once: it is no
// hotkey press and waits for nobody.
TEST_F(HotkeyManagerTest, TheKeysTheApplicationSendsPassAHotkeyDecidedPerPress) {
  auto own_keys = std::make_shared<EchoLedger>();
  // A limit no test waits out: only an answer of the listener's own lets
  // the key through.
  ASSERT_NO_FATAL_FAILURE(restart_with(own_keys, std::chrono::hours(1)));
  ASSERT_TRUE(manager_->register_hotkey(hotkey("return"), PressRole::DecidedPerPress));
  arm_decisions();
  auto keyboard = platform::open_x11_keyboard(display_.name().c_str(), own_keys);
  ASSERT_TRUE(keyboard) << keyboard.error();
  const auto before = own_keys->last_serial();
  const platform::KeyEvent submit[] = {platform::KeyEvent::key_event(platform::Key::Return, platform::KeyDirection::Click)};
  ASSERT_TRUE((*keyboard)->send(submit));
  window_.tap(XK_a);
  EXPECT_EQ(window_.presses_until(XK_a), (std::vector<KeySym>{XK_Return}));
  EXPECT_FALSE(own_keys->grabbed_since(before));
  EXPECT_TRUE(events_until_sentinel().empty());
}

// The keyboard waits for the owner only while the decisions are armed, from
// a press of a hotkey that arms them until the owner disarms that arming:
// otherwise a press decided per press is taken at once, or left to the
// focused window, though the owner never answers (a stopped application).
// An older arming's disarm leaves a newer arming be, and a binding decided
// per press added while the keys are left to the window takes them again.
TEST_F(HotkeyManagerTest, TheKeyboardWaitsForTheOwnerOnlyWhileTheDecisionsAreArmed) {
  // A limit no test waits out: only the owner's answer lets a held press go.
  ASSERT_NO_FATAL_FAILURE(restart_with(nullptr, std::chrono::hours(1)));
  const auto id = *manager_->register_hotkey(hotkey("escape"), PressRole::DecidedPerPress);
  HookFilter::Arming arming = 0;
  struct Case {
    const char* name;
    std::function<void()> set_up;
    bool armed;              // the owner answers (hands it on) before anything else comes
    bool window_gets_it;     // without an answer when not armed
    bool fires;              // the hotkey's Pressed comes
  };
  const Case cases[] = {
      {"never armed: taken", [] {}, false, false, true},
      {"armed", [&] { arming = arm_decisions(); }, true, true, true},
      {"an older arming disarmed after a newer one",
       [&] {
         const auto older = arm_decisions();
         arming = arm_decisions();
         manager_->disarm(older, Unarmed::Taken);
       },
       true, true, true},
      {"disarmed, taken", [&] { manager_->disarm(arming, Unarmed::Taken); }, false, false, true},
      {"armed again", [&] { arming = arm_decisions(); }, true, true, true},
      {"disarmed, left to the window", [&] { manager_->disarm(arming, Unarmed::LeftToWindow); }, false, true, false},
      {"a binding decided per press added",
       [&] { ASSERT_TRUE(manager_->register_hotkey(hotkey("ctrl+escape"), PressRole::DecidedPerPress)); }, false,
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set_up();
    window_.tap(XK_Escape);
    bool fired = false;
    if (c.armed) {
      const auto pressed = decided_press(*manager_, id);
      ASSERT_TRUE(pressed);
      fired = true;
      EXPECT_FALSE(pressed->decision->hand_on());
    }
    // Nobody reads the events here: the keyboard goes on by itself.
    window_.tap(XK_a);
    EXPECT_EQ(window_.presses_until(XK_a), c.window_gets_it ? std::vector<KeySym>{XK_Escape} : std::vector<KeySym>{});
    for (const auto& event : events_until_sentinel()) {
      if (event.id != id || event.state != HotkeyState::Pressed) continue;
      fired = true;
      // Not held: taking it changes nothing for the window.
      if (event.decision) event.decision->take();
    }
    EXPECT_EQ(fired, c.fires);
  }
}

// A press the keyboard holds for a decision is answered whatever changed
// since the server held it: one whose hotkey is unregistered while it waits
// for an owner that never answers, and one the server held just before the
// hotkey's grab went (its copy read once the grab is gone), reach the
// window at once.
TEST_F(HotkeyManagerTest, APressHeldAcrossItsHotkeysUnregistrationIsHandedOnAtOnce) {
  ASSERT_NO_FATAL_FAILURE(restart_with(nullptr, std::chrono::hours(1)));
  struct Case {
    const char* name;
    bool as_the_grab_goes;
  };
  for (const Case& c : {Case{"held, then unregistered", false}, Case{"held as the grab goes", true}}) {
    SCOPED_TRACE(c.name);
    const auto id = *manager_->register_hotkey(hotkey("escape"), PressRole::DecidedPerPress);
    arm_decisions();
    std::optional<HotkeyEvent> kept;  // never answered
    if (!c.as_the_grab_goes) {
      window_.tap(XK_Escape);
      kept = decided_press(*manager_, id);
      ASSERT_TRUE(kept);
      ASSERT_TRUE(manager_->unregister(id));
    } else {
      // While another client holds the server, the listener's requests wait
      // and the press comes under the grab it is taking off: the listener
      // reads the press's copy after, or just before, the grab is gone.
      Display* other = XOpenDisplay(display_.name().c_str());
      ASSERT_NE(other, nullptr);
      XGrabServer(other);
      XSync(other, False);
      std::thread unregister([&] { EXPECT_TRUE(manager_->unregister(id)); });
      XTestFakeKeyEvent(other, XKeysymToKeycode(other, XK_Escape), True, CurrentTime);
      XTestFakeKeyEvent(other, XKeysymToKeycode(other, XK_Escape), False, CurrentTime);
      XSync(other, False);
      XUngrabServer(other);
      XSync(other, False);
      unregister.join();
      XCloseDisplay(other);
    }
    window_.tap(XK_a);
    EXPECT_EQ(window_.presses_until(XK_a), (std::vector<KeySym>{XK_Escape}));
  }
}

// A press the server held just as the decisions were disarmed (the
// listener reads its copy once its key is grabbed again without a hold) is
// still the owner's to decide: taken, the window never sees it.
TEST_F(HotkeyManagerTest, APressHeldAsTheDecisionsAreDisarmedIsStillTheOwnersToDecide) {
  ASSERT_NO_FATAL_FAILURE(restart_with(nullptr, std::chrono::hours(1)));
  const auto id = *manager_->register_hotkey(hotkey("escape"), PressRole::DecidedPerPress);
  const auto arming = arm_decisions();
  // While another client holds the server, the listener waits in its
  // change of the grabs, and the press comes under the old grab.
  Display* other = XOpenDisplay(display_.name().c_str());
  ASSERT_NE(other, nullptr);
  XGrabServer(other);
  XSync(other, False);
  std::thread disarm([&] { manager_->disarm(arming, Unarmed::Taken); });
  EXPECT_TRUE(wait_for([]() -> std::optional<bool> {
    if (hook_thread_polls(1)) return true;
    return std::nullopt;
  }));
  XTestFakeKeyEvent(other, XKeysymToKeycode(other, XK_Escape), True, CurrentTime);
  XTestFakeKeyEvent(other, XKeysymToKeycode(other, XK_Escape), False, CurrentTime);
  XSync(other, False);
  XUngrabServer(other);
  XSync(other, False);
  disarm.join();
  XCloseDisplay(other);
  auto pressed = decided_press(*manager_, id);
  ASSERT_TRUE(pressed);
  EXPECT_TRUE(pressed->decision->take());
  window_.tap(XK_a);
  EXPECT_EQ(window_.presses_until(XK_a), std::vector<KeySym>{});
}

// The server handles a hotkey pressed while the keyboard waits for the
// owner's decision on an earlier press only after the answer: the press
// still counts then, behind that press. (Several rounds: the listener may
// read the later press before or after the answer.)
TEST_F(HotkeyManagerTest, AHotkeyPressedWhileTheKeyboardWaitsForADecisionCountsAfterTheAnswer) {
  ASSERT_NO_FATAL_FAILURE(restart_with(nullptr, std::chrono::hours(1)));
  const auto cancel = *manager_->register_hotkey(hotkey("escape"), PressRole::DecidedPerPress);
  const auto dictation = *manager_->register_hotkey(hotkey("ctrl+space"));
  arm_decisions();
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    window_.tap(XK_Escape);
    auto held = decided_press(*manager_, cancel);
    ASSERT_TRUE(held);
    const std::uint64_t wakeups = wakeups_of_threads("pello-keys-hook");
    window_.press(XK_Control_L);
    window_.tap(XK_space);
    window_.release(XK_Control_L);
    // The listener has read some of them and waits for more input.
    EXPECT_TRUE(wait_for([&]() -> std::optional<bool> {
      if (wakeups_of_threads("pello-keys-hook") > wakeups && hook_thread_polls(3)) return true;
      return std::nullopt;
    }));
    EXPECT_FALSE(held->decision->hand_on());
    EXPECT_EQ(events_until_sentinel(), (std::vector<HotkeyEvent>{{cancel, HotkeyState::Released},
                                                                 {dictation, HotkeyState::Pressed},
                                                                 {dictation, HotkeyState::Released}}));
    window_.tap(XK_a);
    EXPECT_EQ(window_.presses_until(XK_a), (std::vector<KeySym>{XK_Escape, XK_Control_L}));
  }
}

// While another program holds the keyboard (a screen locker, a password
// prompt, an open menu), the hotkeys' presses are that program's: no
// hotkey fires, also when the key is let go after the program let go of
// the keyboard; once it has, the hotkey fires again.
TEST_F(HotkeyManagerTest, AKeyboardAnotherProgramHoldsKeepsTheHotkeysToIt) {
  const auto id = *manager_->register_hotkey(hotkey("ctrl+space"));
  Display* other = XOpenDisplay(display_.name().c_str());
  ASSERT_NE(other, nullptr);
  const Window root = DefaultRootWindow(other);
  const auto presses_of_other = [&] {
    std::vector<KeySym> presses;
    XSync(other, False);
    while (XPending(other) > 0) {
      XEvent event;
      XNextEvent(other, &event);
      if (event.type == KeyPress)
        presses.push_back(XkbKeycodeToKeysym(other, static_cast<KeyCode>(event.xkey.keycode), 0, 0));
    }
    return presses;
  };
  for (const bool released_under_the_grab : {true, false}) {
    SCOPED_TRACE(released_under_the_grab ? "released under the grab" : "released after the grab");
    ASSERT_EQ(XGrabKeyboard(other, root, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
    XSync(other, False);
    window_.press(XK_Control_L);
    window_.press(XK_space);
    if (released_under_the_grab) window_.release(XK_space);
    EXPECT_TRUE(wait_for([&]() -> std::optional<bool> {
      const auto got = presses_of_other();
      if (std::find(got.begin(), got.end(), XK_space) != got.end()) return true;
      return std::nullopt;
    }));
    XUngrabKeyboard(other, CurrentTime);
    XSync(other, False);
    if (!released_under_the_grab) window_.release(XK_space);
    window_.release(XK_Control_L);
    EXPECT_TRUE(events_until_sentinel().empty());

    window_.press(XK_Control_L);
    window_.tap(XK_space);
    window_.release(XK_Control_L);
    EXPECT_EQ(events_until_sentinel(),
              (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}, {id, HotkeyState::Released}}));
  }
  XCloseDisplay(other);
}

// With no input the listener's and the dispatch threads sleep: an idle
// application must not wake up for them (a poll with a time-out would wake
// them a hundred times a second), and a key still arrives at once.
TEST_F(HotkeyManagerTest, IdleThreadsSleepUntilAKeyComes) {
  const auto id = *manager_->register_hotkey(hotkey("ctrl+space"));
  const std::uint64_t hook = wakeups_of_threads("pello-keys-hook");
  const std::uint64_t dispatch = wakeups_of_threads("pello-keys-dispatch");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(wakeups_of_threads("pello-keys-hook") - hook, 2u);
  EXPECT_LE(wakeups_of_threads("pello-keys-dispatch") - dispatch, 2u);
  window_.press(XK_Control_L);
  window_.tap(XK_space);
  window_.release(XK_Control_L);
  EXPECT_EQ(events_until_sentinel(),
            (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}, {id, HotkeyState::Released}}));
}

TEST_F(HotkeyManagerTest, StoppingEndsItsThreadsAndReleasesTheGrabs) {
  ASSERT_TRUE(manager_->register_hotkey(hotkey("ctrl+space")));
  const auto threads_running = thread_count();
  const auto started = Clock::now();
  manager_.reset();
  const auto took = Clock::now() - started;
  EXPECT_EQ(thread_count(), threads_running - 2);  // the dispatch and hook threads
  EXPECT_LT(took, std::chrono::seconds(1));         // no waiting on a receive or poll time-out

  window_.press(XK_Control_L);
  window_.tap(XK_space);
  window_.release(XK_Control_L);
  window_.tap(XK_a);
  EXPECT_EQ(window_.presses_until(XK_a), (std::vector<KeySym>{XK_Control_L, XK_space}));
}

TEST(KeyboardListenerLifetime, WithoutADisplayOrRecordingItFails) {
  auto no_display = HotkeyManager::start({{":9999"}});
  ASSERT_FALSE(no_display.has_value());
  EXPECT_EQ(no_display.error().kind, HotkeyError::Kind::Platform);
  EXPECT_EQ(to_string(no_display.error()),
            "Platform error: Failed to install keyboard hook: cannot open X display \":9999\"");

  PrivateDisplay without_record({"-extension", "RECORD"});
  ASSERT_FALSE(without_record.name().empty());
  const auto threads_before = thread_count();
  auto no_record = KeyboardListener::start(nullptr, {without_record.name()});
  ASSERT_FALSE(no_record.has_value());
  EXPECT_EQ(to_string(no_record.error()),
            "Platform error: Failed to install keyboard hook: the X server has no RECORD extension");
  EXPECT_EQ(thread_count(), threads_before);
}

TEST(KeyboardListenerLifetime, TheServerGoingAwayEndsTheListenerNotTheProcess) {
  auto display = std::make_unique<PrivateDisplay>();
  ASSERT_FALSE(display->name().empty());
  auto listener = KeyboardListener::start(std::make_shared<HookFilter>(), {display->name()});
  ASSERT_TRUE(listener.has_value()) << to_string(listener.error());
  display.reset();
  const auto received = listener->events().recv_for(kWait);
  ASSERT_FALSE(received.has_value());
  EXPECT_EQ(received.error(), RecvError::Disconnected);
  listener->stop();
}

}  // namespace
}  // namespace vumo::pello_keys
