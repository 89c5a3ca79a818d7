// A scripted SoundOutput for tests: a fixed device list (or a listing
// failure), and plays that are recorded (the device, the volume and every
// frame, drained from the source) or fail with a given text.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sound_output/sound_output.h"

namespace vumo::platform {

class FakeSoundOutput : public SoundOutput {
 public:
  struct Play {
    std::optional<std::string> device_id;
    PlaybackFormat format;
    float volume = 1.0f;
    std::vector<float> samples;
  };

  std::vector<OutputDevice> devices;
  std::optional<std::string> list_error;  // set: listing fails with it
  std::optional<std::string> play_error;  // set: playing fails with it

  std::expected<std::vector<OutputDevice>, std::string> list_output_devices() override {
    std::lock_guard lock(mutex_);
    ++lists_;
    if (list_error) return std::unexpected(*list_error);
    return devices;
  }

  std::expected<void, std::string> play(const std::optional<std::string>& device_id, PlaybackFormat format,
                                        float volume, const FrameSource& source) override {
    if (play_error) return std::unexpected(*play_error);
    Play play{device_id, format, volume, {}};
    std::vector<float> buffer(1024 * format.channels);
    for (;;) {
      auto frames = source(buffer);
      if (!frames) return std::unexpected(frames.error());
      if (*frames == 0) break;
      play.samples.insert(play.samples.end(), buffer.begin(), buffer.begin() + *frames * format.channels);
    }
    std::lock_guard lock(mutex_);
    plays_.push_back(std::move(play));
    return {};
  }

  std::vector<Play> plays() const {
    std::lock_guard lock(mutex_);
    return plays_;
  }
  int lists() const {
    std::lock_guard lock(mutex_);
    return lists_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Play> plays_;
  int lists_ = 0;
};

}  // namespace vumo::platform
