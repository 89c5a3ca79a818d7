// The log target of the clipboard paste, shared by its files.
#pragma once

#include <string_view>

namespace vumo::clipboard {

inline constexpr std::string_view kClipboard = "vumo_app_lib::clipboard";

}  // namespace vumo::clipboard
