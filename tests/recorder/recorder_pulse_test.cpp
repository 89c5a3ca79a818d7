// The recorder over the PulseAudio host, against a private daemon whose pipe
// sources play the microphone.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine_binding/engine_model.h"
#include "engine_binding/engine_process.h"
#include "pello-recorder/src/recorder.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/speech.h"
#include "tests/support/temp_dir.h"

namespace vumo::recorder {
namespace {

using namespace std::chrono_literals;

// Keeps every real frame of every chunk.
class Collector final : public Sink {
 public:
  // The recorder owns the sink, so the test keeps this half through a shared_ptr and can still
  // read it once the sink is gone. The mutex guards every field below it, and `changed` is
  // notified after each chunk.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<float> samples;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
  };
  explicit Collector(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void on_chunk(const AudioChunk& chunk) override {
    std::lock_guard lock(s_->mutex);
    s_->rate = chunk.sample_rate;
    s_->channels = chunk.channels;
    // The count comes from `frames`, not from the size of the buffer: 100 mono frames in a
    // 256-value chunk add 100 values, and the filler behind them stays out of the recording.
    s_->samples.insert(s_->samples.end(), chunk.samples.begin(), chunk.samples.begin() + chunk.frames * chunk.channels);
    s_->changed.notify_all();
  }
  std::shared_ptr<State> s_;
};

// The size is tested under the lock before the first wait, so samples that came before the call
// count too. False means the limit passed with fewer than `n`.
bool wait_for_samples(Collector::State& s, std::size_t n, std::chrono::seconds limit = 20s) {
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, limit, [&] { return s.samples.size() >= n; });
}

// One daemon serves the whole suite, and each test feeds a source of its own, so sound written by
// one does not land in the other's recording.
class RecorderPulse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testing::PulseDaemon::start();
    ASSERT_TRUE(started) << started.error();
    daemon_ = std::move(*started);
    ASSERT_TRUE(daemon_->add_pipe_source({.source_name = "vumo_mic_48k", .description = "Studio Mic"}));
    ASSERT_TRUE(daemon_->add_pipe_source({.source_name = "vumo_mic_16k",
                                          .description = "Headset Mic",
                                          .rate = 16000,
                                          .channels = 1}));
    // The first test opens the recorder without a device id and expects this source.
    ASSERT_TRUE(daemon_->set_default_source("vumo_mic_48k"));
  }
  static void TearDownTestSuite() { daemon_.reset(); }
  static std::unique_ptr<testing::PulseDaemon> daemon_;
};
std::unique_ptr<testing::PulseDaemon> RecorderPulse::daemon_;

TEST_F(RecorderPulse, ThreeSecondsAt48kHzArriveAs48000MonoSamplesAt16kHz) {
  auto recorder = Recorder::open({.frames_per_chunk = 256, .sample_rate = 16000});
  ASSERT_TRUE(recorder) << recorder.error().message();
  EXPECT_EQ((*recorder)->description().device.id, "pulseaudio:vumo_mic_48k");
  EXPECT_EQ((*recorder)->description().device_rate, 48000u);
  auto state = std::make_shared<Collector::State>();
  ASSERT_TRUE((*recorder)->start(std::make_unique<Collector>(state)));

  // Three seconds of a tone between silences; the recording holds its
  // whole length once half a second of the silence after it has arrived.
  auto& feeder = daemon_->feeder("vumo_mic_48k");
  // Three seconds at 48000 Hz are 144000 frames per channel; at 16 kHz a third of them remain, the
  // 48000 mono samples checked below.
  feeder.write(testing::sine_tone(440, 0.5, 3.0, 48000, 2));
  ASSERT_TRUE(feeder.wait_until_written(10s));
  std::size_t tone_end = 0;
  {
    std::unique_lock lock(state->mutex);
    // Each chunk triggers a new scan of the whole recording for its last loud sample. Quiet
    // samples where the wave crosses zero do no harm, since a later loud one moves `last` on.
    // Silence alone leaves `last` at 0 and keeps the wait going; 8000 samples past the tone are
    // half a second at 16 kHz.
    ASSERT_TRUE(state->changed.wait_for(lock, 20s, [&] {
      std::size_t last = 0;
      for (std::size_t i = 0; i < state->samples.size(); ++i) {
        if (std::fabs(state->samples[i]) > 0.1f) last = i;
      }
      tone_end = last;
      return last > 0 && state->samples.size() > last + 8000;
    }));
  }
  auto reply = (*recorder)->stop();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_TRUE(std::holds_alternative<Completed>(reply->outcome));

  std::lock_guard lock(state->mutex);
  EXPECT_EQ(state->rate, 16000u);
  EXPECT_EQ(state->channels, 1u);
  std::size_t first = 0;
  while (first < state->samples.size() && std::fabs(state->samples[first]) <= 0.1f) ++first;
  // Both ends are loud samples, hence the 1: indices 100 to 48099 make 48000. The tolerance of 480
  // is one percent, or 30 ms, which leaves room for the edges the 0.1 threshold cuts off.
  const double tone = double(tone_end - first + 1);
  EXPECT_NEAR(tone, 48000.0, 480.0);
  float peak = 0;
  // The level has to survive the mix to mono and the change of rate: a peak between 0.47 and 0.53
  // passes, while a halved or doubled one fails.
  for (float v : state->samples) peak = std::max(peak, std::fabs(v));
  EXPECT_NEAR(peak, 0.5f, 0.03f);
  EXPECT_TRUE((*recorder)->close());
}

TEST_F(RecorderPulse, SpeechSpokenIntoTheMicrophoneIsRecognised) {
  const testing::TempDir dir("recorder_pulse");
  struct Sentence {
    const char* voice;
    const char* text;
  } sentences[] = {
      {"slt", "the quick brown fox jumps over the lazy dog"},
      {"slt", "please call stella and ask her to bring these things with her from the store"},
  };
  ASSERT_TRUE(engine::init_backends_default());
  auto model = engine::EngineModel::load(VUMO_TEST_DEFAULT_MODEL, {});
  ASSERT_TRUE(model) << model.error().to_string();
  auto session = engine::EngineSession::open(*model);
  ASSERT_TRUE(session) << session.error().to_string();

  auto recorder = Recorder::open({.frames_per_chunk = 256, .device_id = "pulseaudio:vumo_mic_16k", .sample_rate = 16000});
  ASSERT_TRUE(recorder) << recorder.error().message();
  auto& feeder = daemon_->feeder("vumo_mic_16k");
  // Errors and words are summed over both sentences, so the limit applies to the total and a short
  // sentence weighs less than a long one.
  std::size_t errors = 0, words = 0;
  for (std::size_t i = 0; i < std::size(sentences); ++i) {
    const auto& s = sentences[i];
    SCOPED_TRACE(s.text);
    auto wav = dir.path() / (std::to_string(i) + ".wav");
    ASSERT_TRUE(testing::speak_to_wav(s.voice, s.text, wav));
    auto speech = testing::pad_with_silence(testing::read_wav_samples(wav));
    ASSERT_GT(speech.size(), 16000u);

    // A new state for each sentence keeps the previous one's samples out of both the wait and the
    // recognition, while the recorder stays open and is just started again.
    auto state = std::make_shared<Collector::State>();
    ASSERT_TRUE((*recorder)->start(std::make_unique<Collector>(state)));
    feeder.write(speech);
    ASSERT_TRUE(feeder.wait_until_written(20s));
    // Source and recorder both run at 16 kHz mono, so written and recorded samples correspond one
    // to one. The extra 8000 allow for half a second of silence around the speech.
    ASSERT_TRUE(wait_for_samples(*state, speech.size() + 8000));
    auto reply = (*recorder)->stop();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_TRUE(std::holds_alternative<Completed>(reply->outcome));

    // The samples are read here without the mutex, which relies on stop() having ended the
    // delivery of chunks.
    auto heard = session->run(state->samples, engine::RunOptions{});
    ASSERT_TRUE(heard) << heard.error().to_string();
    auto reference = testing::words_of(s.text);
    errors += testing::word_edit_distance(reference, testing::words_of(heard->text));
    words += reference.size();
  }
  // Split at spaces, the sentences have 9 and 15 words; 15 percent of 24 is 3.6, so three wrong
  // words pass and four fail.
  EXPECT_LE(double(errors) / double(words), 0.15) << errors << " errors in " << words << " words";
}

}  // namespace
}  // namespace vumo::recorder
