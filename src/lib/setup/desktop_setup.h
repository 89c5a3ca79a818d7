// The desktop application: the shell and its plugins, the command surface,
// the managers and the seams between them, the main window, the hidden
// recording overlay, the transcription coordinator, and the event loop.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cli/cli_args.h"

namespace vumo::app {

// Ends the process with the message and the cause; provided by start-up.
using FatalError = std::function<void(std::string_view message, std::string_view cause)>;

// Runs the desktop application until its event loop ends; the loop's exit
// code. A second launch hands its arguments to the running instance and
// returns 0. `argv` is this launch's whole argument vector.
int run_desktop(cli::CliArgs args, std::vector<std::string> argv, const FatalError& fatal);

}  // namespace vumo::app
