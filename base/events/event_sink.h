// Named events from the native side to the web views.
//
// Every subsystem that notifies the user interface does so through an
// `EventSink`: the application wires one that forwards to every web view, and
// tests use `RecordingEventSink` to see exactly what was sent and in what
// order. Payloads travel as JSON text that the sender has already written, so
// the member order of a payload is decided by the record's own writer and no
// JSON library leaks into this header.
//
// Thread safety: `emit` may be called from any thread; implementations
// serialise internally.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vumo {

class EventSink {
 public:
  virtual ~EventSink() = default;

  // Sends `payload_json` (a complete JSON value) as the event `name`.
  // Failures are the sink's to log ("Failed to emit ..."); callers carry on.
  virtual void emit(std::string_view name, std::string payload_json) = 0;
};

// Keeps every event it is given; for tests.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload_json;
    bool operator==(const Event&) const = default;
  };

  void emit(std::string_view name, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), std::move(payload_json)});
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Events named `name`, oldest first.
  std::vector<std::string> payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload_json);
    return out;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace vumo
