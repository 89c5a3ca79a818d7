// The application's command line: the parsed record and its parser.
//
// The worker switch ("--transcribe-worker" as the first argument) is decided by
// the entry point before this parser runs, so it is unknown here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

namespace vumo::cli {

// The parsed command line. Absent options stay absent: defaults (the selected
// model, the persisted accelerator setting) are applied by whoever reads them.
struct CliArgs {
  bool start_hidden = false;
  bool no_tray = false;
  bool toggle_transcription = false;
  bool toggle_post_process = false;
  bool cancel = false;
  bool debug = false;
  std::optional<std::filesystem::path> transcribe_file;
  std::optional<std::string> model;
  std::optional<std::uint64_t> device_index;
  bool list_devices = false;
  bool list_models = false;
  std::optional<std::uint64_t> repeat;
  bool json = false;

  bool operator==(const CliArgs&) const = default;
};

// Whether the launch asks for a headless action (transcribe a file, list the
// compute devices, list the models) instead of the desktop application.
bool is_headless(const CliArgs& args);

// Exit codes of a parse that ends the process.
inline constexpr int kExitHelp = 0;
inline constexpr int kExitParseError = 2;

// Parses the whole argument list (`args[0]` is the program; its file name is
// the command name in usage lines, "vumo" when it is missing). Help ("-h",
// "--help") is written to `out` and gives kExitHelp; a parse error is written
// with a usage hint to `err` and gives kExitParseError.
std::expected<CliArgs, int> parse_cli_args(std::span<const std::string> args, std::ostream& out,
                                           std::ostream& err);

// Convenience for main(): the same over argc/argv.
std::expected<CliArgs, int> parse_cli_args(int argc, const char* const* argv, std::ostream& out,
                                           std::ostream& err);

}  // namespace vumo::cli
