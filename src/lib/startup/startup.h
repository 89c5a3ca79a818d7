// `run`: the application's start-up once the entry point has decided that
// the process is the application, not the transcription worker.
//
// Its first steps prepare what must exist before anything else: the
// start-up value of HF_HOME, the portable-mode decision, the console log
// filter and the log destinations. A headless launch (a file to transcribe,
// or a device or model listing) then creates only the model manager and the
// transcription engine, runs the asked mode on its own thread and ends the
// process with the mode's exit code; it needs no display and no sound server
// and is never handed to a running instance.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_args.h"

namespace vumo::app {

// Where "vumo.log" goes: "logs" in the portable data folder, else "logs" in
// the application data folder; nothing when neither can be worked out.
std::optional<std::filesystem::path> log_directory(const std::optional<std::filesystem::path>& portable_dir);

// Runs the application with the parsed command line; never returns.
// `argv` is the whole argument vector (handed to a running instance).
[[noreturn]] void run(cli::CliArgs args, std::vector<std::string> argv);

}  // namespace vumo::app
