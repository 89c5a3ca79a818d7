#include "paste_input/input.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/input/fake_keyboard.h"
#include "tests/support/jump_clock.h"

namespace vumo::paste_input {
namespace {

using platform::Key;
using platform::KeyDirection;
using platform::KeyEvent;
using settings::AutoSubmitKey;
using settings::PasteMethod;
using namespace std::chrono_literals;

KeyEvent press(Key k) { return KeyEvent::key_event(k, KeyDirection::Press); }
KeyEvent release(Key k) { return KeyEvent::key_event(k, KeyDirection::Release); }
KeyEvent click(Key k) { return KeyEvent::key_event(k, KeyDirection::Click); }
KeyEvent character(char32_t c) { return KeyEvent::character_event(c); }

// Notes how many events had been sent when each wait began.
class WaitRecorder final : public Clock {
 public:
  explicit WaitRecorder(platform::FakeKeyboard& k) : keyboard_(k) {}
  time_point now() const override { return time_point(); }
  std::chrono::system_clock::time_point system_now() const override { return {}; }
  bool sleep_until(time_point deadline, const CancelToken&) override {
    waits.push_back({keyboard_.sent().size(), std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now())});
    return true;
  }
  std::vector<std::pair<std::size_t, std::chrono::milliseconds>> waits;

 private:
  platform::FakeKeyboard& keyboard_;
};

// At exit the keyboard goes (its end lets go of every key it pressed or
// left down), but not from under an operation that holds it: a chord in
// its hold finishes first. Nothing can send keys afterwards.
TEST(InputSimulatorClose, DestroysTheKeyboardOnceNoOperationHoldsItAndRefusesLaterOnes) {
  struct Watched final : platform::KeyboardSimulator {
    explicit Watched(bool& gone) : gone_(gone) {}
    ~Watched() override { gone_ = true; }
    std::expected<void, std::string> send_batch(std::span<const KeyEvent>, const BatchHooks&) override {
      return {};
    }
    std::expected<bool, std::string> any_key_down() override { return false; }
    std::optional<std::uint64_t> focused_window() override { return 1; }
    bool& gone_;
  };
  bool gone = false;
  InputSimulator simulator;
  simulator.install(std::make_unique<Watched>(gone));
  {
    auto held = simulator.lock();
    ASSERT_TRUE(held);
    std::thread closer([&] { EXPECT_FALSE(simulator.close(1ms)); });
    closer.join();
    EXPECT_FALSE(gone);
  }
  EXPECT_TRUE(simulator.close(1s));
  EXPECT_TRUE(gone);
  const auto after = simulator.lock();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "Input simulator state is not initialized");
  EXPECT_FALSE(simulator.try_lock());
}

// The keyboard's end may wait for an operation that waits for the
// simulator meanwhile (its own thread telling a text through the paste
// step's lock, which that operation's text holds): the operation is
// refused at once rather than waited for, which would never end.
TEST(InputSimulatorClose, AnOperationThatTheKeyboardsEndWaitsForIsRefusedAtOnce) {
  InputSimulator simulator;
  struct WaitsForAnOperation final : platform::KeyboardSimulator {
    explicit WaitsForAnOperation(InputSimulator& s, std::optional<bool>& got) : simulator(s), got(got) {}
    ~WaitsForAnOperation() override {
      // Detached: should it wait for the simulator, this end returns after
      // the bound, and the failure shows instead of a hang.
      auto done = std::make_shared<std::promise<bool>>();
      auto operation = done->get_future();
      std::thread([&s = simulator, done] { done->set_value(s.lock().has_value()); }).detach();
      if (operation.wait_for(5s) == std::future_status::ready) got = operation.get();
    }
    std::expected<void, std::string> send_batch(std::span<const KeyEvent>, const BatchHooks&) override {
      return {};
    }
    std::expected<bool, std::string> any_key_down() override { return false; }
    std::optional<std::uint64_t> focused_window() override { return 1; }
    InputSimulator& simulator;
    std::optional<bool>& got;  // whether the operation got the keyboard; none: it waited
  };
  std::optional<bool> got;
  simulator.install(std::make_unique<WaitsForAnOperation>(simulator, got));
  EXPECT_TRUE(simulator.close(1s));
  EXPECT_EQ(got, std::optional<bool>(false));
}

// The chord's modifiers go up right after its key, in the same batch, so a
// key the user presses after it never gets them; the wait comes after.
TEST(PasteChord, GoesOutAsOneBatchWithItsModifiersUpAtOnceAndWaitsAfterIt) {
  struct Case {
    PasteMethod method;
    std::vector<KeyEvent> events;
  };
  const std::vector<Case> cases = {
      {PasteMethod::CtrlV, {press(Key::Control), click(Key::V), release(Key::Control)}},
      {PasteMethod::ShiftInsert, {press(Key::Shift), click(Key::Insert), release(Key::Shift)}},
      {PasteMethod::CtrlShiftV,
       {press(Key::Control), press(Key::Shift), click(Key::V), release(Key::Shift), release(Key::Control)}},
  };
  for (const Case& c : cases) {
    platform::FakeKeyboard keyboard;
    WaitRecorder clock(keyboard);
    ASSERT_TRUE(send_paste_chord(keyboard, c.method, clock));
    EXPECT_EQ(keyboard.sent(), c.events);
    EXPECT_EQ(keyboard.batches(), 1u);
    ASSERT_EQ(clock.waits.size(), 1u);
    EXPECT_EQ(clock.waits[0].first, c.events.size());
    EXPECT_EQ(clock.waits[0].second, 100ms);
  }
}

TEST(PasteChord, AFailingStepReleasesTheModifiersItPressed) {
  struct Case {
    PasteMethod method;
    KeyEvent failing;
    std::string error;
    std::vector<KeyEvent> sent;
  };
  const std::vector<Case> cases = {
      {PasteMethod::CtrlV, click(Key::V), "Failed to click V key: boom", {press(Key::Control), release(Key::Control)}},
      {PasteMethod::CtrlShiftV, click(Key::V), "Failed to click V key: boom",
       {press(Key::Control), press(Key::Shift), release(Key::Shift), release(Key::Control)}},
      {PasteMethod::CtrlShiftV, press(Key::Shift), "Failed to press Shift key: boom",
       {press(Key::Control), release(Key::Control)}},
      {PasteMethod::ShiftInsert, click(Key::Insert), "Failed to click Insert key: boom",
       {press(Key::Shift), release(Key::Shift)}},
  };
  for (const Case& c : cases) {
    platform::FakeKeyboard keyboard;
    keyboard.fail_on(c.failing, "boom");
    testing::JumpClock clock;
    auto sent = send_paste_chord(keyboard, c.method, clock);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.error);
    EXPECT_EQ(keyboard.sent(), c.sent);
  }
}

TEST(SubmitKey, SendsItsKeysAsOneBatchWithoutWaiting) {
  struct Case {
    AutoSubmitKey key;
    std::vector<KeyEvent> events;
  };
  for (const Case& c : std::vector<Case>{
           {AutoSubmitKey::Enter, {press(Key::Return), release(Key::Return)}},
           {AutoSubmitKey::CtrlEnter, {press(Key::Control), press(Key::Return), release(Key::Return), release(Key::Control)}},
           {AutoSubmitKey::CmdEnter, {press(Key::Meta), press(Key::Return), release(Key::Return), release(Key::Meta)}}}) {
    platform::FakeKeyboard keyboard;
    ASSERT_TRUE(send_auto_submit_key(keyboard, c.key));
    EXPECT_EQ(keyboard.sent(), c.events);
    EXPECT_EQ(keyboard.batches(), 1u);
  }
  platform::FakeKeyboard keyboard;
  keyboard.fail_on(press(Key::Return), "boom");
  auto sent = send_auto_submit_key(keyboard, AutoSubmitKey::CtrlEnter);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Failed to press Return key: boom");
  EXPECT_EQ(keyboard.sent(), (std::vector<KeyEvent>{press(Key::Control), release(Key::Control)}));
}

TEST(TypeText, SendsTheWholeTextAsOneBatch) {
  platform::FakeKeyboard keyboard;
  ASSERT_TRUE(type_text(keyboard, "a\tb\né😀"));
  EXPECT_EQ(keyboard.sent(), (std::vector<KeyEvent>{character(U'a'), click(Key::Tab), character(U'b'),
                                                     click(Key::Return), character(U'é'), character(U'😀')}));
  EXPECT_EQ(keyboard.batches(), 1u);
}

// Line ends as the paste gives them, whichever convention the text
// follows; no other control character stops the text.
TEST(TypeText, LineEndsAreOneReturnAndOtherControlsTypeNothing) {
  struct Case {
    std::string text;
    std::vector<KeyEvent> events;
  };
  const Case cases[] = {
      {"a\r\nb", {character(U'a'), click(Key::Return), character(U'b')}},
      {"a\rb", {character(U'a'), click(Key::Return), character(U'b')}},
      {"a\r\rb\r", {character(U'a'), click(Key::Return), click(Key::Return), character(U'b'), click(Key::Return)}},
      {"a\n\r\nb", {character(U'a'), click(Key::Return), click(Key::Return), character(U'b')}},
      {"a\x1b\x07\x7f\x01" "b", {character(U'a'), character(U'b')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    platform::FakeKeyboard keyboard;
    ASSERT_TRUE(type_text(keyboard, c.text));
    EXPECT_EQ(keyboard.sent(), c.events);
  }
}

TEST(TypeText, ATextWithANulSendsNothing) {
  platform::FakeKeyboard keyboard;
  auto typed = type_text(keyboard, std::string("ab\0c", 4));
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(), "Failed to send text directly: the text contained a null byte");
  EXPECT_TRUE(keyboard.sent().empty());

  keyboard.fail_on(character(U'b'), "refused");
  typed = type_text(keyboard, "ab");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(), "Failed to send text directly: refused");
}

// Runs posted tasks on a thread of its own, or drops them.
class ThreadedMainThread final : public MainThread {
 public:
  explicit ThreadedMainThread(bool drop) : drop_(drop) {}
  void post(std::function<void()> task) override {
    if (drop_) return;  // the task (and its reply sender) is destroyed unrun
    threads_.emplace_back(std::move(task));
  }

 private:
  bool drop_;
  std::vector<std::jthread> threads_;
};

TEST(MainThreadOperations, ReportAMissingSimulatorAndADroppedRequest) {
  InputSimulator empty;
  testing::JumpClock clock;
  ThreadedMainThread runs(false);
  auto chord = run_paste_chord(runs, empty, PasteMethod::CtrlV, clock);
  ASSERT_FALSE(chord);
  EXPECT_EQ(chord.error(), "Input simulator state is not initialized");
  EXPECT_EQ(type_text_directly(empty, "x", clock, {}, nullptr).error().message, "Input simulator state is not initialized");
  EXPECT_EQ(run_auto_submit(runs, empty, AutoSubmitKey::Enter, std::nullopt).error(),
            "Input simulator state is not initialized");

  InputSimulator simulator;
  auto keyboard = std::make_unique<platform::FakeKeyboard>();
  auto* fake = keyboard.get();
  simulator.install(std::move(keyboard));
  ThreadedMainThread drops(true);
  EXPECT_EQ(run_paste_chord(drops, simulator, PasteMethod::CtrlV, clock).error(),
            "Main thread dropped the input request");
  EXPECT_TRUE(fake->sent().empty());
  ASSERT_TRUE(type_text_directly(simulator, "hi", clock, {}, nullptr));
  EXPECT_EQ(fake->sent().size(), 2u);
}

// A text typed into a window that takes its time (its keyboard waits in the
// middle of a text) holds up neither the reading of the focused window nor
// the application's end: the end stops the typing and gets the keyboard,
// and the failure tells what was not typed.
TEST(TypeTextDirectly, AWindowThatTakesItsTimeHoldsUpNeitherTheFocusReadNorTheEnd) {
  InputSimulator simulator;
  auto keyboard = std::make_unique<platform::FakeKeyboard>();
  auto* fake = keyboard.get();
  fake->focus(7);
  simulator.install(std::move(keyboard));
  std::promise<void> waiting;
  fake->on_sent([&, first = true](const KeyEvent&) mutable {
    if (!first) return;
    first = false;
    waiting.set_value();
    // The window's answer never comes; only a stop ends the wait (within
    // a limit, so that a failure shows instead of a hang).
    for (int i = 0; i < 10000 && !fake->stopped(); ++i) std::this_thread::sleep_for(1ms);
  });
  testing::JumpClock clock;
  std::expected<Typed, TypingFailed> typed;
  std::jthread typing([&] { typed = type_text_directly(simulator, "ab\r\ncd", clock, {}, nullptr); });
  waiting.get_future().wait();
  auto focus = std::async(std::launch::async, [&] { return simulator.focused_window(); });
  ASSERT_EQ(focus.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(focus.get(), std::optional<std::uint64_t>(7));
  auto closed = std::async(std::launch::async, [&] { return simulator.close(1s); });
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(closed.get());
  typing.join();
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().rest, "b\r\ncd");
  EXPECT_EQ(typed.error().message, "Failed to send text directly: typing was stopped");
}

// No other program's key comes between the look at the keys and the
// chord, and no grab begins between them: a key held, or another program
// holding the keyboard, sends nothing. The hold ends before the chord's
// wait.
TEST(MainThreadOperations, TheChordWhileKeysAreUpKeepsOtherProgramsOutFromTheLookToItsKeys) {
  enum class Keyboard { Rests, KeyHeld, GrabbedElsewhere };
  for (const Keyboard state : {Keyboard::Rests, Keyboard::KeyHeld, Keyboard::GrabbedElsewhere}) {
    SCOPED_TRACE(static_cast<int>(state));
    InputSimulator simulator;
    auto keyboard = std::make_unique<platform::FakeKeyboard>();
    auto* fake = keyboard.get();
    simulator.install(std::move(keyboard));
    fake->hold_keys(state == Keyboard::KeyHeld);
    if (state == Keyboard::GrabbedElsewhere) fake->grab_elsewhere();
    std::vector<std::pair<KeyEvent, bool>> seen;  // each event, and whether others were out
    fake->on_sent([&](const KeyEvent& e) { seen.emplace_back(e, fake->others_out()); });
    testing::JumpClock clock;
    ThreadedMainThread runs(false);
    auto look = run_paste_chord_while_keys_up(runs, simulator, PasteMethod::CtrlV, clock);
    ASSERT_TRUE(look);
    EXPECT_EQ(*look, state == Keyboard::Rests       ? ChordLook::Sent
                     : state == Keyboard::KeyHeld ? ChordLook::KeysDown
                                                  : ChordLook::GrabbedElsewhere);
    const std::vector<std::pair<KeyEvent, bool>> expected = {
        {press(Key::Control), true}, {click(Key::V), true}, {release(Key::Control), true}};
    EXPECT_EQ(seen, state == Keyboard::Rests ? expected : decltype(expected){});
    EXPECT_FALSE(fake->others_out());
  }
}

}  // namespace
}  // namespace vumo::paste_input
