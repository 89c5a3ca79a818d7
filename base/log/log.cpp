/*
 * Decides which of the console, the log file and the web-view hook receive a record, formats it
 * once and hands it over. The logging templates ask `enabled` first and then call `write`; both
 * copy the installed destinations and the hook under one mutex and work on the copies after
 * releasing it. Until `configure` installs destinations, a fixed rule sends info and above to
 * standard error. The filter code turns a text into prefix directives, and a warning about a bad
 * text waits in a queue until `configure` can deliver it.
 */
#include "base/log/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <regex>

#include "base/json/value.h"
#include "base/log/log_setup.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"

namespace vumo::log {

std::atomic<std::uint8_t> RUNTIME_LOG_LEVEL{4};
std::atomic<bool> WEBVIEW_LOGGING_ENABLED{false};

namespace {

using SinkPtr = std::shared_ptr<spdlog::sinks::sink>;
using Hook = std::function<void(std::string)>;

// Installed destinations; replaced as a whole by `configure`.
struct Destinations {
  ConsoleFilter console_filter;
  SinkPtr console;
  // Null when no log folder was given or the file could not be opened, so it is tested before use.
  SinkPtr file;
};

std::mutex g_mutex;  // guards the three below
// Readers copy the pointer under the lock, so a record in progress keeps its sinks alive while
// `configure` swaps in new ones.
std::shared_ptr<const Destinations> g_destinations;  // null: start-up default
std::shared_ptr<const Hook> g_hook;
std::vector<std::string> g_pending_warnings;

// Set while the web-view hook runs on this thread, so that what the hook
// itself logs does not loop back into it.
thread_local bool t_in_webview_hook = false;

std::uint8_t rank(Level level) { return static_cast<std::uint8_t>(level); }

// Clamps the shared setting to the highest rank: a stored 9 acts as 5. Relaxed loads suffice
// because the value orders no other data.
std::uint8_t runtime_level() {
  return std::min<std::uint8_t>(RUNTIME_LOG_LEVEL.load(std::memory_order_relaxed), 5);
}

bool file_allows(Level level) { return rank(level) <= runtime_level(); }

bool webview_allows(Level level) {
  return WEBVIEW_LOGGING_ENABLED.load(std::memory_order_relaxed) && rank(level) <= runtime_level();
}

spdlog::level::level_enum spdlog_level(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::trace;
}

// Returns the line without a newline: the spdlog sinks add their own, and the start-up branch of
// `write` appends one. `gmtime_r` fills a local struct, so concurrent calls share no buffer. A
// stamp such as [2024-05-01][13:45:07] takes 22 characters and fits the array with its terminator.
std::string format_line(Level level, std::string_view target, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
  return fmt::format("{}[{}][{}] {}", stamp, target, level_name(level), message);
}

void write_to(const SinkPtr& sink, Level level, std::string_view target, std::string_view line) {
  try {
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), spdlog_level(level),
                                 spdlog::string_view_t(line.data(), line.size()));
    sink->log(msg);
    // Flushing after each record makes a line readable in the file as soon as the logging call
    // returns.
    sink->flush();
  } catch (...) {
    // A destination that fails (a full disk, a closed pipe) must not take
    // the caller down; the other destinations still get the record.
  }
}

SinkPtr plain(SinkPtr sink) {
  // The line already carries time, target and level, so only the text is passed through; spdlog's
  // default pattern would put a second stamp in front.
  sink->set_pattern("%v");
  return sink;
}

std::string webview_payload(Level level, std::string_view line) {
  // Levels run the other way round for the pages: 1 trace .. 5 error.
  json::OrderedValue payload = json::OrderedValue::object();
  payload["message"] = std::string(line);
  // Error has rank 1 and becomes 5; trace has rank 5 and becomes 1.
  payload["level"] = 6 - rank(level);
  return json::write(payload);
}

// The index in the table is the rank itself, so the order of the names matters: "DEBUG" matches
// entry 4. Only the input is lower-cased, so the table must stay in lower case.
std::optional<std::uint8_t> parse_level(std::string_view s) {
  static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (std::uint8_t i = 0; i < 6; ++i) {
    const auto& name = kNames[i];
    if (name.size() == s.size() && std::equal(s.begin(), s.end(), name.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        }))
      return i;
  }
  return std::nullopt;
}

// Keeps empty pieces and returns at least one: "x=" gives "x" and "", and an empty text gives one
// empty piece, so index 0 can be read unchecked. The pieces are views into the text behind `s` and
// must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

// ---- The facade ----------------------------------------------------------------

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

// Applies the same tests as `write` without formatting anything; a change to the conditions in one
// has to be made in the other.
bool enabled(Level level, std::string_view target) {
  std::shared_ptr<const Destinations> dest;
  bool hook = false;
  {
    std::lock_guard lock(g_mutex);
    dest = g_destinations;
    hook = g_hook != nullptr;
  }
  if (!dest) return level <= Level::Info;
  if (dest->console && dest->console_filter.allows(level, target)) return true;
  if (dest->file && file_allows(level)) return true;
  return hook && !t_in_webview_hook && webview_allows(level);
}

void write(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<const Destinations> dest;
  std::shared_ptr<const Hook> hook;
  {
    // The lock covers only the copying. The hook may log, and that nested call takes `g_mutex`
    // again, which would deadlock if it were still held.
    std::lock_guard lock(g_mutex);
    dest = g_destinations;
    hook = g_hook;
  }
  if (!dest) {
    // Ranks grow with detail, so a level above info means debug or trace.
    if (level > Level::Info) return;
    std::string line = format_line(level, target, message) + "\n";
    static std::mutex stderr_mutex;
    std::lock_guard lock(stderr_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  const bool to_console = dest->console && dest->console_filter.allows(level, target);
  const bool to_file = dest->file && file_allows(level);
  const bool to_webview = hook && !t_in_webview_hook && webview_allows(level);
  if (!to_console && !to_file && !to_webview) return;
  const std::string line = format_line(level, target, message);
  if (to_console) write_to(dest->console, level, target, line);
  if (to_file) write_to(dest->file, level, target, line);
  if (to_webview) {
    // Cleared again after the catch, so a hook that throws does not cut this thread off from the
    // web views. Meanwhile, records logged by the hook still reach the console and the file.
    t_in_webview_hook = true;
    try {
      (*hook)(webview_payload(level, line));
    } catch (...) {
    }
    t_in_webview_hook = false;
  }
}

// ---- Console filter --------------------------------------------------------------

ConsoleFilter::ConsoleFilter() : directives_{Directive{"", 3}} {}

// Sorting once here lets `allows` stop at its first match. The sort is stable, so of two equal
// prefixes the later one stays later and is met first by the backward walk.
ConsoleFilter::ConsoleFilter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.prefix.size() < b.prefix.size(); });
}

// Walks from the longest prefix to the shortest. With "vumo_app_lib::managers=trace,
// vumo_app_lib=error", the target "vumo_app_lib::settings" skips the first directive and meets the
// second, so a warning (rank 2) fails against level 1. An empty prefix sorts first and is
// therefore tried last, as the default.
bool ConsoleFilter::allows(Level level, std::string_view target) const {
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    if (it->prefix.empty() || target.starts_with(it->prefix)) return rank(level) <= it->level;
  }
  return false;
}

ParsedFilter parse_filter(std::string_view text) {
  ParsedFilter out;
  auto fail = [&](std::string details) {
    out.error = "error parsing logger filter: " + details;
    return out;
  };
  auto halves = split(text, '/');
  if (halves.size() > 2) return fail("invalid logging spec '" + std::string(text) + "' (too many '/'s)");

  std::vector<Directive> directives;
  std::optional<std::string> first_error;
  // Replaces in place when the prefix is already present, so each prefix occurs once in the list.
  auto add = [&](Directive d) {
    auto same = std::find_if(directives.begin(), directives.end(),
                             [&](const Directive& x) { return x.prefix == d.prefix; });
    if (same != directives.end()) *same = std::move(d);
    else directives.push_back(std::move(d));
  };
  for (std::string_view raw : split(halves[0], ',')) {
    std::string_view part = text::trim_ascii_whitespace(raw);
    if (part.empty()) continue;
    auto pieces = split(part, '=');
    if (pieces.size() == 1) {
      // A lone word is tried as a level first; only a word that is no level name becomes a target
      // prefix, at rank 5 (trace).
      if (auto level = parse_level(pieces[0])) add({"", *level});
      else add({std::string(pieces[0]), 5});
    } else if (pieces.size() == 2) {
      std::string_view level_text = text::trim_ascii_whitespace(pieces[1]);
      if (level_text.empty()) {
        add({std::string(pieces[0]), 5});
      } else if (auto level = parse_level(level_text)) {
        add({std::string(pieces[0]), *level});
      } else if (!first_error) {
        first_error = "invalid logging spec '" + std::string(level_text) + "'";
      }
    } else if (!first_error) {
      first_error = "invalid logging spec '" + std::string(part) + "'";
    }
  }
  // The pattern is compiled only to find out whether it is valid, and only if the directives had
  // no error, so the first problem is the one reported.
  if (halves.size() == 2 && !first_error) {
    try {
      std::regex pattern{std::string(halves[1])};
      (void)pattern;
    } catch (const std::regex_error& e) {
      first_error = std::string("invalid regex filter - ") + e.what();
    }
  }
  if (first_error) return fail(*first_error);
  // Reached for a text without directives, such as "/needle": only errors pass then, unlike the
  // info default for a blank variable.
  if (directives.empty()) directives.push_back({"", 1});
  out.filter = ConsoleFilter(std::move(directives));
  return out;
}

ConsoleFilterChoice console_filter_for(std::optional<std::string_view> value) {
  // Starts with the default filter, info for every target, which each early or failing return
  // below hands back unchanged.
  ConsoleFilterChoice choice;
  if (!value || !text::is_valid_utf8(*value) || text::trim_ascii_whitespace(*value).empty()) return choice;
  ParsedFilter parsed = parse_filter(*value);
  if (parsed.filter) {
    choice.filter = std::move(*parsed.filter);
    return choice;
  }
  choice.warning = fmt::format("Ignoring invalid {} value '{}': {}. Falling back to info-level console logging",
                               kFilterVariable, *value, parsed.error);
  return choice;
}

ConsoleFilter console_filter_from_environment() {
  const char* raw = std::getenv(std::string(kFilterVariable).c_str());
  ConsoleFilterChoice choice =
      console_filter_for(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  if (choice.warning) {
    std::lock_guard lock(g_mutex);
    // Queued, not logged, because the destinations are normally not installed yet at this point.
    g_pending_warnings.push_back(std::move(*choice.warning));
  }
  // A member of a local is not moved implicitly on return, so the move is spelled out to avoid
  // copying the directives.
  return std::move(choice.filter);
}

// ---- Set-up -------------------------------------------------------------------------

void configure(const Config& config) {
  // Built completely before the lock is taken, so other threads see either the old set or the
  // finished new one.
  auto dest = std::make_shared<Destinations>();
  dest->console_filter = config.console_filter;
  if (config.console_to_stderr) dest->console = plain(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  else dest->console = plain(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  std::string file_problem;
  if (config.log_dir) {
    try {
      std::filesystem::create_directories(*config.log_dir);
      auto path = *config.log_dir / std::string(kLogFileName);
      // With 0 old files to keep, spdlog empties the file and goes on in it when the next line
      // would pass the limit.
      dest->file = plain(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          path.string(), static_cast<std::size_t>(config.max_file_bytes), 0));
    } catch (const std::exception& e) {
      // `dest->file` stays null here, so logging continues with the console alone.
      file_problem = e.what();
    }
  }
  std::vector<std::string> pending;
  {
    std::lock_guard lock(g_mutex);
    g_destinations = std::move(dest);
    pending.swap(g_pending_warnings);
  }
  // Logged only after the lock is released, since logging takes `g_mutex` itself, and after the
  // swap, so the messages go to the new destinations.
  if (!file_problem.empty()) error("vumo_app_lib", "Cannot open the log file: {}", file_problem);
  for (const auto& warning : pending) warn("vumo_app_lib", "{}", warning);
}

void set_webview_hook(std::function<void(std::string payload_json)> emit) {
  std::shared_ptr<const Hook> hook;
  // An empty function leaves the pointer null, which is how the hook is removed.
  if (emit) hook = std::make_shared<const Hook>(std::move(emit));
  std::lock_guard lock(g_mutex);
  g_hook = std::move(hook);
}

void reset() {
  std::lock_guard lock(g_mutex);
  g_destinations.reset();
  g_hook.reset();
  g_pending_warnings.clear();
  // The same values the two variables start with: debug, and web views off.
  RUNTIME_LOG_LEVEL.store(4);
  WEBVIEW_LOGGING_ENABLED.store(false);
}

}  // namespace vumo::log
