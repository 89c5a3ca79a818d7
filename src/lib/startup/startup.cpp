#include "lib/startup/startup.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "app_env/app_data_dir.h"
#include "app_env/portable_mode.h"
#include "app_env/startup_cells.h"
#include "base/events/event_sink.h"
#include "base/log/log.h"
#include "base/log/log_setup.h"
#include "catalog/catalog.h"
#include "lib/setup/desktop_setup.h"
#include "lib/setup/setup_log.h"
#include "lib/startup/headless_backend.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/modules/long_form_decoder.h"
#include "managers/transcription/modules/speech_language_detection.h"
#include "managers/transcription/transcription_manager.h"
#include "platform/process/process.h"
#include "platform/system/system_values.h"
#include "settings/settings_store.h"

namespace vumo::app {
namespace {

constexpr std::string_view kLogTarget = "vumo_app_lib";
constexpr int kExitUnavailable = 1;

// The one way the application's process ends. The managers built here are
// left as they are: their threads are not joined and no static object is
// destroyed, so a worker that does not answer cannot hold the exit.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// A start-up step that cannot go on: the fixed message and the cause, on
// standard error and in the log.
[[noreturn]] void fatal(std::string_view message, std::string_view cause) {
  log::error(kLogTarget, "{}: {}", message, cause);
  std::fprintf(stderr, "error: %.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(cause.size()), cause.data());
  end_process(kExitUnavailable);
}

// A condition start-up has no answer to (the compiled-in catalog does not
// read, a thread cannot be started, the settings store cannot be opened):
// the line on standard error, then the process stops the way a failed
// assertion does.
[[noreturn]] void stop_program(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::abort();
}

// Drops events: a headless launch has no window to show them.
class NoWindows final : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

// The headless path of setup: only the model manager and the engine, then
// the asked mode on its own thread; its exit code ends the process.
[[noreturn]] void setup_headless(cli::CliArgs args) {
  log_setup_facts(platform::system_values());

  if (const auto& catalog = catalog::load_builtin_catalog(); !catalog) stop_program("fatal: " + catalog.error());
  model::ModelManagerOptions model_options;
  model_options.resolve_resource = [](std::string_view relative) -> std::optional<std::filesystem::path> {
    auto exe = process::current_executable();
    if (!exe) return std::nullopt;
    return std::filesystem::path(*exe).parent_path() / relative;
  };
  model_options.shipped_models = {"pocketsphinx-en-us.gguf"};
  auto models = model::ModelManager::create(std::move(model_options));
  if (!models) fatal("Failed to initialize model manager", models.error());
  if (auto opened = settings::process_settings_store().open(); !opened) {
    log::error(kLogTarget, "Failed to initialize store: {}", opened.error());
    stop_program("Failed to initialize store: " + opened.error());
  }

  // No window exists to receive the managers' events.
  static NoWindows no_windows;
  transcription::TranscriptionManagerOptions options;
  options.events = &no_windows;
  options.models = *models;
  options.language_detection = transcription::make_speech_language_detection();
  options.long_form_decoder = transcription::make_long_form_decoder();
  std::optional<transcription::TranscriptionManager> manager;
  try {
    auto created = transcription::TranscriptionManager::create(std::move(options));
    if (!created) stop_program(created.error());
    manager.emplace(std::move(*created));
  } catch (const std::exception& e) {
    fatal("Failed to initialize transcription manager", e.what());
  }
  manager->initialize_engine();

  // Lives until the process ends.
  static std::unique_ptr<ManagersBackend> backend;
  backend = std::make_unique<ManagersBackend>(std::move(*models), std::move(manager));

  int code = kExitUnavailable;
  std::thread runner;
  try {
    runner = std::thread([&code, &args] { code = cli::start_headless_cli(args, *backend); });
  } catch (const std::exception& e) {
    fatal("failed to spawn thread", e.what());
  }
  runner.join();
  end_process(code);
}

}  // namespace

std::optional<std::filesystem::path> log_directory(const std::optional<std::filesystem::path>& portable_dir) {
  if (portable_dir) return *portable_dir / "logs";
  auto data = resolve_app_data_dir();
  if (!data) return std::nullopt;
  return *data / "logs";
}

void run(cli::CliArgs args, std::vector<std::string> argv) {
  platform::SystemValues& system = platform::system_values();
  // HF_HOME as the user started us, before portable mode may replace it.
  remember_startup_hf_home(system);
  const auto& portable_dir = force_portable_data_dir();
  log::ConsoleFilter console_filter = log::console_filter_from_environment();

  const bool headless = cli::is_headless(args);
  // A headless launch keeps standard output for its results.
  log::configure({.console_to_stderr = headless, .console_filter = std::move(console_filter),
                  .log_dir = log_directory(portable_dir)});
  if (headless) setup_headless(std::move(args));
  const int code = run_desktop(std::move(args), std::move(argv), [](std::string_view message, std::string_view cause) {
    fatal(message, cause);
  });
  end_process(code);
}

}  // namespace vumo::app
