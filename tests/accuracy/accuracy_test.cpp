// Recognition accuracy: the shipped engine library with the default English
// model against pocketsphinx used directly (the same model files, each file
// decoded as one whole utterance), on real recordings with reference
// transcripts and on sentences spoken by three flite voices. Word error
// rates are counted per set and printed as a table.
//
// The recordings are all of Debian's pocketsphinx-testdata that come with
// transcripts: five read sentences from an audiobook and five card names
// (about 35 s of audio in all).
#include <gtest/gtest.h>
#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine_binding/engine_model.h"
#include "engine_binding/engine_process.h"
#include "tests/support/speech.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace vumo::engine;
using vumo::testing::word_edit_distance;
using vumo::testing::words_of;

namespace {

struct Clip {
  std::string name;
  std::vector<float> samples;
  std::string reference;
};

struct ClipSet {
  std::string name;
  std::vector<Clip> clips;
};

// A set of the test data: "<s> words </s> (id)" lines, each naming
// <folder>/<id>.wav.
ClipSet recorded_set(const std::string& name, const std::string& folder, const std::string& transcription) {
  ClipSet set{name, {}};
  const fs::path dir = fs::path(VUMO_TEST_PS_DATA_DIR) / folder;
  std::ifstream in(dir / transcription);
  std::string line;
  while (std::getline(in, line)) {
    auto open = line.rfind('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::string id = line.substr(open + 1, close - open - 1);
    std::string text = line.substr(0, open);
    std::string reference;
    std::istringstream words(text);
    for (std::string w; words >> w;) {
      if (w == "<s>" || w == "</s>") continue;
      reference += (reference.empty() ? "" : " ") + w;
    }
    set.clips.push_back({id, vumo::testing::read_wav_samples(dir / (id + ".wav")), reference});
  }
  return set;
}

const char* const kSentences[] = {
    "the quick brown fox jumps over the lazy dog",
    "please call stella and ask her to bring these things with her from the store",
    "the weather today is sunny with a light breeze from the west",
};

// The sentences spoken by one voice, with half a second of silence on both
// sides as a dictation would have.
ClipSet flite_set(const std::string& voice) {
  static const vumo::testing::TempDir dir("accuracy");
  ClipSet set{"flite-" + voice, {}};
  int n = 0;
  for (const char* text : kSentences) {
    auto wav = dir.path() / (voice + "-" + std::to_string(n++) + ".wav");
    auto spoken = vumo::testing::speak_to_wav(voice, text, wav);
    EXPECT_TRUE(spoken) << spoken.error();
    set.clips.push_back({wav.filename().string(), vumo::testing::pad_with_silence(vumo::testing::read_wav_samples(wav)), text});
  }
  return set;
}

std::vector<float> scaled(const std::vector<float>& samples, float gain) {
  std::vector<float> out(samples);
  for (auto& x : out) x *= gain;
  return out;
}

// Pocketsphinx on its own: the model's files, one whole-file utterance.
class DirectDecoder {
 public:
  DirectDecoder() {
    err_set_logfp(nullptr);  // no configuration dump or decoder log
    const std::string dir = VUMO_TEST_PS_MODEL_DIR;
    const std::string hmm = dir + "/en-us", lm = dir + "/en-us.lm.bin", dict = dir + "/cmudict-en-us.dict";
    config_ = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(),
                          "-logfn", "/dev/null", nullptr);
    if (config_) ps_ = ps_init(config_);
  }
  ~DirectDecoder() {
    if (ps_) ps_free(ps_);
    if (config_) cmd_ln_free_r(config_);
  }
  bool ready() const { return ps_ != nullptr; }

  std::string decode(const std::vector<float>& samples) {
    std::vector<std::int16_t> pcm(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      pcm[i] = static_cast<std::int16_t>(std::clamp(std::lrint(samples[i] * 32768.0f), -32768L, 32767L));
    }
    ps_start_utt(ps_);
    ps_process_raw(ps_, pcm.data(), pcm.size(), FALSE, TRUE);
    ps_end_utt(ps_);
    std::int32_t score = 0;
    const char* hyp = ps_get_hyp(ps_, &score);
    return hyp ? hyp : "";
  }

 private:
  cmd_ln_t* config_ = nullptr;
  ps_decoder_t* ps_ = nullptr;
};

struct Score {
  std::size_t errors = 0, words = 0;
  double wer() const { return words ? double(errors) / double(words) : 0.0; }
};

void add(Score& score, const std::string& reference, const std::string& heard) {
  auto ref = words_of(reference);
  score.errors += word_edit_distance(ref, words_of(heard));
  score.words += ref.size();
}

// The sets, each built when first asked for.
const ClipSet& clip_set(const std::string& name) {
  static std::map<std::string, ClipSet> sets;
  auto it = sets.find(name);
  if (it != sets.end()) return it->second;
  ClipSet set = name == "librivox"  ? recorded_set("librivox", "librivox", "transcription")
                : name == "cards"   ? recorded_set("cards", "cards", "cards.transcription")
                                    : flite_set(name.substr(name.find('-') + 1));
  return sets.emplace(name, std::move(set)).first->second;
}

class AccuracyTest : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_backends_default()); }

  void SetUp() override {
    auto model = EngineModel::load(VUMO_TEST_DEFAULT_MODEL, {});
    ASSERT_TRUE(model) << model.error().to_string();
    auto session = EngineSession::open(*model);
    ASSERT_TRUE(session) << session.error().to_string();
    session_ = std::make_unique<EngineSession>(std::move(*session));
    // The streams have a session of their own, as dictations have: what it
    // learns of the voice comes from the clips streamed before.
    auto streaming = EngineSession::open(*model);
    ASSERT_TRUE(streaming) << streaming.error().to_string();
    stream_session_ = std::make_unique<EngineSession>(std::move(*streaming));
    model_ = std::make_unique<EngineModel>(std::move(*model));
    set_ = &clip_set(GetParam());
    ASSERT_FALSE(set_->clips.empty());
    for (const auto& clip : set_->clips) ASSERT_GT(clip.samples.size(), 8000u) << clip.name;
  }

  std::string run(const std::vector<float>& samples) {
    auto result = session_->run(samples, RunOptions{});
    EXPECT_TRUE(result) << result.error().to_string();
    return result ? result->text : std::string();
  }

  // The committed text of a stream fed in 32 ms pieces.
  static std::string stream(EngineSession& session, const std::vector<float>& samples) {
    EXPECT_TRUE(session.stream_begin(RunOptions{}, StreamOptions{}));
    for (std::size_t at = 0; at < samples.size(); at += 512) {
      std::size_t n = std::min<std::size_t>(512, samples.size() - at);
      auto update = session.stream_feed(std::span<const float>(samples).subspan(at, n));
      EXPECT_TRUE(update) << update.error().to_string();
    }
    auto final_update = session.stream_finalize();
    EXPECT_TRUE(final_update) << final_update.error().to_string();
    EXPECT_EQ(session.stream_text().tentative, "");
    return session.stream_text().committed;
  }
  std::string stream(const std::vector<float>& samples) { return stream(*stream_session_, samples); }

  // The clip as the first dictation after a model load: a fresh session,
  // started from `kept` (the mean an earlier session ended with) when given.
  std::string first_stream(const std::vector<float>& samples, const std::optional<std::vector<float>>& kept) {
    auto session = EngineSession::open(*model_);
    EXPECT_TRUE(session) << session.error().to_string();
    if (!session) return {};
    if (kept) {
      EXPECT_TRUE(session->set_cmn_estimate(*kept));
    }
    return stream(*session, samples);
  }

  std::unique_ptr<EngineModel> model_;
  std::unique_ptr<EngineSession> session_;
  std::unique_ptr<EngineSession> stream_session_;
  const ClipSet* set_ = nullptr;
};

}  // namespace

// The library commits no more word errors than pocketsphinx alone, and a
// recording 20 dB quieter is heard nearly the same. Streams fed in 32 ms
// pieces, as a dictation feeds them (each clip one dictation, one session
// for the whole set; after the first clip, each utterance keeps the live
// pass's words) stay within one error of the batch runs on every set. Each
// clip as the first dictation after a model load, started from the mean
// the set's session kept from the clips before (as the application keeps
// it between loads), is heard within one error of the shared session too;
// its errors from the model's mean are printed beside. To keep the run
// short, the quieter level is checked on the recordings.
TEST_P(AccuracyTest, NoWorseThanTheEngineAloneAtAnyLevelAndStreamsAsGoodAsBatchRuns) {
  DirectDecoder direct;
  ASSERT_TRUE(direct.ready());
  Score engine, vumo, quiet, streamed, first, first_kept;
  const bool recorded = !set_->name.starts_with("flite");
  for (std::size_t i = 0; i < set_->clips.size(); ++i) {
    const auto& clip = set_->clips[i];
    SCOPED_TRACE(clip.name);
    add(engine, clip.reference, direct.decode(clip.samples));
    add(vumo, clip.reference, run(clip.samples));
    if (recorded) add(quiet, clip.reference, run(scaled(clip.samples, 0.1f)));
    // The first dictation after a load, from the model's mean and from the
    // one the set's session kept from the clips before. Before that session
    // has heard speech it keeps none, and the two are one dictation, streamed
    // once.
    const auto kept = stream_session_->cmn_estimate();
    const std::string first_text = first_stream(clip.samples, std::nullopt);
    add(first, clip.reference, first_text);
    add(first_kept, clip.reference, kept ? first_stream(clip.samples, kept) : first_text);
    add(streamed, clip.reference, stream(clip.samples));
  }
  std::printf("%-10s %3zu words: engine WER %.3f, vumo WER %.3f, streamed WER %.3f", set_->name.c_str(), vumo.words,
              engine.wer(), vumo.wer(), streamed.wer());
  if (recorded) std::printf(", vumo WER at -20 dB %.3f", quiet.wer());
  std::printf("\n%-10s errors: batch %zu, shared session %zu, first dictation %zu, first from the kept mean %zu\n",
              set_->name.c_str(), vumo.errors, streamed.errors, first.errors, first_kept.errors);
  EXPECT_LE(vumo.errors, engine.errors) << "engine " << engine.errors << " errors, vumo " << vumo.errors << " in "
                                        << vumo.words << " words";
  EXPECT_LE(streamed.errors, vumo.errors + 1) << "batch " << vumo.errors << " errors, streamed " << streamed.errors;
  EXPECT_LE(first_kept.errors, streamed.errors + 1)
      << "shared session " << streamed.errors << " errors, first dictation from the kept mean " << first_kept.errors;
  if (recorded) {
    EXPECT_NEAR(quiet.wer(), vumo.wer(), 0.05) << "full level " << vumo.errors << " errors, quiet " << quiet.errors;
  }
}

std::string set_test_name(const ::testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Sets, AccuracyTest,
                         ::testing::Values("librivox", "cards", "flite-slt", "flite-rms", "flite-awb"), set_test_name);
