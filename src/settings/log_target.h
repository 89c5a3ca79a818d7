// The log target of the settings library's messages.
#pragma once

#include <string_view>

namespace vumo::settings {

inline constexpr std::string_view kLogTarget = "vumo_app_lib::settings";

}  // namespace vumo::settings
