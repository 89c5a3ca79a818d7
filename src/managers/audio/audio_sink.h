// The recording sink and the microphone level meter.
//
// One `AudioSink` is built for every recording and handed to the capture
// engine's `Recorder`, which feeds it one chunk of 16 kHz mono audio (one
// detector frame) per call on its delivery thread and hands it back at the
// stop. The sink signals the first audio once, notes whether any real sound
// arrived, feeds the level meter, and keeps the recording's samples: all of
// them, or only what the voice-activity detector releases as speech. Kept
// samples also go to the transcription callback (the live feed).
//
// `AudioVisualiser` turns every 512 samples into 16 band levels from 400 Hz
// to 4000 Hz, each in 0..1, for the overlay's level meter.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio_toolkit/vad/vad.h"
#include "base/fft/real_fft.h"
#include "base/sync/channel.h"
#include "pello-recorder/src/capture/engine_types.h"

namespace vumo::audio {

// Which samples a recording keeps.
enum class VadMode : std::uint8_t {
  Off = 0,        // every sample
  Standard = 1,   // what the detector releases, 450 ms hangover
  Streaming = 2,  // what the detector releases, 1650 ms hangover
};

using LevelCallback = std::function<void(std::vector<float>)>;
using TranscriptionCallback = std::function<void(std::span<const float>)>;

class AudioVisualiser {
 public:
  static constexpr std::size_t kFftSize = 512;
  static constexpr std::size_t kBucketCount = 16;

  AudioVisualiser();
  // Appends `audio`; once 512 samples are pending, analyses the first 512,
  // drops everything pending and returns the 16 levels.
  std::optional<std::vector<float>> feed(std::span<const float> audio);
  // The band table: [start, end) transform bins per band.
  const std::array<std::pair<std::uint32_t, std::uint32_t>, kBucketCount>& buckets() const { return buckets_; }

 private:
  std::array<float, kFftSize> window_{};
  std::array<std::pair<std::uint32_t, std::uint32_t>, kBucketCount> buckets_{};
  fft::RealForwardFft fft_;
  std::vector<float> pending_;
};

// The detector on loan to a recording, with its two hangover lengths.
struct LentDetector {
  std::unique_ptr<vad::VoiceActivityDetector> detector;
  std::size_t pre_frames = 0;
  std::size_t tail_frames = 0;
};

class AudioSink final : public recorder::Sink {
 public:
  AudioSink(Sender<bool> ready_signal, LentDetector detector, VadMode mode, LevelCallback level_callback,
            TranscriptionCallback transcription_callback);

  void on_chunk(const recorder::AudioChunk& chunk) override;

  struct Finished {
    std::vector<float> samples;
    LentDetector detector;
    // At least one chunk arrived and none held a sample other than 0.0.
    bool digital_silence = false;
  };
  // Takes the sink apart (releasing the callbacks and an unused readiness
  // sender).
  Finished finish() &&;

 private:
  std::optional<Sender<bool>> ready_signal_;
  bool signalled_ = false;
  AudioVisualiser visualiser_;
  std::vector<float> samples_;
  LentDetector vad_;
  LevelCallback level_callback_;
  TranscriptionCallback transcription_callback_;
  bool heard_sound_ = false;
  VadMode mode_;
};

}  // namespace vumo::audio
