// The log target of the shell's messages.
#pragma once

#include <string_view>

namespace vumo::shell {

inline constexpr std::string_view kLog = "vumo_shell";

}  // namespace vumo::shell
