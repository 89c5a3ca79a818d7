/*
 * Translates retention settings between the settings store's types and the history's own, and
 * works out whether retention must be held back. Loading copies the period and limit from one
 * settings record, then checks the store's fallback keys to set `held`. Each setter writes its own
 * key first and clears that key's fallback mark only once the write has succeeded.
 */
#include "managers/history/stored_history_settings.h"

#include "settings/settings_store.h"

namespace vumo::history {
namespace {

// The two enums are matched by name, not by number, so either may be reordered freely. A new
// period needs a case here and in `to_settings`, or it silently turns into Never.
RecordingRetentionPeriod from_settings(settings::RecordingRetentionPeriod period) {
  switch (period) {
    case settings::RecordingRetentionPeriod::Never: return RecordingRetentionPeriod::Never;
    case settings::RecordingRetentionPeriod::PreserveLimit: return RecordingRetentionPeriod::PreserveLimit;
    case settings::RecordingRetentionPeriod::Days3: return RecordingRetentionPeriod::Days3;
    case settings::RecordingRetentionPeriod::Weeks2: return RecordingRetentionPeriod::Weeks2;
    case settings::RecordingRetentionPeriod::Months3: return RecordingRetentionPeriod::Months3;
  }
  return RecordingRetentionPeriod::Never;
}

settings::RecordingRetentionPeriod to_settings(RecordingRetentionPeriod period) {
  switch (period) {
    case RecordingRetentionPeriod::Never: return settings::RecordingRetentionPeriod::Never;
    case RecordingRetentionPeriod::PreserveLimit: return settings::RecordingRetentionPeriod::PreserveLimit;
    case RecordingRetentionPeriod::Days3: return settings::RecordingRetentionPeriod::Days3;
    case RecordingRetentionPeriod::Weeks2: return settings::RecordingRetentionPeriod::Weeks2;
    case RecordingRetentionPeriod::Months3: return settings::RecordingRetentionPeriod::Months3;
  }
  return settings::RecordingRetentionPeriod::Never;
}

// These must equal the names the store uses for its fallback keys, since they both look a mark up
// and clear it.
constexpr std::string_view kLimitKey = "history_limit";
constexpr std::string_view kPeriodKey = "recording_retention_period";

}  // namespace

RetentionSettings StoredHistorySettings::load_retention() {
  const settings::AppSettings s = store_.get_settings();
  RetentionSettings r{from_settings(s.recording_retention_period), s.history_limit};
  // A default that stands in for an unreadable stored value never deletes.
  const auto fallbacks = store_.fallback_keys();
  // A fallback period holds retention whatever the limit is. A fallback limit counts only under
  // PreserveLimit: with Days3 and an unreadable limit, `held` stays false.
  r.held = fallbacks.contains(std::string(kPeriodKey)) ||
           (r.period == RecordingRetentionPeriod::PreserveLimit && fallbacks.contains(std::string(kLimitKey)));
  return r;
}

Result<void> StoredHistorySettings::store_history_limit(std::uint64_t limit) {
  auto written = store_.update_settings([limit](settings::AppSettings& s) { s.history_limit = limit; });
  if (!written) return std::unexpected(std::move(written.error()));
  // Reached only after a successful write, so a failed one leaves the mark, and with it the hold,
  // in place.
  return store_.clear_fallback(kLimitKey);
}

Result<void> StoredHistorySettings::store_retention_period(RecordingRetentionPeriod period) {
  auto written = store_.update_settings(
      [period](settings::AppSettings& s) { s.recording_retention_period = to_settings(period); });
  if (!written) return std::unexpected(std::move(written.error()));
  return store_.clear_fallback(kPeriodKey);
}

}  // namespace vumo::history
