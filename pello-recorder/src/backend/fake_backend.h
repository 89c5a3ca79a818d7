// A scripted `AudioBackend` for tests of the capture engine.
//
//   FakeBackend backend;
//   backend.add_device({.id = "fake:mic", .name = "Mic", ...},
//                      StreamFormat{48000, 2, SampleFormat::F32});
//   ... open_capture_stream(backend, ...) ...
//   backend.stream()->push(samples);        // runs the data callback
//   backend.stream()->report(error);        // runs the error callback
//
// Failures are injected per operation (`fail_devices`, `fail_open`,
// `fail_start`). The pushes run the callbacks on the calling thread, which
// plays the capture thread; the stream's callbacks are destroyed when the
// ActiveStream is, after which pushes do nothing.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pello-recorder/src/backend/audio_backend.h"

namespace vumo::recorder {

// The test's side of one started fake stream.
class FakeStream {
 public:
  // Runs the data callback with `buffer`; false when the stream is gone.
  bool push(const SampleBuffer& buffer);
  bool push_f32(const std::vector<float>& samples) {
    return push(SampleBuffer{SampleFormat::F32, samples.data(), samples.size()});
  }
  // Runs the error callback; false when the stream is gone.
  bool report(BackendError error);
  // True until the ActiveStream is destroyed.
  bool running() const;
  // The recording flags passed to set_recording_active, in order.
  std::vector<bool> recording_flags() const;
  // The paces passed to set_pace, in order.
  std::vector<CapturePace> paces() const;
  // What the next check() answers.
  void set_check_result(std::optional<BackendError> error);

 private:
  friend class FakeActiveStream;
  friend class FakePendingStream;
  mutable std::mutex mutex_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  bool running_ = true;
  std::vector<bool> flags_;
  std::vector<CapturePace> paces_;
  std::optional<BackendError> check_error_;
};

class FakeBackend final : public AudioBackend {
 public:
  void add_device(InputDevice device, StreamFormat format);
  void fail_devices(std::optional<BackendError> error) { devices_error_ = std::move(error); }
  void fail_open(std::optional<BackendError> error) { open_error_ = std::move(error); }
  void fail_start(std::optional<BackendError> error) { start_error_ = std::move(error); }
  void set_permission(MicrophonePermission permission) { permission_ = permission; }
  void set_checks_permission_after_open(bool checks) { checks_after_open_ = checks; }

  // The most recently started stream, if any.
  std::shared_ptr<FakeStream> stream() const;
  int opens() const { return opens_; }

  std::expected<std::vector<InputDevice>, BackendError> devices() override;
  std::expected<std::unique_ptr<PendingStream>, BackendError> open(
      const std::optional<std::string>& device_id) override;
  MicrophonePermission microphone_permission() override { return permission_; }
  bool checks_permission_after_open() const override { return checks_after_open_; }

 private:
  friend class FakePendingStream;
  struct Entry {
    InputDevice device;
    StreamFormat format;
  };
  std::vector<Entry> entries_;
  std::optional<BackendError> devices_error_, open_error_, start_error_;
  MicrophonePermission permission_ = MicrophonePermission::Allowed;
  bool checks_after_open_ = false;
  int opens_ = 0;
  mutable std::mutex mutex_;
  std::shared_ptr<FakeStream> stream_;
};

}  // namespace vumo::recorder
