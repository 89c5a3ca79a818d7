// The record of the model in the engine, as the rest of the process sees it.
//
// The engine thread publishes a finished load. Whoever asks for an unload
// withdraws the record at once, before the engine has even received the
// command, so that nobody starts work on a model that is about to go. A load
// that was already under way at that moment must not be published when it
// finishes: the unload queued behind it will take the model out again. So
// the slot counts unloads twice, when they are asked for and when the engine
// has carried them out, and a load is published only while the two agree.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "engine_supervisor/protocol/response.h"

namespace vumo::engine_supervisor::supervisor {

class LoadedModelSlot {
 public:
  // The published record; none while no model is loaded or while an unload
  // that was asked for is on its way.
  std::optional<protocol::LoadedInfo> current() const;

  // For whoever asks for an unload: withdraws the record and counts one more
  // unload asked for. `send_unload` queues the unload command and runs under
  // the slot's lock, so that the engine never sees the count without the
  // command behind it. Returns what `send_unload` returned.
  template <class Send>
  decltype(auto) withdraw_for_unload(Send&& send_unload) {
    std::lock_guard lock(mutex_);
    ++unloads_asked_;
    info_.reset();
    return std::forward<Send>(send_unload)();
  }

  // For the engine thread: it has carried out one unload.
  void unload_carried_out();
  // For the engine thread: publishes a finished load unless an unload that
  // was asked for has not been carried out yet. True when published.
  bool publish_if_current(protocol::LoadedInfo info);
  // For the engine thread: its model is gone (stopped, or lost with a worker
  // that could not be restarted).
  void clear();

 private:
  mutable std::mutex mutex_;
  std::optional<protocol::LoadedInfo> info_;
  std::uint64_t unloads_asked_ = 0;
  std::uint64_t unloads_done_ = 0;
};

}  // namespace vumo::engine_supervisor::supervisor
