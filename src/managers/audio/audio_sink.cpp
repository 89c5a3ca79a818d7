/*
 * Collects the audio of one recording and turns it into level-meter readings on the way. Each
 * chunk passes through `on_chunk`: the readiness signal, the search for a non-zero sample, the
 * meter, and last the choice of which samples to keep. `finish` moves the samples and the detector
 * out, so it must follow the last chunk. The meter buffers its input separately, so what the
 * detector withholds still moves the levels.
 */
#include "managers/audio/audio_sink.h"

#include <algorithm>
#include <cmath>

#include "base/log/log.h"

namespace vumo::audio {

namespace {
constexpr std::string_view kSinkLogTarget = "vumo_app_lib::audio_toolkit::audio::sink";
}  // namespace

AudioVisualiser::AudioVisualiser() : fft_(kFftSize) {
  const float two_pi = 6.2831855f;
  for (std::size_t i = 0; i < kFftSize; ++i) {
    // A periodic Hann window: dividing by 512, not 511, gives 0 at sample 0 and the peak of 1 at
    // sample 256.
    window_[i] = 0.5f * (1.0f - std::cos(two_pi * static_cast<float>(i) / static_cast<float>(kFftSize)));
  }
  for (std::size_t b = 0; b < kBucketCount; ++b) {
    auto bin = [](std::size_t edge) {
      const float t = static_cast<float>(edge) * 0.0625f;
      // Squaring makes low bands narrow and high ones wide. Edge 0 is 400 Hz, bin 12.8 cut to 12;
      // edge 16 is 4000 Hz, bin 128.
      const float hz = t * t * 3600.0f + 400.0f;
      return static_cast<std::uint32_t>(hz * 512.0f / 16000.0f);
    };
    const std::uint32_t start = std::min<std::uint32_t>(bin(b), 256);
    // At least one bin per band, since `feed` divides by the band's width.
    const std::uint32_t end = std::min<std::uint32_t>(std::max(bin(b + 1), start + 1), 256);
    buckets_[b] = {start, end};
  }
  pending_.reserve(2 * kFftSize);
}

std::optional<std::vector<float>> AudioVisualiser::feed(std::span<const float> audio) {
  pending_.insert(pending_.end(), audio.begin(), audio.end());
  if (pending_.size() < kFftSize) return std::nullopt;
  float sum = 0.0f;
  for (std::size_t i = 0; i < kFftSize; ++i) sum += pending_[i];
  const float mean = sum / static_cast<float>(kFftSize);
  const std::span<float> block = fft_.input();
  for (std::size_t i = 0; i < kFftSize; ++i) block[i] = (pending_[i] - mean) * window_[i];
  const std::span<const std::complex<float>> spectrum = fft_.transform();

  std::vector<float> levels(kBucketCount, 0.0f);
  for (std::size_t b = 0; b < kBucketCount; ++b) {
    const auto [start, end] = buckets_[b];
    if (!(start < end && end <= 256)) continue;
    float power = 0.0f;
    for (std::uint32_t k = start; k < end; ++k) {
      const float m = std::hypot(spectrum[k].real(), spectrum[k].imag());
      power += m * m;
    }
    power /= static_cast<float>(end - start);
    // The -80 dB floor keeps log10 away from zero and ends as level 0. The scale runs from -68 dB
    // to -30 dB: -49 dB gives 0.5, which the curve below lifts to 0.65^0.7, about 0.74.
    const float db = power > 1e-12f ? 20.0f * std::log10(std::sqrt(power) / 512.0f) : -80.0f;
    float level = std::clamp((db + 68.0f) / 38.0f, 0.0f, 1.0f);
    level = std::pow(level * 1.3f, 0.7f);
    levels[b] = std::clamp(level, 0.0f, 1.0f);
  }
  // Smoothed in place, so the left neighbour is already smoothed and a lone peak trails off
  // towards higher bands. The first and last bands stay as they are.
  for (std::size_t i = 1; i + 1 < kBucketCount; ++i) {
    levels[i] = 0.15f * levels[i - 1] + 0.7f * levels[i] + 0.15f * levels[i + 1];
  }
  pending_.clear();
  return levels;
}

AudioSink::AudioSink(Sender<bool> ready_signal, LentDetector detector, VadMode mode, LevelCallback level_callback,
                     TranscriptionCallback transcription_callback)
    : ready_signal_(std::move(ready_signal)),
      vad_(std::move(detector)),
      level_callback_(std::move(level_callback)),
      transcription_callback_(std::move(transcription_callback)),
      mode_(mode) {}

void AudioSink::on_chunk(const recorder::AudioChunk& chunk) {
  if (ready_signal_) {
    ready_signal_->send(true);
    ready_signal_.reset();
    signalled_ = true;
  }
  const std::size_t real = std::min<std::size_t>(chunk.frames * chunk.channels, chunk.samples.size());
  if (!heard_sound_) {
    for (std::size_t i = 0; i < real; ++i) {
      // Negative zero counts as silence, NaN as sound.
      if (!(chunk.samples[i] == 0.0f)) {
        heard_sound_ = true;
        break;
      }
    }
  }
  const auto audio = chunk.samples.first(std::min<std::size_t>(chunk.frames, chunk.samples.size()));
  if (auto levels = visualiser_.feed(audio); levels && level_callback_) level_callback_(std::move(*levels));

  auto keep = [&](std::span<const float> kept) {
    samples_.insert(samples_.end(), kept.begin(), kept.end());
    if (transcription_callback_) transcription_callback_(kept);
  };
  if (mode_ == VadMode::Off || !vad_.detector) {
    keep(audio);
    return;
  }
  auto frame = vad_.detector->push_frame(chunk.samples);
  // A detector error keeps the whole chunk, so a failing detector loses no speech.
  if (!frame) {
    keep(chunk.samples);
  } else if (frame->is_speech()) {
    keep(frame->samples);
  }
}

AudioSink::Finished AudioSink::finish() && {
  if (mode_ != VadMode::Off && vad_.detector) {
    if (auto stats = vad_.detector->tail_stats()) {
      // At 16 samples per millisecond, 15 withheld frames of 480 samples are 7200 * 125 / 2000 =
      // 450 ms.
      const std::uint64_t frame = vad_.detector->frame_size();
      log::debug(kSinkLogTarget,
                 "VAD at stop: withheld tail {} frames (~{}ms, {} voiced), in_speech={}, onset_counter={}, "
                 "hangover_counter={}",
                 stats->withheld_frames, stats->withheld_frames * frame * 125 / 2000, stats->voiced_frames,
                 stats->in_speech, stats->onset_count, stats->hangover_left);
    }
  }
  // The detector leaves the sink here, so its tail statistics have to be read before this.
  Finished out{std::move(samples_), std::move(vad_), signalled_ && !heard_sound_};
  ready_signal_.reset();
  level_callback_ = nullptr;
  transcription_callback_ = nullptr;
  return out;
}

}  // namespace vumo::audio
