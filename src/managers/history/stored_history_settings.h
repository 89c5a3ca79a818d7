// The history's settings, kept in the application's settings store: the
// retention rule reads `recording_retention_period` and `history_limit` from a
// freshly loaded record each time, and the retention commands change one key
// each under the store's load-change-write lock.
#pragma once

#include "managers/history/history_manager.h"

namespace vumo::settings {
class SettingsStore;
}

namespace vumo::history {

class StoredHistorySettings final : public HistorySettings {
 public:
  explicit StoredHistorySettings(settings::SettingsStore& store) : store_(store) {}

  RetentionSettings load_retention() override;
  Result<void> store_history_limit(std::uint64_t limit) override;
  Result<void> store_retention_period(RecordingRetentionPeriod period) override;

 private:
  settings::SettingsStore& store_;
};

}  // namespace vumo::history
