// The transcription worker: the mode of the executable started with
// "--transcribe-worker [--cpu-only]". It claims its standard output for
// response frames (everything else written there lands on standard error),
// initialises the engine's backends, and answers the request frames on its
// standard input one at a time, strictly in order. Log lines go to standard
// error as 0x01, level, tab, target, tab, text, line feed.
//
// Exit codes: 0 at the end of standard input, 1 on a protocol read or write
// failure, 2 when standard output cannot be claimed or the request reader
// cannot start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vumo::engine_supervisor::worker {

inline constexpr std::string_view kLogTarget = "vumo_app_lib::engine_supervisor::worker";

// Ends the worker process at once with an exit code, whatever the request
// loop is doing: the reader thread calls it when standard input ends or
// cannot be read, since a worker whose supervisor is gone must not linger.
// The entry point owns ending the process and passes it in.
using ExitProcess = void (*)(int code);

// Runs the worker and returns its exit code (the entry point exits with it).
int run_worker_entry(int argc, char** argv, ExitProcess exit_process);

// The maximum log level named by VUMO_TRANSCRIBE_WORKER_LOG's value: 0 for
// "OFF", 1 (error) to 5 (trace); any other value, or none, gives 3 (info).
int worker_log_level(const char* value);

// The lines one message becomes on standard error (empty for an empty
// message).
std::string worker_log_lines(std::string_view level_name, std::string_view target, std::string_view message);

}  // namespace vumo::engine_supervisor::worker
