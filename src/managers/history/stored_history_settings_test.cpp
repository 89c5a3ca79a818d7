#include "managers/history/stored_history_settings.h"

#include <gtest/gtest.h>

#include "base/events/event_sink.h"
#include "base/sync/clock.h"
#include "platform/shell/store/fake_save_timer.h"
#include "settings/settings_store.h"
#include "tests/support/history_fixtures.h"

namespace vumo::history {
namespace {

class StoredHistorySettingsTest : public ::testing::Test {
 protected:
  StoredHistorySettingsTest() {
    env.languages = {"en-US"};
    env.ui_languages = {"en_US"};
    env.catalog_languages = {"en"};
  }

  // A store over the same file, as a fresh process would open it.
  std::unique_ptr<settings::SettingsStore> open_store(store::StoreRegistry& registry) {
    return std::make_unique<settings::SettingsStore>(
        registry, [this]() -> std::expected<std::filesystem::path, std::string> {
          return dir.path() / "settings_store.json";
        },
        env);
  }
  std::unique_ptr<store::StoreRegistry> registry() {
    store::StoreOptions options;
    options.timer_factory = timers.factory();
    return std::make_unique<store::StoreRegistry>(options);
  }

  testing::ScratchDir dir;
  store::ManualTimers timers;
  settings::FixedSettingsEnvironment env;
};

TEST_F(StoredHistorySettingsTest, RetentionKeysRoundTripThroughTheStoreFile) {
  const RecordingRetentionPeriod periods[] = {
      RecordingRetentionPeriod::Never, RecordingRetentionPeriod::Days3,
      RecordingRetentionPeriod::Weeks2, RecordingRetentionPeriod::Months3,
      RecordingRetentionPeriod::PreserveLimit};
  for (const auto period : periods) {
    {
      auto reg = registry();
      auto store = open_store(*reg);
      StoredHistorySettings history_settings(*store);
      ASSERT_TRUE(history_settings.store_retention_period(period));
      ASSERT_TRUE(history_settings.store_history_limit(static_cast<std::uint64_t>(period) + 40));
    }
    auto reg = registry();
    auto store = open_store(*reg);
    StoredHistorySettings reread(*store);
    const RetentionSettings r = reread.load_retention();
    EXPECT_EQ(r.period, period) << to_string(period);
    EXPECT_EQ(r.history_limit, static_cast<std::uint64_t>(period) + 40);
  }
}

TEST_F(StoredHistorySettingsTest, CleanupFollowsTheStoredLimit) {
  auto reg = registry();
  auto store = open_store(*reg);
  auto history_settings = std::make_shared<StoredHistorySettings>(*store);
  FakeClock clock;
  auto manager = HistoryManager::create(dir.path(),
                                        {std::make_shared<RecordingEventSink>(), history_settings, &clock});
  ASSERT_TRUE(manager.has_value()) << manager.error();
  for (int i = 0; i < 3; ++i) {
    HistoryEntry e;
    e.file_name = "vumo-" + std::to_string(i) + ".wav";
    e.timestamp = i;
    ASSERT_TRUE((*manager)->save_entry(e));
  }
  ASSERT_TRUE(history_settings->store_retention_period(RecordingRetentionPeriod::PreserveLimit));
  ASSERT_TRUE(history_settings->store_history_limit(1));
  ASSERT_TRUE((*manager)->cleanup_old_entries());
  auto left = (*manager)->get_history_entries(std::nullopt, std::nullopt);
  ASSERT_EQ(left->entries.size(), 1u);
  EXPECT_EQ(left->entries[0].timestamp, 2);
}

}  // namespace
}  // namespace vumo::history
