/*
 * Turns the process arguments into a CliArgs record with CLI11, or into an exit code once help or
 * an error has been printed. The options are registered first, each bound to a field of the
 * record; a pre-check then goes over the raw words using those registrations, and only after it
 * does the parser run and fill the fields. The argc/argv overload just copies its input and joins
 * the same path.
 */
#include "cli/cli_args.h"

#include <charconv>
#include <ostream>
#include <string_view>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

namespace vumo::cli {
namespace {

constexpr const char* kAbout = "Vumo - Speech to Text";
constexpr const char* kCommandName = "vumo";

// A decimal unsigned 64-bit number: an optional '+', then digits only. The
// parser's own integer reading also takes hexadecimal, octal and blanks,
// which a count or an index must not.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  // Only one sign is dropped, since from_chars accepts no '+': "+5" gives 5, while "++5" fails at
  // the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Catches overflow, which the digit check lets through: 18446744073709551616 is one above the
  // maximum and gives no value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A CLI11 validator reports success with an empty string and failure with the message to show. The
// one static instance serves all the numeric options.
const CLI::Validator& decimal_u64() {
  static const CLI::Validator validator(
      [](std::string& value) -> std::string {
        if (parse_decimal_u64(value)) return {};
        return "Value " + value + " is not an unsigned 64-bit decimal number";
      },
      "");
  return validator;
}

// The command name shown in usage lines: the program's file name without its
// directory.
std::string command_name(std::span<const std::string> args) {
  // "/usr/bin/vumo" gives "vumo". A path that ends in a separator has no file name and falls back
  // to the constant.
  if (args.empty()) return kCommandName;
  std::string name = std::filesystem::path(args.front()).filename().string();
  return name.empty() ? std::string(kCommandName) : name;
}

// The callback runs only when the option is given, so an absent option leaves the field empty. The
// check rejects bad text before the callback parses it again. The field is captured by reference
// and must outlive the parse.
void add_u64_option(CLI::App& app, const std::string& name, std::optional<std::uint64_t>& field,
                    const std::string& help) {
  app.add_option_function<std::string>(
         name, [&field](const std::string& value) { field = parse_decimal_u64(value); }, help)
      ->type_name("N")
      ->check(decimal_u64());
}

// The registrations keep references into args, so the record must stay alive and in place until
// app.parse has returned.
void describe(CLI::App& app, CliArgs& args) {
  app.add_flag("--start-hidden", args.start_hidden, "Start with the main window hidden");
  app.add_flag("--no-tray", args.no_tray, "Disable the system tray icon");
  app.add_flag("--toggle-transcription", args.toggle_transcription,
               "Toggle transcription on/off (sent to running instance)");
  app.add_flag("--toggle-post-process", args.toggle_post_process,
               "Toggle transcription with post-processing on/off (sent to running instance)");
  app.add_flag("--cancel", args.cancel, "Cancel the current operation (sent to running instance)");
  app.add_flag("--debug", args.debug, "Enable debug mode with verbose logging");
  app.add_option_function<std::string>(
         "-f,--transcribe-file",
         [&args](const std::string& value) { args.transcribe_file = std::filesystem::path(value); },
         "Transcribe this WAV (16 kHz mono) headlessly and exit. Runs the same batch transcription "
         "path as the app \u2014 no mic, no silence removal, no download (the model must already be "
         "installed). Long audio is still chunked at pauses, as in the app")
      ->type_name("WAV");
  app.add_option_function<std::string>(
         "--model", [&args](const std::string& value) { args.model = value; },
         "Model id to load for --transcribe-file (default: the selected model)")
      ->type_name("MODEL");
  add_u64_option(app, "--device-index", args.device_index,
                 "Hard-select the compute device for --transcribe-file by its registry index (see "
                 "--list-devices). Omit to use the persisted accelerator setting. transcribe-cpp "
                 "(whisper-family) models only");
  app.add_flag("--list-devices", args.list_devices,
               "List the transcribe-cpp compute devices (with indices) and exit");
  app.add_flag("--list-models", args.list_models,
               "List the available models (with ids) and exit. Pass an id to --model. Honors "
               "--json for machine-readable output");
  add_u64_option(app, "--repeat", args.repeat,
                 "Repeat the transcription N times (best_ms reports the fastest run)");
  app.add_flag("--json", args.json, "Emit --transcribe-file results as JSON");
}

// Flags take no value. The parser would read "--debug=false" as "debug off";
// refuse any "--flag=value" instead. A word that is the value of the option
// before it is not looked at.
void refuse_flag_values(const CLI::App& app, std::span<const std::string> words) {
  bool value_expected = false;
  for (const std::string& word : words) {
    // In "--model --debug=false" the second word is the model's value, so it is passed over.
    if (value_expected) {
      value_expected = false;
      continue;
    }
    // Everything after a bare "--" is positional and cannot be a flag.
    if (word == "--") return;
    if (!word.starts_with("--")) continue;
    const auto equals = word.find('=');
    // For "--debug=false" equals is 7, so five characters from index 2 give "debug". Without '='
    // the length is npos and takes the rest of the word.
    const std::string name = word.substr(2, equals == std::string::npos ? equals : equals - 2);
    const CLI::Option* option = app.get_option_no_throw("--" + name);
    // Unknown names are left for the parser to report.
    if (option == nullptr) continue;
    // A maximum of zero values marks a flag. Any other option takes the next word as its value,
    // unless '=' already supplied one, as in "--model=x".
    if (option->get_expected_max() == 0) {
      if (equals != std::string::npos)
        throw CLI::ArgumentMismatch("--" + name + ": the flag takes no value");
    } else if (equals == std::string::npos) {
      value_expected = true;
    }
  }
}

}  // namespace

// Options such as --model, --repeat or --json only modify a headless action and do not start one
// by themselves.
bool is_headless(const CliArgs& args) {
  return args.transcribe_file.has_value() || args.list_devices || args.list_models;
}

std::expected<CliArgs, int> parse_cli_args(std::span<const std::string> args, std::ostream& out,
                                           std::ostream& err) {
  CliArgs parsed;
  CLI::App app(kAbout, command_name(args));
  describe(app, parsed);

  // The parser takes the arguments after the program, last one first.
  std::vector<std::string> rest;
  // For {vumo, --model, x} this yields {x, --model}: rend() - 1 stops before the program name. The
  // size check keeps that arithmetic valid for an empty list.
  if (args.size() > 1) rest.assign(args.rbegin(), args.rend() - 1);
  try {
    // Needs the options that describe registered, and stays inside the try block because its
    // ArgumentMismatch is a ParseError and must be reported like the parser's own errors.
    if (args.size() > 1) refuse_flag_values(app, args.subspan(1));
    app.parse(std::move(rest));
  } catch (const CLI::CallForHelp& e) {
    app.exit(e, out, err);
    out.flush();
    return std::unexpected(kExitHelp);
  } catch (const CLI::ParseError& e) {
    // Used for its printing only: the code that exit returns is dropped in favour of the fixed
    // constant.
    app.exit(e, out, err);
    err.flush();
    return std::unexpected(kExitParseError);
  }
  return parsed;
}

// With argc 0 the list is empty, which the other overload accepts. The copies need to live only
// for the call, since the record owns its strings.
std::expected<CliArgs, int> parse_cli_args(int argc, const char* const* argv, std::ostream& out,
                                           std::ostream& err) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_cli_args(args, out, err);
}

}  // namespace vumo::cli
