/*
 * Runs the history handlers against a real HistoryManager in a scratch directory, with settings,
 * clock and event sink under the test's control. The fixture shares the settings and the sink with
 * the manager, so a test can change retention through a handler and then look at the rows, the
 * files, the settings and the emitted events. Jobs, failing settings and import tasks are small
 * local fakes.
 */
#include "commands/history/history_commands.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/events/event_sink.h"
#include "base/sync/clock.h"
#include "tests/support/history_fixtures.h"

namespace vumo::commands {
namespace {

using history::HistoryEntry;
using history::RecordingRetentionPeriod;
namespace fs = std::filesystem;

// Records the order in which jobs and rows are touched.
class RecordingJobs final : public TranscriptionJobControl {
 public:
  explicit RecordingJobs(const history::HistoryManager& history) : history_(history) {}
  // Looks the row up at the moment of the cancel, which is how the test can tell that the cancel
  // came before the delete. The manager is held by reference and must outlive this object.
  void cancel_entry(std::int64_t id) override {
    cancelled.push_back(id);
    row_present_at_cancel = history_.get_entry_by_id(id)->has_value();
  }
  std::vector<std::int64_t> cancelled;
  bool row_present_at_cancel = false;

 private:
  const history::HistoryManager& history_;
};

// Retention is set to Never before the manager is created, so saved entries stay until a test
// chooses another period.
class HistoryCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings->retention = {RecordingRetentionPeriod::Never, 10};
    auto m = history::HistoryManager::create(dir.path(), {events, settings, &clock});
    ASSERT_TRUE(m.has_value()) << m.error();
    manager = *m;
  }

  // Writes the recording first and then the row, under a name the counter keeps unique:
  // vumo-1.wav, vumo-2.wav and so on. If the save fails, value() throws and the test fails there.
  HistoryEntry save(std::int64_t timestamp) {
    HistoryEntry e;
    e.file_name = "vumo-" + std::to_string(++counter) + ".wav";
    e.timestamp = timestamp;
    history::testing::write_file(manager->recordings_dir() / e.file_name);
    return manager->save_entry(e).value();
  }
  std::size_t count() { return manager->get_history_entries(std::nullopt, std::nullopt)->entries.size(); }

  // Members are destroyed in reverse order, so the fixture lets go of the manager before the clock
  // it was given a pointer to and before the directory. Keep the manager declared after them.
  history::testing::ScratchDir dir;
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<history::testing::FakeSettings> settings =
      std::make_shared<history::testing::FakeSettings>();
  FakeClock clock;
  std::shared_ptr<history::HistoryManager> manager;
  int counter = 0;
};

TEST_F(HistoryCommandsTest, DeleteCancelsTheJobBeforeRemovingRowAndRecording) {
  auto e = save(1);
  RecordingJobs jobs(*manager);
  // Drops what the save emitted, so that the payload comparison below sees the deletion alone.
  events->clear();
  ASSERT_TRUE(delete_history_entry(*manager, jobs, e.id));
  EXPECT_EQ(jobs.cancelled, std::vector<std::int64_t>{e.id});
  EXPECT_TRUE(jobs.row_present_at_cancel);
  EXPECT_FALSE(fs::exists(manager->recordings_dir() / e.file_name));
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(events->payloads("history-update-payload"),
            std::vector<std::string>{R"({"action":"deleted","id":)" + std::to_string(e.id) + "}"});
}

TEST_F(HistoryCommandsTest, RetentionPeriodTextMustMatchExactly) {
  // Whole seconds, to match entry timestamps. Three days are 3 * 86400 = 259200 seconds, so the
  // entry saved below is one second past the days3 period.
  const auto now =
      std::chrono::floor<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
  save(now - 259201);  // older than three days
  // Near misses in case and spacing count as unknown, and the error quotes the text exactly as it
  // was given.
  for (const char* bad : {"Days3", "DAYS3", "days 3", "", "forever"}) {
    auto r = update_recording_retention_period(*manager, *settings, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), std::string("Invalid retention period: ") + bad);
  }
  // The refusal comes before the store, so no write is counted, and the old entry survives because
  // the period is still Never.
  EXPECT_EQ(settings->writes, 0);
  EXPECT_EQ(count(), 1u);

  // Moving from never to days3 applies the new period at once.
  ASSERT_TRUE(update_recording_retention_period(*manager, *settings, "days3"));
  EXPECT_EQ(settings->retention.period, RecordingRetentionPeriod::Days3);
  EXPECT_EQ(count(), 0u);
  // The remaining accepted spellings, which together with "days3" above make five.
  for (const char* ok : {"never", "preserve_limit", "weeks2", "months3"})
    EXPECT_TRUE(update_recording_retention_period(*manager, *settings, ok)) << ok;
}

TEST_F(HistoryCommandsTest, LoweringTheLimitRemovesTheSurplusSilently) {
  // The limit is still 10 here, so the four entries saved next, with timestamps 0 to 3, all fit
  // until it is lowered.
  ASSERT_TRUE(update_recording_retention_period(*manager, *settings, "preserve_limit"));
  for (int i = 0; i < 4; ++i) save(i);
  events->clear();
  ASSERT_TRUE(update_history_limit(*manager, *settings, 1));
  EXPECT_EQ(settings->retention.history_limit, 1u);
  auto left = get_history_entries(*manager, std::nullopt, std::nullopt);
  ASSERT_EQ(left->entries.size(), 1u);
  // With a limit of 1 the newest entry stays, the one with timestamp 3.
  EXPECT_EQ(left->entries[0].timestamp, 3);
  // Unlike delete_history_entry, the cleanup emits no update event for the rows it removes.
  EXPECT_TRUE(events->events().empty());
}

TEST_F(HistoryCommandsTest, SettingsWriteFailureIsReportedAndNothingIsCleaned) {
  // Both writes fail with the same text, which the handlers must return unchanged.
  struct FailingSettings final : history::HistorySettings {
    history::RetentionSettings load_retention() override {
      return {RecordingRetentionPeriod::PreserveLimit, 0};
    }
    history::Result<void> store_history_limit(std::uint64_t) override {
      return std::unexpected(std::string("disk full"));
    }
    history::Result<void> store_retention_period(RecordingRetentionPeriod) override {
      return std::unexpected(std::string("disk full"));
    }
  } failing;
  save(1);
  EXPECT_EQ(update_history_limit(*manager, failing, 0).error(), "disk full");
  EXPECT_EQ(update_recording_retention_period(*manager, failing, "days3").error(), "disk full");
  EXPECT_EQ(count(), 1u);
}

TEST_F(HistoryCommandsTest, PagingTogglingAndPathsPassThrough) {
  auto e = save(1);
  // One entry with a limit of one is the boundary case: the page is full, yet has_more must be
  // false.
  auto page = get_history_entries(*manager, std::nullopt, 1);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->entries.size(), 1u);
  EXPECT_FALSE(page->has_more);
  ASSERT_TRUE(toggle_history_entry_saved(*manager, e.id));
  // Only one entry was saved, so the next id has no row and the manager's error comes through as
  // it is.
  EXPECT_EQ(toggle_history_entry_saved(*manager, e.id + 1).error(), "Query returned no rows");
  EXPECT_EQ(get_audio_file_path(*manager, e.file_name),
            (manager->recordings_dir() / e.file_name).string());
  // A name that leads out of the recordings folder is refused rather than joined to it.
  EXPECT_EQ(get_audio_file_path(*manager, "../history.db").error(), "Invalid file path");
}

TEST_F(HistoryCommandsTest, FileImportResultsAndFailures) {
  HistoryEntry imported;
  imported.id = 9;
  FileImportTask ok = [&](std::string_view) { return std::expected<HistoryEntry, std::string>(imported); };
  // Comparing the result with a plain entry holds only if it has a value and that value is equal.
  EXPECT_EQ(transcribe_file(ok, "/a.wav"), imported);

  FileImportTask no_audio = [](std::string_view) {
    return std::expected<HistoryEntry, std::string>(std::unexpected("The file has no audio"));
  };
  // An error the task returns itself gets no "Failed to read the file" prefix.
  EXPECT_EQ(transcribe_file(no_audio, "/a.wav").error(), "The file has no audio");

  FileImportTask throws = [](std::string_view) -> std::expected<HistoryEntry, std::string> {
    throw std::runtime_error("out of memory");
  };
  EXPECT_EQ(transcribe_file(throws, "/a.wav").error(), "Failed to read the file: out of memory");

  FileImportTask throws_other = [](std::string_view) -> std::expected<HistoryEntry, std::string> {
    // An int is not a std::exception, so this takes the catch-all branch and its fixed text.
    throw 5;
  };
  EXPECT_EQ(transcribe_file(throws_other, "/a.wav").error(), "Failed to read the file: unknown panic");
}

}  // namespace
}  // namespace vumo::commands
