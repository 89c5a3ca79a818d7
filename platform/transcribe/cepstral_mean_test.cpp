// The live estimate of an utterance's cepstral mean against the mean that
// pocketsphinx's batch normalisation takes for the same audio decoded as one
// whole utterance: over the whole utterance they agree.
#include "platform/transcribe/cepstral_mean.h"

#include <gtest/gtest.h>
#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/speech.h"
#include "tests/support/temp_dir.h"

namespace transcribe_impl {
namespace {

std::vector<std::int16_t> pcm(const std::vector<float>& samples) {
  std::vector<std::int16_t> out;
  out.reserve(samples.size());
  for (float x : samples) out.push_back(static_cast<std::int16_t>(std::lrint(x * 32767.0f)));
  return out;
}

// `seconds` of white noise at `level` (the samples' standard deviation).
std::vector<float> noise(double seconds, float level, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> sample(0.0f, level);
  std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
  for (auto& x : out) x = sample(random);
  return out;
}

class CepstralMeanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { err_set_logfp(nullptr); }

  void SetUp() override {
    const std::string dir = VUMO_TEST_PS_MODEL_DIR;
    const std::string hmm = dir + "/en-us", lm = dir + "/en-us.lm.bin", dict = dir + "/cmudict-en-us.dict";
    config_ = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(),
                          "-logfn", "/dev/null", nullptr);
    ASSERT_TRUE(config_);
    ps_ = ps_init(config_);  // reads the model's front-end parameters into the configuration
    ASSERT_TRUE(ps_);
  }
  void TearDown() override {
    if (ps_) ps_free(ps_);
    if (config_) cmd_ln_free_r(config_);
  }

  // The mean the batch normalisation takes for `audio` as one utterance.
  std::vector<mfcc_t> batch_mean(const std::vector<std::int16_t>& audio) {
    ps_start_stream(ps_);
    ps_start_utt(ps_);
    ps_process_raw(ps_, audio.data(), audio.size(), FALSE, TRUE);
    ps_end_utt(ps_);
    cmn_t* cmn = ps_get_feat(ps_)->cmn_struct;
    return {cmn->cmn_mean, cmn->cmn_mean + cmn->veclen};
  }

  std::vector<float> sentence() {
    static const vumo::testing::TempDir dir("cepstral-mean");
    const auto wav = dir.path() / "sentence.wav";
    auto spoken = vumo::testing::speak_to_wav("rms", "we will meet at the station after lunch on friday afternoon", wav);
    EXPECT_TRUE(spoken) << spoken.error();
    return vumo::testing::read_wav_samples(wav);
  }

  cmd_ln_t* config_ = nullptr;
  ps_decoder_t* ps_ = nullptr;
};

// A sentence with digital silence before and after it (as a dictation's
// first and last moments often are), fed in pieces as a stream feeds it; and
// the same after the estimate has heard an utterance of loud noise before,
// which must not shape the next utterance's cepstra.
TEST_F(CepstralMeanTest, AWholeUtterancesEstimateIsItsBatchMean) {
  const std::vector<float> speech = sentence();
  ASSERT_GT(speech.size(), 16000u);
  struct Case {
    const char* name;
    std::vector<float> before;  // an utterance the estimate hears first
  };
  const Case cases[] = {
      {"first utterance", {}},
      {"after an utterance of noise", noise(3.0, 0.1f, 7)},
  };
  const auto audio = pcm(vumo::testing::pad_with_silence(speech, 16000));
  const std::vector<mfcc_t> expected = batch_mean(audio);
  CepstralMean mean(config_);
  ASSERT_TRUE(mean.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.before.empty()) {
      mean.start();
      mean.add(pcm(c.before));
    }
    mean.start();
    for (std::size_t at = 0; at < audio.size(); at += 512) {
      mean.add(std::span<const std::int16_t>(audio).subspan(at, std::min<std::size_t>(512, audio.size() - at)));
    }
    EXPECT_GT(mean.frames(), 100u);
    const std::vector<mfcc_t> estimate = mean.mean(expected);
    ASSERT_EQ(estimate.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_NEAR(estimate[i], expected[i], 0.005) << "coefficient " << i;
    }
  }
}

// The weight of a prior: none heard yet gives the prior; each frame heard
// counts as much as one frame of it.
TEST_F(CepstralMeanTest, APriorWeighsAsManyFramesAsItIsGiven) {
  CepstralMean mean(config_);
  ASSERT_TRUE(mean.ok());
  mean.start();
  const std::vector<mfcc_t> prior(13, 10.0f);
  EXPECT_EQ(mean.mean(prior, 100), prior);
  mean.add(pcm(vumo::testing::pad_with_silence(sentence(), 0)));
  const std::vector<mfcc_t> heard = mean.mean(prior);
  const std::vector<mfcc_t> mixed = mean.mean(prior, double(mean.frames()));
  for (std::size_t i = 0; i < prior.size(); ++i) EXPECT_NEAR(mixed[i], (heard[i] + prior[i]) / 2, 1e-3);
}

}  // namespace
}  // namespace transcribe_impl
