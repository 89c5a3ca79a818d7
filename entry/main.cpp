// The executable's entry point. One executable serves two roles: the desktop
// application, and the transcription worker that the application starts as a
// child process with "--transcribe-worker" as its first argument.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <utility>
#include <vector>
#include <string>

#include "cli/cli_args.h"
#include "engine_supervisor/worker/worker.h"
#include "entry/graphics_loader_policy.h"
#include "lib/startup/startup.h"
#include "platform/system/system_values.h"

namespace {

// The worker switch counts only as the very first argument, byte for byte;
// anywhere else it is an unknown option of the command line.
constexpr std::string_view kWorkerSwitch = "--transcribe-worker";

}  // namespace

int main(int argc, char** argv) {
  // A worker or hook program that dies while we write to its pipe, or a
  // reader of our output that goes away, must give a write error, not end
  // the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Before the role decision, so that both roles (and every process started
  // later) run under the same policy.
  vumo::entry::apply_graphics_loader_policy(vumo::platform::system_values());

  // The transcription worker: nothing of the application starts, and the
  // worker reads its own further arguments.
  if (argc >= 2 && std::string_view(argv[1]) == kWorkerSwitch) {
    return vumo::engine_supervisor::worker::run_worker_entry(argc, argv, [](int code) { std::_Exit(code); });
  }

  auto args = vumo::cli::parse_cli_args(argc, argv, std::cout, std::cerr);
  if (!args) return args.error();

  // The application; the process ends inside.
  vumo::app::run(std::move(*args), std::vector<std::string>(argv, argv + argc));
}
