// The executable's entry point. One executable serves two roles: the
// transcription worker, which the application starts as a child process
// with "--transcribe-worker" as its first argument, and everything else (the
// desktop application and the headless command line), which lives in the
// application module that is loaded only for that role (app_module.h).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

#include "engine_supervisor/worker/worker.h"
#include "entry/app_module.h"
#include "entry/graphics_loader_policy.h"
#include "platform/dynlib/shared_library.h"
#include "platform/process/process.h"
#include "platform/system/system_values.h"

namespace {

// The worker switch counts only as the very first argument, byte for byte;
// anywhere else it is an unknown option of the command line.
constexpr std::string_view kWorkerSwitch = "--transcribe-worker";

// The exit code when the application module cannot be loaded: the
// conventional "cannot execute" of a shell.
constexpr int kExitModuleMissing = 126;

// The application module beside this executable, or why it cannot be used.
std::expected<vumo::entry::AppMain, std::string> load_app_module() {
  auto exe = vumo::process::current_executable();
  if (!exe) return std::unexpected("cannot tell where the executable is: " + exe.error().message());
  const auto slash = exe->rfind('/');
  const std::string path = exe->substr(0, slash == std::string::npos ? 0 : slash + 1) + vumo::entry::kAppModuleName;
  auto module = vumo::dynlib::SharedLibrary::open(path);
  if (!module) return std::unexpected(module.error());
  auto* app_main = reinterpret_cast<vumo::entry::AppMain>(module->symbol(vumo::entry::kAppMainSymbol));
  if (!app_main) return std::unexpected(path + " lacks " + vumo::entry::kAppMainSymbol);
  return app_main;
}

}  // namespace

#ifdef VUMO_SANITIZE
// The application module brings the desktop's libraries in through the
// dynamic loader, so their thread-local data is allocated on demand. The
// leak checker's walk over such blocks crashes in this compiler's runtime (it
// reads a bogus block range at exit); tracking them is turned off, and the
// static thread-local data and every heap block are still checked.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
#endif

int main(int argc, char** argv) {
  // A worker or hook program that dies while we write to its pipe, or a
  // reader of our output that goes away, must give a write error, not end
  // the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Before the role decision, so that both roles (and every process started
  // later) run under the same policy.
  vumo::entry::apply_graphics_loader_policy(vumo::platform::system_values());

  // The transcription worker: nothing of the application loads, and the
  // worker reads its own further arguments.
  if (argc >= 2 && std::string_view(argv[1]) == kWorkerSwitch) {
    return vumo::engine_supervisor::worker::run_worker_entry(argc, argv, [](int code) { std::_Exit(code); });
  }

  auto app_main = load_app_module();
  if (!app_main) {
    std::fprintf(stderr, "vumo: cannot load the application: %s\n", app_main.error().c_str());
    return kExitModuleMissing;
  }
  return (*app_main)(argc, argv);
}
