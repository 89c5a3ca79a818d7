/*
 * Writes levelled log lines to standard error: write drops what enabled rejects, stamps the rest
 * in UTC and sends each line out under one lock.
 */
#include "core/log/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace vumo::log {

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

// Relies on more severe levels having smaller values; the target plays no part.
bool enabled(Level level, std::string_view) { return level <= Level::Info; }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
  std::string line = fmt::format("{}[{}][{}] {}\n", stamp, target, level_name(level), message);
  static std::mutex mutex;
  // Taken only after the formatting, so threads wait for the fwrite alone.
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace vumo::log
