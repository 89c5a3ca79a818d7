#include "lib/setup/setup_log.h"

#include "app_env/env_flag.h"
#include "base/log/log.h"
#include "base/text/debug_format.h"
#include "system_languages/system_languages.h"

namespace vumo::app {

void log_setup_facts(platform::SystemValues& system) {
  constexpr std::string_view kTarget = "vumo_app_lib";
  // The entry point has applied the policy already; this only reports it.
  if (log::enabled(log::Level::Info, kTarget)) {
    log::info(kTarget, "Vulkan layer policy: VK_LOADER_LAYERS_DISABLE={}, VUMO_KEEP_VULKAN_IMPLICIT_LAYERS={}",
              text::debug_optional(system.env("VK_LOADER_LAYERS_DISABLE")),
              parse_env_flag("VUMO_KEEP_VULKAN_IMPLICIT_LAYERS", system) ? "true" : "false");
  }
  languages::log_system_languages();
}

}  // namespace vumo::app
