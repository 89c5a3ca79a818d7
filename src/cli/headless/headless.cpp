/*
 * Lists compute devices, lists models, or transcribes a WAV file while timing it, all without a
 * window. `start_headless_cli` goes through `finish_headless_cli`, which turns exceptions into an
 * error line and unloads the model, to `run_headless_cli`, which picks the modes. Each mode asks
 * the backend for its data and writes a finished text, so a mode that fails leaves nothing of its
 * own on the output stream. File mode fills one `HeadlessRun` in steps, and both run formatters
 * read only that record.
 */
#include "cli/headless/headless.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <ostream>

#include <fmt/core.h>

#include "cli/headless/headless_wav.h"
#include "base/json/value.h"
#include "base/text/ascii.h"

namespace vumo::cli {
namespace {

// Turns a sample count into seconds, which holds because `transcribe_file` refuses other layouts
// first: 48000 samples are 3.0 s.
constexpr double kSampleRate = 16000.0;

// Whole milliseconds from `from` to `to`, truncated; a later reading that
// is not later counts as zero.
std::uint64_t elapsed_ms(Clock::time_point from, Clock::time_point to) {
  // Without this a negative count would wrap to a huge unsigned number in the cast.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Characters (not bytes) of a UTF-8 text, for padding a column.
std::size_t display_width(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so only the first byte of a
  // character counts. "té" is the bytes 74 C3 A9 and gives 2.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// JSON has no notation for NaN or infinity, so such a figure becomes null.
json::Value finite_or_null(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }

// The device's memory as " <name>=<N>MB": a graphics device's own memory
// ("vram"), the system memory a processor works in ("ram"), plain "memory"
// for any other kind; nothing when the engine reports none.
std::string memory_figure(const engine::DeviceInfo& d) {
  if (d.memory_total == 0) return {};
  std::string_view name = "memory";
  if (d.device_type == engine::DeviceType::Gpu || d.device_type == engine::DeviceType::Igpu) name = "vram";
  if (d.device_type == engine::DeviceType::Cpu) name = "ram";
  // The leading space belongs to the figure, so a line without one has no trailing blank. The
  // division truncates: 3072 MB plus one byte prints as 3072MB.
  return fmt::format(" {}={}MB", name, d.memory_total / (1024 * 1024));
}

int list_devices(HeadlessBackend& backend, std::ostream& out, std::ostream& err) {
  auto devices = backend.list_compute_devices();
  // A missing list is a failure, while an empty one is a valid answer that gets its own sentence
  // and exit code 0.
  if (!devices) {
    err << "error: compute devices could not be listed (see the log for why)\n";
    return kExitFailure;
  }
  out << format_device_listing(*devices);
  return kExitOk;
}

int list_models(const CliArgs& args, HeadlessBackend& backend, std::ostream& out, std::ostream& err) {
  // The list is returned by value, so reordering it below leaves the backend's order alone.
  auto models = backend.available_models();
  // The models this engine runs come first, in the registry's order: the
  // ones it cannot run follow, so the usable ones are not lost below them.
  std::stable_partition(models.begin(), models.end(), [](const model::ModelInfo& m) { return m.is_runnable; });
  if (!args.json) {
    out << format_model_table(models);
    return kExitOk;
  }
  std::string text;
  try {
    text = format_model_json(models);
  } catch (const std::exception& e) {
    err << "error: failed to serialize models: " << e.what() << '\n';
    return kExitFailure;
  }
  out << text << '\n';
  return kExitOk;
}

int transcribe_file(const CliArgs& args, HeadlessBackend& backend, Clock& clock, std::ostream& out,
                    std::ostream& err) {
  const std::filesystem::path& path = *args.transcribe_file;
  // The layout comes first, then the samples, then the model id: every input error is found before
  // the load, the first step that may be slow.
  auto format = read_wav_spec(path);
  if (!format) {
    err << "error: cannot open " << path.string() << ": " << format.error() << '\n';
    return kExitBadInput;
  }
  if (!format->is_transcribable()) {
    err << "error: expected 16 kHz mono 16-bit PCM WAV, got " << format->sample_rate << " Hz / " << format->channels
        << " ch / " << format->bits_per_sample << "-bit " << sample_format_name(format->sample_format) << '\n';
    return kExitBadInput;
  }
  auto samples = read_wav_samples(path, *format);
  if (!samples) {
    err << "error: failed to read " << path.string() << ": " << samples.error() << '\n';
    return kExitBadInput;
  }

  HeadlessRun run;
  run.audio_secs = static_cast<double>(samples->size()) / kSampleRate;
  // A given id wins over the setting even when it is empty, in which case the check below refuses
  // it.
  run.model = args.model ? *args.model : backend.selected_model();
  if (run.model.empty()) {
    err << "error: no model selected (pass --model or pick one in the app)\n";
    return kExitBadInput;
  }
  run.requested_device = args.device_index ? "index " + std::to_string(*args.device_index) : "settings";

  const auto load_started = clock.now();
  if (auto loaded = backend.load_model(run.model, args.device_index); !loaded) {
    err << "error: load_model('" << run.model << "') failed: " << loaded.error() << '\n';
    return kExitFailure;
  }
  run.load_ms = elapsed_ms(load_started, clock.now());
  // Without an answer both fields stay unset and print as null in JSON and "?" in text.
  if (auto compute = backend.loaded_compute()) {
    run.bound_backend = compute->backend;
    run.bound_device = compute->device;
  }

  // A missing count and 0 both become 1. At least one run is needed because the minimum below is
  // dereferenced without a check for an empty list.
  const std::uint64_t runs = std::max<std::uint64_t>(args.repeat.value_or(1), 1);
  for (std::uint64_t n = 1; n <= runs; ++n) {
    // The unload-immediately setting unloads after every transcription.
    if (!backend.loaded_compute()) {
      // Reloading happens before `started` is read, so it counts neither in the run's time nor in
      // `load_ms`, which keeps the first load.
      if (auto reloaded = backend.load_model(run.model, args.device_index); !reloaded) {
        err << "error: reload before run " << n << " failed: " << reloaded.error() << '\n';
        return kExitFailure;
      }
    }
    const auto started = clock.now();
    // The backend takes the samples by value, so they remain here for the next run.
    auto result = backend.transcribe(*samples, started);
    const std::uint64_t ms = elapsed_ms(started, clock.now());
    if (!result) {
      // A failed run drops the measurements of earlier ones, since the report is written only
      // after the loop.
      err << "error: transcribe failed: " << result.error() << '\n';
      return kExitFailure;
    }
    run.transcribe_ms.push_back(ms);
    // Each run replaces the text, so the report shows the last run's words next to the times of
    // all runs.
    run.text = std::move(*result);
  }
  run.best_ms = *std::min_element(run.transcribe_ms.begin(), run.transcribe_ms.end());
  // Seconds of audio per second of work: 3.0 s in 600 ms gives 5.0. A best time of 0 ms reports 0
  // instead of dividing by zero.
  run.rtf = run.best_ms == 0 ? 0.0 : run.audio_secs / (static_cast<double>(run.best_ms) / 1000.0);

  if (args.json) {
    out << format_run_json(run) << '\n';
  } else {
    out << format_run_text(run);
  }
  return kExitOk;
}

}  // namespace

std::string format_device_listing(const std::vector<engine::DeviceInfo>& devices) {
  if (devices.empty()) return "No transcribe-cpp compute devices registered.\n";
  std::string text = "transcribe-cpp compute devices:\n";
  for (const auto& d : devices) {
    text += fmt::format("  index={} kind={} name={}{}\n", d.index ? std::to_string(*d.index) : "-", d.kind,
                        vumo::text::terminal_safe(d.description.empty() ? d.name : d.description), memory_figure(d));
  }
  return text;
}

std::string format_model_table(const std::vector<model::ModelInfo>& models) {
  if (models.empty()) return "No models available.\n";
  // Widths are measured on the escaped ids, as escaping lengthens them: one ESC byte prints as the
  // four characters \x1b.
  std::size_t width = 0;
  // Ids and names come from file names and file contents: printed escaped,
  // so a model file can never send control sequences to the terminal.
  for (const auto& m : models) width = std::max(width, display_width(vumo::text::terminal_safe(m.id)));
  std::string text = "Available models (\u2713 = installed):\n";
  for (const auto& m : models) {
    const std::string id = vumo::text::terminal_safe(m.id);
    text += "  ";
    text += m.is_downloaded ? "\u2713" : " ";
    text += "  ";
    text += id;
    // `width` is the maximum over these same strings, so the unsigned subtraction cannot wrap.
    // Beside an 18-character id, "small" gets 13 spaces.
    text.append(width - display_width(id), ' ');
    text += "  ";
    text += vumo::text::terminal_safe(m.name);
    // The catalog's picks are recommended only where this engine runs them.
    if (!m.is_runnable)
      text += "  [not supported by this engine]";
    else if (m.is_recommended)
      text += "  [recommended]";
    text += '\n';
  }
  return text;
}

std::string format_model_json(const std::vector<model::ModelInfo>& models) {
  json::OrderedValue list = json::OrderedValue::array();
  for (const auto& m : models) list.push_back(model::model_info_value(m));
  return json::write(list, json::Style::Pretty);
}

std::string format_run_json(const HeadlessRun& run) {
  // A plain value keeps its keys in byte order.
  json::Value v = json::Value::object();
  v["audio_secs"] = finite_or_null(run.audio_secs);
  v["best_ms"] = run.best_ms;
  v["bound_backend"] = run.bound_backend ? json::Value(*run.bound_backend) : json::Value(nullptr);
  v["bound_device"] = run.bound_device ? json::Value(*run.bound_device) : json::Value(nullptr);
  v["load_ms"] = run.load_ms;
  v["model"] = run.model;
  v["requested_device"] = run.requested_device;
  v["rtf"] = finite_or_null(run.rtf);
  v["text"] = run.text;
  v["transcribe_ms"] = run.transcribe_ms;
  return json::write(v);
}

std::string format_run_text(const HeadlessRun& run) {
  return fmt::format("model={} device={} backend={} audio={:.2f}s load={}ms best={}ms rtf={:.2f}x\ntext: {}\n",
                     run.model, vumo::text::terminal_safe(run.bound_device.value_or("?")),
                     run.bound_backend.value_or("?"), run.audio_secs, run.load_ms,
                     run.best_ms, run.rtf, run.text);
}

int run_headless_cli(const CliArgs& args, HeadlessBackend& backend, Clock& clock, std::ostream& out,
                     std::ostream& err) {
  const bool file = args.transcribe_file.has_value();
  // A listing ends the call unless a file was given and the listing succeeded. Asked for both
  // listings without a file, only the devices are printed.
  if (args.list_devices) {
    if (int code = list_devices(backend, out, err); code != kExitOk || !file) return code;
  }
  if (args.list_models) {
    if (int code = list_models(args, backend, out, err); code != kExitOk || !file) return code;
  }
  if (file) return transcribe_file(args, backend, clock, out, err);
  return kExitOk;
}

int finish_headless_cli(const CliArgs& args, HeadlessBackend& backend, Clock& clock, std::ostream& out,
                        std::ostream& err) {
  int code = kExitFailure;
  try {
    code = run_headless_cli(args, backend, clock, out, err);
  } catch (const std::exception& e) {
    err << "error: headless transcription panicked: " << e.what() << '\n';
    code = kExitFailure;
  } catch (...) {
    err << "error: headless transcription panicked: unknown panic\n";
    code = kExitFailure;
  }
  // The model is unloaded before the process ends, whatever the outcome.
  try {
    // Standing outside the first try block, this also runs after a failure. An exception from it
    // is swallowed so that the exit code stays that of the run.
    backend.unload_model();
  } catch (...) {
  }
  out.flush();
  err.flush();
  return code;
}

int start_headless_cli(const CliArgs& args, HeadlessBackend& backend) {
  const int code = finish_headless_cli(args, backend, SystemClock::instance(), std::cout, std::cerr);
  // C streams can hold buffered text of their own, which flushing the C++ streams need not push
  // out before the caller ends the process.
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}

}  // namespace vumo::cli
