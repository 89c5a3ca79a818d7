// What a recorder is opened with, as far as the open step reads it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "pello-recorder/src/recorder_error.h"

namespace vumo::recorder {

// Which device channels reach the sink.
struct ChannelSelection {
  enum class Mode : std::uint8_t {
    AllChannels = 0,  // every channel, interleaved
    AverageAll = 1,   // the mean of all channels, mono
    Channel = 2,      // one channel by index (from 0), mono
  };
  Mode mode = Mode::AverageAll;
  std::uint16_t index = 0;  // for Channel

  static ChannelSelection all_channels() { return {Mode::AllChannels, 0}; }
  static ChannelSelection average_all() { return {Mode::AverageAll, 0}; }
  static ChannelSelection channel(std::uint16_t i) { return {Mode::Channel, i}; }
};

struct RecorderConfig {
  // Output frames per chunk handed to the sink; at least 1 when present
  // (default: 10 ms at the output rate).
  std::optional<std::uint64_t> frames_per_chunk = std::nullopt;
  // The device to open; absent means the system default input.
  std::optional<std::string> device_id = std::nullopt;
  // Output rate in Hz, 1000..=768000; absent means the device's rate.
  std::optional<std::uint32_t> sample_rate = std::nullopt;
  ChannelSelection channels = ChannelSelection::average_all();
  // Tell the stream when each recording starts and stops.
  bool airpods_mode = false;
  // Told once when the stream fails for good, on a notification thread of
  // its own after the stream was released and the recorder marked failed
  // (`Recorder::has_failed`); a recording that ran keeps the audio before
  // the failure. Empty: nobody is told.
  std::function<void(const RecorderError&)> on_failure = nullptr;
};

}  // namespace vumo::recorder
