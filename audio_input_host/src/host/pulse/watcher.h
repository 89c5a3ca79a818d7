// The default-device watcher of a stream on a default device.
//
// A stream recording from the default input follows whatever source the
// server makes the default, but its owner still has to learn that the
// default changed or that no microphone is left. The watcher subscribes to
// the server's and the sources' events on the stream's connection and, when
// the default source (or, for the default output, the default sink)
// changes, reports `device_change_error` through the given callback. The
// stream goes on capturing.
//
// Threads: `create` runs on the building thread (not the connection's event
// thread); the report callback runs on the event thread. `detach` must run
// with the connection's lock held and before the connection stops; the object
// itself is destroyed after the connection is gone.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "audio_input_host/src/host/pulse/device.h"
#include "audio_input_host/src/host/pulse/pulse_error.h"

namespace vumo::audio_host {

class PulseConnection;

class DefaultDeviceWatcher {
 public:
  using Report = std::function<void(AudioHostError)>;

  // nullptr for an Endpoint device, which has nothing to follow.
  static std::expected<std::unique_ptr<DefaultDeviceWatcher>, AudioHostError> create(HostDeviceKind kind,
                                                                                      PulseConnection& connection,
                                                                                      Report report);
  ~DefaultDeviceWatcher();
  DefaultDeviceWatcher(const DefaultDeviceWatcher&) = delete;
  DefaultDeviceWatcher& operator=(const DefaultDeviceWatcher&) = delete;

  // Stops listening (connection lock held).
  void detach();

  struct Impl;

 private:
  explicit DefaultDeviceWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vumo::audio_host
