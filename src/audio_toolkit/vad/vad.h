// Voice-activity detection: deciding, frame by frame, whether microphone
// audio holds speech.
//
// Samples are the application's form: mono 32-bit float at 16 000 Hz,
// nominally in [-1, 1].
//
// - `VoiceActivityDetector` is the interface the rest of the application
//   holds (boxed, movable between threads, used by one thread at a time).
// - `ProbabilityVad` adds per-frame probabilities; the raw detectors
//   (`EarshotVad`, "earshot.h", and `SileroVad`, "silero.h") implement it.
// - `SmoothedVad` wraps a raw detector and turns its verdicts into speech
//   segments with an onset delay (60 ms), a hangover (450 ms unless changed)
//   and a lead-in of up to 450 ms of audio from before the onset. Every frame
//   is returned as speech at most once.
//
// Errors are the application's error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vumo::vad {

// The result of `push_frame`. `Speech` samples borrow either the frame that
// was passed in or the detector's own buffer, and stay valid until the next
// operation on the same detector.
struct VadFrame {
  enum class Kind { Speech, Noise };
  Kind kind = Kind::Noise;
  std::span<const float> samples;

  static VadFrame speech(std::span<const float> s) { return {Kind::Speech, s}; }
  static VadFrame noise() { return {}; }
  bool is_speech() const { return kind == Kind::Speech; }
};

struct VadTailStats {
  // Newest frames of the ring, counted back to the first one already
  // emitted, that were never returned as speech.
  std::uint64_t withheld_frames = 0;
  // How many of those the inner detector judged voiced.
  std::uint64_t voiced_frames = 0;
  std::uint64_t onset_count = 0;
  std::uint64_t hangover_left = 0;
  bool in_speech = false;
  bool operator==(const VadTailStats&) const = default;
};

class VoiceActivityDetector {
 public:
  virtual ~VoiceActivityDetector() = default;

  virtual std::expected<VadFrame, std::string> push_frame(std::span<const float> frame) = 0;
  // Samples per frame; at least 1.
  virtual std::size_t frame_size() const = 0;
  // Whether `push_frame` on the frame gives `Speech`.
  virtual std::expected<bool, std::string> is_voice(std::span<const float> frame) {
    auto r = push_frame(frame);
    if (!r) return std::unexpected(std::move(r.error()));
    return r->is_speech();
  }
  // Changes the hangover length; raw detectors ignore it.
  virtual void set_hangover_frames(std::size_t /*frames*/) {}
  // Raw detectors have none.
  virtual std::optional<VadTailStats> tail_stats() const { return std::nullopt; }
  // Back to the freshly created state.
  virtual void reset() = 0;
};

class ProbabilityVad : public VoiceActivityDetector {
 public:
  // One speech probability per frame of `samples` (a whole number of
  // frames), in frame order.
  virtual std::expected<std::vector<float>, std::string> frame_probabilities(
      std::span<const float> samples) = 0;
};

class SmoothedVad final : public VoiceActivityDetector {
 public:
  // Takes ownership of the raw detector; the frame counts follow from its
  // frame size (for 256 samples: 29 prefill and hangover frames, 4 onset).
  explicit SmoothedVad(std::unique_ptr<ProbabilityVad> inner);

  std::expected<VadFrame, std::string> push_frame(std::span<const float> frame) override;
  std::size_t frame_size() const override { return inner_->frame_size(); }
  void set_hangover_frames(std::size_t frames) override { hangover_frames_ = frames; }
  std::optional<VadTailStats> tail_stats() const override;
  void reset() override;

  std::size_t prefill_frames() const { return prefill_frames_; }
  std::size_t hangover_frames() const { return hangover_frames_; }
  std::size_t onset_frames() const { return onset_frames_; }

 private:
  struct Record {
    std::vector<float> samples;
    bool emitted = false;
    bool voiced = false;
  };

  std::unique_ptr<ProbabilityVad> inner_;
  std::deque<Record> ring_;  // oldest first, at most prefill_frames_ + 1
  std::vector<float> onset_buffer_;
  std::size_t prefill_frames_ = 0;
  std::size_t hangover_frames_ = 0;
  std::size_t onset_frames_ = 0;
  std::size_t hangover_left_ = 0;
  std::size_t onset_count_ = 0;
  bool in_speech_ = false;
};

// Common error texts of the raw detectors.
std::string wrong_frame_length(std::size_t expected, std::size_t got);
std::string not_whole_frames(std::size_t frame_size, std::size_t got);

}  // namespace vumo::vad
