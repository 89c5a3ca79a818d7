// One connection to the sound server with its own event thread.
//
// A `PulseConnection` owns a threaded main loop (one thread, named at
// creation) and a context connected on it. Every callback of the context and
// of its streams runs on that thread with the loop's lock held. Other threads
// take the lock (`Lock`) before they touch the context or a stream, and may
// wait for a callback's signal with `wait_until` while holding it.
//
// Every wait has a limit of its own (`PulseLimits`).
//
// The connection never autospawns a server: it reaches the server the
// environment names (PULSE_SERVER) or the user's default one.
#pragma once

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_input_host/src/host/pulse/pulse_error.h"
#include "audio_input_host/src/host/pulse/pulse_limits.h"

namespace vumo::audio_host {

class PulseConnection {
 public:
  // Connects, blocking until the context is ready or failed, at most
  // `limits.connect`. The event thread is named `thread_name`. A server that
  // cannot be reached, or does not answer in time, gives HostUnavailable; a
  // server that refuses this client gives PermissionDenied.
  static std::expected<std::unique_ptr<PulseConnection>, AudioHostError> open(std::string_view thread_name,
                                                                               PulseLimits limits = {});
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  const PulseLimits& limits() const { return limits_; }
  // Whether the calling thread is the connection's event thread.
  bool on_event_thread() const;

  // Holds the loop's lock for its scope (a no-op on the event thread, which
  // holds it already).
  class Lock {
   public:
    explicit Lock(const PulseConnection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
    bool taken_;
  };

  // Waits (lock held) for the event thread's signals until `done()` holds;
  // false when `limit` passed first.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) const;

  // Waits (lock held) until `op` is no longer running, at most the reply
  // limit; unrefs it (a request still running then is cancelled). False
  // when the operation could not be made, was cancelled (the connection
  // failed) or timed out; `failure` then says which.
  bool wait_for(pa_operation* op) const;
  // Why the last failed wait of this connection failed: the time-out, or
  // the connection's own error.
  AudioHostError failure() const;

  // The server's default source and sink names (empty when it has none).
  struct ServerDefaults {
    std::string source;
    std::string sink;
  };
  std::expected<ServerDefaults, AudioHostError> server_defaults() const;

  // Facts of one source, looked up by name ("@DEFAULT_SOURCE@" and
  // "@DEFAULT_MONITOR@" work too).
  struct SourceFacts {
    std::string name;
    std::string description;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    bool is_monitor = false;
  };
  // nullopt when no such source exists.
  std::expected<std::optional<SourceFacts>, AudioHostError> source(const std::string& name) const;
  // Every source the server has, in index order.
  std::expected<std::vector<SourceFacts>, AudioHostError> sources() const;

  // Facts of a source as the introspection callback gives them.
  static SourceFacts facts_of(const pa_source_info& info);

 private:
  explicit PulseConnection(PulseLimits limits) : limits_(limits) {}

  PulseLimits limits_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  // Set by the last failed wait (under the loop's lock).
  mutable bool timed_out_ = false;
  mutable std::chrono::milliseconds timed_out_after_{0};
};

// The error of a wait that ran out of time: HostUnavailable, "the sound
// server did not answer within {} s".
AudioHostError no_answer_within(std::chrono::milliseconds limit);

}  // namespace vumo::audio_host
