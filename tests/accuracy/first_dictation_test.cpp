// Dictations streamed into the shipped engine library with the default
// English model, against the batch decode of their recording as the
// application stores it (what `--transcribe-file` gives): the first
// dictation of a session, whose live pass has not yet heard the speaker,
// and the dictations after one that ended in noise. Flite's voices speak;
// each case prints its word errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "audio_toolkit/audio/utils.h"
#include "engine_binding/engine_model.h"
#include "engine_binding/engine_process.h"
#include "tests/support/speech.h"
#include "tests/support/temp_dir.h"

using namespace vumo::engine;
using vumo::testing::word_edit_distance;
using vumo::testing::words_of;

namespace {

constexpr std::size_t kRate = 16000;

struct Dictation {
  std::string name;
  std::string voice;  // the first to speak
  std::vector<float> speech;  // from half a second before the first word to the last
  std::string said;
  std::size_t sentences = 1;
};

std::vector<float> spoken(const std::string& voice, const std::string& text) {
  static const vumo::testing::TempDir dir("first-dictation");
  static int n = 0;
  const auto wav = dir.path() / (voice + "-" + std::to_string(n++) + ".wav");
  auto made = vumo::testing::speak_to_wav(voice, text, wav);
  EXPECT_TRUE(made) << made.error();
  return vumo::testing::read_wav_samples(wav);
}

// Four voices, one sentence each; the four in turn in one dictation; and
// five sentences by one voice, the first ending in a pause and the others
// following closely (one utterance of some 18 s after the first).
const std::vector<Dictation>& dictations() {
  static const std::vector<Dictation> all = [] {
    const std::vector<std::pair<std::string, std::string>> single = {
        {"rms", "we will meet at the station after lunch on friday afternoon"},
        {"slt", "my brother bought a new car and drove it to the coast"},
        {"awb", "please call stella and ask her to bring these things with her from the store"},
        {"kal16", "the weather today is sunny with a light breeze from the west"},
    };
    std::vector<Dictation> out;
    for (const auto& [voice, text] : single) {
      std::vector<float> speech(kRate / 2, 0.0f);
      auto words = spoken(voice, text);
      speech.insert(speech.end(), words.begin(), words.end());
      out.push_back({voice + ", one sentence", voice, std::move(speech), text, 1});
    }
    const char* const five[] = {"the quick brown fox jumps over the lazy dog",
                                "we will meet at the station after lunch on friday afternoon",
                                "the weather today is sunny with a light breeze from the west",
                                "my brother bought a new car and drove it to the coast",
                                "please call the office before noon tomorrow"};
    // Each voice in turn, a pause after each: every utterance's live pass
    // starts from the last voice's mean.
    Dictation voices{"four voices in turn", single.front().first, std::vector<float>(kRate / 2, 0.0f), "",
                     single.size()};
    for (const auto& [voice, text] : single) {
      if (!voices.said.empty()) voices.speech.insert(voices.speech.end(), kRate * 6 / 5, 0.0f);
      auto words = spoken(voice, text);
      voices.speech.insert(voices.speech.end(), words.begin(), words.end());
      voices.said += (voices.said.empty() ? "" : " ") + text;
    }
    out.push_back(std::move(voices));
    Dictation long_one{"rms, five sentences", "rms", std::vector<float>(kRate / 2, 0.0f), "", std::size(five)};
    for (std::size_t i = 0; i < std::size(five); ++i) {
      if (i > 0) long_one.speech.insert(long_one.speech.end(), i == 1 ? kRate * 6 / 5 : kRate * 3 / 10, 0.0f);
      auto words = spoken("rms", five[i]);
      long_one.speech.insert(long_one.speech.end(), words.begin(), words.end());
      long_one.said += (long_one.said.empty() ? "" : " ") + std::string(five[i]);
    }
    out.push_back(std::move(long_one));
    return out;
  }();
  return all;
}

// `samples` followed by `seconds` of digital silence.
std::vector<float> followed_by(const std::vector<float>& samples, double seconds) {
  std::vector<float> out(samples);
  out.resize(samples.size() + std::size_t(seconds * kRate), 0.0f);
  return out;
}

// `samples` with white noise of `level` (its standard deviation) added.
std::vector<float> in_noise(std::vector<float> samples, float level) {
  std::mt19937 random(11);
  std::normal_distribution<float> noise(0.0f, level);
  for (auto& x : samples) x += noise(random);
  return samples;
}

class FirstDictationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_backends_default()); }

  void SetUp() override {
    auto model = EngineModel::load(VUMO_TEST_DEFAULT_MODEL, {});
    ASSERT_TRUE(model) << model.error().to_string();
    model_ = std::make_unique<EngineModel>(std::move(*model));
    auto batch = EngineSession::open(*model_);
    ASSERT_TRUE(batch) << batch.error().to_string();
    batch_ = std::make_unique<EngineSession>(std::move(*batch));
  }

  // A session as a model load gives one: it has heard nobody yet.
  EngineSession fresh_session() {
    auto session = EngineSession::open(*model_);
    EXPECT_TRUE(session) << session.error().to_string();
    return std::move(*session);
  }

  // The text of `samples` stored as a recording, read back and decoded as a
  // file.
  std::string file_text(const std::vector<float>& samples) {
    static const vumo::testing::TempDir dir("first-dictation-recordings");
    const auto wav = dir.path() / "recording.wav";
    auto saved = vumo::audio::save_wav_file(wav, samples);
    EXPECT_TRUE(saved) << saved.error();
    auto reader = vumo::audio::WavSampleReader::open(wav);
    EXPECT_TRUE(reader) << reader.error();
    if (!reader) return {};
    auto recorded = reader->read(std::size_t(reader->total()));
    EXPECT_TRUE(recorded) << recorded.error();
    if (!recorded) return {};
    auto result = batch_->run(*recorded, RunOptions{});
    EXPECT_TRUE(result) << result.error().to_string();
    return result ? result->text : std::string();
  }

  std::size_t file_errors(const Dictation& d, const std::vector<float>& samples) {
    return word_edit_distance(words_of(d.said), words_of(file_text(samples)));
  }

  // The words a dictation commits: fed in 32 ms pieces, as the microphone
  // feeds them, after a first feed of `first_feed` samples (the audio heard
  // while the model loaded), and finalised at the release.
  static std::string dictated_text(EngineSession& session, const std::vector<float>& samples,
                                   std::size_t first_feed = 512) {
    EXPECT_TRUE(session.stream_begin(RunOptions{}, StreamOptions{}));
    for (std::size_t at = 0, n = first_feed; at < samples.size(); at += n, n = 512) {
      n = std::min(n, samples.size() - at);
      auto update = session.stream_feed(std::span<const float>(samples).subspan(at, n));
      EXPECT_TRUE(update) << update.error().to_string();
    }
    auto final_update = session.stream_finalize();
    EXPECT_TRUE(final_update) << final_update.error().to_string();
    return session.stream_text().committed;
  }

  // The cepstral mean a session of the model ends with after an earlier
  // dictation by `voice`, as the application keeps it for the next load.
  // A fresh session fed the same audio ends with the same mean, so each
  // voice's is dictated once and kept for the dictations it starts.
  std::vector<float> kept_mean(const std::string& voice) {
    auto known = kept_means_.find(voice);
    if (known != kept_means_.end()) return known->second;
    EngineSession earlier = fresh_session();
    auto words = spoken(voice, "please call the office before noon tomorrow");
    std::vector<float> speech(kRate / 2, 0.0f);
    speech.insert(speech.end(), words.begin(), words.end());
    dictated_text(earlier, followed_by(speech, 2.0));
    auto mean = earlier.cmn_estimate();
    EXPECT_TRUE(mean);
    return kept_means_[voice] = mean.value_or(std::vector<float>{});
  }

  static std::size_t dictated_errors(EngineSession& session, const Dictation& d, const std::vector<float>& samples) {
    return word_edit_distance(words_of(d.said), words_of(dictated_text(session, samples)));
  }

  std::unique_ptr<EngineModel> model_;
  std::unique_ptr<EngineSession> batch_;
  std::map<std::string, std::vector<float>> kept_means_;  // by voice
};

// How a first dictation comes in: its level, and the size of its first feed
// (the audio heard while the model loaded).
struct Arrival {
  float level;
  std::size_t first_feed;
};

class FirstDictationArrivalTest : public FirstDictationTest, public ::testing::WithParamInterface<Arrival> {};

void PrintTo(const Arrival& arrival, std::ostream* out) {
  *out << "level " << arrival.level << ", first feed " << arrival.first_feed;
}

}  // namespace

// Released after a pause (the speaker holds on for 2 s after the last
// word), the first dictation after a model load is heard word for word as
// its recording is: loud with its first 3 s in one feed, quiet in small
// pieces.
TEST_P(FirstDictationArrivalTest, TheFirstDictationReleasedAfterAPauseIsHeardAsItsRecordingIs) {
  const auto [level, first_feed] = GetParam();
  std::size_t words = 0, dictated = 0, file = 0;
  for (const Dictation& d : dictations()) {
    SCOPED_TRACE(d.name);
    std::vector<float> after_pause = followed_by(d.speech, 2.0);
    for (auto& x : after_pause) x *= level;
    const std::string decoded = file_text(after_pause);
    EngineSession first = fresh_session();
    const std::string text = dictated_text(first, after_pause, first_feed);
    EXPECT_EQ(words_of(text), words_of(decoded));
    const std::size_t heard = word_edit_distance(words_of(d.said), words_of(text));
    const std::size_t decoded_errors = word_edit_distance(words_of(d.said), words_of(decoded));
    std::printf("%-20s the first dictation: %zu errors, file %zu\n", d.name.c_str(), heard, decoded_errors);
    words += words_of(d.said).size(), dictated += heard, file += decoded_errors;
  }
  std::printf("%zu words at level %.1f: the first dictation %zu errors, file %zu\n", words, level, dictated, file);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, FirstDictationArrivalTest,
                         ::testing::Values(Arrival{1.0f, 48000}, Arrival{0.2f, 512}),
                         [](const ::testing::TestParamInfo<Arrival>& info) {
                           return info.param.level == 1.0f ? std::string("LoudInOneFeed")
                                                           : std::string("QuietInSmallPieces");
                         });

// Released right after its last words, the first dictation's last
// utterance keeps the live pass's words, whose estimate of the mean starts
// from the model's, or from the mean kept from an earlier dictation by the
// same voice: on these voices they trail the file's by up to two words a
// sentence.
TEST_F(FirstDictationTest, TheFirstDictationReleasedAtOnceTrailsItsRecordingByLittle) {
  std::size_t words = 0, dictated = 0, dictated_kept = 0, file = 0;
  for (const Dictation& d : dictations()) {
    SCOPED_TRACE(d.name);
    const auto at_once = followed_by(d.speech, 0.2);
    EngineSession first = fresh_session();
    const std::size_t heard = dictated_errors(first, d, at_once);
    EngineSession first_kept = fresh_session();
    ASSERT_TRUE(first_kept.set_cmn_estimate(kept_mean(d.voice)));
    const std::size_t heard_kept = dictated_errors(first_kept, d, at_once);
    const std::size_t decoded = file_errors(d, at_once);
    std::printf("%-20s released at once: %zu errors, from the kept mean %zu, file %zu\n", d.name.c_str(), heard,
                heard_kept, decoded);
    EXPECT_LE(heard, decoded + 2 * d.sentences);
    EXPECT_LE(heard_kept, decoded + 2 * d.sentences);
    words += words_of(d.said).size(), dictated += heard, dictated_kept += heard_kept, file += decoded;
  }
  std::printf("%zu words: the first dictation released at once %zu errors, from the kept mean %zu, file %zu\n", words,
              dictated, dictated_kept, file);
}

// The noise of a room under a dictation, heard alone after its last words,
// is no speech: what the session learnt of the voice from the dictation
// still shapes the next one, here released right after its words so that
// its live pass gives them.
TEST_F(FirstDictationTest, NoiseAfterADictationLeavesTheNextOneHeardAsWell) {
  std::size_t words = 0, next = 0, next_file = 0;
  for (const Dictation& d : dictations()) {
    if (d.sentences > 1) continue;  // the short ones show it
    SCOPED_TRACE(d.name);
    EngineSession session = fresh_session();
    dictated_errors(session, d, in_noise(followed_by(d.speech, 2.0), 0.003f));
    const auto at_once = followed_by(d.speech, 0.2);
    const std::size_t heard = dictated_errors(session, d, at_once);
    const std::size_t file = file_errors(d, at_once);
    std::printf("%-20s the next dictation: %zu errors, file %zu\n", d.name.c_str(), heard, file);
    EXPECT_LE(heard, file + 1);
    words += words_of(d.said).size(), next += heard, next_file += file;
  }
  std::printf("%zu words: the dictation after one ending in noise %zu errors, file %zu\n", words, next, next_file);
}
