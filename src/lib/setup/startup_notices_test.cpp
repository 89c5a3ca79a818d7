#include "lib/setup/startup_notices.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/events/event_sink.h"

namespace vumo::app {
namespace {

using notices::NoticeCode;
using notices::NoticeSource;

std::vector<std::string> raised_codes(const RecordingEventSink& sink) {
  std::vector<std::string> out;
  for (const auto& payload : sink.payloads("notices-changed")) {
    auto raised = nlohmann::json::parse(payload)["raised"];
    out.push_back(raised.is_null() ? "-" : raised["code"].get<std::string>() + ":" + raised["detail"].get<std::string>());
  }
  return out;
}

// Stored at once, and raised again for the main window's page once it
// listens, unless the user dismissed it meanwhile.
TEST(StartupNotices, AreStoredAtOnceAndRaisedAgainForTheFirstMainPageListener) {
  RecordingEventSink sink;
  notices::NoticeStore store(sink);
  StartupNotices startup(store);
  startup.settings_file_kept("/data/settings_store.json.20250101T000000Z.corrupt");
  startup.history_file_kept("/data/history.db.20250101T000000Z.corrupt", false);
  const std::vector<std::string> first{"SettingsReset:/data/settings_store.json.20250101T000000Z.corrupt",
                                       "HistoryReset:/data/history.db.20250101T000000Z.corrupt"};
  EXPECT_EQ(raised_codes(sink), first);
  const auto active = store.active();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].source, NoticeSource::History);
  EXPECT_EQ(active[1].source, NoticeSource::Settings);
  EXPECT_EQ(active[1].level, notices::NoticeLevel::Warning);

  store.clear_notice(NoticeSource::History, NoticeCode::HistoryReset);  // dismissed
  startup.main_page_listening("show-overlay");
  startup.main_page_listening("notices-changed");
  startup.main_page_listening("notices-changed");  // a reload: no second time
  auto expected = first;
  expected.push_back("-");
  expected.push_back(first[0]);
  EXPECT_EQ(raised_codes(sink), expected);
}

// A history whose every row was carried over is told as repaired, not as
// started anew; the recordings of deleted entries that stay are named, and
// a damaged file raised after them stands as the history's notice.
TEST(StartupNotices, TheHistoryNoticeTellsWhatHappened) {
  RecordingEventSink sink;
  notices::NoticeStore store(sink);
  StartupNotices startup(store);
  startup.recordings_not_removed({});
  startup.recordings_not_removed({"/data/recordings/a.wav", "/data/recordings/b.wav"});
  startup.history_file_kept("/data/history.db.1.corrupt", true);
  startup.history_file_kept("/data/history.db.2.corrupt", false);
  const std::vector<std::string> expected{
      "RecordingNotDeleted:/data/recordings/a.wav, /data/recordings/b.wav",
      "HistoryRepaired:/data/history.db.1.corrupt",
      "HistoryReset:/data/history.db.2.corrupt"};
  EXPECT_EQ(raised_codes(sink), expected);
  EXPECT_EQ(history_replaced_notice("/k", true).code, NoticeCode::HistoryRepaired);
  EXPECT_EQ(history_replaced_notice("/k", false).code, NoticeCode::HistoryReset);
}

}  // namespace
}  // namespace vumo::app
