/*
 * Gathers log payloads in a list that a test can search by substring. The constructor sets up the
 * log and installs the hook that appends to the list; the destructor resets the log. The hook and
 * the queries share one state, guarded by its mutex.
 */
#include "tests/support/log_capture.h"

#include "base/log/log_setup.h"

namespace vumo::testing {

LogCapture::LogCapture(std::uint8_t console_level, std::uint8_t record_level) {
  log::configure(log::Config{.console_to_stderr = true, .console_filter = log::ConsoleFilter({{"", console_level}})});
  log::RUNTIME_LOG_LEVEL = record_level;
  log::WEBVIEW_LOGGING_ENABLED = true;
  log::set_webview_hook([state = state_](std::string payload) {
    std::lock_guard lock(state->mutex);
    state->records.push_back(std::move(payload));
  });
}

LogCapture::~LogCapture() { log::reset(); }

int LogCapture::count(std::string_view text) const {
  std::lock_guard lock(state_->mutex);
  int n = 0;
  // Counts records, not occurrences: a record holding `text` twice adds 1, and an empty `text`
  // matches each record.
  for (const auto& r : state_->records) n += r.find(text) != std::string::npos;
  return n;
}

int LogCapture::find(std::string_view text) const {
  std::lock_guard lock(state_->mutex);
  for (std::size_t i = 0; i < state_->records.size(); ++i)
    if (state_->records[i].find(text) != std::string::npos) return int(i);
  return -1;
}

std::string LogCapture::first(std::string_view text) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& r : state_->records)
    if (r.find(text) != std::string::npos) return r;
  return {};
}

std::string LogCapture::all() const {
  std::lock_guard lock(state_->mutex);
  std::string out;
  for (const auto& r : state_->records) out += r + "\n";
  return out;
}

std::vector<std::string> LogCapture::records() const {
  std::lock_guard lock(state_->mutex);
  // The copy is made under the lock, so the caller can walk it while other threads go on logging.
  return state_->records;
}

}  // namespace vumo::testing
