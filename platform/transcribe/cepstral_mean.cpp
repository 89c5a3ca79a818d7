#include "platform/transcribe/cepstral_mean.h"

#include <sphinxbase/ckd_alloc.h>

#include <algorithm>

namespace transcribe_impl {

namespace {
constexpr std::size_t kFrameShift = 160;  // 10 ms at 16 kHz
}  // namespace

CepstralMean::CepstralMean(cmd_ln_t* config) : fe_(fe_init_auto_r(config)) {
  if (!fe_) return;
  const auto veclen = static_cast<std::size_t>(fe_get_output_size(fe_));
  cep_ = static_cast<mfcc_t**>(ckd_calloc_2d(kBatchFrames, veclen, sizeof(mfcc_t)));
  sum_.assign(veclen, 0.0);
}

CepstralMean::~CepstralMean() {
  if (cep_) ckd_free_2d(cep_);
  if (fe_) fe_free(fe_);
}

void CepstralMean::start() {
  std::fill(sum_.begin(), sum_.end(), 0.0);
  frames_ = 0;
  if (!fe_) return;
  fe_start_stream(fe_);
  fe_start_utt(fe_);
}

void CepstralMean::add(std::span<const std::int16_t> samples) {
  if (!fe_) return;
  while (!samples.empty()) {
    const std::int16_t* in = samples.data();
    // Few enough samples that their frames fit the output buffer.
    std::size_t left = std::min(samples.size(), (kBatchFrames - 2) * kFrameShift);
    const std::size_t given = left;
    auto frames = static_cast<int32>(kBatchFrames);
    if (fe_process_frames(fe_, &in, &left, cep_, &frames, nullptr) < 0) return;
    for (int32 f = 0; f < frames; ++f) {
      const mfcc_t* c = cep_[f];
      // The batch normalisation skips frames of digital silence, whose
      // energy (c0) is below zero; counting them pulls the mean far off.
      if (c[0] < 0) continue;
      for (std::size_t i = 0; i < sum_.size(); ++i) sum_[i] += c[i];
      ++frames_;
    }
    if (given == left) return;  // nothing taken
    samples = samples.subspan(given - left);
  }
}

std::vector<mfcc_t> CepstralMean::mean(std::span<const mfcc_t> prior, double prior_weight) const {
  std::vector<mfcc_t> out(prior.begin(), prior.end());
  if (prior.size() != sum_.size()) return out;
  const double n = static_cast<double>(frames_);
  if (prior_weight + n <= 0) return out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<mfcc_t>((prior_weight * prior[i] + sum_[i]) / (prior_weight + n));
  }
  return out;
}

}  // namespace transcribe_impl
