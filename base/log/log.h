// Logging facade used by every library of the application.
//
// Libraries only log: `vumo::log::info("vumo_app_lib::settings", "Loaded {} keys", n)`.
// Targets are module paths; a record's target decides which console filter
// directive applies to it. Where records go (console, the rotating log file,
// the web views) is decided once by start-up code through
// "base/log/log_setup.h"; before that, records at info and above go to
// standard error.
//
// Transcript text never goes to a log.
//
// Thread safety: every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace vumo::log {

// Ranks of a record's level; a filter holding rank N passes ranks 1..N.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Upper-case name of a level: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// True when at least one destination would keep a record of this level and
// target; lets callers skip expensive formatting.
bool enabled(Level level, std::string_view target);

// Hands an already formatted record to every destination that accepts it.
void write(Level level, std::string_view target, std::string_view message);

namespace detail {
template <class... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::vformat(static_cast<fmt::string_view>(f), fmt::make_format_args(a...)));
}
}  // namespace detail

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  detail::emit(Level::Error, target, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  detail::emit(Level::Warn, target, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  detail::emit(Level::Info, target, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  detail::emit(Level::Debug, target, f, std::forward<A>(a)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  detail::emit(Level::Trace, target, f, std::forward<A>(a)...);
}

}  // namespace vumo::log
