// Where log records go: configured once by start-up code.
//
// Three destinations, each with its own filter:
// 1. the console (standard output, or standard error for a headless launch),
//    filtered by the console filter built from the environment variable
//    SPDLOG_LEVEL (info and above when it is unset, blank or invalid);
// 2. the file "vumo.log" in the log directory, kept below 500,000 bytes by
//    starting it afresh when the next line would not fit (no old copies are
//    kept), filtered by `RUNTIME_LOG_LEVEL`;
// 3. the web views, through a hook that start-up code sets once the windows
//    exist: every record that passes `RUNTIME_LOG_LEVEL` while
//    `WEBVIEW_LOGGING_ENABLED` is set becomes the event "log://log" with the
//    payload {"message": the formatted line, "level": 1 trace .. 5 error}.
//
// Lines read "[2024-05-01][13:45:07][vumo_app_lib::settings][INFO] text",
// time in UTC.
//
// Thread safety: everything here may be called from any thread; changes take
// effect for the next record.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"

namespace vumo::log {

// Level filter of the file and web-view destinations: 0 off, 1 error,
// 2 warn, 3 info, 4 debug, 5 trace; above 5 acts as 5. Debug until the
// settings are applied.
extern std::atomic<std::uint8_t> RUNTIME_LOG_LEVEL;
// Whether records reach the web views at all. Off until the settings are
// applied.
extern std::atomic<bool> WEBVIEW_LOGGING_ENABLED;

// The environment variable holding the console filter.
inline constexpr std::string_view kFilterVariable = "SPDLOG_LEVEL";
// Name of the web-view event and the log file.
inline constexpr std::string_view kWebviewEvent = "log://log";
inline constexpr std::string_view kLogFileName = "vumo.log";
inline constexpr std::uint64_t kMaxLogFileBytes = 500'000;

// One console filter directive: records whose target begins with `prefix`
// (every record when it is empty) pass up to `level` (0 = none).
struct Directive {
  std::string prefix;
  std::uint8_t level = 3;
  bool operator==(const Directive&) const = default;
};

// The console filter: directives examined from the longest prefix down; the
// first whose prefix begins the record's target decides; a record no
// directive covers is dropped.
class ConsoleFilter {
 public:
  // Info and above for every target.
  ConsoleFilter();
  explicit ConsoleFilter(std::vector<Directive> directives);

  bool allows(Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // ascending prefix length
};

// Parses a filter text: comma-separated directives, each a level
// ("warn"), a target prefix ("vumo_app_lib", meaning every level) or
// prefix=level ("vumo_app_lib=trace"); optionally "/pattern" at the end, a
// regular expression that must be valid but filters nothing here. Level
// names ignore letter case; "off" passes nothing. A later directive with the
// same prefix replaces an earlier one. On error the text of the first
// problem, beginning "error parsing logger filter: ".
struct ParsedFilter {
  std::optional<ConsoleFilter> filter;
  std::string error;
};
ParsedFilter parse_filter(std::string_view text);

// The console filter for the variable's value (nullopt = unset). Unset,
// blank or not UTF-8: info. Invalid: info, and `warning` holds
// "Ignoring invalid SPDLOG_LEVEL value '...': <error>. Falling back to
// info-level console logging".
struct ConsoleFilterChoice {
  ConsoleFilter filter;
  std::optional<std::string> warning;
};
ConsoleFilterChoice console_filter_for(std::optional<std::string_view> value);

// Reads SPDLOG_LEVEL and builds the console filter. An invalid value's
// warning is kept and logged (level warn, target "vumo_app_lib") as soon as
// `configure` has installed the destinations, so it reaches the console and
// the file.
ConsoleFilter console_filter_from_environment();

struct Config {
  // The console writes to standard error instead of standard output.
  bool console_to_stderr = false;
  ConsoleFilter console_filter{};
  // Folder of "vumo.log" (created when missing); no file without it.
  std::optional<std::filesystem::path> log_dir{};
  std::uint64_t max_file_bytes = kMaxLogFileBytes;
};

// Installs the destinations, replacing the start-up default (standard
// error, info and above). A log file that cannot be opened is reported on
// standard error and left out.
void configure(const Config& config);

// The web-view destination: `emit(payload_json)` sends the event
// "log://log" to every web view. Records logged while `emit` runs (on the
// same thread) do not go to the web views again. An empty function removes
// the hook.
void set_webview_hook(std::function<void(std::string payload_json)> emit);

// Back to the start-up default, dropping the hook and queued warnings; for
// tests.
void reset();

}  // namespace vumo::log
