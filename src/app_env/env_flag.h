// Boolean environment switches.
#pragma once

#include <string_view>

#include "platform/system/system_values.h"

namespace vumo::app {

// False when the variable is unset, not valid UTF-8 or blank; false for
// "0", "no", "off" and "false" (trimmed, any letter case); true otherwise.
bool parse_env_flag(std::string_view name);
bool parse_env_flag(std::string_view name, platform::SystemValues& system);

}  // namespace vumo::app
