// Feedback sounds on a private PulseAudio daemon: the start cue is captured
// from the monitor of the sink it played on, with its length and level.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "audio_feedback/audio_feedback.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/speech.h"

namespace fs = std::filesystem;
using namespace vumo::audio_feedback;
using vumo::settings::AppSettings;

namespace {

// Must equal the --rate passed to parec below, because measure divides sample counts by it to get
// seconds.
constexpr std::uint32_t kRate = 44100;

// Records a sink's monitor with parec (mono float at 44.1 kHz) until stopped.
class MonitorRecording {
 public:
  MonitorRecording(const std::string& server, const std::string& sink) {
    const std::string command = "parec --server=" + server + " --device=" + sink +
                                ".monitor --format=float32le --rate=44100 --channels=1 --latency-msec=20 --raw 2>/dev/null";
    pipe_ = ::popen(command.c_str(), "r");
    // The reader runs exactly when pipe_ is set, and stop relies on this when it joins without a
    // further check.
    if (pipe_) reader_ = std::thread([this] { read(); });
  }
  ~MonitorRecording() { stop(); }

  bool started() const { return pipe_ != nullptr; }
  // Locked because the reader thread appends to the same vector.
  std::size_t frames() {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  // Waits until `count` frames have arrived (false after five seconds).
  bool wait_for_frames(std::size_t count) {
    // 500 rounds of 10 ms make the five seconds. The count is compared once more after the loop,
    // so frames that arrive in the last sleep still count.
    for (int i = 0; i < 500 && frames() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return frames() >= count;
  }
  std::vector<float> samples() {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  // May be called again: the null pipe_ turns a second call, such as the destructor's after the
  // test's own, into nothing.
  void stop() {
    if (!pipe_) return;
    // The flag lets the reader leave its loop after the current fread. It has to be joined before
    // the pipe is closed, since it still reads from it.
    stopping_ = true;
    reader_.join();
    ::pclose(pipe_);  // parec ends on the broken pipe
    pipe_ = nullptr;
  }

 private:
  void read() {
    float buffer[1024];
    while (!stopping_) {
      const std::size_t n = std::fread(buffer, sizeof(float), 1024, pipe_);
      // Nothing read means that parec ended or the pipe failed.
      if (n == 0) break;
      std::lock_guard lock(mutex_);
      samples_.insert(samples_.end(), buffer, buffer + n);
    }
  }

  FILE* pipe_ = nullptr;
  std::thread reader_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<float> samples_;
};

struct Heard {
  double seconds = 0;  // from the first to the last sample above the threshold
  float peak = 0;
};

// The reverse iterator's base lies one past the last loud sample, so both ends count: loud samples
// from index 100 to 4509 span 4410 samples, which is 0.1 s. Quiet stretches in between are
// included.
Heard measure(const std::vector<float>& samples, float threshold = 0.01f) {
  Heard h;
  auto loud = [&](float x) { return std::abs(x) > threshold; };
  auto first = std::find_if(samples.begin(), samples.end(), loud);
  auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
  // Without a loud sample both fields stay 0, so a peak of 0 means that nothing passed the
  // threshold.
  if (first == samples.end()) return h;
  h.seconds = double(std::distance(first, last.base())) / kRate;
  for (float x : samples) h.peak = std::max(h.peak, std::abs(x));
  return h;
}

TEST(AudioFeedbackDesktopTest, TheStartCuePlaysOnTheChosenSinkAtTheChosenVolume) {
  auto daemon = vumo::testing::PulseDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error();
  auto second = (*daemon)->pactl({"load-module", "module-null-sink", "sink_name=vumo_second_sink",
                                  "sink_properties=device.description=Second"});
  ASSERT_TRUE(second) << second.error();

  AppSettings settings;
  settings.audio_feedback = true;
  FeedbackContext ctx;
  // Captures by reference, so what the loop below writes into `settings` reaches the next play.
  ctx.get_settings = [&] { return settings; };
  ctx.resource_dir = []() -> std::expected<fs::path, std::string> { return fs::path(VUMO_TEST_RESOURCE_DIR); };
  // A built-in theme resolves against resource_dir alone, so this error must not disturb the cue.
  ctx.app_data_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("none")); };
  ctx.output = vumo::platform::make_pulse_sound_output();

  auto devices = ctx.output->list_output_devices();
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_EQ(devices->size(), 2u);
  // The sink's name serves as the device id and its description as the name that the settings
  // store.
  EXPECT_EQ(devices->at(1), (vumo::platform::OutputDevice{"vumo_second_sink", "Second"}));

  // The file's own length and peak.
  const fs::path file = fs::path(VUMO_TEST_RESOURCE_DIR) / "resources/marimba_start.wav";
  // read_wav_samples reads 16-bit mono files whatever their rate.
  const Heard source = measure(vumo::testing::read_wav_samples(file));
  // Guards the comparisons below: a silent or unreadable source would measure 0 seconds and make
  // them meaningless.
  ASSERT_GT(source.seconds, 0.2);

  struct Case {
    std::optional<std::string> device;
    float volume;
    const char* sink_heard;
    const char* sink_silent;
  };
  // The first case takes the default sink at full volume, the second picks a sink by its
  // description and expects half the file's peak.
  const Case cases[] = {
      {std::nullopt, 1.0f, "vumo_test_sink", "vumo_second_sink"},
      {"Second", 0.5f, "vumo_second_sink", "vumo_test_sink"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sink_heard);
    settings.selected_output_device = c.device;
    settings.audio_feedback_volume = c.volume;
    MonitorRecording heard((*daemon)->server(), c.sink_heard);
    MonitorRecording silent((*daemon)->server(), c.sink_silent);
    ASSERT_TRUE(heard.started() && silent.started());
    // Both recorders must deliver 4410 frames, a tenth of a second, before the cue starts;
    // otherwise its beginning could be missed and the length come out short.
    ASSERT_TRUE(heard.wait_for_frames(kRate / 10) && silent.wait_for_frames(kRate / 10));

    play_start_sound(ctx);  // returns once the sound has played
    // The current count is read first, so this waits for 14700 further frames, a third of a
    // second, in which the cue's tail passes through the monitor and the pipe.
    ASSERT_TRUE(heard.wait_for_frames(heard.frames() + kRate / 3));
    heard.stop();
    silent.stop();

    const Heard h = measure(heard.samples());
    EXPECT_NEAR(h.seconds, source.seconds, 0.03);
    // The tolerance is a twentieth of the file's peak, whatever the volume of the case.
    EXPECT_NEAR(h.peak, source.peak * c.volume, 0.05 * source.peak);
    // Exact equality works because measure reports a peak only once some sample exceeds 0.01.
    EXPECT_EQ(measure(silent.samples()).peak, 0.0f);
  }
}

}  // namespace

namespace {

// A sound that never ends: one second of a tone, again and again. `playing`
// (when given) is set once the stream has taken its first half second.
vumo::platform::FrameSource endless_tone(std::promise<void>* playing = nullptr) {
  // `at` lives in the closure and counts samples across calls. Wrapping it at one second leaves no
  // jump, because 440 Hz completes whole cycles in that time.
  return [at = std::size_t{0}, playing](std::span<float> out) mutable -> std::expected<std::size_t, std::string> {
    for (auto& x : out) x = 0.2f * std::sin(2.0f * 3.14159265f * 440.0f * float(at++ % kRate) / float(kRate));
    // A promise can be fulfilled only once, hence the pointer is cleared after the first time.
    if (playing && at >= kRate / 2) {
      playing->set_value();
      playing = nullptr;
    }
    return out.size();
  };
}

TEST(SoundOutputDesktopTest, AnUnknownDeviceOrAServerThatGoesAwayEndsThePlayWithAnError) {
  auto daemon = vumo::testing::PulseDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error();
  auto output = vumo::platform::make_pulse_sound_output();

  // The tone never ends by itself, so only an error can make this call return.
  auto unknown = output->play("no_such_sink", {kRate, 1}, 1.0f, endless_tone());
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("output device"), std::string::npos) << unknown.error();

  std::promise<void> playing;
  std::promise<std::expected<void, std::string>> ended;
  std::jthread player([&] { ended.set_value(output->play(std::nullopt, {kRate, 1}, 1.0f, endless_tone(&playing))); });
  // The server may stop only once the stream has taken samples, so that the play fails midway and
  // not while it connects.
  ASSERT_EQ(playing.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  (*daemon)->stop();
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  player.join();
  EXPECT_FALSE(result.get());
}

}  // namespace
