// The model manager's progress reporter for one hub download attempt.
//
// Copies share one state, so the parallel chunk workers of a transfer add to
// one count. `update` emits "model-download-progress" on its first call after
// `init`, then whenever the announced size is reached or at least 100 ms have
// passed since the last event; `finish` emits once with the final count.
// Events are built and sent outside the state's lock.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/events/event_sink.h"
#include "core/sync/clock.h"
#include "hub-client/src/progress.h"
#include "managers/model/download/progress.h"

namespace vumo::model {

struct HubProgressState {
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  std::optional<SpeedTracker> speed;  // absent until the first update after init
  Clock::time_point last_emit{};
  Clock::time_point last_activity{};
};

class HubProgress final : public hub::HubProgressReporter {
 public:
  // A fresh state whose last event and last activity are "now".
  HubProgress(EventSink& sink, ProgressContext context, Clock& clock = SystemClock::instance());

  void init(std::uint64_t size, std::string_view file_name) override;
  void update(std::uint64_t bytes) override;
  void finish() override;

  // A copy of the shared state, for the attempt's watch and for tests.
  HubProgressState snapshot() const;

 private:
  struct Shared {
    std::mutex mutex;
    HubProgressState state;
  };
  void emit(std::uint64_t downloaded, std::uint64_t total, std::optional<double> speed) const;

  EventSink* sink_;
  ProgressContext context_;
  Clock* clock_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vumo::model
