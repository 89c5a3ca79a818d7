// The mute of the default output device.
//
// The microphone manager mutes the output while a dictation records and
// puts the previous state back afterwards. On Linux the default output is
// the sound server's default sink (PulseAudio, which PipeWire also serves).
//
// Threads: every call may come from any thread and blocks until the server
// answered (or a short time limit passed). Failures are answers, not
// exceptions: a read that fails yields nullopt, a write that fails false.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vumo::platform {

class OutputVolume {
 public:
  virtual ~OutputVolume() = default;
  // Whether the default output device is muted; nullopt when it cannot be
  // read (no server, no output device).
  virtual std::optional<bool> default_output_muted() = 0;
  // Mutes or unmutes the default output device; false when that failed.
  virtual bool set_default_output_mute(bool muted) = 0;
};

// The PulseAudio implementation: one short connection per call, to the
// server the client library finds (PULSE_SERVER, the user's server).
std::shared_ptr<OutputVolume> pulse_output_volume();

// An output device in memory, for tests.
class FakeOutputVolume final : public OutputVolume {
 public:
  std::optional<bool> default_output_muted() override {
    std::lock_guard lock(mutex_);
    if (!available) return std::nullopt;
    return muted;
  }
  bool set_default_output_mute(bool value) override {
    std::lock_guard lock(mutex_);
    writes.push_back(value);
    if (!available) return false;
    muted = value;
    return true;
  }
  std::vector<bool> written() {
    std::lock_guard lock(mutex_);
    return writes;
  }
  bool is_muted() {
    std::lock_guard lock(mutex_);
    return muted;
  }
  void set_state(bool is_available, bool is_muted) {
    std::lock_guard lock(mutex_);
    available = is_available;
    muted = is_muted;
  }

 private:
  std::mutex mutex_;
  bool available = true;
  bool muted = false;
  std::vector<bool> writes;
};

}  // namespace vumo::platform
