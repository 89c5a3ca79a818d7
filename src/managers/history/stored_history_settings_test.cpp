/*
 * Checks the stored retention settings against a real settings file in a scratch directory, first
 * alone and then through a history manager's cleanup. Each test builds a registry, a store on top
 * of it and the settings object on top of that, so that values pass through the same layers from
 * file to cleanup. The cleanup tests save entries with rising timestamps and count what is left
 * once a rule applies or is held back.
 */
#include "managers/history/stored_history_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/events/event_sink.h"
#include "base/sync/clock.h"
#include "platform/shell/store/fake_save_timer.h"
#include "settings/settings_store.h"
#include "tests/support/history_fixtures.h"

namespace vumo::history {
namespace {

class StoredHistorySettingsTest : public ::testing::Test {
 protected:
  // Gives every store the fixture opens the same languages, set here rather than taken from the
  // machine running the test.
  StoredHistorySettingsTest() {
    env.languages = {"en-US"};
    env.ui_languages = {"en_US"};
    env.catalog_languages = {"en"};
  }

  // A store over the same file, as a fresh process would open it.
  std::unique_ptr<settings::SettingsStore> open_store(store::StoreRegistry& registry) {
    // The store is handed the registry by reference, so callers declare the registry first and it
    // is destroyed last.
    return std::make_unique<settings::SettingsStore>(
        registry, [this]() -> std::expected<std::filesystem::path, std::string> {
          return dir.path() / "settings_store.json";
        },
        env);
  }
  // Each call gives a new registry, which shares nothing with an earlier one except the fixture's
  // timers.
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
      // The inner scope destroys the writing store and its registry before the file is opened
      // again, so the values read below cannot come from the objects that wrote them.
      auto reg = registry();
      auto store = open_store(*reg);
      StoredHistorySettings history_settings(*store);
      ASSERT_TRUE(history_settings.store_retention_period(period));
      // Adding the period's number gives each round a limit of its own, so a limit left over from
      // the round before would fail the check.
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
  // Timestamps 0, 1 and 2 make the last entry saved the newest.
  for (int i = 0; i < 3; ++i) {
    HistoryEntry e;
    e.file_name = "vumo-" + std::to_string(i) + ".wav";
    e.timestamp = i;
    ASSERT_TRUE((*manager)->save_entry(e));
  }
  // The rule is set after the manager exists and the entries are saved, so the cleanup has to pick
  // up the current settings rather than those from creation.
  ASSERT_TRUE(history_settings->store_retention_period(RecordingRetentionPeriod::PreserveLimit));
  ASSERT_TRUE(history_settings->store_history_limit(1));
  ASSERT_TRUE((*manager)->cleanup_old_entries());
  auto left = (*manager)->get_history_entries(std::nullopt, std::nullopt);
  ASSERT_EQ(left->entries.size(), 1u);
  // With a limit of 1, entries 0 and 1 go and the newest stays.
  EXPECT_EQ(left->entries[0].timestamp, 2);
}

// A retention setting that stands in for an unreadable stored value never
// deletes: a limit stored as text falls back to the default, and retention
// keeps every dictation until the user sets a limit; an unreadable period
// holds it whatever the limit.
TEST_F(StoredHistorySettingsTest, AFallbackStandingInForAnUnreadableValueDeletesNothing) {
  struct Case {
    const char* name;
    const char* stored;
    std::size_t kept_before;  // dictations left by the cleanup before the user sets anything
  };
  // The first case is held by its limit and the second by its period, so each half of the `held`
  // condition is covered. The last case is the control: with nothing held, its limit of 2 cuts
  // seven entries to two.
  const Case cases[] = {
      {"a limit stored as text",
       R"({"settings":{"recording_retention_period":"preserve_limit","history_limit":"2","onboarding_completed":true}})",
       7},
      {"an unknown period", R"({"settings":{"recording_retention_period":"forever","history_limit":2}})", 7},
      // Reads as a record of defaults, none of which the user set.
      {"an empty array", R"({"settings":[]})", 7},
      {"a readable record", R"({"settings":{"recording_retention_period":"preserve_limit","history_limit":2}})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty directory, so neither entries nor settings carry over. The
    // settings file has to be written before the store is opened on it.
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    testing::write_file(dir.path() / "settings_store.json", c.stored);
    auto reg = registry();
    auto store = open_store(*reg);
    auto history_settings = std::make_shared<StoredHistorySettings>(*store);
    FakeClock clock;
    auto manager = HistoryManager::create(dir.path(), {nullptr, history_settings, &clock});
    ASSERT_TRUE(manager.has_value()) << manager.error();
    for (int i = 0; i < 7; ++i) {
      HistoryEntry e;
      e.file_name = "vumo-" + std::to_string(i) + ".wav";
      e.timestamp = i;
      ASSERT_TRUE((*manager)->save_entry(e));
    }
    ASSERT_TRUE((*manager)->cleanup_old_entries());
    EXPECT_EQ((*manager)->get_history_entries(std::nullopt, std::nullopt)->entries.size(), c.kept_before);
    // The user sets the rule: from now on it applies.
    ASSERT_TRUE(history_settings->store_retention_period(RecordingRetentionPeriod::PreserveLimit));
    // Both setters are needed to lift every hold: in the first case, storing the period alone
    // would leave the limit's fallback mark, and PreserveLimit would still be held.
    ASSERT_TRUE(history_settings->store_history_limit(3));
    ASSERT_TRUE((*manager)->cleanup_old_entries());
    // A cleanup cannot bring entries back: the held cases go from 7 to 3, while the readable
    // record already has 2 and stays there.
    EXPECT_EQ((*manager)->get_history_entries(std::nullopt, std::nullopt)->entries.size(),
              std::min<std::size_t>(3, c.kept_before));
  }
}

}  // namespace
}  // namespace vumo::history
