// The application context (the pages' assets, the window capabilities, the
// security policy) is built on a thread of its own with a large stack: the
// builder's recursion over the asset table needs more than the main thread
// may have left.
#pragma once

#include <functional>

#include "lib/setup/desktop_setup.h"

namespace vumo::app {

// The exit code of a process whose context build failed.
inline constexpr int kContextBuildFailedExit = 101;

// Runs `build` on the thread "build-context" with an 8 MiB stack and waits
// for it. When the thread cannot be started, `fatal` ends the process
// ("unable to create thread with 8MiB stack"). When `build` throws, a line on
// standard error says so and the process ends with kContextBuildFailedExit,
// before any window exists.
void build_context_on_thread(const std::function<void()>& build, const FatalError& fatal);

}  // namespace vumo::app
