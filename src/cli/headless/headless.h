// The headless command-line modes: list the engine's compute devices, list
// the known models, transcribe a WAV file through the application's batch
// path while timing the load and each run. No window, tray or shortcut takes
// part; results go to standard output, every error is one line on standard
// error beginning "error: ".
//
//   HeadlessServicesBackend backend(...);           // over the two managers
//   int code = run_headless_cli(args, backend, SystemClock::instance(), std::cout, std::cerr);
//
// Exit codes: 0 success; 1 the device list cannot be obtained, the model
// list cannot be serialised, a load, reload or transcription fails, or an
// unexpected failure escapes; 2 the WAV file cannot be opened or read or has
// the wrong layout, or no model id is known.
//
// Thread safety: everything runs on the calling thread (the headless
// thread), which blocks on the backend's calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_args.h"
#include "base/sync/clock.h"
#include "engine_binding/records.h"
#include "managers/model/model_info.h"

namespace vumo::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitBadInput = 2;

// What the modes need of the application: the transcription manager (with
// its engine supervisor), the model manager and the settings.
class HeadlessBackend {
 public:
  virtual ~HeadlessBackend() = default;

  // The engine's compute devices in registry order, or nothing when no list
  // can be obtained (the reason is logged by the supervisor).
  virtual std::optional<std::vector<engine::DeviceInfo>> list_compute_devices() = 0;
  // Every known model, in the model manager's order.
  virtual std::vector<model::ModelInfo> available_models() = 0;
  // The `selected_model` setting (empty when none was ever chosen).
  virtual std::string selected_model() = 0;
  // Loads the model and waits for the result; the error's text otherwise.
  virtual std::expected<void, std::string> load_model(const std::string& id,
                                                      std::optional<std::uint64_t> device_index) = 0;
  // Where the loaded model runs: the engine's backend ("CPU", "Vulkan") and
  // the compute device it bound (its description, "unknown" when the engine
  // did not say). Nothing when no model is loaded.
  struct Compute {
    std::string backend;
    std::string device;
  };
  virtual std::optional<Compute> loaded_compute() = 0;
  // One batch transcription of 16 kHz mono samples with the user's settings;
  // the text, or the error's text.
  virtual std::expected<std::string, std::string> transcribe(std::vector<float> samples,
                                                             Clock::time_point started) = 0;
  // Unloads the model and waits; nothing when there is no transcription
  // manager.
  virtual void unload_model() = 0;
};

// The measurement of one file transcription.
struct HeadlessRun {
  std::string model;
  std::string requested_device;  // "index N" or "settings"
  std::optional<std::string> bound_backend;
  std::optional<std::string> bound_device;  // the compute device the load bound
  double audio_secs = 0;
  std::uint64_t load_ms = 0;
  std::vector<std::uint64_t> transcribe_ms;
  std::uint64_t best_ms = 0;
  double rtf = 0;
  std::string text;
};

// The device listing, as written on standard output.
std::string format_device_listing(const std::vector<engine::DeviceInfo>& devices);
// The model listing without --json: a table with the installed mark and the
// ids padded to one column.
std::string format_model_table(const std::vector<model::ModelInfo>& models);
// The model listing with --json: pretty-printed, two-space indentation.
std::string format_model_json(const std::vector<model::ModelInfo>& models);
// One line of compact JSON, keys in byte order.
std::string format_run_json(const HeadlessRun& run);
// The two text lines "model=... device=... rtf=N.NNx" and "text: ...", the
// device being the one the load bound (not what was asked for).
std::string format_run_text(const HeadlessRun& run);

// Runs the asked modes in their fixed order (devices, models, file) and
// returns the exit code. Failures of the backend's own (exceptions) escape.
int run_headless_cli(const CliArgs& args, HeadlessBackend& backend, Clock& clock, std::ostream& out,
                     std::ostream& err);

// `run_headless_cli` with every escaping failure reported as
// "error: headless transcription panicked: <message>" (exit code 1), then
// the model unloaded whatever the outcome and both streams flushed.
int finish_headless_cli(const CliArgs& args, HeadlessBackend& backend, Clock& clock, std::ostream& out,
                        std::ostream& err);

// The body of the headless thread: `finish_headless_cli` on the standard
// streams, both flushed (the C streams too), and its exit code. The caller
// ends the process with it.
[[nodiscard]] int start_headless_cli(const CliArgs& args, HeadlessBackend& backend);

}  // namespace vumo::cli
