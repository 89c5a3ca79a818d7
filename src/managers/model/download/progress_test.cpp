/*
 * Checks the path from byte counts to emitted events, the speed window, and the pacing and stall
 * handling of `HubProgress`. A `RecordingEventSink` keeps each event so that names and payloads
 * can be compared exactly. Speed tests pass their own time points, while the `HubProgress` and
 * watchdog tests move a `FakeClock` by hand, which makes the limits testable to the nanosecond.
 * One test runs the watchdog on a real thread and has to synchronise with it before moving the
 * clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <stdexcept>

#include "base/sync/clock.h"
#include "managers/model/download/hub_progress.h"
#include "managers/model/download/progress.h"

namespace vumo::model {
namespace {

using namespace std::chrono_literals;

TEST(DownloadProgress, ShownNumbersFollowTheContext) {
  struct Case {
    ProgressContext context;
    std::uint64_t d, t;
    std::uint64_t downloaded, total;
    double percentage;
  };
  // In the last row the offset of 500 is added to the 500 transferred bytes, giving 1000, and the
  // fixed total of 2000 wins over the transfer's own 9999, so 50 percent is shown. In the row
  // before it, the offset is added to both the count and the total.
  const Case cases[] = {
      {{1000, "m", 0}, 1200, 0, 1200, 1200, 100.0},          // fixed total below the count
      {{std::nullopt, "m", 0}, 0, 0, 0, 0, 0.0},              // unknown total, nothing yet
      {{std::nullopt, "m", 0}, 5, 0, 5, 5, 100.0},            // unknown total shows the count
      {{std::nullopt, "m", 50'000'000}, 10, 100, 50'000'010, 50'000'100, 50'000'010.0 / 50'000'100.0 * 100},
      {{2000, "m", 500}, 500, 9999, 1000, 2000, 50.0},
  };
  for (const auto& c : cases) {
    auto p = make_download_progress(c.context, c.d, c.t, std::nullopt);
    EXPECT_EQ(p.downloaded, c.downloaded);
    EXPECT_EQ(p.total, c.total);
    EXPECT_DOUBLE_EQ(p.percentage, c.percentage);
  }
}

TEST(DownloadProgress, JsonFormKeepsKeyOrderAndWritesNullSpeeds) {
  DownloadProgress p{"base-en", 600, 1000, 60.0, std::nullopt};
  EXPECT_EQ(p.to_json(),
            R"({"model_id":"base-en","downloaded":600,"total":1000,"percentage":60.0,"bytes_per_sec":null})");
  p.bytes_per_sec = 1500.5;
  EXPECT_EQ(p.to_json(),
            R"({"model_id":"base-en","downloaded":600,"total":1000,"percentage":60.0,"bytes_per_sec":1500.5})");
  // JSON has no number for infinity, so the speed has to become null or the payload would not
  // parse.
  p.bytes_per_sec = std::numeric_limits<double>::infinity();
  EXPECT_NE(p.to_json().find(R"("bytes_per_sec":null)"), std::string::npos);
}

TEST(DownloadProgress, VerificationEventsCarryTheBareModelId) {
  RecordingEventSink sink;
  ProgressContext ctx{std::nullopt, "small-en", 0};
  Reporter reporter(sink, ctx);
  reporter(DownloadEvent::verification_started());
  reporter(DownloadEvent::verification_completed());
  reporter(DownloadEvent::progress(1, 2, std::nullopt));
  auto events = sink.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (RecordingEventSink::Event{"model-verification-started", "\"small-en\""}));
  EXPECT_EQ(events[1], (RecordingEventSink::Event{"model-verification-completed", "\"small-en\""}));
  EXPECT_EQ(events[2].name, "model-download-progress");
}

// A model id from a hub's answer may hold bytes that are not UTF-8: the
// event still goes out, with U+FFFD in their place.
TEST(DownloadProgress, TextThatIsNotUtf8StillReachesThePage) {
  RecordingEventSink sink;
  EXPECT_TRUE(emit_string_event(sink, "model-download-complete", "m\xFF"));
  // 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte, a different kind of
  // damage from the 0xFF above, which can occur nowhere in UTF-8.
  ProgressContext ctx{std::nullopt, "m\xC3", 0};
  report_download_progress(sink, ctx, DownloadEvent::progress(1, 2, std::nullopt));
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload_json, "\"m\xEF\xBF\xBD\"");
  EXPECT_NE(events[1].payload_json.find("\"model_id\":\"m\xEF\xBF\xBD\""), std::string::npos) << events[1].payload_json;
}

TEST(DownloadProgress, AFailingSinkNeverStopsTheCaller) {
  // Stands for a sink whose receiver has gone away: each `emit` throws.
  struct Throwing : EventSink {
    void emit(std::string_view, std::string) override { throw std::runtime_error("window gone"); }
  } sink;
  ProgressContext ctx{std::nullopt, "m", 0};
  EXPECT_NO_THROW(report_download_progress(sink, ctx, DownloadEvent::progress(1, 2, 3.0)));
  EXPECT_NO_THROW(report_download_progress(sink, ctx, DownloadEvent::verification_started()));
  // The same failure is visible to a direct caller through the return value, whereas
  // `report_download_progress` returns nothing.
  EXPECT_FALSE(emit_string_event(sink, "model-download-complete", "m"));
}

TEST(SpeedTracker, SlidingWindowOfAboutFiveSeconds) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  SpeedTracker s(0);
  EXPECT_FALSE(s.push_sample(0, t0));  // nothing new yet: not stored
  EXPECT_EQ(s.sample_count(), 0u);
  EXPECT_FALSE(s.push_sample(1000, t0 + 1s));  // the window spans no second yet
  for (int k = 2; k <= 10; ++k) {
    auto speed = s.push_sample(1000u * k, t0 + std::chrono::seconds(k));
    ASSERT_TRUE(speed) << k;
    EXPECT_DOUBLE_EQ(*speed, 1000.0);
  }
  // At 10 s the sample from 4 s is dropped because the next one, from 5 s, is already five seconds
  // old. The one from 5 s stays because its successor is only four seconds old.
  EXPECT_EQ(s.oldest()->first, t0 + 5s);

  // A resumed download measures from its first new byte.
  SpeedTracker resumed(600);
  // 600 equals the start offset, so it is not stored; the sample of 700 at 500 ms becomes the
  // oldest. The 1700 two seconds later then gives (1700 - 700) / 2 = 500 bytes per second.
  EXPECT_FALSE(resumed.push_sample(600, t0));
  EXPECT_FALSE(resumed.push_sample(700, t0 + 500ms));
  EXPECT_DOUBLE_EQ(*resumed.push_sample(1700, t0 + 2500ms), 500.0);
  // A clock that goes backwards measures nothing.
  EXPECT_FALSE(resumed.push_sample(1800, t0));
}

TEST(HubProgress, PacesEventsAndSharesOneCountBetweenCopies) {
  RecordingEventSink sink;
  FakeClock clock;
  auto progress = std::make_shared<HubProgress>(sink, ProgressContext{std::nullopt, "m", 0}, clock);
  // The copy is made before any update, so the counts below agree only if both objects use the
  // same state.
  HubProgress copy = *progress;

  progress->init(1000, "model.gguf");
  progress->update(0);  // first update after init: an event with no speed
  auto p = sink.payloads("model-download-progress");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0], R"({"model_id":"m","downloaded":0,"total":1000,"percentage":0.0,"bytes_per_sec":null})");

  copy.update(100);  // within 100 ms: no event
  EXPECT_EQ(sink.payloads("model-download-progress").size(), 1u);
  // Exactly 100 ms after the last event is enough to send the next one. It shows 200 because the
  // 100 bytes added silently through the copy are included, and its speed is null since less than
  // a second has passed.
  clock.advance(100ms);
  progress->update(100);
  p = sink.payloads("model-download-progress");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1], R"({"model_id":"m","downloaded":200,"total":1000,"percentage":20.0,"bytes_per_sec":null})");
  // No time passes before this call, so the event comes from reaching 200 + 800 = 1000 and not
  // from the interval.
  copy.update(800);  // reaching the total always reports
  p = sink.payloads("model-download-progress");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_NE(p[2].find(R"("downloaded":1000)"), std::string::npos);

  progress->finish();
  p = sink.payloads("model-download-progress");
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[3], R"({"model_id":"m","downloaded":1000,"total":1000,"percentage":100.0,"bytes_per_sec":null})");

  // init restarts the count: the fallback counts again from 0.
  progress->init(1000, "model.gguf");
  auto s = copy.snapshot();
  EXPECT_EQ(s.downloaded, 0u);
  EXPECT_FALSE(s.speed);
  // The count is now at the largest 64-bit value, so adding 5 must leave it there; wrapping would
  // show a count of 4.
  progress->update(std::numeric_limits<std::uint64_t>::max());
  copy.update(5);
  EXPECT_EQ(copy.snapshot().downloaded, std::numeric_limits<std::uint64_t>::max());  // saturates
}


TEST(StallWatchdog, RefreshesQuietTransfersAndCancelsAfterMoreThanTheLimit) {
  RecordingEventSink sink;
  FakeClock clock;
  HubProgress progress(sink, ProgressContext{std::nullopt, "m", 0}, clock);
  CancelToken attempt;
  // One watchdog step without a thread: a second passes, then a single check with a limit of 60 s.
  auto tick = [&] {
    clock.advance(1s);
    return stall_watchdog_check(progress, attempt, clock, 60s);
  };

  // Before the first update nothing is refreshed, however slow the start.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(tick());
  EXPECT_TRUE(sink.payloads("model-download-progress").empty());

  progress.init(1000, "f");
  progress.update(400);
  ASSERT_EQ(sink.payloads("model-download-progress").size(), 1u);
  // Each quiet second brings one refresh with the same count.
  EXPECT_FALSE(tick());
  EXPECT_FALSE(tick());
  auto p = sink.payloads("model-download-progress");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_NE(p[2].find(R"("downloaded":400)"), std::string::npos);
  // The last refresh was 50 ms ago, so this update sends nothing, yet it restarts the silence that
  // the stall test measures.
  clock.advance(50ms);
  progress.update(0);  // activity without bytes; too soon for an event
  EXPECT_EQ(sink.payloads("model-download-progress").size(), 3u);

  // Exactly 60 s of silence is tolerated; the next check cancels the attempt.
  clock.advance(950ms);
  // Silence since the last update adds up to 950 ms + 59 s + 50 ms = 60 s at the check after this
  // loop. The limit must be exceeded, not just reached, so one more nanosecond decides it.
  for (int i = 0; i < 59; ++i) EXPECT_FALSE(tick());
  clock.advance(50ms);
  EXPECT_FALSE(stall_watchdog_check(progress, attempt, clock, 60s));
  EXPECT_FALSE(attempt.is_cancelled());
  clock.advance(1ns);
  EXPECT_TRUE(stall_watchdog_check(progress, attempt, clock, 60s));
  EXPECT_TRUE(attempt.is_cancelled());
}

TEST(StallWatchdog, RunsUntilItsAttemptEnds) {
  RecordingEventSink sink;
  FakeClock clock;
  HubProgress progress(sink, ProgressContext{std::nullopt, "m", 0}, clock);
  // The first round ends through cancellation and leaves the clock alone, so in the second round
  // the 61 s advance alone carries the silence past the 60 s limit.
  for (bool stall : {false, true}) {
    CancelToken attempt;
    const CancelToken stop = attempt.child();
    std::atomic<bool> stalled{false};
    std::thread watchdog([&] { stalled = run_stall_watchdog(progress, attempt, stop, clock, 1s, 60s); });
    // Wait until the watchdog sleeps on the fake clock. If the clock moved earlier, the thread
    // could begin its sleep afterwards with nothing left to wake it, and `join` would hang.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    if (stall) {
      clock.advance(61s);
    } else {
      attempt.cancel();
    }
    watchdog.join();
    EXPECT_EQ(stalled, stall);
    // Holds in both rounds: the test cancels the attempt in the first, the watchdog in the second.
    EXPECT_TRUE(attempt.is_cancelled());
  }
}

}  // namespace
}  // namespace vumo::model
