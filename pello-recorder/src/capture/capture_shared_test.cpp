/*
 * Checks how a recorder failure is latched and passed on, and how the shared capture state builds
 * its errors. The tests build a CaptureShared on the sending end of an event channel, call it from
 * one or several threads, and read back both the latch and the events. The first failure wins, and
 * later ones get that first one back. The device thread's part is played by calling
 * handle_latched_failure directly on a stream slot taken from a fake backend.
 */
#include "pello-recorder/src/capture/capture_shared.h"

#include <atomic>
#include <barrier>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pello-recorder/src/backend/fake_backend.h"

namespace vumo::recorder {
namespace {

InputDevice named_device(std::string id, std::string name, std::string backend = "PulseAudio", bool is_default = false) {
  InputDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.backend = std::move(backend);
  d.is_default = is_default;
  return d;
}

using namespace std::chrono_literals;

// Empties the channel without waiting. The bool adds 0 or 1, so other events are consumed but not
// counted.
int count_latched(Receiver<DeviceEvent>& rx) {
  int n = 0;
  while (auto e = rx.try_recv()) n += std::holds_alternative<FailureLatchedEvent>(*e);
  return n;
}

TEST(FailureLatch, ConcurrentFailuresAllSeeTheFirst) {
  for (int round = 0; round < 20; ++round) {
    auto [tx, rx] = make_channel<DeviceEvent>();
    CaptureShared shared(tx);
    constexpr int kThreads = 8;
    // Holds the eight threads until the last one arrives, so that their fail calls overlap.
    // Without it an early thread could finish before the next one starts, and the race would go
    // untested.
    std::barrier start(kThreads);
    std::vector<std::string> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        RecorderError got = shared.fail(RecorderError(RecorderErrorKind::Backend).with_detail(std::to_string(i)));
        // Each thread writes its own element, so no lock is needed. The value is the winner's
        // number, not the caller's own i.
        seen[i] = *got.detail();
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(*shared.latched_failure()->detail(), seen[0]);
    EXPECT_EQ(count_latched(rx), 1);
  }
}

TEST(FailureLatch, LatchesWithoutADeviceThread) {
  auto [tx, rx] = make_channel<DeviceEvent>();
  CaptureShared shared(tx);
  // With the receiver closed first, the event has no reader; the latch must hold the failure all
  // the same.
  rx.close();
  RecorderError got = shared.fail(RecorderError(RecorderErrorKind::NoAudio));
  EXPECT_EQ(got.kind(), RecorderErrorKind::NoAudio);
  EXPECT_EQ(shared.latched_failure()->kind(), RecorderErrorKind::NoAudio);
  EXPECT_EQ(shared.fail(RecorderError(RecorderErrorKind::Stalled)).kind(), RecorderErrorKind::NoAudio);
}

TEST(CaptureShared, ErrorsCarryDeviceAndTimeOnceKnown) {
  FakeClock clock;
  auto [tx, rx] = make_channel<DeviceEvent>();
  CaptureShared shared(tx, clock);
  RecorderError early = shared.error(RecorderErrorKind::Stalled);
  EXPECT_FALSE(early.device());
  EXPECT_FALSE(early.elapsed());
  EXPECT_TRUE(shared.offer_device(named_device("a", "A")));
  EXPECT_FALSE(shared.offer_device(named_device("b", "B")));
  EXPECT_TRUE(shared.offer_stream_started(clock.now()));
  // The first offer is kept. Had this one replaced it, the 2.5 s expected in the message below
  // could not come out.
  EXPECT_FALSE(shared.offer_stream_started(clock.now() + 1h));
  clock.advance(2500ms);
  EXPECT_EQ(shared.error(RecorderErrorKind::Stalled).message(), "A (PulseAudio) stopped delivering audio 2.5 s into the stream");

  EXPECT_EQ(shared.recording_started_at(), std::nullopt);
  shared.set_recording_started(clock.now());
  EXPECT_EQ(shared.recording_started_at(), clock.now());
  shared.set_recording_started(std::nullopt);
  EXPECT_EQ(shared.recording_started_at(), std::nullopt);
}

// The device thread's handling: one failure, the stream released first, the
// handler run once on a thread of its own with the first failure; later
// wake-ups do nothing.
TEST(FailureLatch, NotifierGetsExactlyTheFirstFailureAfterTheStreamIsReleased) {
  auto [tx, rx] = make_channel<DeviceEvent>();
  auto shared = std::make_shared<CaptureShared>(tx);
  FakeBackend backend;
  backend.add_device(named_device("m", "M", "PulseAudio", true), {16000, 1, SampleFormat::F32});
  auto pending = backend.open(std::nullopt);
  ASSERT_TRUE(pending);
  auto active = std::move(**pending).start([](const SampleBuffer&) {}, [](BackendError) {});
  ASSERT_TRUE(active);
  std::unique_ptr<ActiveStream> slot = std::move(*active);
  // A second handle on the stream, because slot is emptied below and the handler still has to ask
  // whether it runs.
  auto fake = backend.stream();

  std::promise<std::pair<std::string, bool>> delivered;
  std::atomic<int> calls{0};
  std::optional<FailureHandler> handler = FailureHandler([&, fake](RecorderError e) {
    calls.fetch_add(1);
    // running() is sampled on the handler's own thread, so the pair records the stream's state at
    // the moment the handler ran.
    delivered.set_value({*e.detail(), fake->running()});
  });

  // Nothing latched: nothing happens.
  EXPECT_FALSE(handle_latched_failure(*shared, slot, handler));
  EXPECT_TRUE(slot);

  // Joining before the next fail call fixes which failure comes first, unlike in the concurrent
  // test.
  std::thread a([&] { shared->fail(RecorderError(RecorderErrorKind::DeviceLost).with_detail("first")); });
  a.join();
  shared->fail(RecorderError(RecorderErrorKind::Stalled).with_detail("second"));
  EXPECT_EQ(count_latched(rx), 1);

  EXPECT_TRUE(handle_latched_failure(*shared, slot, handler));
  EXPECT_FALSE(slot);
  EXPECT_FALSE(handler.has_value());
  auto result = delivered.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  auto [detail, running] = result.get();
  EXPECT_EQ(detail, "first");
  EXPECT_FALSE(running);  // released before the handler ran
  EXPECT_FALSE(handle_latched_failure(*shared, slot, handler));
  EXPECT_EQ(calls.load(), 1);
}

TEST(FailureLatch, AThrowingHandlerIsContained) {
  std::promise<void> ran;
  spawn_failure_notifier(
      [&](RecorderError) {
        // Set before the throw, so the test can see that the handler was reached.
        ran.set_value();
        throw std::runtime_error("handler failed");
      },
      RecorderError(RecorderErrorKind::Backend));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace vumo::recorder
