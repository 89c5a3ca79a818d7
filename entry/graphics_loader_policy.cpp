/*
 * Turns off Vulkan's implicit layers through the environment, letting an existing loader setting
 * win before the keep flag is even read.
 */
#include "entry/graphics_loader_policy.h"

#include "app_env/env_flag.h"

namespace vumo::entry {

bool apply_graphics_loader_policy(platform::SystemValues& system) {
  if (system.env(kLayersDisableVariable).has_value()) return false;
  if (app::parse_env_flag(kKeepLayersVariable, system)) return false;
  system.set_env(kLayersDisableVariable, kDisableImplicitLayers);
  return true;
}

}  // namespace vumo::entry
