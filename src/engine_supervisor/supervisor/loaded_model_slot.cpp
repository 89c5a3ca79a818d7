/*
 * Keeps the record and both unload counters under one mutex, so the check and the publishing of a
 * load cannot be split by an unload being asked for.
 */
#include "engine_supervisor/supervisor/loaded_model_slot.h"

namespace vumo::engine_supervisor::supervisor {

std::optional<protocol::LoadedInfo> LoadedModelSlot::current() const {
  std::lock_guard lock(mutex_);
  return info_;
}

void LoadedModelSlot::unload_carried_out() {
  std::lock_guard lock(mutex_);
  ++unloads_done_;
}

bool LoadedModelSlot::publish_if_current(protocol::LoadedInfo info) {
  std::lock_guard lock(mutex_);
  // With two unloads asked for and one carried out, the load is refused.
  if (unloads_asked_ != unloads_done_) return false;
  info_ = std::move(info);
  return true;
}

void LoadedModelSlot::clear() {
  std::lock_guard lock(mutex_);
  info_.reset();
}

}  // namespace vumo::engine_supervisor::supervisor
