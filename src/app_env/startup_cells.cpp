/*
 * Holds the startup cell's definition and fills it from the given SystemValues.
 */
#include "app_env/startup_cells.h"

namespace vumo::app {

OnceCell<std::optional<std::string>> STARTUP_HF_HOME;

void remember_startup_hf_home(platform::SystemValues& system) { STARTUP_HF_HOME.set(system.env("HF_HOME")); }

}  // namespace vumo::app
