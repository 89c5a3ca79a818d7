#include "transcription_coordinator/coordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace vumo::transcription_coordinator {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;
constexpr auto kPtt = ShortcutActivation::PushToTalk;
constexpr auto kToggle = ShortcutActivation::Toggle;
constexpr auto kHold = ShortcutActivation::HoldOrToggle;

// Records the actions it runs and the phases sent, in one list:
// "start <binding>", "stop <binding>", "<phase>".
class FakeHost final : public CoordinatorHost, public EventSink {
 public:
  std::uint64_t cancel_generation() override { return 0; }
  bool start_action(const std::string& binding, const std::string&, std::uint64_t) override {
    add("start " + binding);
    if (binding == "unknown") return false;
    recording_ = starts_record_;
    return true;
  }
  bool stop_action(const std::string& binding, const std::string&) override {
    add("stop " + binding);
    recording_ = false;
    return binding != "unknown";
  }
  bool start_ahead(const std::string& binding, const std::string&, std::uint64_t) override {
    add("ahead " + binding);
    recording_ = aheads_record_;
    return aheads_record_;
  }
  bool take_over_ahead(const std::string& binding, const std::string&) override {
    add("take over " + binding);
    return recording_;
  }
  void stop_ahead(const std::string& binding, const std::string&) override {
    add("stop-ahead " + binding);
    recording_ = false;
  }
  void drop_press(const std::string& binding, const std::string&, std::chrono::nanoseconds age) override {
    add("drop " + binding + " " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count()) + "s");
  }
  bool is_recording() override { return recording_; }
  void full_cancel() override { add("full cancel"); }
  // A cancel on another thread discards the running recording.
  void discard_recording() { recording_ = false; }
  void prepare_delivery() override { deliveries_.push_back("prepare"); }
  void give_back_delivery() override { deliveries_.push_back("give back"); }
  void emit(std::string_view name, std::string payload) override {
    EXPECT_EQ(name, kRecordingStateEvent);
    auto at = payload.find(":\"");
    add(payload.substr(at + 2, payload.size() - at - 4));
  }
  Log log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  bool starts_record_ = true;
  // Whether a recording started ahead (a press while busy) begins.
  bool aheads_record_ = false;
  // The delivery made ready at a release and given back: "prepare", "give back".
  Log deliveries_;

 private:
  void add(std::string s) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(s));
  }
  mutable std::mutex mutex_;
  Log log_;
  bool recording_ = false;
};

class CoordinatorTest : public ::testing::Test {
 protected:
  Clock::time_point at(int ms) const { return Clock::time_point(std::chrono::seconds(1000)) + std::chrono::milliseconds(ms); }
  void input(bool pressed, int ms, ShortcutActivation mode, int threshold_ms = 300,
             std::string binding = "transcribe", bool cli = false) {
    c_.handle(
        Input{binding, "ctrl+space", pressed, mode, std::chrono::milliseconds(threshold_ms), cli, at(ms), std::nullopt});
  }
  void press(int ms, ShortcutActivation mode, std::string binding = "transcribe") { input(true, ms, mode, 300, binding); }
  void release(int ms, ShortcutActivation mode, std::string binding = "transcribe") { input(false, ms, mode, 300, binding); }
  // The loop reaches the deferred release's deadline.
  void expire() {
    ASSERT_TRUE(c_.deadline());
    c_.expire_deferred_release();
  }
  bool idle() const { return std::holds_alternative<Coordinator::Idle>(c_.stage()); }
  bool busy() const { return std::holds_alternative<Coordinator::Busy>(c_.stage()); }
  bool recording() const { return std::holds_alternative<Coordinator::Recording>(c_.stage()); }
  void drained(int ms) { c_.handle(ProcessingFinished{at(ms)}); }

  vumo::testing::LogCapture logs_;
  FakeHost host_;
  Coordinator c_{host_, host_};
};

TEST_F(CoordinatorTest, PushToTalkStopsFiftyMillisecondsAfterTheRelease) {
  press(0, kPtt);
  release(1000, kPtt);
  EXPECT_EQ(c_.deadline(), at(1050));
  EXPECT_EQ(host_.log(), (Log{"start transcribe", "started"}));
  expire();
  EXPECT_EQ(host_.log(), (Log{"start transcribe", "started", "stop transcribe", "stopped"}));
  EXPECT_TRUE(busy());
}

TEST_F(CoordinatorTest, HoldOrToggleLatchesATapShorterThanTheThresholdAndStopsALongerHold) {
  press(0, kHold);
  release(120, kHold);
  expire();
  EXPECT_EQ(host_.log(), (Log{"start transcribe", "started", "locked"}));
  EXPECT_EQ(logs_.count("Tap (120ms) for 'transcribe': recording locked on until the next press"), 1);
  press(1000, kHold);
  release(1100, kHold);
  EXPECT_EQ(host_.log(), (Log{"start transcribe", "started", "locked", "stop transcribe", "stopped"}));
  EXPECT_EQ(logs_.count("Ignoring input for 'transcribe': pipeline busy"), 1);

  // A hold of exactly the threshold stops.
  c_.handle(ProcessingFinished{});
  press(5000, kHold);
  release(5300, kHold);
  expire();
  EXPECT_EQ(host_.log().back(), "stopped");
}

TEST_F(CoordinatorTest, ToggleStartsLockedIgnoresReleasesAndStopsOnTheSecondPress) {
  press(0, kToggle);
  release(100, kToggle);
  EXPECT_FALSE(c_.deadline());
  press(500, kToggle);
  EXPECT_EQ(host_.log(), (Log{"start transcribe", "started", "locked", "stop transcribe", "stopped"}));
}

TEST_F(CoordinatorTest, AReleaseBouncingIntoAPressIsDroppedAndTheRecordingGoesOn) {
  press(0, kPtt);
  release(500, kPtt);
  press(520, kPtt);
  EXPECT_FALSE(c_.deadline());
  EXPECT_FALSE(logs_.contains("Debounced"));
  EXPECT_EQ(host_.log(), (Log{"start transcribe", "started"}));
  release(900, kPtt);
  expire();
  EXPECT_EQ(host_.log().back(), "stopped");
}

// One dictation bound to its own host and coordinator; times in ms.
struct OneDictation {
  void key(bool pressed, int ms, ShortcutActivation mode) {
    c.handle(Input{"transcribe", "ctrl+space", pressed, mode, 300ms, false,
                   Clock::time_point(1000s) + std::chrono::milliseconds(ms), std::nullopt});
  }
  // What a press of the cancel key finds now.
  std::optional<bool> cancel_key_finds_recording_open() {
    std::optional<bool> open;
    c.handle(CancelKey{[&](bool recording_open) { open = recording_open; }});
    return open;
  }
  FakeHost host;
  Coordinator c{host, host};
};

// The cancel key's press, handled in order after the dictation's keys,
// finds a recording to cancel until a key before it ended that recording:
// the release of a hold (already while its deferral runs), the press that
// stops a tapped or toggled one. A tap that latches the recording on, or a
// release that bounced, leaves it open.
TEST(CoordinatorCancelKey, FindsTheRecordingOpenUntilAKeyBeforeItEndsIt) {
  struct Case {
    const char* name;
    std::function<void(OneDictation&)> keys;
    bool open;
  };
  const Case cases[] = {
      {"nothing records", [](OneDictation&) {}, false},
      {"held", [](OneDictation& r) { r.key(true, 0, kHold); }, true},
      {"a hold released, its deferral running", [](OneDictation& r) { r.key(true, 0, kHold), r.key(false, 1000, kHold); },
       false},
      {"a hold released and stopped",
       [](OneDictation& r) { r.key(true, 0, kHold), r.key(false, 1000, kHold), r.c.expire_deferred_release(); }, false},
      {"push to talk released", [](OneDictation& r) { r.key(true, 0, kPtt), r.key(false, 100, kPtt); }, false},
      {"a release that bounced",
       [](OneDictation& r) { r.key(true, 0, kHold), r.key(false, 1000, kHold), r.key(true, 1020, kHold); }, true},
      {"tapped, its deferral running", [](OneDictation& r) { r.key(true, 0, kHold), r.key(false, 120, kHold); }, true},
      {"tapped and latched on",
       [](OneDictation& r) { r.key(true, 0, kHold), r.key(false, 120, kHold), r.c.expire_deferred_release(); }, true},
      {"tapped, then stopped by a press",
       [](OneDictation& r) {
         r.key(true, 0, kHold), r.key(false, 120, kHold), r.c.expire_deferred_release(), r.key(true, 1000, kHold);
       },
       false},
      {"toggled on", [](OneDictation& r) { r.key(true, 0, kToggle), r.key(false, 100, kToggle); }, true},
      {"toggled off", [](OneDictation& r) { r.key(true, 0, kToggle), r.key(true, 500, kToggle); }, false},
      {"a recording started ahead while busy",
       [](OneDictation& r) {
         r.host.aheads_record_ = true;
         r.key(true, 0, kToggle), r.key(true, 100, kToggle), r.key(true, 2000, kHold);
       },
       true},
      {"a recording started ahead, its hold released",
       [](OneDictation& r) {
         r.host.aheads_record_ = true;
         r.key(true, 0, kToggle), r.key(true, 100, kToggle), r.key(true, 2000, kHold), r.key(false, 3000, kHold);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneDictation run;
    c.keys(run);
    EXPECT_EQ(run.cancel_key_finds_recording_open(), c.open);
  }
}

// A release that will stop the recording unless a press follows within the
// deferral lets the host make the delivery ready meanwhile; a stop takes it
// with the dictation, and whatever else ends the deferral gives it back.
TEST(CoordinatorDelivery, AReleaseThatMayStopPreparesTheDeliveryAndOnlyAStopKeepsIt) {
  struct Case {
    std::string name;
    ShortcutActivation mode;
    std::function<void(OneDictation&)> then;
    Log deliveries;
    bool still_recording;
  };
  const std::vector<Case> cases = {
      {"release, then the deadline stops", kPtt, [](OneDictation& r) { r.key(false, 1000, kPtt); r.c.expire_deferred_release(); },
       {"prepare"}, false},
      {"a bounce within the deferral", kPtt, [](OneDictation& r) { r.key(false, 1000, kPtt); r.key(true, 1020, kPtt); },
       {"prepare", "give back"}, true},
      {"a cancel within the deferral", kPtt, [](OneDictation& r) { r.key(false, 1000, kPtt); r.c.handle(Cancel{true}); },
       {"prepare", "give back"}, false},
      {"a tap that locks the recording on", kHold, [](OneDictation& r) { r.key(false, 120, kHold); r.c.expire_deferred_release(); },
       {}, true},
      {"a hold longer than the threshold", kHold, [](OneDictation& r) { r.key(false, 400, kHold); r.c.expire_deferred_release(); },
       {"prepare"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneDictation run;
    run.key(true, 0, c.mode);
    c.then(run);
    EXPECT_EQ(run.host.deliveries_, c.deliveries);
    EXPECT_EQ(std::holds_alternative<Coordinator::Recording>(run.c.stage()), c.still_recording);
  }
}

// The press came 80 ms after the release, but this thread read both before
// the release's deadline came round: the release stops the recording and
// the press waits for the pipeline, as if read in time.
TEST_F(CoordinatorTest, APressSentAfterTheDeferralIsNotABounceHoweverLateItIsRead) {
  press(0, kPtt);
  release(1000, kPtt);
  press(1080, kPtt);
  EXPECT_EQ(host_.log(), (Log{"start transcribe", "started", "stop transcribe", "stopped", "ahead transcribe"}));
  EXPECT_TRUE(busy());
  EXPECT_TRUE(c_.has_remembered_press());
}

// A listener that fell behind hands over a release and the next press
// together (read at the same moment): the keyboard's own times of the two
// key events decide, not when they were read.
TEST_F(CoordinatorTest, KeyTimesDecideForAListenerThatReadsLate) {
  // The server's clock, near the point where it wraps at 2^32 ms.
  constexpr std::uint32_t kServer = 0xfffe0000u;
  const auto keyed = [&](bool pressed, int read_ms, std::uint32_t key_ms, ShortcutActivation mode) {
    c_.handle(Input{"transcribe", "ctrl+space", pressed, mode, std::chrono::milliseconds(300), false, at(read_ms),
                    kServer + key_ms});
  };
  // Two dictations: released at 1000, pressed again at 1080, both read at 1100.
  keyed(true, 0, 0, kPtt);
  keyed(false, 1100, 1000, kPtt);
  keyed(true, 1100, 1080, kPtt);
  EXPECT_EQ(host_.log(), (Log{"start transcribe", "started", "stop transcribe", "stopped", "ahead transcribe"}));
  EXPECT_TRUE(c_.has_remembered_press());
  c_.handle(Cancel{});
  c_.handle(ProcessingFinished{});

  // A real bounce (20 ms on the keyboard) read late is still a bounce.
  keyed(true, 2000, 5000, kPtt);
  keyed(false, 3100, 6000, kPtt);
  keyed(true, 3100, 6020, kPtt);
  EXPECT_FALSE(c_.deadline());
  EXPECT_EQ(host_.log().back(), "started");

  // A tap and a second press read together, 200 ms apart on the keyboard:
  // no chatter, and the tap (100 ms) latches before the press stops it.
  c_.handle(Cancel{});
  keyed(true, 9000, 20000, kHold);
  keyed(false, 9400, 20100, kHold);
  keyed(true, 9400, 20300, kHold);
  EXPECT_EQ(logs_.count("Tap (100ms) for 'transcribe': recording locked on until the next press"), 1);
  EXPECT_EQ(host_.log().back(), "stopped");

  // Two toggles 40 ms apart across the wrap of the server's clock.
  c_.handle(ProcessingFinished{});
  keyed(true, 12000, 0x1fffb, kToggle);  // 2^32 - 5
  keyed(true, 12000, 0x1fffb + 40, kToggle);
  EXPECT_EQ(host_.log().back(), "stopped");
  EXPECT_FALSE(logs_.contains("Debounced"));
}

TEST_F(CoordinatorTest, KeyChatterIsDebouncedButCommandLineTogglesAreNot) {
  press(0, kToggle);
  press(20, kToggle);
  EXPECT_EQ(logs_.count("Debounced press for 'transcribe'"), 1);
  EXPECT_EQ(host_.log(), (Log{"start transcribe", "started", "locked"}));

  input(true, 40, kToggle, 0, "transcribe", /*cli=*/true);
  EXPECT_EQ(host_.log().back(), "stopped");
}

TEST_F(CoordinatorTest, APressOfTheOtherBindingWhileRecordingIsIgnored) {
  press(0, kHold);
  press(100, kHold, "transcribe_with_post_process");
  release(150, kHold, "transcribe_with_post_process");
  EXPECT_EQ(logs_.count("Ignoring press for 'transcribe_with_post_process': another binding is recording"), 1);
  EXPECT_EQ(host_.log(), (Log{"start transcribe", "started"}));
  EXPECT_FALSE(c_.deadline());
}

// (The host's recordings started ahead do not begin in these tests, unless
// they say so: the press then waits for the pipeline.)
TEST_F(CoordinatorTest, APressWhileBusyIsRememberedAndStartsWhenThePipelineDrains) {
  press(0, kToggle);
  press(100, kToggle);  // stop: busy
  press(200, kToggle);
  EXPECT_EQ(logs_.count("Remembering press for 'transcribe': pipeline busy"), 1);
  press(300, kToggle, "transcribe_with_post_process");
  EXPECT_EQ(logs_.count("Ignoring input for 'transcribe_with_post_process': 'transcribe' is already pending"), 1);
  press(400, kToggle);  // a second tap forgets the queued start
  EXPECT_EQ(logs_.count("Forgetting remembered press for 'transcribe'"), 1);
  EXPECT_FALSE(c_.has_remembered_press());
  press(500, kToggle);
  c_.handle(ProcessingFinished{});
  EXPECT_EQ(logs_.count("Pipeline drained; starting remembered press for 'transcribe'"), 1);
  EXPECT_EQ(host_.log(), (Log{"start transcribe", "started", "locked", "stop transcribe", "stopped",
                              "ahead transcribe", "ahead transcribe", "start transcribe", "started", "locked"}));
}

TEST_F(CoordinatorTest, UnderHoldOrToggleABusyTapStartsLockedAndABusyHoldIsForgotten) {
  press(0, kHold);
  release(1000, kHold);
  expire();  // busy
  press(2000, kHold);
  release(2100, kHold);
  expire();
  EXPECT_EQ(logs_.count("Tap (100ms) for 'transcribe' while busy: will start locked on when the pipeline drains"), 1);
  c_.handle(ProcessingFinished{});
  EXPECT_EQ(host_.log(), (Log{"start transcribe", "started", "stop transcribe", "stopped", "ahead transcribe",
                              "start transcribe", "started", "locked"}));

  press(3000, kHold);  // stop the locked recording: busy again
  press(4000, kHold);
  release(4500, kHold);
  expire();
  EXPECT_EQ(logs_.count("Forgetting remembered press for 'transcribe': released after a 500ms hold while busy"), 1);
  EXPECT_FALSE(c_.has_remembered_press());
  c_.handle(ProcessingFinished{});
  EXPECT_TRUE(idle());
}

// A press while the previous dictation is transcribed records from the
// press on; its dictation begins, with that recording, once the pipeline
// drained.
TEST_F(CoordinatorTest, APressWhileBusyRecordsAtOnceAndItsDictationTakesTheRecordingOn) {
  host_.aheads_record_ = true;
  press(0, kToggle);
  press(100, kToggle);  // stop: busy
  press(200, kToggle);
  EXPECT_TRUE(c_.remembered_recording());
  EXPECT_EQ(host_.log(), (Log{"start transcribe", "started", "locked", "stop transcribe", "stopped",
                              "ahead transcribe", "started"}));
  drained(4000);
  EXPECT_TRUE(recording());
  EXPECT_EQ(logs_.count("Pipeline drained; 'transcribe' goes on recording since its press"), 1);
  EXPECT_EQ(host_.log(), (Log{"start transcribe", "started", "locked", "stop transcribe", "stopped",
                              "ahead transcribe", "started", "take over transcribe", "locked"}));
  press(5000, kToggle);  // the usual stop
  EXPECT_EQ(host_.log().back(), "stopped");
  EXPECT_TRUE(busy());

  // Held under hold_or_toggle: a tap latches it on, a hold is its own dictation.
  drained(6000);
  press(7000, kHold);
  release(9000, kHold);
  expire();  // busy
  press(9100, kHold);
  release(9200, kHold);
  expire();
  EXPECT_TRUE(c_.remembered_recording());
  drained(9500);
  EXPECT_TRUE(recording());
  EXPECT_EQ(host_.log().back(), "locked");
}

// The user ends a recording started ahead before the previous dictation is
// done (a second tap, a long hold released, a failing microphone): it stops
// at once, as shown, and goes to its pipeline when the first one drained.
TEST_F(CoordinatorTest, ARecordingStartedAheadAndEndedWhileBusyIsHandedOnAtTheDrain) {
  host_.aheads_record_ = true;
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  int t = 0;
  const Case cases[] = {
      {"second tap", [&] { press(t + 30200, kToggle); }},
      {"hold released",
       [&] {
         release(t + 31000, kPtt);
         expire();
       }},
      {"microphone failed", [&] { c_.handle(MicrophoneFailed{"transcribe"}); }},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    t += 100000;
    press(t, kToggle);
    press(t + 100, kToggle);  // busy
    press(t + 30000, each.name == std::string("hold released") ? kPtt : kToggle);
    const auto before = host_.log().size();
    each.end();
    const Log log = host_.log();
    EXPECT_EQ(Log(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()),
              (Log{"stop-ahead transcribe", "stopped"}));
    EXPECT_TRUE(c_.has_remembered_press());
    EXPECT_FALSE(c_.remembered_recording());
    press(t + 40000, kToggle);  // ignored: a dictation is already queued
    drained(t + 50000);
    EXPECT_EQ(host_.log().back(), "stop transcribe");  // its stop was shown already
    EXPECT_TRUE(busy());
    drained(t + 51000);
    EXPECT_TRUE(idle());
  }
}

// A press whose recording could not start at the press waits for the
// pipeline as before, but starts then only while it is recent: one made
// long before is dropped, and the user told.
TEST_F(CoordinatorTest, AWaitingPressStartsAtTheDrainOnlyWhileItIsRecent) {
  press(0, kToggle);
  press(100, kToggle);  // busy
  press(200, kToggle);
  EXPECT_EQ(host_.log().back(), "ahead transcribe");
  EXPECT_FALSE(c_.remembered_recording());
  drained(200 + 3000);
  EXPECT_EQ(host_.log().back(), "locked");
  EXPECT_TRUE(recording());

  press(10000, kHold);  // stop: busy
  press(11000, kHold);
  release(11100, kHold);
  expire();  // a tap: will start locked on
  drained(11000 + 111000);
  EXPECT_TRUE(idle());
  EXPECT_EQ(host_.log().back(), "drop transcribe 111s");
  EXPECT_EQ(logs_.count("Dropping remembered press for 'transcribe': made 111s ago"), 1);
}

TEST_F(CoordinatorTest, CancelForgetsPendingInputAndAnnouncesOnlyWhatItEnded) {
  c_.handle(Cancel{false});
  EXPECT_TRUE(host_.log().empty());

  press(0, kPtt);
  release(500, kPtt);
  c_.handle(Cancel{true});
  EXPECT_TRUE(idle());
  EXPECT_FALSE(c_.deadline());
  EXPECT_EQ(host_.log(), (Log{"start transcribe", "started", "cancelled"}));

  press(1000, kToggle);
  press(1100, kToggle);  // busy
  press(1200, kToggle);  // remembered
  c_.handle(Cancel{false});
  EXPECT_TRUE(busy());  // the pipeline still owes its report
  EXPECT_FALSE(c_.has_remembered_press());
  EXPECT_EQ(host_.log().back(), "cancelled");
  c_.handle(ProcessingFinished{});
  EXPECT_TRUE(idle());
  EXPECT_EQ(host_.log().back(), "cancelled");  // nothing started
}

// A full cancel ends the engine's request before its message goes out, so
// the pipeline of the dictation it ended may report first: that report
// tells of the cancel, once, whichever of the two comes first; a pipeline
// that was not cancelled tells of nothing.
TEST_F(CoordinatorTest, ACancelledDictationIsToldOfOnceWhicheverReportComesFirst) {
  struct Case {
    const char* name;
    bool report_first;
    bool cancelled;
  };
  int at = 0;
  for (const Case& c : {Case{"the pipeline's report first", true, true}, Case{"the cancel first", false, true},
                        Case{"a pipeline nobody cancelled", true, false}}) {
    SCOPED_TRACE(c.name);
    const auto from = host_.log().size();
    press(at += 1000, kToggle);
    press(at += 100, kToggle);  // busy
    if (c.report_first) {
      c_.handle(ProcessingFinished{{}, c.cancelled});
      if (c.cancelled) c_.handle(Cancel{false});
    } else {
      c_.handle(Cancel{false});
      c_.handle(ProcessingFinished{{}, c.cancelled});
    }
    EXPECT_TRUE(idle());
    const Log all = host_.log();
    const Log log(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    EXPECT_EQ(std::ranges::count(log, std::string("cancelled")), c.cancelled ? 1 : 0) << ::testing::PrintToString(log);
  }
}

// A full cancel that came with a request for the keyboard's clock reading
// is carried out once the keyboard has read that far, after the inputs
// read before it (a press made just before the cancel starts, and the
// cancel ends it); at once when the keyboard had read that far before the
// cancel's message came; and at the latest `kFullCancelKeysLimit` after
// it came, however far the keyboard has read, alongside a deferred release.
TEST_F(CoordinatorTest, AFullCancelWaitsUntilTheKeyboardHasReadTheKeysBeforeIt) {
  c_.handle(FullCancel{1, at(0)});
  EXPECT_TRUE(c_.holds_full_cancel());
  EXPECT_EQ(c_.deadline(), at(0) + kFullCancelKeysLimit);
  press(-5, kToggle);  // made before the cancel, read after it
  c_.handle(KeysRead{10, 0});  // read only by a reading asked for before
  EXPECT_EQ(host_.log(), (Log{"start transcribe", "started", "locked"}));
  c_.handle(KeysRead{10, 1});
  EXPECT_FALSE(c_.holds_full_cancel());
  EXPECT_FALSE(c_.deadline());
  EXPECT_EQ(host_.log(), (Log{"start transcribe", "started", "locked", "full cancel"}));
  c_.handle(Cancel{true, 0});
  EXPECT_TRUE(idle());

  c_.handle(KeysRead{2000, 3});  // the keyboard got there first
  c_.handle(FullCancel{2, at(2000)});
  EXPECT_FALSE(c_.holds_full_cancel());
  EXPECT_EQ(host_.log().back(), "full cancel");

  const auto before = host_.log().size();
  press(4000, kPtt);
  release(5000, kPtt);
  c_.handle(FullCancel{4, at(5000)});
  EXPECT_EQ(c_.deadline(), at(5050));  // the release's first
  c_.expire(at(5050));
  c_.expire(at(5000) + kFullCancelKeysLimit - 1ms);
  EXPECT_TRUE(c_.holds_full_cancel());
  c_.expire(at(5000) + kFullCancelKeysLimit);
  EXPECT_FALSE(c_.holds_full_cancel());
  const Log log = host_.log();
  EXPECT_EQ(Log(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()),
            (Log{"start transcribe", "started", "stop transcribe", "stopped", "full cancel"}));
  EXPECT_EQ(logs_.count("The keyboard did not read the keys pressed before a cancel within 300ms; cancelling now"), 1);
}

// A cancel discards the recording started ahead and abandons the pipeline;
// the pipeline's report can reach the coordinator before the cancel does.
// The drain then starts nothing: a new recording would run on with nobody
// holding the key, its release already past.
TEST_F(CoordinatorTest, ARecordingStartedAheadThatACancelDiscardedIsNotStartedAgainAtTheDrain) {
  host_.aheads_record_ = true;
  for (const auto mode : {kToggle, kHold}) {
    SCOPED_TRACE(mode == kToggle ? "toggle" : "hold or toggle");
    const int t = mode == kToggle ? 0 : 10000;
    press(t, kToggle);
    press(t + 100, kToggle);  // stop: busy
    press(t + 200, mode);     // records ahead
    ASSERT_TRUE(c_.remembered_recording());
    const auto before = host_.log().size();
    host_.discard_recording();
    drained(t + 300);
    EXPECT_TRUE(idle());
    const Log log = host_.log();
    EXPECT_EQ(Log(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()), Log{"take over transcribe"});
    c_.handle(Cancel{true});
    EXPECT_TRUE(idle());
    release(t + 400, mode);
    EXPECT_FALSE(c_.deadline());
    EXPECT_TRUE(idle());
  }
}

TEST_F(CoordinatorTest, AStartThatDidNotRecordOrHasNoActionLeavesTheCoordinatorIdle) {
  host_.starts_record_ = false;
  press(0, kToggle);
  EXPECT_TRUE(idle());
  EXPECT_EQ(logs_.count("Start for 'transcribe' did not begin recording; staying idle"), 1);
  press(20, kToggle);  // still chatter
  EXPECT_EQ(logs_.count("Debounced press for 'transcribe'"), 1);
  EXPECT_EQ(host_.log(), (Log{"start transcribe"}));

  host_.starts_record_ = true;
  press(100, kToggle, "unknown");
  EXPECT_TRUE(idle());
  EXPECT_EQ(logs_.count("No action in ACTION_MAP for 'unknown'"), 1);
  EXPECT_EQ(host_.log(), (Log{"start transcribe", "start unknown"}));
}

// A microphone that fails ends the recording it belongs to as a stop would,
// whatever the binding's mode; a report about a recording that ended
// already (stopped, cancelled, another binding) changes nothing.
TEST_F(CoordinatorTest, AMicrophoneFailureStopsOnlyTheRecordingItBelongsTo) {
  c_.handle(MicrophoneFailed{"transcribe"});  // idle: nothing starts
  EXPECT_TRUE(host_.log().empty());

  press(0, kPtt);
  release(500, kPtt);  // the release waits for its deferral
  c_.handle(MicrophoneFailed{"transcribe_with_post_process"});
  EXPECT_EQ(host_.log(), (Log{"start transcribe", "started"}));
  c_.handle(MicrophoneFailed{"transcribe"});
  EXPECT_TRUE(busy());
  EXPECT_FALSE(c_.deadline());  // the deferred release went with the recording
  EXPECT_EQ(host_.log(), (Log{"start transcribe", "started", "stop transcribe", "stopped"}));

  // A report arriving after the user's own stop does not stop twice, nor
  // does it start anything once the pipeline drained.
  c_.handle(MicrophoneFailed{"transcribe"});
  c_.handle(ProcessingFinished{});
  c_.handle(MicrophoneFailed{"transcribe"});
  EXPECT_TRUE(idle());
  EXPECT_EQ(host_.log().size(), 4u);
}

// The coordinator thread on an injected clock; the thread ends (every
// sender gone) with the test.
class CoordinatorThread : public ::testing::Test {
 protected:
  CoordinatorThread() {
    auto [coordinator, thread] = start_coordinator(host_, std::shared_ptr<EventSink>(host_, host_.get()), clock_);
    coordinator_.emplace(std::move(coordinator));
    thread_ = std::move(thread);
  }
  ~CoordinatorThread() override {
    coordinator_->send(Cancel{false});
    coordinator_.reset();
    thread_.join();
  }
  // Waits (up to 2 s) until the host has logged `n` entries.
  void wait_for(std::size_t n) {
    for (int i = 0; i < 400 && host_->log().size() < n; ++i) std::this_thread::sleep_for(5ms);
  }

  FakeClock clock_;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::optional<TranscriptionCoordinator> coordinator_;
  std::thread thread_;
};

// The release deadline is measured on the injected clock.
TEST_F(CoordinatorThread, DecidesADeferredReleaseWhenTheClockPassesItsDeadline) {
  coordinator_->send_input("transcribe", "ctrl+space", true, kPtt, 0ns, false);
  clock_.advance(1s);
  coordinator_->send_input("transcribe", "ctrl+space", false, kPtt, 0ns, false);
  wait_for(2);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(host_->log(), (Log{"start transcribe", "started"}));  // 50 ms have not passed on the clock
  clock_.advance(50ms);
  wait_for(4);
  EXPECT_EQ(host_->log(), (Log{"start transcribe", "started", "stop transcribe", "stopped"}));
}

// Fed by a listener that fell behind: it hands over a release and the next
// press together, long after they happened. The keys' own times decide,
// whatever the loop's clock says of the deadline: two dictations 80 ms
// apart on the keyboard are two, a 20 ms bounce is none.
TEST_F(CoordinatorThread, AListenerThatReadsLateIsJudgedByTheKeysOwnTimes) {
  const auto key = [&](bool pressed, std::uint32_t at) {
    coordinator_->send_input("transcribe", "ctrl+space", pressed, kPtt, 0ns, false, at);
  };
  key(true, 10000);
  wait_for(2);
  // Released at 11000 and pressed again at 11080, both read 300 ms later.
  clock_.advance(1300ms);
  key(false, 11000);
  key(true, 11080);
  wait_for(5);
  EXPECT_EQ(host_->log(), (Log{"start transcribe", "started", "stop transcribe", "stopped", "ahead transcribe"}));
  coordinator_->send(Cancel{false});
  coordinator_->send(ProcessingFinished{clock_.now()});
  wait_for(6);

  // A bounce read late: nothing happens, even once the clock passes the
  // deadline of the release as read.
  key(true, 20000);
  wait_for(8);
  clock_.advance(5s);
  key(false, 21000);
  key(true, 21020);
  std::this_thread::sleep_for(30ms);
  clock_.advance(100ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(host_->log().size(), 8u);
  EXPECT_EQ(host_->log().back(), "started");
}

// Fed by the pello-keys listener, which says how far it has read the
// keyboard's clock after each release. A listener that read the release in
// time and then stalled reads the press that undoes it long after the
// release's 50 ms have passed on the clock: the release waits until the
// listener has read 50 ms past it on the keyboard, at most `kKeysReadLimit`.
TEST_F(CoordinatorThread, AReleaseWaitsUntilTheKeyboardHasReadPastItsDeferral) {
  const auto key = [&](bool pressed, std::uint32_t at) {
    coordinator_->send_input("transcribe", "ctrl+space", pressed, kPtt, 0ns, false, at, true);
  };
  const auto read = [&](std::uint32_t until) { coordinator_->send(KeysRead{until}); };
  const auto settle = [&] {
    clock_.advance(1ms);
    std::this_thread::sleep_for(30ms);
  };
  const Log started{"start transcribe", "started"};
  key(true, 10000);
  wait_for(2);

  // Released at 11000 and pressed again at 11030; the press is read 300 ms
  // later, with the listener's report that it read up to 11060.
  key(false, 11000);
  read(11010);
  settle();
  clock_.advance(300ms);
  settle();
  EXPECT_EQ(host_->log(), started);
  key(true, 11030);
  read(11060);
  settle();
  EXPECT_EQ(host_->log(), started);

  // No press within 50 ms: the release is decided as soon as the listener
  // has read that far, whatever the clock says.
  key(false, 12000);
  read(12049);
  settle();
  EXPECT_EQ(host_->log(), started);
  read(12050);
  wait_for(4);
  EXPECT_EQ(host_->log(), (Log{"start transcribe", "started", "stop transcribe", "stopped"}));

  // A listener that never reports holds the release no longer than the limit.
  coordinator_->send(ProcessingFinished{clock_.now()});
  key(true, 20000);
  wait_for(6);
  key(false, 21000);
  settle();
  clock_.advance(kKeysReadLimit - 10ms);
  settle();
  EXPECT_EQ(host_->log().size(), 6u);
  clock_.advance(10ms);
  wait_for(8);
  EXPECT_EQ(host_->log().back(), "stopped");
}

// A full cancel waiting for a keyboard that never reads that far is
// carried out by the loop once its limit has passed on the injected clock.
TEST_F(CoordinatorThread, AFullCancelWaitsForTheKeyboardNoLongerThanItsLimit) {
  coordinator_->send(FullCancel{1, clock_.now()});
  clock_.advance(kFullCancelKeysLimit - 1ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(host_->log().empty());
  clock_.advance(1ms);
  wait_for(1);
  EXPECT_EQ(host_->log(), (Log{"full cancel"}));
}

}  // namespace
}  // namespace vumo::transcription_coordinator
