/*
 * Plays an audio backend in memory, with the calling thread in the role of the capture thread.
 * Opening picks one of the added entries, and starting moves the recorder's callbacks into a
 * shared FakeStream that the backend hands to the test, while the engine gets a FakeActiveStream
 * over the same object. That object's mutex guards the callbacks, the running flag and the logged
 * calls, so both sides see one state. Destroying the active stream ends it, though the test may
 * keep its handle and still read the logs.
 */
#include "pello-recorder/src/backend/fake_backend.h"

namespace vumo::recorder {

// The callback runs with mutex_ held, and the mutex is not recursive. A callback must therefore
// not call back into this stream or destroy its ActiveStream on the same thread.
bool FakeStream::push(const SampleBuffer& buffer) {
  std::lock_guard lock(mutex_);
  if (!running_ || !on_data_) return false;
  on_data_(buffer);
  return true;
}

bool FakeStream::report(BackendError error) {
  std::lock_guard lock(mutex_);
  if (!running_ || !on_error_) return false;
  on_error_(std::move(error));
  return true;
}

bool FakeStream::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::vector<bool> FakeStream::recording_flags() const {
  std::lock_guard lock(mutex_);
  return flags_;
}

std::vector<CapturePace> FakeStream::paces() const {
  std::lock_guard lock(mutex_);
  return paces_;
}

void FakeStream::set_check_result(std::optional<BackendError> error) {
  std::lock_guard lock(mutex_);
  check_error_ = std::move(error);
}

class FakeActiveStream final : public ActiveStream {
 public:
  explicit FakeActiveStream(std::shared_ptr<FakeStream> stream) : stream_(std::move(stream)) {}
  ~FakeActiveStream() override {
    DataCallback data;
    ErrorCallback error;
    {
      // Waits for a push or report in progress, so neither callback runs once this block is done.
      std::lock_guard lock(stream_->mutex_);
      stream_->running_ = false;
      data = std::move(stream_->on_data_);
      error = std::move(stream_->on_error_);
    }
    // The callbacks (and the ring's writing end inside) go here, outside the
    // lock, as a host's capture thread would drop them.
  }
  void set_recording_active(bool active) override {
    std::lock_guard lock(stream_->mutex_);
    stream_->flags_.push_back(active);
  }
  void set_pace(CapturePace pace) override {
    std::lock_guard lock(stream_->mutex_);
    stream_->paces_.push_back(pace);
  }
  std::expected<void, BackendError> check() override {
    std::lock_guard lock(stream_->mutex_);
    // Returned as a copy, so each check() gives the same error until set_check_result changes it.
    if (stream_->check_error_) return std::unexpected(*stream_->check_error_);
    return {};
  }

 private:
  std::shared_ptr<FakeStream> stream_;
};

class FakePendingStream final : public PendingStream {
 public:
  FakePendingStream(FakeBackend& backend, InputDevice device, StreamFormat format)
      : backend_(backend), device_(std::move(device)), format_(format) {
    // The format decides the channel count, as in devices(): a record added with 1 channel and a
    // 2-channel format reports 2.
    device_.channels = format.channels;
  }
  const InputDevice& identity() const override { return device_; }
  StreamFormat format() const override { return format_; }
  std::expected<std::unique_ptr<ActiveStream>, BackendError> start(DataCallback on_data,
                                                                  ErrorCallback on_error) && override {
    if (backend_.start_error_) return std::unexpected(*backend_.start_error_);
    auto stream = std::make_shared<FakeStream>();
    stream->on_data_ = std::move(on_data);
    stream->on_error_ = std::move(on_error);
    {
      // The callbacks are in place before the stream is published here. A later start replaces the
      // pointer, but the earlier stream lives on while its ActiveStream holds it.
      std::lock_guard lock(backend_.mutex_);
      backend_.stream_ = stream;
    }
    return std::make_unique<FakeActiveStream>(std::move(stream));
  }

 private:
  FakeBackend& backend_;
  InputDevice device_;
  StreamFormat format_;
};

void FakeBackend::add_device(InputDevice device, StreamFormat format) {
  entries_.push_back({std::move(device), format});
}

std::shared_ptr<FakeStream> FakeBackend::stream() const {
  std::lock_guard lock(mutex_);
  return stream_;
}

std::expected<std::vector<InputDevice>, BackendError> FakeBackend::devices() {
  if (devices_error_) return std::unexpected(*devices_error_);
  std::vector<InputDevice> out;
  for (const auto& e : entries_) {
    InputDevice d = e.device;
    d.channels = e.format.channels;
    out.push_back(std::move(d));
  }
  return out;
}

std::expected<std::unique_ptr<PendingStream>, BackendError> FakeBackend::open(
    const std::optional<std::string>& device_id) {
  // Counted before the checks, so failed opens count too.
  ++opens_;
  if (open_error_) return std::unexpected(*open_error_);
  for (const auto& e : entries_) {
    // Without an ID the first entry marked default wins; with one, the first exact match.
    if (device_id ? e.device.id == *device_id : e.device.is_default) {
      return std::make_unique<FakePendingStream>(*this, e.device, e.format);
    }
  }
  if (device_id) return std::unexpected(BackendError{"No input device with ID " + *device_id, BackendErrorKind::NoDevice});
  return std::unexpected(BackendError{"No input device found", BackendErrorKind::NoDevice});
}

}  // namespace vumo::recorder
