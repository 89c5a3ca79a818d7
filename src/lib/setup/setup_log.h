// The facts setup writes to the log before it builds anything, on the
// headless and the desktop path alike.
#pragma once

#include "platform/system/system_values.h"

namespace vumo::app {

// The graphics-loader policy the entry point applied (info, "vumo_app_lib")
// and the detected system languages with their fallback note
// ("vumo_app_lib::system_languages").
void log_setup_facts(platform::SystemValues& system);

}  // namespace vumo::app
