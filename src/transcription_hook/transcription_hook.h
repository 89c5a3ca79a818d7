// The user's hook program: the file "transcription" in the folder "hooks"
// of the application data directory. When it exists it gets the finished
// text on its standard input, and what it writes to its standard output
// replaces the text.
//
// The program is started exactly at that path (no search path, no shell,
// no arguments), under a time limit. It never fails a dictation: a program
// that cannot start, exits with another code than 0, or outlives its limit
// is logged (without the text) and the text goes on unchanged. A program
// still running when its limit passes or its caller cancels is killed.
//
// Blocks the calling thread for as long as the program runs.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/sync/cancel.h"
#include "base/sync/clock.h"

namespace vumo::transcription_hook {

inline constexpr std::string_view kLogTarget = "vumo_app_lib::transcription_hook";
inline constexpr std::chrono::seconds kHookTimeLimit{30};

// `data_dir` / "hooks" / "transcription".
std::filesystem::path hook_path(const std::filesystem::path& data_dir);

struct HookOptions {
  Clock* clock = nullptr;  // the system clock when null
  std::chrono::nanoseconds time_limit = kHookTimeLimit;
};

// The text after the hook program in `data_dir` (the data directory as
// resolved, or its resolution error, which leaves the text as it is).
// Cancelling `cancel` kills a running program and gives back `text`.
std::string run_transcription_hook(const std::expected<std::filesystem::path, std::string>& data_dir,
                                   std::string text, const CancelToken& cancel = {},
                                   const HookOptions& options = {});

}  // namespace vumo::transcription_hook
