// Running a filter program to its end: its input written, both of its
// outputs read and its exit awaited, all at once, so that a program that
// writes much before it has read all of its input cannot deadlock against
// us.
//
//   CancelToken stop;          // cancelled by a time limit or by the caller
//   auto run = vumo::process::run_with_input({"/path/to/hook", {"hook"}}, text, stop);
//   if (run && run->status == ExitStatus{}) use(run->out);
//
// Blocks the calling thread. Cancelling `cancel` kills the program and
// reaps it; the call then returns `Cancelled` within about 10 ms. A write
// that fails (the program exited without reading, say) only ends the input:
// the exit status and the outputs still decide. The run ends when both
// outputs are closed and the program has exited.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "base/sync/cancel.h"
#include "platform/process/process.h"

namespace vumo::process {

struct PipedOutput {
  ExitStatus status;
  std::string out;  // standard output, as bytes
  std::string err;  // standard error, as bytes
};

struct PipedRunError {
  enum class Kind {
    Spawn,      // the program could not be started
    Io,         // reading or waiting failed
    Cancelled,  // `cancel` was cancelled; the program was killed
  };
  Kind kind = Kind::Io;
  std::error_code code{};
  // The system's message for Spawn and Io ("Permission denied (os error
  // 13)"); "cancelled" for Cancelled.
  std::string text() const;
};

std::expected<PipedOutput, PipedRunError> run_with_input(const SpawnOptions& options, std::string_view input,
                                                         const CancelToken& cancel);

}  // namespace vumo::process
