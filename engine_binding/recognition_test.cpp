// Real recognition with the default English model: sentences spoken by
// flite's voices are transcribed in one batch run and as a stream fed in
// 100 ms pieces, and the voice-activity model tells speech from silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine_binding/engine_model.h"
#include "engine_binding/engine_process.h"
#include "engine_binding/vad_session.h"
#include "tests/support/speech.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace vumo::engine;
using vumo::testing::word_edit_distance;
using vumo::testing::words_of;

namespace {

struct Sentence {
  const char* voice;
  const char* text;
};

const Sentence kSentences[] = {
    {"slt", "the quick brown fox jumps over the lazy dog"},
    {"rms", "please call stella and ask her to bring these things with her from the store"},
    {"awb", "the weather today is sunny with a light breeze from the west"},
};

// The sentence spoken by its voice, with half a second of silence on both
// sides as a dictation would have.
std::vector<float> speak(const Sentence& s) {
  static const vumo::testing::TempDir dir("engine_recognition");
  auto wav = dir.path() / (std::string(s.voice) + ".wav");
  auto spoken = vumo::testing::speak_to_wav(s.voice, s.text, wav);
  EXPECT_TRUE(spoken) << spoken.error();
  return vumo::testing::pad_with_silence(vumo::testing::read_wav_samples(wav));
}

class RecognitionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(init_backends_default());
  }
};

}  // namespace

TEST_F(RecognitionTest, BatchAndStreamAgreeAndWordErrorRateIsLow) {
  auto model = EngineModel::load(VUMO_TEST_DEFAULT_MODEL, {});
  ASSERT_TRUE(model) << model.error().to_string();
  auto caps = model->capabilities();
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->supports_streaming);
  EXPECT_EQ(caps->languages, std::vector<std::string>{"en"});
  auto session = EngineSession::open(*model);
  ASSERT_TRUE(session) << session.error().to_string();

  std::size_t errors = 0, reference_words = 0;
  for (const auto& s : kSentences) {
    SCOPED_TRACE(s.voice);
    auto samples = speak(s);
    ASSERT_GT(samples.size(), 16000u);
    auto batch = session->run(samples, RunOptions{});
    ASSERT_TRUE(batch) << batch.error().to_string();
    auto reference = words_of(s.text);
    auto heard = words_of(batch->text);
    errors += word_edit_distance(reference, heard);
    reference_words += reference.size();
    EXPECT_EQ(batch->language, "en");
    ASSERT_FALSE(batch->words.empty());
    EXPECT_EQ(batch->words.size(), heard.size());
    for (std::size_t i = 1; i < batch->words.size(); ++i) EXPECT_LE(batch->words[i - 1].t1_ms, batch->words[i].t1_ms);
    EXPECT_GE(batch->words.front().t0_ms, 300);  // after the leading silence
    EXPECT_LE(batch->words.back().t1_ms, std::int64_t(samples.size() / 16));

    ASSERT_TRUE(session->stream_begin(RunOptions{}, StreamOptions{}));
    bool saw_tentative = false;
    for (std::size_t at = 0; at < samples.size(); at += 1600) {
      std::size_t n = std::min<std::size_t>(1600, samples.size() - at);
      auto update = session->stream_feed(std::span<const float>(samples).subspan(at, n));
      ASSERT_TRUE(update) << update.error().to_string();
      if (update->tentative_changed && !session->stream_text().tentative.empty()) saw_tentative = true;
    }
    auto final_update = session->stream_finalize();
    ASSERT_TRUE(final_update) << final_update.error().to_string();
    EXPECT_TRUE(final_update->is_final);
    EXPECT_TRUE(saw_tentative);
    auto text = session->stream_text();
    EXPECT_EQ(text.committed, batch->text);
    EXPECT_EQ(text.tentative, "");
  }
  double wer = double(errors) / double(reference_words);
  EXPECT_LE(wer, 0.25) << errors << " errors in " << reference_words << " words";
}

TEST_F(RecognitionTest, VoiceActivityTellsSpeechFromSilence) {
  auto model = EngineModel::load(VUMO_TEST_SILERO_MODEL, {});
  ASSERT_TRUE(model) << model.error().to_string();
  auto info = vad_info(*model);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sample_rate, 16000u);
  EXPECT_EQ(info->frame_size, 512);
  auto vad = VadSession::open(*model);
  ASSERT_TRUE(vad);

  auto samples = speak(kSentences[0]);
  auto probs = vad->feed(samples);
  ASSERT_TRUE(probs);
  ASSERT_EQ(probs->size(), samples.size() / 512);
  // The first and last 0.4 s are silence; the middle is speech.
  auto mean = [&](std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += (*probs)[i];
    return sum / double(to - from);
  };
  std::size_t edge = 12;
  EXPECT_LT(mean(0, edge), 0.1);
  EXPECT_LT(mean(probs->size() - edge, probs->size()), 0.2);
  EXPECT_GT(mean(edge + 4, probs->size() - edge - 4), 0.5);

  // White noise at speech level is not speech.
  vad->reset();
  std::vector<float> noise(16000);
  std::uint32_t seed = 12345;
  for (auto& x : noise) {
    seed = seed * 1664525u + 1013904223u;
    x = (float(seed >> 8) / float(1 << 24) - 0.5f) * 0.3f;
  }
  auto noise_probs = vad->feed(noise);
  ASSERT_TRUE(noise_probs);
  double noise_mean = 0;
  for (float p : *noise_probs) noise_mean += p;
  EXPECT_LT(noise_mean / double(noise_probs->size()), 0.3);

  // Pocketsphinx models are not voice-activity models.
  auto asr = EngineModel::load(VUMO_TEST_DEFAULT_MODEL, {});
  ASSERT_TRUE(asr);
  EXPECT_EQ(VadSession::open(*asr).error().kind(), EngineError::Kind::UnsupportedRole);
}

// Sound with no pause long enough to end an utterance is cut at its quietest
// point before 30 s, so one utterance's audio cannot grow without bound.
TEST_F(RecognitionTest, ContinuousSoundIsCutAtItsQuietestPointBeforeThirtySeconds) {
  auto model = EngineModel::load(VUMO_TEST_DEFAULT_MODEL, {});
  ASSERT_TRUE(model) << model.error().to_string();
  auto session = EngineSession::open(*model);
  ASSERT_TRUE(session) << session.error().to_string();

  // 250 ms bursts of a buzzing tone with 150 ms of faint hum between them,
  // and one gap of digital silence at 27.2 s.
  constexpr std::size_t kRate = 16000;
  std::vector<float> sound(31 * kRate);
  for (std::size_t i = 0; i < sound.size(); ++i) {
    float t = float(i) / float(kRate);
    bool burst = i % 6400 < 4000;
    float tone = std::sin(2.0f * 3.14159265f * 150.0f * t) + 0.5f * std::sin(2.0f * 3.14159265f * 450.0f * t);
    sound[i] = (burst ? 0.2f : 0.002f) * tone;
  }
  const std::size_t gap = 27 * kRate + 3200;
  std::fill(sound.begin() + std::ptrdiff_t(gap), sound.begin() + std::ptrdiff_t(gap + 2400), 0.0f);

  ASSERT_TRUE(session->stream_begin(RunOptions{}, StreamOptions{}));
  std::int64_t committed_ms = 0;
  for (std::size_t at = 0; at < sound.size(); at += 1600) {
    std::size_t n = std::min<std::size_t>(1600, sound.size() - at);
    auto update = session->stream_feed(std::span<const float>(sound).subspan(at, n));
    ASSERT_TRUE(update) << update.error().to_string();
    committed_ms = update->audio_committed_ms;
    if (at + n <= 30 * kRate - 1600) {
      ASSERT_EQ(committed_ms, 0) << "at " << at;  // no pause: nothing is cut before the limit
    }
  }
  EXPECT_EQ(committed_ms, 27200);
  ASSERT_TRUE(session->stream_finalize());
}

// A session's cepstral mean, kept and given to a fresh session of the model,
// makes that session's first stream - released right after its words, so
// that the live pass gives them - hear what the kept session's next stream
// hears: here both sentences word for word, where the model's mean gets
// "drove into the test" and "jumped". A session that has heard no speech,
// only silence, has no mean to give.
TEST_F(RecognitionTest, AKeptCepstralMeanMakesAFreshSessionsFirstStreamHeardAsTheSessionItCameFrom) {
  auto model = EngineModel::load(VUMO_TEST_DEFAULT_MODEL, {});
  ASSERT_TRUE(model) << model.error().to_string();
  auto dictated = [](EngineSession& session, const std::vector<float>& samples) {
    EXPECT_TRUE(session.stream_begin(RunOptions{}, StreamOptions{}));
    for (std::size_t at = 0; at < samples.size(); at += 512) {
      std::size_t n = std::min<std::size_t>(512, samples.size() - at);
      EXPECT_TRUE(session.stream_feed(std::span<const float>(samples).subspan(at, n)));
    }
    EXPECT_TRUE(session.stream_finalize());
    return session.stream_text().committed;
  };
  auto open = [&] {
    auto session = EngineSession::open(*model);
    EXPECT_TRUE(session) << session.error().to_string();
    return std::move(*session);
  };

  EngineSession earlier = open();
  EXPECT_FALSE(earlier.cmn_estimate());
  dictated(earlier, std::vector<float>(32000, 0.0f));
  EXPECT_FALSE(earlier.cmn_estimate()) << "silence alone gives no mean";
  dictated(earlier, speak({"slt", "we will meet at the station after lunch on friday afternoon"}));
  const Sentence next[] = {{"slt", "my brother bought a new car and drove it to the coast"},
                           {"slt", "the quick brown fox jumps over the lazy dog"}};
  for (const Sentence& s : next) {
    SCOPED_TRACE(s.voice);
    const auto mean = earlier.cmn_estimate();
    ASSERT_TRUE(mean);
    ASSERT_EQ(mean->size(), 13u);  // the model's cepstra
    const auto samples = speak(s);
    EngineSession first = open();
    ASSERT_TRUE(first.set_cmn_estimate(*mean));
    EXPECT_FALSE(first.cmn_estimate()) << "a given mean is not one the session heard";
    EngineSession unseeded = open();
    const std::string seeded_text = dictated(first, samples);
    const std::string unseeded_text = dictated(unseeded, samples);
    const std::string earlier_text = dictated(earlier, samples);
    std::printf("with the kept mean \"%s\", from the model's \"%s\"\n", seeded_text.c_str(), unseeded_text.c_str());
    EXPECT_EQ(seeded_text, earlier_text);
    EXPECT_EQ(seeded_text, s.text);
    EXPECT_TRUE(first.cmn_estimate());
  }

  EngineSession other = open();
  EXPECT_FALSE(other.set_cmn_estimate(std::vector<float>(5, 0.0f))) << "another model's feature size";
  std::vector<float> broken(13, 0.0f);
  broken[3] = std::nanf("");
  EXPECT_FALSE(other.set_cmn_estimate(broken));
}

// A machine too busy to answer each piece of a dictation at once hands the
// engine several pieces in one feed. A stream's words, and the mean it
// leaves for the next session, are the same however its audio was grouped:
// in the microphone's 32 ms pieces, several at a time, in pieces of any
// size, or all at once. Two sentences with a pause between them, dictated
// twice into one session: the first dictation of a session decodes its
// paused utterance again in batch, a later one keeps every live pass's
// words; the second utterance of each is released right after its words.
TEST_F(RecognitionTest, AStreamsWordsDoNotDependOnHowItsAudioIsGroupedIntoFeeds) {
  auto model = EngineModel::load(VUMO_TEST_DEFAULT_MODEL, {});
  ASSERT_TRUE(model) << model.error().to_string();
  std::vector<float> samples = speak({"slt", "we will meet at the station after lunch on friday afternoon"});
  samples.resize(samples.size() + 16000, 0.0f);
  const auto second = speak({"slt", "my brother bought a new car and drove it to the coast"});
  samples.insert(samples.end(), second.begin(), second.end());

  struct Heard {
    std::string first, later;
    std::optional<std::vector<float>> mean;
  };
  auto heard_in = [&](const std::vector<std::size_t>& pieces) {
    auto session = EngineSession::open(*model);
    EXPECT_TRUE(session) << session.error().to_string();
    Heard heard;
    for (std::string* text : {&heard.first, &heard.later}) {
      EXPECT_TRUE(session->stream_begin(RunOptions{}, StreamOptions{}));
      for (std::size_t at = 0, i = 0; at < samples.size(); at += pieces[i], i = (i + 1) % pieces.size()) {
        const std::size_t n = std::min(pieces[i], samples.size() - at);
        EXPECT_TRUE(session->stream_feed(std::span<const float>(samples).subspan(at, n)));
      }
      EXPECT_TRUE(session->stream_finalize());
      *text = session->stream_text().committed;
    }
    heard.mean = session->cmn_estimate();
    return heard;
  };

  const Heard microphone = heard_in({512});
  ASSERT_TRUE(microphone.mean);
  const std::pair<const char*, std::vector<std::size_t>> groupings[] = {
      {"several pieces at a time", {512, 2048, 7680, 1024, 512, 4096, 20480}},
      {"odd sizes", {333, 4801, 160, 12345}},
      {"all at once", {samples.size()}},
  };
  for (const auto& [name, pieces] : groupings) {
    SCOPED_TRACE(name);
    const Heard heard = heard_in(pieces);
    EXPECT_EQ(heard.first, microphone.first);
    EXPECT_EQ(heard.later, microphone.later);
    EXPECT_EQ(heard.mean, microphone.mean);
  }
}
