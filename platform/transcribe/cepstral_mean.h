// The mean of an utterance's cepstra, built while its audio comes in.
//
// Pocketsphinx normalises a whole utterance by its own cepstral mean (batch
// CMN). A stream decodes before the utterance has ended, so it needs an
// estimate of that mean as it goes: this class computes the same cepstra as
// the decoder's front end (its own front end, made from the decoder's
// configuration) and sums them the way the batch normalisation does, so that
// over a whole utterance its mean is the batch mean.
#pragma once

#include <pocketsphinx.h>
#include <sphinxbase/fe.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace transcribe_impl {

class CepstralMean {
 public:
  // A front end made from `config`, the decoder's configuration. Not usable
  // (`ok()` false) when the front end cannot be made.
  explicit CepstralMean(cmd_ln_t* config);
  ~CepstralMean();
  CepstralMean(const CepstralMean&) = delete;
  CepstralMean& operator=(const CepstralMean&) = delete;

  bool ok() const { return fe_ != nullptr; }

  // Starts a new utterance: the sum is emptied and the front end starts
  // afresh, noise statistics included, as the decoder's does for each
  // utterance.
  void start();

  // Adds the cepstra of the utterance's next samples.
  void add(std::span<const std::int16_t> samples);

  // The frames summed so far: those the front end keeps, less frames of
  // digital silence (c0 < 0), which the batch normalisation leaves out too.
  std::size_t frames() const { return frames_; }

  // The mean so far, weighted against `prior` as if `prior_weight` frames
  // of it had been heard. With no prior weight and no frames, `prior`.
  std::vector<mfcc_t> mean(std::span<const mfcc_t> prior, double prior_weight = 0) const;

 private:
  static constexpr std::size_t kBatchFrames = 128;
  fe_t* fe_;
  mfcc_t** cep_ = nullptr;       // the front end's output frames
  std::vector<double> sum_;      // the sum of the kept frames' cepstra
  std::size_t frames_ = 0;
};

}  // namespace transcribe_impl
