// Values that start-up records before anything else runs.
#pragma once

#include <optional>
#include <string>

#include "base/sync/once_cell.h"
#include "platform/system/system_values.h"

namespace vumo::app {

// The value HF_HOME had when the process started (nothing when it was unset),
// kept before portable mode may replace it so that model discovery can still
// search the user's own hub cache. Written once, by start-up.
extern OnceCell<std::optional<std::string>> STARTUP_HF_HOME;

// Start-up's first step: records HF_HOME in STARTUP_HF_HOME unless the cell is
// already filled (then the value is dropped).
void remember_startup_hf_home(platform::SystemValues& system);

}  // namespace vumo::app
