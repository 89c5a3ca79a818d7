// The log target of the dictation's actions, by the short name their files
// use.
#pragma once

#include <string_view>

#include "actions/post_process.h"

namespace vumo::actions {

inline constexpr std::string_view kTarget = kActionsLogTarget;

}  // namespace vumo::actions
