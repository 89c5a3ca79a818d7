/*
 * Runs the shortcut code against a harness that stands in for the settings, the service, the
 * hotkey manager and the coordinator. The tests go from the handler, called directly, through the
 * two keyboard implementations to the dispatchers and the cancel shortcut. Service events reach
 * the coordinator within the call, so those tests read its inputs at once; pello-keys events pass
 * through a manager thread, so those tests wait for a number of inputs or for a clock reading.
 * Cancel tasks queue in the harness until a test runs them, which lets it choose their order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shortcut/handler.h"
#include "shortcut/pello_keys.h"
#include "shortcut/registration.h"
#include "shortcut/service_impl.h"
#include "shortcut/test_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/thread_wakeups.h"

namespace vumo::shortcut {
namespace {

using settings::KeyboardImplementation;
using Impl = KeyboardImplementation;

// The text fills both last fields, so a test gives no more than an id and a key text.
settings::ShortcutBinding binding(const std::string& id, const std::string& text) {
  return settings::ShortcutBinding{id, id, "", text, text};
}

// --- the handler ------------------------------------------------------------

TEST(ShortcutHandler, DictationBindingsGoToTheCoordinatorWithTheActivationSettings) {
  // The handler is called directly here, so no keyboard implementation is needed.
  ShortcutHarness h(Impl::None);
  h.settings.change([](settings::AppSettings& s) {
    s.shortcut_activation = settings::ShortcutActivation::PushToTalk;
    s.hold_threshold_ms = 1500;
  });
  handle_shortcut_event(*h.app, "transcribe", "ctrl+space", true);
  handle_shortcut_event(*h.app, "transcribe", "ctrl+space", false);
  handle_shortcut_event(*h.app, "transcribe_with_post_process", "ctrl+shift+space", true);
  const auto inputs = h.coordinator.inputs();
  ASSERT_EQ(inputs.size(), 3u);
  // The 1500 ms from the settings arrive as a duration, written here as 1 s plus 500,000,000 ns.
  EXPECT_EQ(inputs[0], (DictationInput{"transcribe", "ctrl+space", true, settings::ShortcutActivation::PushToTalk,
                                       std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000), false,
                                       std::nullopt}));
  EXPECT_FALSE(inputs[1].is_pressed);
  EXPECT_EQ(inputs[2].binding_id, "transcribe_with_post_process");
}

// The cancel key's press cancels, and is taken from the focused window,
// only when the coordinator finds the recording still open to it; a press
// the keyboard already handed on (its time limit passed) cancels nothing.
TEST(ShortcutHandler, TheCancelKeysPressIsTakenOnlyWhenItCancels) {
  // `answered_before` is empty while the keyboard still waits for an answer; a value means the
  // press was settled before the handler saw it.
  struct Case {
    const char* name;
    bool recording;
    bool open;
    std::optional<bool> answered_before;
    bool cancels;
  };
  // The first row meets all conditions, and each later row changes one of them, so a failure names
  // the condition that was not honoured.
  const Case cases[] = {
      {"a recording open to the key", true, true, std::nullopt, true},
      {"a recording a key before it ended", true, false, std::nullopt, false},
      {"nothing records", false, true, std::nullopt, false},
      {"handed on at the keyboard's time limit", true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShortcutHarness h(Impl::None);
    h.recording = c.recording;
    h.coordinator.cancel_key_open = c.open;
    // The test shares the outcome with the decision, so it can read the answer after the handler
    // is done.
    auto outcome = std::make_shared<pello_keys::PressDecision::Outcome>(nullptr);
    if (c.answered_before) outcome->settle(*c.answered_before);
    handle_shortcut_event(*h.app, "cancel", "escape", true, 1000, false,
                          std::make_shared<pello_keys::PressDecision>(outcome));
    EXPECT_EQ(h.cancels.load(), c.cancels ? 1 : 0);
    // An answer is expected in each row, also when nothing is cancelled; an empty one would leave
    // the keyboard waiting. In the last row the earlier false must survive.
    EXPECT_EQ(outcome->answer(), std::optional<bool>(c.cancels));
  }
}

TEST(ShortcutHandler, CancelRunsOnlyOnAPressWhileRecordingAndUnknownIdsAreLogged) {
  ShortcutHarness h(Impl::None);
  testing::LogCapture logs(1, 4);
  handle_shortcut_event(*h.app, "cancel", "escape", true);  // idle
  h.recording = true;
  handle_shortcut_event(*h.app, "cancel", "escape", true);
  // A release while recording must not count: of the three events, the press during the recording
  // is the one that cancels.
  handle_shortcut_event(*h.app, "cancel", "escape", false);
  EXPECT_EQ(h.cancels.load(), 1);

  // Ids are matched exactly, so the capital T makes this an unknown id that is logged and never
  // reaches the coordinator.
  handle_shortcut_event(*h.app, "Transcribe", "ctrl+space", true);
  EXPECT_TRUE(h.coordinator.inputs().empty());
  EXPECT_TRUE(logs.contains(
      "No action defined in ACTION_MAP for shortcut ID 'Transcribe'. Shortcut: 'ctrl+space', Pressed: true"));

  handle_shortcut_event(*h.app, "test", "f5", true);
  handle_shortcut_event(*h.app, "test", "f5", false);
  EXPECT_TRUE(logs.contains("Shortcut ID 'test': Started - f5 (App: Vumo)"));
  EXPECT_TRUE(logs.contains("Shortcut ID 'test': Stopped - f5 (App: Vumo)"));

  // With no coordinator the press is dropped with a log line instead of being passed to a null
  // object.
  h.coordinator_present = false;
  handle_shortcut_event(*h.app, "transcribe", "ctrl+space", true);
  EXPECT_TRUE(logs.contains("TranscriptionCoordinator is not initialized"));
}

// --- the global-shortcut service implementation --------------------------------

TEST(ServiceShortcuts, ValidationRefusesWhatTheServiceCannotHold) {
  struct Case {
    const char* text;
    const char* error;  // null: accepted
  };
  // The rows cover each refusal, and "Function+A" shows that words are compared without regard to
  // case. "X11" is the service's name as the message inserts it.
  const Case cases[] = {
      {"ctrl+space", nullptr},
      {"ctrl+shift", "X11 shortcuts must include a main key (letter, number, F-key, etc.) in addition to modifiers"},
      {"fn+f5", "The 'fn' key is not supported by X11 global shortcuts"},
      {"Function+A", "The 'fn' key is not supported by X11 global shortcuts"},
      {"  ", "Shortcut cannot be empty"},
      {"ctrl+", "Failed to parse shortcut 'ctrl+': empty key name in \"ctrl+\""},
      {"ctrl+nokey", "Failed to parse shortcut 'ctrl+nokey': unknown key \"nokey\""},
  };
  for (const auto& c : cases) {
    auto result = validate_service_shortcut(c.text);
    if (!c.error) {
      EXPECT_TRUE(result) << c.text;
    } else {
      // An assertion that stops the test is needed here, because reading `error()` of a successful
      // result is undefined.
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(ServiceShortcuts, InitRegistersTheDictationBindingsAndEventsReachTheHandler) {
  ShortcutHarness h(Impl::Framework);
  // A text other than the default proves that start-up takes the binding from the settings.
  h.settings.change([](settings::AppSettings& s) { s.bindings["transcribe"].current_binding = "ctrl+alt+d"; });
  init_service_shortcuts(*h.app);
  // One entry is expected: the cancel binding is skipped, and so is the post-processing one while
  // that setting is off.
  EXPECT_EQ(h.service.registered(), (std::vector<std::string>{"ctrl+alt+d"}));

  // The modifiers are given in another order than at registration; a combination is compared by
  // its parsed value, not by its text.
  ASSERT_TRUE(h.service.press("alt+ctrl+d"));
  ASSERT_TRUE(h.service.release("ctrl+alt+d"));
  auto inputs = h.coordinator.inputs();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].shortcut, "ctrl+alt+d");  // the service's text form
  EXPECT_TRUE(inputs[0].is_pressed);
  EXPECT_FALSE(inputs[1].is_pressed);

  // The same text for a second binding is refused; the first keeps it.
  auto again = register_service_shortcut(*h.app, binding("transcribe_with_post_process", "ctrl+alt+d"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Shortcut 'ctrl+alt+d' is already in use");
  // Makes the service answer as if another program held the key, which has a different message
  // from a duplicate inside this program.
  h.service.refuse_next_registration();
  auto refused = register_service_shortcut(*h.app, binding("transcribe_with_post_process", "f9"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Couldn't register shortcut 'f9': the key combination is held by another program");

  // A handler only answers to its own combination.
  on_service_shortcut_event(*h.app, "transcribe", *shell::parse_accelerator("ctrl+alt+d"),
                            *shell::parse_accelerator("ctrl+alt+e"), shell::ShortcutState::Pressed);
  // Still the two inputs from the press and release above, so the event for "ctrl+alt+e" was
  // dropped.
  EXPECT_EQ(h.coordinator.inputs().size(), 2u);
}

TEST(ServiceShortcuts, InitGoesOnAfterABindingFailsAndHonoursPostProcessing) {
  ShortcutHarness h(Impl::Framework);
  testing::LogCapture logs(1, 4);
  h.settings.change([](settings::AppSettings& s) {
    s.post_process_enabled = true;
    s.bindings["transcribe"].current_binding = "fn+x";
  });
  init_service_shortcuts(*h.app);
  // "fn+x" fails validation, yet the post-processing binding is registered with its default text,
  // so one failure does not end the loop.
  EXPECT_EQ(h.service.registered(), (std::vector<std::string>{"ctrl+shift+space"}));
  EXPECT_TRUE(logs.contains("Failed to register shortcut transcribe during init: The 'fn' key"));
}

// --- the pello-keys implementation -----------------------------------------------

// The manager thread sleeps until a command or a hotkey event comes, and an
// event reaches the handler without waiting for a poll.
TEST(PelloKeysShortcuts, ManagerThreadSleepsWhileIdle) {
  ShortcutHarness h(Impl::PelloKeys);
  ASSERT_TRUE(init_pello_keys_shortcuts(*h.app));
  // Linux keeps at most 15 characters of a thread name, so the manager thread is looked up by this
  // shortened form.
  const std::uint64_t before = testing::wakeups_of_threads("pello-keys-mana");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Up to two wake-ups are tolerated. A thread polling every 50 ms would show about six in the 300
  // ms and fail.
  EXPECT_LE(testing::wakeups_of_threads("pello-keys-mana") - before, 2u);
  ASSERT_TRUE(h.fire("ctrl+space", true));
  EXPECT_EQ(h.coordinator.wait_for(1).size(), 1u);
}

TEST(PelloKeysShortcuts, ManagerThreadRegistersAndDeliversPressAndRelease) {
  ShortcutHarness h(Impl::PelloKeys);
  ASSERT_TRUE(init_pello_keys_shortcuts(*h.app));
  // The hotkey manager writes the combination in its own form, "Ctrl+Space", while the coordinator
  // below still gets the binding's own text.
  EXPECT_EQ(h.pello_registered(), (std::vector<std::string>{"Ctrl+Space"}));  // not cancel, no post-processing

  ASSERT_TRUE(h.fire("ctrl+space", true));
  ASSERT_TRUE(h.fire("ctrl+space", false));
  // The events are delivered on the manager thread, so the test waits for both before it looks at
  // them.
  auto inputs = h.coordinator.wait_for(2);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].shortcut, "ctrl+space");
  EXPECT_TRUE(inputs[0].is_pressed);
  EXPECT_FALSE(inputs[1].is_pressed);

  auto state = h.app->pello_keys_state();
  auto duplicate = register_pello_keys_shortcut(*state, binding("transcribe_with_post_process", "ctrl+space"));
  ASSERT_FALSE(duplicate);
  // The message names HotkeyId(0), the hotkey that "transcribe" got at start-up, so the refusal
  // points to the present holder.
  EXPECT_EQ(duplicate.error(), "Failed to register hotkey: Hotkey already registered: Ctrl+Space (id: HotkeyId(0))");
  auto bad = register_pello_keys_shortcut(*state, binding("transcribe_with_post_process", "ctrl+nokey"));
  ASSERT_FALSE(bad);
  // `rfind` from position 0 tests for a prefix; the parser's own words after it are left open.
  EXPECT_EQ(bad.error().rfind("Failed to parse hotkey 'ctrl+nokey': ", 0), 0u) << bad.error();

  EXPECT_TRUE(unregister_pello_keys_shortcut(*h.app, binding("transcribe", "ctrl+space")));
  // Removing a binding that is no longer registered also succeeds, so callers may unregister
  // twice.
  EXPECT_TRUE(unregister_pello_keys_shortcut(*h.app, binding("transcribe", "ctrl+space")));
  EXPECT_TRUE(h.pello_registered().empty());
}

// After a release of a dictation binding the manager asks the hotkey
// manager to read the server's clock past the coordinator's release wait,
// and tells the coordinator how far the keys are read only after every
// event the reading covers.
TEST(PelloKeysShortcuts, AfterADictationReleaseTheCoordinatorLearnsHowFarTheKeysAreRead) {
  ShortcutHarness h(Impl::PelloKeys);
  // With a wait of 50 ms, the release at 2000 makes the manager ask for the clock to be read up to
  // 2000 + 50 = 2050.
  h.coordinator.wait = std::chrono::milliseconds(50);
  ASSERT_TRUE(init_pello_keys_shortcuts(*h.app));
  ASSERT_TRUE(h.fire("ctrl+space", true, 1000));
  ASSERT_TRUE(h.fire("ctrl+space", false, 2000));
  auto inputs = h.coordinator.wait_for(2);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_TRUE(inputs[1].keys_read_reported);
  EXPECT_EQ(inputs[1].key_time, std::optional<std::uint32_t>(2000));
  // A press the listener read before its clock reached 2050 goes first.
  {
    std::lock_guard lock(h.hotkeys->mutex);
    // The press at 2030 lies between the release and the requested 2050, so it has to be reported
    // before the reading is.
    h.hotkeys->events.push_back({pello_keys::HotkeyId{0}, pello_keys::HotkeyState::Pressed, 2030});
  }
  FakeHotkeyRegistry::read(*h.hotkeys, 2050);
  EXPECT_EQ(h.coordinator.wait_for_read(2050),
            (std::vector<std::string>{"press 1000", "release 2000", "press 2030", "read 2050"}));
  std::lock_guard lock(h.hotkeys->mutex);
  // The list holds one request although there were two presses and one release.
  EXPECT_EQ(h.hotkeys->clock_requests, (std::vector<std::uint32_t>{2050}));  // none for the presses
}

// Asked to catch up with the present (a full cancel), the manager's
// listener gets a request for a fresh reading of the server's clock; the
// coordinator learns that the reading was read only after every event the
// listener read before it. Without pello-keys nothing can catch up.
TEST(PelloKeysShortcuts, TheCoordinatorLearnsOfAReadingOfThePresentAfterTheKeysBeforeIt) {
  // This harness uses the service, so there is no manager whose keys could be read.
  ShortcutHarness none(Impl::Framework);
  EXPECT_EQ(read_keys_to_present(*none.app), std::nullopt);

  ShortcutHarness h(Impl::PelloKeys);
  ASSERT_TRUE(init_pello_keys_shortcuts(*h.app));
  const auto reading = read_keys_to_present(*h.app);
  // Readings are numbered from 1, and the number lets an answer be matched to its request.
  ASSERT_EQ(reading, std::optional<std::uint64_t>(1));
  EXPECT_EQ(read_keys_to_present(*h.app), std::optional<std::uint64_t>(2));  // each request a reading of its own
  {
    // The press the server had when the reading was asked for, read first.
    std::lock_guard lock(h.hotkeys->mutex);
    h.hotkeys->events.push_back({pello_keys::HotkeyId{0}, pello_keys::HotkeyState::Pressed, 2990});
  }
  // The reading carries the number of the first request, which shows up as "#1" in the
  // coordinator's order; a reading made without a number has no such mark.
  FakeHotkeyRegistry::read(*h.hotkeys, 3000, *reading);
  EXPECT_EQ(h.coordinator.wait_for_read(3000), (std::vector<std::string>{"press 2990", "read 3000 #1"}));
}

// A dictation binding's press arms the decisions on the cancel key's
// presses; once the coordinator has handled the release (asked behind it),
// the manager ends that arming: the cancel key is taken while the recording
// goes on, and left to the window when the release ended it.
TEST(PelloKeysShortcuts, ADictationsReleaseDisarmsTheCancelKeyOnceTheCoordinatorHandledIt) {
  using pello_keys::PressRole;
  using pello_keys::Unarmed;
  // Both outcomes run through the same key events; they differ in whether the coordinator still
  // finds the recording open to the cancel key.
  for (const bool recording_open : {true, false}) {
    SCOPED_TRACE(recording_open ? "the recording goes on" : "the release ended it");
    ShortcutHarness h(Impl::PelloKeys);
    h.coordinator.cancel_key_open = recording_open;
    ASSERT_TRUE(init_pello_keys_shortcuts(*h.app));
    // Start-up leaves the cancel binding out, so the test adds it; as the second hotkey it gets
    // HotkeyId 1.
    ASSERT_TRUE(register_pello_keys_shortcut(*h.app->pello_keys_state(), binding("cancel", "escape")));
    {
      std::lock_guard lock(h.hotkeys->mutex);
      // The dictation hotkey arms the decisions, and the cancel hotkey is decided press by press.
      EXPECT_EQ(h.hotkeys->roles,
                (std::map<pello_keys::HotkeyId, PressRole>{{pello_keys::HotkeyId{0}, PressRole::ArmsDecisions},
                                                          {pello_keys::HotkeyId{1}, PressRole::DecidedPerPress}}));
    }
    // The 7 identifies the arming. Press and release carry the same number, and the disarming
    // below must name it again.
    ASSERT_TRUE(h.fire("ctrl+space", true, 1000, 7));
    ASSERT_TRUE(h.fire("ctrl+space", false, 2000, 7));
    h.coordinator.wait_for(2);
    std::vector<std::pair<pello_keys::HookFilter::Arming, Unarmed>> disarmed;
    // The disarming follows on the manager thread after the coordinator has its inputs, so the
    // test polls for up to five seconds instead of expecting it at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (disarmed.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The lock is taken after the sleep and let go at the end of each round, so the manager
      // thread can record the disarming in between.
      std::lock_guard lock(h.hotkeys->mutex);
      disarmed = h.hotkeys->disarmed;
    }
    EXPECT_EQ(disarmed, (std::vector<std::pair<pello_keys::HookFilter::Arming, Unarmed>>{
                            {7, recording_open ? Unarmed::Taken : Unarmed::LeftToWindow}}));
    // The question about the cancel key comes last; asked before the release was handled, it would
    // get the answer from before the recording ended.
    EXPECT_EQ(h.coordinator.order(), (std::vector<std::string>{"press 1000", "release 2000", "cancel key"}));
  }
}

TEST(PelloKeysShortcuts, ABindingRegisteredAgainDropsItsEarlierHotkey) {
  ShortcutHarness h(Impl::PelloKeys);
  ASSERT_TRUE(init_pello_keys_shortcuts(*h.app));
  auto state = h.app->pello_keys_state();
  ASSERT_TRUE(register_pello_keys_shortcut(*state, binding("transcribe", "alt+f1")));
  // "Ctrl+Space" from start-up is gone and one hotkey is left. The manager writes alt as "Opt".
  EXPECT_EQ(h.pello_registered(), (std::vector<std::string>{"Opt+F1"}));
  ASSERT_TRUE(unregister_pello_keys_shortcut(*h.app, binding("transcribe", "alt+f1")));
  EXPECT_TRUE(h.pello_registered().empty());
}

TEST(PelloKeysShortcuts, NoHotkeyManagerNoStateAndDispatchersSaySo) {
  ShortcutHarness h(Impl::PelloKeys);
  // The creation of the hotkey manager fails, so no state is stored and later calls have to cope
  // with its absence.
  h.hotkey_manager_fails = true;
  auto started = init_pello_keys_shortcuts(*h.app);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Failed to create HotkeyManager: Platform error: no display");
  EXPECT_EQ(h.app->pello_keys_state(), nullptr);
  EXPECT_EQ(register_shortcut(*h.app, binding("transcribe", "ctrl+space")).error(), "PelloKeysState not initialized");
  // Registering finds the missing state in the dispatcher and unregistering in the pello-keys
  // function; both must give the same text.
  EXPECT_EQ(unregister_shortcut(*h.app, binding("transcribe", "ctrl+space")).error(), "PelloKeysState not initialized");
}

TEST(PelloKeysShortcuts, RecordingEventPayloads) {
  using M = pello_keys::Modifiers;
  using K = pello_keys::Key;
  struct Case {
    std::uint32_t modifiers;
    std::optional<K> key;
    bool down;
    const char* json;
  };
  // A modifier tied to one side is absent from "modifiers" but named in "hotkey_string", as with
  // "ctrl_left". The fn key is the reverse: listed as a modifier, with an empty hotkey string. The
  // third row also shows alt written before shift, whatever order the flags are given in.
  const Case cases[] = {
      {M::CTRL_LEFT, std::nullopt, true,
       R"({"modifiers":[],"key":null,"is_key_down":true,"hotkey_string":"ctrl_left"})"},
      {M::CTRL, K::Space, true, R"({"modifiers":["ctrl"],"key":"space","is_key_down":true,"hotkey_string":"ctrl+space"})"},
      {M::SHIFT_LEFT | M::OPT_RIGHT, K::A, true,
       R"({"modifiers":[],"key":"a","is_key_down":true,"hotkey_string":"alt_right+shift_left+a"})"},
      {0, K::F5, false, R"({"modifiers":[],"key":"f5","is_key_down":false,"hotkey_string":"f5"})"},
      {M::FN, std::nullopt, true, R"({"modifiers":["fn"],"key":null,"is_key_down":true,"hotkey_string":""})"},
  };
  for (const auto& c : cases) {
    const std::string json = pello_keys_event_json(pello_keys::KeyEvent{M{c.modifiers}, c.key, c.down, std::nullopt});
    EXPECT_EQ(json, c.json);
  }
}

// --- dispatch and the cancel shortcut ---------------------------------------------

TEST(CancelShortcut, FollowsTheLastWishWhateverOrderTheTasksRunIn) {
  ShortcutHarness h(Impl::Framework);
  set_cancel_shortcut_wanted(*h.app, true);
  set_cancel_shortcut_wanted(*h.app, false);
  // Takes the queued tasks out without running them, so the test can run them in the wrong order.
  auto tasks = h.tasks.take();
  ASSERT_EQ(tasks.size(), 2u);
  tasks[1]();  // the stop's task first: nothing to change
  tasks[0]();  // the start's task finds the flag false: nothing either
  EXPECT_TRUE(h.service.registered().empty());

  set_cancel_shortcut_wanted(*h.app, true);
  h.tasks.run_all();
  h.tasks.run_all();
  // One "escape" is expected after both runs: a task that finds wish and record in agreement
  // returns without calling the service.
  EXPECT_EQ(h.service.registered(), (std::vector<std::string>{"escape"}));
  // The handler cancels only while something records, so the flag is set before the key is
  // pressed.
  h.recording = true;
  ASSERT_TRUE(h.service.press("escape"));
  EXPECT_EQ(h.cancels.load(), 1);

  set_cancel_shortcut_wanted(*h.app, false);
  h.tasks.run_all();
  EXPECT_TRUE(h.service.registered().empty());
}

TEST(CancelShortcut, UnregistersExactlyWhatItRegistered) {
  ShortcutHarness h(Impl::Framework);
  set_cancel_shortcut_wanted(*h.app, true);
  h.tasks.run_all();
  ASSERT_EQ(h.service.registered(), (std::vector<std::string>{"escape"}));

  // While registered, its text and the keyboard implementation change.
  h.settings.change([](settings::AppSettings& s) {
    // The removal must use the recorded "escape" and the service. Going by these new settings it
    // would reach the none case, which reports success and leaves "escape" grabbed.
    s.bindings["cancel"].current_binding = "ctrl+q";
    s.keyboard_implementation = KeyboardImplementation::None;
  });
  set_cancel_shortcut_wanted(*h.app, false);
  h.tasks.run_all();
  EXPECT_TRUE(h.service.registered().empty());

  // The next registration uses what the settings say now.
  set_cancel_shortcut_wanted(*h.app, true);
  h.tasks.run_all();
  EXPECT_TRUE(h.service.registered().empty());  // none registers nothing
}

TEST(CancelShortcut, FailuresAreRetriedByTheNextTaskAndAMissingBindingIsANoOp) {
  ShortcutHarness h(Impl::Framework);
  testing::LogCapture logs(1, 4);
  h.service.refuse_next_registration();
  set_cancel_shortcut_wanted(*h.app, true);
  h.tasks.run_all();
  EXPECT_TRUE(logs.contains("Failed to register cancel shortcut: Couldn't register shortcut 'escape'"));
  // Schedules a task without storing a wish again: the flag is still true and the record still
  // empty after the refusal, so this task registers the key.
  schedule_cancel_shortcut(*h.app);
  h.tasks.run_all();
  EXPECT_EQ(h.service.registered(), (std::vector<std::string>{"escape"}));

  ShortcutHarness none(Impl::Framework);
  // Without a cancel binding in the settings the task returns before it reaches the service.
  none.settings.change([](settings::AppSettings& s) { s.bindings.erase("cancel"); });
  set_cancel_shortcut_wanted(*none.app, true);
  none.tasks.run_all();
  EXPECT_TRUE(none.service.registered().empty());
}

TEST(RegistrationDispatch, NoneAcceptsEverythingAndChangesNothing) {
  ShortcutHarness h(Impl::None);
  // This text would fail validation in the service implementation; its acceptance shows that the
  // none case does not look at the binding at all.
  EXPECT_TRUE(register_shortcut(*h.app, binding("transcribe", "not a key")));
  EXPECT_TRUE(unregister_shortcut(*h.app, binding("transcribe", "not a key")));
  EXPECT_TRUE(h.service.registered().empty());
}

}  // namespace
}  // namespace vumo::shortcut
