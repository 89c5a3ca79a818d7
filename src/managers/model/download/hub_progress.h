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

#include "base/events/event_sink.h"
#include "base/sync/clock.h"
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

  // The watchdog's once-a-second step: while a transfer has started and no
  // event went out for `idle` or longer, sends one with a fresh speed sample
  // (so the shown speed falls while no bytes arrive). Returns the instant of
  // the last `init` or `update`.
  Clock::time_point refresh_idle(Clock::duration idle);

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

// One check of the watchdog: the idle refresh, then the stall test; cancels
// `attempt` and returns true once more than `stall_limit` has passed without
// `init` or `update`.
bool stall_watchdog_check(HubProgress& progress, const CancelToken& attempt, Clock& clock,
                          Clock::duration stall_limit);

// The body of an attempt's stall watchdog: every `period` (on `clock`) it
// refreshes the progress event of a quiet transfer, and once more than
// `stall_limit` has passed without `init` or `update` it cancels `attempt`
// and returns true. Returns false as soon as `attempt` or `stop` is
// cancelled.
bool run_stall_watchdog(HubProgress& progress, const CancelToken& attempt, const CancelToken& stop, Clock& clock,
                        Clock::duration period, Clock::duration stall_limit);

}  // namespace vumo::model
