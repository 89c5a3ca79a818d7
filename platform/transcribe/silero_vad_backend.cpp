// The voice-activity detector behind "silero_vad" model files: a small
// detector of our own that scores each 512-sample frame (32 ms at 16 kHz)
// from its level above a tracked noise floor and from how tonal its spectrum
// is (speech is peaky; hiss and hum are flat or lie outside the voice band).
// The score is smoothed with a fast attack and a slower release, as a
// recurrent detector would, and reported as a probability per frame.
#include <cmath>
#include <complex>
#include <numbers>

#include "platform/transcribe/backend.h"

namespace transcribe_impl {
namespace {

constexpr int kFrame = 512;
constexpr int kRate = 16000;

// In-place radix-2 FFT of a power-of-two length.
void fft(std::vector<std::complex<float>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    float angle = -2.0f * std::numbers::pi_v<float> / float(len);
    std::complex<float> wlen(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<float> w(1.0f, 0.0f);
      for (std::size_t k = 0; k < len / 2; ++k) {
        auto u = a[i + k];
        auto v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= wlen;
      }
    }
  }
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

class EnergyVad final : public VadBackend {
 public:
  EnergyVad() : window_(kFrame), spectrum_(kFrame) {
    for (int i = 0; i < kFrame; ++i) {
      window_[std::size_t(i)] = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * float(i) / float(kFrame));
    }
    reset();
  }

  std::uint32_t feed(std::span<const float> samples, std::vector<float>& probs) override {
    for (float x : samples) {
      pending_.push_back(std::isfinite(x) ? x : 0.0f);
      if (pending_.size() == kFrame) {
        probs.push_back(score_frame());
        pending_.clear();
      }
    }
    return TRANSCRIBE_OK;
  }

  void reset() override {
    pending_.clear();
    floor_db_ = -60.0f;
    smoothed_ = 0.0f;
  }

 private:
  float score_frame() {
    double energy = 0;
    for (float x : pending_) energy += double(x) * double(x);
    float db = 10.0f * std::log10(float(energy / kFrame) + 1e-10f);
    floor_db_ = db < floor_db_ ? std::fmax(db, -100.0f) : floor_db_ + 0.05f;

    for (int i = 0; i < kFrame; ++i) spectrum_[std::size_t(i)] = pending_[std::size_t(i)] * window_[std::size_t(i)];
    fft(spectrum_);
    // Voice band 100 Hz .. 4 kHz: its share of the energy, and its flatness
    // (geometric over arithmetic mean of the power spectrum).
    const int lo = 100 * kFrame / kRate, hi = 4000 * kFrame / kRate;
    double band = 0, total = 1e-12, log_sum = 0;
    for (int k = 1; k < kFrame / 2; ++k) {
      double p = std::norm(spectrum_[std::size_t(k)]) + 1e-12;
      total += p;
      if (k >= lo && k <= hi) {
        band += p;
        log_sum += std::log(p);
      }
    }
    const int bins = hi - lo + 1;
    double flatness = std::exp(log_sum / bins) / (band / bins);
    double band_share = band / total;

    float level = sigmoid((db - std::fmax(floor_db_ + 10.0f, -62.0f)) / 2.0f);
    float tonal = sigmoid(float((0.30 - flatness) / 0.06));
    float voiced = sigmoid(float((band_share - 0.55) / 0.08));
    float raw = level * tonal * voiced;
    smoothed_ = raw > smoothed_ ? raw : 0.6f * smoothed_ + 0.4f * raw;
    return smoothed_;
  }

  std::vector<float> window_;
  std::vector<std::complex<float>> spectrum_;
  std::vector<float> pending_;
  float floor_db_ = -60.0f;
  float smoothed_ = 0.0f;
};

class SileroModel final : public ModelBackend {
 public:
  explicit SileroModel(ModelDescription desc) : desc_(std::move(desc)) {}
  const ModelDescription& description() const override { return desc_; }
  std::uint32_t new_session(std::unique_ptr<SessionBackend>&) override { return TRANSCRIBE_ERR_UNSUPPORTED_ROLE; }
  std::uint32_t vad_frame_size(std::int32_t& frame) override {
    frame = kFrame;
    return TRANSCRIBE_OK;
  }
  std::uint32_t new_vad(std::unique_ptr<VadBackend>& out) override {
    out = std::make_unique<EnergyVad>();
    return TRANSCRIBE_OK;
  }

 private:
  ModelDescription desc_;
};

}  // namespace

std::uint32_t load_silero_vad(const gguf::File& file, const LoadTarget&, std::unique_ptr<ModelBackend>& out) {
  ModelDescription desc;
  desc.arch = "silero_vad";
  desc.variant = file.get_string("stt.variant").value_or("");
  desc.sample_rate = kRate;
  out = std::make_unique<SileroModel>(std::move(desc));
  return TRANSCRIBE_OK;
}

}  // namespace transcribe_impl
