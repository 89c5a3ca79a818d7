// The recorder handle, its device thread (watchdog) and its delivery thread,
// over the scripted backend with short time limits.
#include "pello-recorder/src/recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <pthread.h>
#include <stdexcept>
#include <thread>

#include "pello-recorder/src/backend/fake_backend.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll.h"

namespace vumo::recorder {
namespace {

using vumo::testing::poll_until;
using namespace std::chrono_literals;

// A door a test opens once; waiters block until then.
class Gate {
 public:
  // The flag stays set, so a thread that arrives after the opening passes straight through, and
  // opening twice does no harm.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // The predicate covers both spurious wake-ups and a gate that was opened earlier. There is no
  // time limit: a gate that stays shut holds its thread for good.
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// The scripted backend, with an open and a stream release that can be held
// until the test lets them go.
class HeldBackend final : public AudioBackend {
 public:
  explicit HeldBackend(std::shared_ptr<FakeBackend> inner) : inner_(std::move(inner)) {}
  // A null gate means no holding. Set both before `Recorder::open`: `open_gate` is looked at when
  // the backend's open runs, and `release_gate` is copied into the stream at that moment, so
  // setting it later has no effect on that stream.
  std::shared_ptr<Gate> open_gate, release_gate;

  std::expected<std::vector<InputDevice>, BackendError> devices() override { return inner_->devices(); }
  std::expected<std::unique_ptr<PendingStream>, BackendError> open(
      const std::optional<std::string>& id) override {
    // Waits before the fake is asked, so no fake stream comes into being until the test opens the
    // gate.
    if (open_gate) open_gate->wait();
    auto pending = inner_->open(id);
    if (!pending) return pending;
    return std::make_unique<Pending>(std::move(*pending), release_gate);
  }
  MicrophonePermission microphone_permission() override { return inner_->microphone_permission(); }
  bool checks_permission_after_open() const override { return inner_->checks_permission_after_open(); }

 private:
  struct Active final : ActiveStream {
    std::unique_ptr<ActiveStream> inner;
    std::shared_ptr<Gate> gate;
    // The destructor body runs before the members are destroyed, so the inner stream stays alive,
    // and running, until the gate opens. This imitates a platform that hangs while releasing a
    // device.
    ~Active() override {
      if (gate) gate->wait();
    }
    void set_recording_active(bool a) override { inner->set_recording_active(a); }
    void set_pace(CapturePace pace) override { inner->set_pace(pace); }
    std::expected<void, BackendError> check() override { return inner->check(); }
  };
  struct Pending final : PendingStream {
    Pending(std::unique_ptr<PendingStream> p, std::shared_ptr<Gate> g) : inner(std::move(p)), gate(std::move(g)) {}
    std::unique_ptr<PendingStream> inner;
    std::shared_ptr<Gate> gate;
    const InputDevice& identity() const override { return inner->identity(); }
    StreamFormat format() const override { return inner->format(); }
    // Consumes the pending stream, as the interface demands, and wraps the started one so that its
    // release passes through the gate too. A failed start is handed on unwrapped, with nothing to
    // hold.
    std::expected<std::unique_ptr<ActiveStream>, BackendError> start(DataCallback d, ErrorCallback e) && override {
      auto active = std::move(*inner).start(std::move(d), std::move(e));
      if (!active) return std::unexpected(active.error());
      auto wrapped = std::make_unique<Active>();
      wrapped->inner = std::move(*active);
      wrapped->gate = gate;
      return wrapped;
    }
  };
  std::shared_ptr<FakeBackend> inner_;
};

// Collects every chunk; optionally blocks or throws on a given chunk.
class CollectingSink final : public Sink {
 public:
  // Owned jointly by the test and the sink, so the results stay readable whatever the recorder
  // does with the sink. The mutex guards the vectors, which the sink fills while the test reads;
  // the tests set the three options below before they start the recording.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<AudioChunk> chunks;  // samples point into `data`
    // The sink's own copy of the samples, entry for entry with `chunks`. The tests read the audio
    // here and take only frame counts and rates from `chunks`.
    std::vector<std::vector<float>> data;
    std::shared_ptr<Gate> block;      // on_chunk waits here when set
    int throw_on = -1;                // the index of the chunk that throws
    std::function<void()> on_first;   // runs inside the first on_chunk
  };
  explicit CollectingSink(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  // The hook and the gate are fetched under the lock but used after it is released. Holding the
  // mutex while blocked would also block `chunks_seen`, and with it the test that is waiting to
  // open the gate.
  void on_chunk(const AudioChunk& chunk) override {
    std::function<void()> first;
    std::shared_ptr<Gate> block;
    {
      std::lock_guard lock(s_->mutex);
      // Throws before storing, so the chunk that fails is not counted: with `throw_on` at 2, two
      // chunks are kept and the third call throws. The default of -1 never equals a size.
      if (int(s_->data.size()) == s_->throw_on) throw std::runtime_error("sink broke");
      s_->data.emplace_back(chunk.samples.begin(), chunk.samples.end());
      s_->chunks.push_back(chunk);
      // Moved out rather than copied, so the hook is used up by the first chunk.
      if (s_->data.size() == 1) first = std::move(s_->on_first);
      block = s_->block;
      s_->changed.notify_all();
    }
    if (first) first();
    if (block) block->wait();
  }
  std::shared_ptr<Shared> s_;
};

std::shared_ptr<CollectingSink::Shared> new_sink_state() { return std::make_shared<CollectingSink::Shared>(); }
SinkPtr sink_of(const std::shared_ptr<CollectingSink::Shared>& s) { return std::make_unique<CollectingSink>(s); }

// Takes the lock because the sink appends from another thread while the tests poll this.
std::size_t chunks_seen(CollectingSink::Shared& s) {
  std::lock_guard lock(s.mutex);
  return s.data.size();
}

// Runs the capture thread of a fake stream: empty packets every
// millisecond (they answer a stop's handshake without adding audio), and
// the packets the test queues, in order.
class CaptureThread {
 public:
  explicit CaptureThread(std::shared_ptr<FakeStream> stream)
      : stream_(std::move(stream)), thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::vector<float> next;
            {
              // The lock covers only taking the packet out. Pushing happens outside it, so
              // `queue()` and `drained()` do not have to wait for the stream's callback.
              std::lock_guard lock(mutex_);
              if (!queue_.empty()) {
                next = std::move(queue_.front());
                queue_.erase(queue_.begin());
              }
            }
            // Queued packets go out back to back without a sleep, so a second of audio arrives
            // much faster than real time.
            if (!next.empty()) {
              stream_->push_f32(next);
            } else {
              // Going silent stops only these empty packets; anything still queued is delivered
              // first.
              if (!silent_) stream_->push_f32({});
              std::this_thread::sleep_for(1ms);
            }
          }
        }) {}
  // `per_packet` counts samples, not frames, so a stereo packet of 480 frames is 960. It must be
  // above zero or the loop would not advance. 1600 samples at 160 make ten packets, and a
  // remainder becomes a shorter last one.
  void queue(std::vector<float> samples, std::size_t per_packet) {
    std::lock_guard lock(mutex_);
    for (std::size_t at = 0; at < samples.size(); at += per_packet) {
      queue_.emplace_back(samples.begin() + at, samples.begin() + std::min(samples.size(), at + per_packet));
    }
  }
  // Turns true once the last packet has been taken from the queue, which can be a moment before
  // the stream receives it.
  bool drained() {
    std::lock_guard lock(mutex_);
    return queue_.empty();
  }
  // Stops calling back at all (a stalled device).
  void go_silent() { silent_ = true; }

 private:
  std::shared_ptr<FakeStream> stream_;
  std::mutex mutex_;
  std::vector<std::vector<float>> queue_;
  std::atomic<bool> silent_{false};
  // Declared last so that the thread starts after the queue, the mutex and the flag exist, and is
  // stopped and joined before they are destroyed.
  std::jthread thread_;
};

// Tests adjust `timings_` and the gates first and open the recorder afterwards, because `env()`
// reads them at the time of the call. The recorder lives in the test body and so is gone before
// the fixture's clock, to which it holds a pointer.
class RecorderTest : public ::testing::Test {
 protected:
  void add_device(std::uint32_t rate, std::uint16_t channels) {
    fake_->add_device({.id = "fake:mic", .name = "Desk Mic", .backend = "Fake", .is_default = true},
                      StreamFormat{rate, channels, SampleFormat::F32});
  }
  RecorderEnvironment env() {
    RecorderEnvironment e;
    e.backend = backend_;
    e.timings = timings_;
    e.suspend_clock = &suspend_;
    return e;
  }
  // Reports a failed open with its message and returns null, so callers follow up with ASSERT_TRUE
  // before using the result.
  std::unique_ptr<Recorder> open(RecorderConfig config = {}) {
    auto r = Recorder::open(std::move(config), env());
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : nullptr;
  }

  std::shared_ptr<FakeBackend> fake_ = std::make_shared<FakeBackend>();
  // Wraps `fake_`, so it has to be declared after it. Tests script devices and failures on `fake_`
  // and hold calls up through `backend_`.
  std::shared_ptr<HeldBackend> backend_ = std::make_shared<HeldBackend>(fake_);
  RecorderTimings timings_;
  FakeSuspendClock suspend_;
  testing::LogCapture logs_{1, 4};
};

// The row with rate 500 and zero frames is wrong twice and expects the rate text, which fixes the
// order of the checks. The rows 1000 and 768000 show that both limits are allowed, against 999 and
// 768001 just outside.
TEST_F(RecorderTest, ConfigurationIsCheckedBeforeAnyDeviceIsOpened) {
  add_device(48000, 1);
  struct Case {
    std::optional<std::uint32_t> rate;
    std::optional<std::uint64_t> frames;
    const char* detail;  // nullptr: accepted
  } cases[] = {
      {999, {}, "sample_rate 999 Hz is outside 1000..=768000 Hz"},
      {768001, {}, "sample_rate 768001 Hz is outside 1000..=768000 Hz"},
      {500, 0, "sample_rate 500 Hz is outside 1000..=768000 Hz"},
      {16000, 0, "frames_per_chunk must be at least 1"},
      {1000, {}, nullptr},
      {768000, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate.value_or(0));
    // Taken afresh for each row, so that a refused configuration can be shown to have caused no
    // open at all.
    const int opens = fake_->opens();
    auto r = Recorder::open({.frames_per_chunk = c.frames, .sample_rate = c.rate}, env());
    if (!c.detail) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RecorderErrorKind::UnsupportedFormat);
    EXPECT_EQ(r.error().detail(), c.detail);
    EXPECT_EQ(fake_->opens(), opens);
  }
}

// The call must return while the backend is still stuck in its open, so the open cannot run on the
// caller's thread. Once the gate is lifted the stream turns up with nobody waiting for it and has
// to be released.
TEST_F(RecorderTest, OpenThatOutlastsTheTimeOutIsAbandonedAndReleasedLater) {
  add_device(16000, 1);
  backend_->open_gate = std::make_shared<Gate>();
  timings_.open_timeout = 50ms;
  auto r = Recorder::open({}, env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RecorderErrorKind::OpenTimedOut);
  // The limit of 50 ms is 0.05 s, which one decimal rounds up to 0.1.
  EXPECT_EQ(r.error().detail(), "no result within 0.1 s");
  backend_->open_gate->open();
  ASSERT_TRUE(poll_until([&] { return logs_.contains("released the late-opened stream"); }));
  EXPECT_TRUE(logs_.contains("the platform finished opening a stream after open timed out; releasing it"));
  EXPECT_FALSE(fake_->stream()->running());
}

TEST_F(RecorderTest, OpenFailuresComeBackAsTheirKind) {
  // Scripts the next open to fail with NoDevice, which must reach the caller as DeviceUnavailable,
  // not as DeviceLost, the kind used once a stream was running.
  fake_->fail_open(BackendError{"gone", BackendErrorKind::NoDevice});
  auto r = Recorder::open({}, env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RecorderErrorKind::DeviceUnavailable);
  EXPECT_TRUE(logs_.contains("open failed: "));
}

TEST_F(RecorderTest, DeviceThatNeverCallsBackFailsWithNoAudioAndIsReleased) {
  add_device(16000, 1);
  // No `CaptureThread` is created, so the stream starts but never calls back, and this bound runs
  // out.
  timings_.no_audio_bound = 100ms;
  auto recorder = open();
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(poll_until([&] { return recorder->has_failed(); }));
  // Checked without polling: by the time the failed flag can be seen, the stream must already have
  // been released.
  EXPECT_FALSE(fake_->stream()->running());
  auto refused = recorder->start(sink_of(new_sink_state()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.kind(), RecorderErrorKind::NoAudio);
  // Only the end of the text is compared, because the measured time before it varies from run to
  // run.
  EXPECT_TRUE(refused.error().error.detail()->ends_with("s after the stream started (bound 0.1 s)"));
  // A refused start gives the sink back, so the caller can use it again with another recorder.
  EXPECT_NE(refused.error().sink, nullptr);
  EXPECT_TRUE(logs_.contains("recorder failed: "));
}

// Packets are pushed by hand here, since a `CaptureThread` would keep calling back. The same gap
// is tried twice: between recordings it only leaves a log line, during one it is a failure.
TEST_F(RecorderTest, CallbacksThatStopDuringARecordingFailItAsStalled) {
  add_device(16000, 1);
  timings_.stall_bound = 150ms;
  timings_.idle_watchdog_tick = 10ms;  // well below the stall bound, as the default is
  auto recorder = open();
  ASSERT_TRUE(recorder);
  fake_->stream()->push_f32(std::vector<float>(160, 0.1f));
  // Idle, the same gap is only noted.
  ASSERT_TRUE(poll_until([&] { return logs_.contains("while idle (system sleep?); not a failure"); }));
  EXPECT_FALSE(recorder->has_failed());
  fake_->stream()->push_f32(std::vector<float>(160, 0.1f));
  // Waiting for the resumed line closes the idle gap before the start, so the stall that follows
  // belongs to the recording.
  ASSERT_TRUE(poll_until([&] { return logs_.contains("audio callbacks resumed after"); }));
  ASSERT_TRUE(recorder->start(sink_of(new_sink_state())));
  ASSERT_TRUE(poll_until([&] { return recorder->has_failed(); }));
  auto reply = recorder->stop();
  ASSERT_TRUE(reply);
  auto* error = std::get_if<RecorderError>(&reply->outcome);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), RecorderErrorKind::Stalled);
  // The count of two matches the two hand-made pushes above. The bound of 150 ms prints as 0.1
  // because 0.15 as a double lies just below the halfway point.
  EXPECT_TRUE(error->detail()->find("during a recording, after 2 callbacks (bound 0.1 s)") != std::string::npos)
      << *error->detail();
}

TEST_F(RecorderTest, SinkThatBlocksIsReportedAndTheStopDoesNotWait) {
  add_device(16000, 1);
  timings_.sink_stall_bound = 150ms;
  auto recorder = open({.frames_per_chunk = 160});
  ASSERT_TRUE(recorder);
  auto state = new_sink_state();
  auto gate = std::make_shared<Gate>();
  // The gate stays shut, so the delivery thread hangs inside the first `on_chunk` while more audio
  // is queued behind it.
  state->block = gate;
  ASSERT_TRUE(recorder->start(sink_of(state)));
  CaptureThread capture(fake_->stream());
  capture.queue(std::vector<float>(1600, 0.2f), 160);
  ASSERT_TRUE(poll_until([&] { return recorder->has_failed(); }));
  const auto before = std::chrono::steady_clock::now();
  auto stopped = recorder->stop();
  // The limit is far above what a prompt return takes; it only has to tell that apart from waiting
  // on a sink that is still blocked.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  // The stop itself fails here, unlike a stalled device, where it succeeds and the error arrives
  // as the reply's outcome together with the sink.
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), RecorderErrorKind::SinkStalled);
  EXPECT_TRUE(stopped.error().detail()->starts_with("the delivery thread made no progress for "));
  // Opened before the close, so the delivery thread can leave the sink and the close can succeed.
  gate->open();
  EXPECT_TRUE(recorder->close());
}

TEST_F(RecorderTest, ASystemSleepFailsOnlyTheRecordingItInterrupts) {
  add_device(16000, 1);
  // Both ticks are cut to 1 ms so that the watchdog notices the pretended sleep quickly, idle or
  // not.
  timings_.watchdog_tick = 1ms;
  timings_.idle_watchdog_tick = 1ms;
  auto recorder = open();
  ASSERT_TRUE(recorder);
  // Keeps callbacks coming throughout, so a failure below comes from the suspend clock and not
  // from missing audio.
  CaptureThread capture(fake_->stream());

  suspend_.suspend_for(30s);  // while idle: a notice only
  ASSERT_TRUE(poll_until([&] { return logs_.contains("the process was suspended for 30."); }))
      << logs_.all();
  auto state = new_sink_state();
  ASSERT_TRUE(recorder->start(sink_of(state)));
  capture.queue(std::vector<float>(16000, 0.1f), 160);
  // A sleep counts against the recording once the watchdog has looked at
  // the stream after the start.
  ASSERT_TRUE(poll_until([&] { return chunks_seen(*state) > 30; }));
  EXPECT_FALSE(recorder->has_failed());

  // The same 30 s as in the idle case above; only the active recording turns it from a notice into
  // a failure.
  suspend_.suspend_for(30s);
  ASSERT_TRUE(poll_until([&] { return recorder->has_failed(); }));
  auto reply = recorder->stop();
  ASSERT_TRUE(reply);
  auto* error = std::get_if<RecorderError>(&reply->outcome);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), RecorderErrorKind::Stalled);
  EXPECT_TRUE(error->detail()->starts_with("the process was suspended for 30."));
  // No bound is set in this test, so the 5.0 s in the text comes from the default timings.
  EXPECT_TRUE(error->detail()->find(" s during a recording (system sleep?), so the audio has a gap (bound 5.0 s)") !=
              std::string::npos)
      << *error->detail();
}

// Pushes zeros until the recording has received a chunk, so that what the
// test queues afterwards certainly belongs to the recording.
void prime(CaptureThread& capture, CollectingSink::Shared& state, std::size_t packet) {
  // The priming packets are zeros so that they add nothing to the sums and counts the tests make
  // later. How many are needed depends on thread timing, so tests must not rely on an exact total
  // of frames.
  while (chunks_seen(state) == 0) {
    capture.queue(std::vector<float>(packet, 0.0f), packet);
    poll_until([&] { return capture.drained(); });
    std::this_thread::sleep_for(1ms);
  }
}

TEST_F(RecorderTest, DeviceAt48kHzIsDeliveredAt16kHzWithItsLevelAndTheTailFlushed) {
  add_device(48000, 2);
  auto recorder = open({.frames_per_chunk = 256, .sample_rate = 16000});
  ASSERT_TRUE(recorder);
  EXPECT_EQ(recorder->description().output_rate, 16000u);
  EXPECT_EQ(recorder->description().output_channels, 1u);
  CaptureThread capture(fake_->stream());
  auto state = new_sink_state();
  ASSERT_TRUE(recorder->start(sink_of(state)));
  // 480 frames of two channels are 960 samples, 10 ms at 48 kHz.
  prime(capture, *state, 480 * 2);
  // One second of a stereo signal whose channels average to 0.25.
  std::vector<float> signal(48000 * 2);
  // Left 0.5 and right 0 average to 0.25, a level that would come out as 0.5 or 0 if only one
  // channel were taken.
  for (std::size_t i = 0; i < signal.size(); i += 2) {
    signal[i] = 0.5f;
    signal[i + 1] = 0.0f;
  }
  capture.queue(signal, 480 * 2);
  ASSERT_TRUE(poll_until([&] { return capture.drained(); }));
  auto reply = recorder->stop();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::holds_alternative<Completed>(reply->outcome));
  EXPECT_EQ(reply->dropped_frames, 0u);

  // Needed for the reads below, since the vectors are shared with the sink's thread.
  std::lock_guard lock(state->mutex);
  double sum = 0;
  std::uint64_t frames = 0;
  for (std::size_t i = 0; i < state->chunks.size(); ++i) {
    // The sample buffer has the full chunk size even for the partial last chunk; `frames` tells
    // how much of it is real.
    ASSERT_EQ(state->data[i].size(), 256u);
    EXPECT_EQ(state->chunks[i].sample_rate, 16000u);
    frames += state->chunks[i].frames;
    for (std::size_t k = 0; k < state->chunks[i].frames; ++k) sum += state->data[i][k];
  }
  // One second at 16 kHz and level 0.25 sums to 4000, with 40 allowed for the resampler's edges.
  // Losing the tail or getting the gain wrong would show here.
  EXPECT_NEAR(sum, 0.25 * 16000, 0.01 * 0.25 * 16000);
  // At least, not exactly, because the primed silence is part of the recording too.
  EXPECT_GE(frames, 16000u);
  const auto& last = state->chunks.back();
  // A short last chunk shows that the remainder was flushed at the stop, and the loop below that
  // its unused end is zero, not left-over audio.
  EXPECT_LT(last.frames, 256u);
  for (std::size_t k = last.frames; k < 256; ++k) EXPECT_EQ(state->data.back()[k], 0.0f);
}

// An open stream between recordings: its capture relaxes, and the delivery
// thread and the watchdog wait longer (an hour here); a start wakes them at
// once, and during the recording the audio flows and the watchdog looks as
// often as before.
TEST_F(RecorderTest, BetweenRecordingsTheStreamRelaxesAndAStartWakesItsThreads) {
  add_device(16000, 1);
  // With waits of an hour, a start that failed to wake either thread would make the polls below
  // time out rather than pass slowly.
  timings_.idle_delivery_wait = 1h;
  timings_.idle_watchdog_tick = 1h;
  timings_.stall_bound = 150ms;
  auto recorder = open({.frames_per_chunk = 160});
  ASSERT_TRUE(recorder);
  auto stream = fake_->stream();
  // Compares the whole history of paces, so a repeated or missing change is caught as well as a
  // wrong last one. It polls because the change may reach the stream after the call that caused
  // it.
  const auto paces_are = [&](std::vector<CapturePace> expected) {
    return poll_until([&] { return stream->paces() == expected; });
  };
  using enum CapturePace;
  EXPECT_TRUE(paces_are({Relaxed}));
  CaptureThread capture(stream);

  // Two rounds, to show that the stream relaxes again after a stop and can be woken a second time.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto state = new_sink_state();
    ASSERT_TRUE(recorder->start(sink_of(state)));
    prime(capture, *state, 160);
    capture.queue(std::vector<float>(3200, 0.25f), 160);
    ASSERT_TRUE(poll_until([&] { return capture.drained(); }));
    // 3200 samples at 160 per chunk are 20 chunks, and `prime` has already waited for at least
    // one, hence 21.
    ASSERT_TRUE(poll_until([&] { return chunks_seen(*state) >= 21; }));
    auto reply = recorder->stop();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(std::holds_alternative<Completed>(reply->outcome));
    std::lock_guard lock(state->mutex);
    std::size_t spoken = 0;
    // Exact comparison works because the device already runs at the delivered rate and 0.25 has an
    // exact float form, so the samples must arrive unchanged.
    for (const auto& chunk : state->data) spoken += std::count(chunk.begin(), chunk.end(), 0.25f);
    EXPECT_EQ(spoken, 3200u);
  }
  // Relaxed after opening, then Prompt and Relaxed for each of the two rounds.
  EXPECT_TRUE(paces_are({Relaxed, Prompt, Relaxed, Prompt, Relaxed}));

  // The watchdog of a recording still looks every tick: a device that stops
  // calling back fails it within the stall bound, not within the hour.
  ASSERT_TRUE(recorder->start(sink_of(new_sink_state())));
  capture.go_silent();
  // The 5 s limit lies well above the stall bound of 150 ms and far below the idle tick of an
  // hour, so it tells which tick the watchdog is using.
  EXPECT_TRUE(poll_until([&] { return recorder->has_failed(); }, 5s));
}

TEST_F(RecorderTest, PassThroughEndsWithAPartialZeroFilledChunk) {
  add_device(16000, 1);
  auto recorder = open({.frames_per_chunk = 256});
  ASSERT_TRUE(recorder);
  CaptureThread capture(fake_->stream());
  auto state = new_sink_state();
  ASSERT_TRUE(recorder->start(sink_of(state)));
  // Primes in packets of exactly one chunk, so the silence ends on a chunk boundary and the
  // remainder at the stop comes from the signal alone.
  prime(capture, *state, 256);
  capture.queue(std::vector<float>(320, 1.0f), 64);  // 1.25 chunks
  ASSERT_TRUE(poll_until([&] { return capture.drained(); }));
  auto reply = recorder->stop();
  ASSERT_TRUE(reply);
  std::lock_guard lock(state->mutex);
  std::vector<float> real;
  for (std::size_t i = 0; i < state->chunks.size(); ++i) {
    // Takes only `frames` samples from each buffer and so leaves out the padding; with one
    // channel, frames and samples are the same number.
    real.insert(real.end(), state->data[i].begin(), state->data[i].begin() + state->chunks[i].frames);
  }
  ASSERT_GE(real.size(), 320u);
  // Together the two counts prove that the ones form a single run at the very end: 320 in the last
  // 320 places and 320 overall, so none were lost, doubled or mixed with silence.
  EXPECT_EQ(std::count(real.end() - 320, real.end(), 1.0f), 320);
  EXPECT_EQ(std::count(real.begin(), real.end(), 1.0f), 320);
  const auto& last = state->chunks.back();
  // With one primed chunk the total is 256 + 320 = 576, which leaves 64 frames for the last chunk;
  // more primed chunks do not change the remainder.
  EXPECT_EQ(last.frames, real.size() % 256);
  for (std::size_t k = last.frames; k < 256; ++k) EXPECT_EQ(state->data.back()[k], 0.0f);
}

TEST_F(RecorderTest, CallOrderIsEnforcedAndASinkFailureEndsOnlyItsRecording) {
  add_device(16000, 1);
  auto recorder = open({.frames_per_chunk = 160, .airpods_mode = true});
  ASSERT_TRUE(recorder);
  CaptureThread capture(fake_->stream());
  auto stopped = recorder->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), RecorderErrorKind::NotRecording);

  auto state = new_sink_state();
  // Two chunks are stored and the third call throws, so the recording ends early although ten
  // packets are queued.
  state->throw_on = 2;
  std::optional<std::expected<StopReply, RecorderError>> from_sink;
  // Runs inside the sink during the first chunk. A stop waiting there for the sink to return would
  // wait for itself, so it has to be refused at once. The result is read only after the outer stop
  // has returned.
  state->on_first = [&] { from_sink = recorder->stop(); };
  ASSERT_TRUE(recorder->start(sink_of(state)));
  // The refused second start must leave the running recording alone and return the new sink.
  auto second = recorder->start(sink_of(new_sink_state()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().error.kind(), RecorderErrorKind::AlreadyRecording);
  EXPECT_NE(second.error().sink, nullptr);
  capture.queue(std::vector<float>(1600, 0.3f), 160);
  ASSERT_TRUE(poll_until([&] { return capture.drained(); }));
  auto reply = recorder->stop();
  ASSERT_TRUE(reply);
  // Checks first that the hook ran at all, then that its stop was refused.
  ASSERT_TRUE(from_sink && !*from_sink);
  EXPECT_EQ(from_sink->error().kind(), RecorderErrorKind::StopFromSink);
  // The sink's exception arrives as an outcome of the recording with its text, while the stop call
  // itself succeeds.
  auto* panicked = std::get_if<SinkPanicked>(&reply->outcome);
  ASSERT_TRUE(panicked);
  EXPECT_EQ(panicked->message, "sink broke");
  EXPECT_EQ(chunks_seen(*state), 2u);
  // A broken sink does not fail the stream, and the second recording below runs on the same
  // recorder to prove it.
  EXPECT_FALSE(recorder->has_failed());

  auto next = new_sink_state();
  ASSERT_TRUE(recorder->start(sink_of(next)));
  capture.queue(std::vector<float>(1600, 0.3f), 160);
  ASSERT_TRUE(poll_until([&] { return chunks_seen(*next) >= 5; }));
  auto again = recorder->stop();
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<Completed>(again->outcome));
  ASSERT_TRUE(poll_until([&] { return fake_->stream()->recording_flags().size() == 4; }));
  // Two recordings give two on/off pairs. The refused stop, the refused start and the stop from
  // inside the sink leave no entry.
  EXPECT_EQ(fake_->stream()->recording_flags(), (std::vector<bool>{true, false, true, false}));
  EXPECT_TRUE(recorder->close());
  // Closing again is allowed and succeeds.
  EXPECT_TRUE(recorder->close());
}

TEST_F(RecorderTest, PermissionAnswersDecideTheStartAndTheLostDevice) {
  add_device(16000, 1);
  struct Case {
    bool asks_up_front;
    MicrophonePermission permission;
    RecorderErrorKind lost_device_becomes;  // when the stream reports the device gone
    bool start_refused;
  } cases[] = {
      {false, MicrophonePermission::Allowed, RecorderErrorKind::DeviceLost, false},
      {false, MicrophonePermission::Unknown, RecorderErrorKind::DeviceLost, false},
      {false, MicrophonePermission::Denied, RecorderErrorKind::PermissionDenied, false},
      {true, MicrophonePermission::Denied, RecorderErrorKind::PermissionDenied, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.permission));
    fake_->set_checks_permission_after_open(c.asks_up_front);
    // Permission is granted while opening and changed to the row's answer afterwards, so that only
    // the start and the later device loss see it.
    fake_->set_permission(MicrophonePermission::Allowed);
    auto recorder = open();
    ASSERT_TRUE(recorder);
    fake_->set_permission(c.permission);
    auto started = recorder->start(sink_of(new_sink_state()));
    // Denied alone does not refuse the start: the third row has the same answer but a backend that
    // does not check after opening, and it starts normally.
    if (c.start_refused) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().error.kind(), RecorderErrorKind::PermissionDenied);
      EXPECT_TRUE(started.error().error.detail()->starts_with(std::string(kPermissionHint)));
      continue;
    }
    ASSERT_TRUE(started);
    // The same report is sent in the rows that start. Only a denied permission turns the lost
    // device into PermissionDenied; Unknown is treated like Allowed.
    fake_->stream()->report(BackendError{"the device went away", BackendErrorKind::NoDevice});
    ASSERT_TRUE(poll_until([&] { return recorder->has_failed(); }));
    auto reply = recorder->stop();
    ASSERT_TRUE(reply);
    auto* error = std::get_if<RecorderError>(&reply->outcome);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.lost_device_becomes);
  }
}

TEST_F(RecorderTest, ClosingWhileTheDeviceHangsInItsReleaseReturnsInTime) {
  add_device(16000, 1);
  // Must be set before the open, because `HeldBackend` copies the gate into the stream at that
  // point.
  backend_->release_gate = std::make_shared<Gate>();
  timings_.close_timeout = 100ms;
  auto recorder = open();
  ASSERT_TRUE(recorder);
  // The broken stream has to be released, and that release then hangs at the gate.
  fake_->stream()->report(BackendError{"the stream broke", BackendErrorKind::Invalidated});
  const auto before = std::chrono::steady_clock::now();
  auto closed = recorder->close();
  // Generous against the 100 ms limit, to allow for slow machines while still catching a close
  // that waits for the release.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), RecorderErrorKind::CloseTimedOut);
  EXPECT_EQ(closed.error().detail(), "the platform did not release the stream within 0.1 s");
  recorder.reset();  // a second close (on drop) succeeds at once
  backend_->release_gate->open();
  // The release completes after the recorder object is gone, so the thread stuck in it must not
  // depend on that object.
  ASSERT_TRUE(poll_until([&] { return !fake_->stream()->running(); }));
}

// A backend whose open breaks down with an exception instead of an answer.
class BrokenOpenBackend final : public AudioBackend {
 public:
  std::expected<std::vector<InputDevice>, BackendError> devices() override { return std::vector<InputDevice>{}; }
  std::expected<std::unique_ptr<PendingStream>, BackendError> open(const std::optional<std::string>&) override {
    // Breaks the interface's habit of answering with a `BackendError`, to show what the recorder
    // makes of an exception.
    throw std::runtime_error("the platform library broke");
  }
  MicrophonePermission microphone_permission() override { return MicrophonePermission::Allowed; }
  bool checks_permission_after_open() const override { return false; }
};

TEST_F(RecorderTest, AnOpenThatBreaksDownIsAFailureOfTheOpenNotOfTheProcess) {
  RecorderEnvironment e = env();
  // Replaces the backend in the local copy of the environment; the fixture's own backend is not
  // used here.
  e.backend = std::make_shared<BrokenOpenBackend>();
  auto r = Recorder::open({}, e);
  ASSERT_FALSE(r);
  // The exception must not leave its thread, where it would end the process. The caller gets
  // Processing, and the exception's text goes to the log rather than into the detail.
  EXPECT_EQ(r.error().kind(), RecorderErrorKind::Processing);
  EXPECT_EQ(r.error().detail(), "the device thread exited during open");
  EXPECT_TRUE(logs_.contains("the open step panicked: the platform library broke"));
  EXPECT_TRUE(logs_.contains("open failed: "));
}

// The system clock, except on the delivery thread once armed: there every
// reading throws, as any fault inside the delivery loop would.
class BreakingClock final : public Clock {
 public:
  // Atomic because the test sets it while other threads are reading the clock.
  std::atomic<bool> armed{false};
  time_point now() const override {
    if (armed && on_delivery_thread()) throw std::runtime_error("the clock broke");
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
  bool sleep_until(time_point deadline, const CancelToken& cancel) override {
    // Sleeping is passed to the real clock, so arming affects only the readings taken through
    // `now()`.
    return SystemClock::instance().sleep_until(deadline, cancel);
  }

 private:
  static bool on_delivery_thread() {
    // Linux limits thread names to 16 bytes including the terminator, and the 14 characters
    // compared below fit. The test relies on that name: if the recorder's thread is renamed, the
    // clock will not throw.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string_view(name) == "pello-delivery";
  }
};

// A fault in the delivery loop becomes the stream's failure: the recording
// ends with the audio delivered before it, the stream is given up and
// replaced, and the listener hears of it once.
TEST_F(RecorderTest, ABreakdownOfTheDeliveryLoopKeepsTheRecordingsAudioAndFailsTheStream) {
  add_device(16000, 1);
  // The clock, the mutex and the list are declared before the recorder, which reaches them by
  // pointer or reference, so they outlive it.
  BreakingClock clock;
  RecorderEnvironment e = env();
  e.clock = &clock;
  std::mutex mutex;
  std::vector<RecorderErrorKind> told;
  RecorderConfig config{.frames_per_chunk = 160};
  config.on_failure = [&](const RecorderError& failure) {
    std::lock_guard lock(mutex);
    told.push_back(failure.kind());
  };
  auto opened = Recorder::open(std::move(config), e);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& recorder = *opened;
  CaptureThread capture(fake_->stream());
  auto state = new_sink_state();
  ASSERT_TRUE(recorder->start(sink_of(state)));
  capture.queue(std::vector<float>(1600, 0.3f), 160);
  // Makes sure that ten chunks have arrived before the fault, so that there is audio to keep.
  ASSERT_TRUE(poll_until([&] { return chunks_seen(*state) >= 10; }));

  clock.armed = true;  // the stop's first clock reading breaks
  auto reply = recorder->stop();
  // The stop still succeeds although the delivery thread broke down; the fault is the outcome, and
  // the reply brings back the sink.
  ASSERT_TRUE(reply) << reply.error().message();
  auto* error = std::get_if<RecorderError>(&reply->outcome);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), RecorderErrorKind::Processing);
  EXPECT_EQ(error->detail(), "the delivery thread panicked: the clock broke");
  EXPECT_EQ(static_cast<CollectingSink*>(reply->sink.get())->s_, state);  // the sink, with its audio
  EXPECT_GE(chunks_seen(*state), 10u);

  // Polled, because the stop's reply may come before the stream is marked as failed.
  ASSERT_TRUE(poll_until([&] { return recorder->has_failed(); }));
  ASSERT_TRUE(poll_until([&] {
    std::lock_guard lock(mutex);
    return !told.empty();
  }));
  EXPECT_EQ(told, std::vector<RecorderErrorKind>{RecorderErrorKind::Processing});
  EXPECT_FALSE(fake_->stream()->running());
  // The failure sticks to the recorder: a later start is refused with the same kind.
  auto refused = recorder->start(sink_of(new_sink_state()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.kind(), RecorderErrorKind::Processing);
  EXPECT_TRUE(recorder->close());
}

// The listener hears of a stream that fails while recording, after the
// failed flag is set; the recording keeps what came before.
TEST_F(RecorderTest, TheFailureListenerHearsOfALostDeviceOnce) {
  add_device(16000, 1);
  std::mutex mutex;
  std::vector<std::string> told;
  RecorderConfig config{.frames_per_chunk = 160};
  // Stays null until the open has returned, since the listener is set up before there is a
  // recorder to look at. The mutex guards it, as the listener may run on another thread.
  Recorder* seen = nullptr;
  config.on_failure = [&](const RecorderError& failure) {
    std::lock_guard lock(mutex);
    // Writes the order of events into the text itself: the suffix appears only if the flag was
    // already set when the listener was called.
    told.push_back(std::string(kind_name(failure.kind())) + (seen && seen->has_failed() ? " after the flag" : ""));
  };
  auto recorder = open(std::move(config));
  ASSERT_TRUE(recorder);
  {
    std::lock_guard lock(mutex);
    seen = recorder.get();
  }
  CaptureThread capture(fake_->stream());
  auto state = new_sink_state();
  ASSERT_TRUE(recorder->start(sink_of(state)));
  capture.queue(std::vector<float>(800, 0.3f), 160);
  ASSERT_TRUE(poll_until([&] { return chunks_seen(*state) >= 5; }));
  fake_->stream()->report(BackendError{"the device went away", BackendErrorKind::NoDevice});
  // A second report right behind the first; it must not lead to a second call of the listener.
  fake_->stream()->report(BackendError{"and again", BackendErrorKind::NoDevice});
  ASSERT_TRUE(poll_until([&] {
    std::lock_guard lock(mutex);
    return !told.empty();
  }));
  auto reply = recorder->stop();
  ASSERT_TRUE(reply);
  EXPECT_GE(chunks_seen(*state), 5u);
  std::lock_guard lock(mutex);
  // Comparing the whole list checks the kind, the order against the flag and the single call at
  // once.
  EXPECT_EQ(told, std::vector<std::string>{"DeviceLost after the flag"});
}

}  // namespace
}  // namespace vumo::recorder
