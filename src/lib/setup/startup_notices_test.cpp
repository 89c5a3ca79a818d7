#include "lib/setup/startup_notices.h"

#include <functional>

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

// Whatever is stored before the main window's page listens reaches it once
// it does, whoever stored it, in the order it came; unless it was dismissed,
// cleared or replaced meanwhile. Nothing is raised to the page twice: a
// notice stored while it listens is raised once, by its own storing, and a
// reloaded page gets nothing again.
TEST(StartupNotices, WhatIsStoredBeforeTheMainPageListensReachesItOnce) {
  using notices::Notice;
  using notices::NoticeLevel;
  using Step = std::function<void(notices::NoticeStore&, StartupNotices&)>;
  auto stored = [](Notice n) { return Step([n](notices::NoticeStore& s, StartupNotices&) { s.store_notice(n); }); };
  auto cleared = [](NoticeSource source, std::uint8_t code) {
    return Step([=](notices::NoticeStore& s, StartupNotices&) { s.clear_notice(source, code); });
  };
  const Notice mic{NoticeCode::MicrophoneOpenFailed, NoticeLevel::Error, NoticeSource::Dictation, "Connection refused"};
  const Notice no_mic{NoticeCode::NoMicrophone, NoticeLevel::Error, NoticeSource::Dictation, "no device"};
  const Notice shortcut{NoticeCode::ShortcutUnavailable, NoticeLevel::Error, NoticeSource::Shortcut, "ctrl+space"};
  const Notice model{NoticeCode::ModelLoadFailed, NoticeLevel::Error, NoticeSource::Model, "tiny: bad"};
  const Step settings_kept = [](notices::NoticeStore&, StartupNotices& s) { s.settings_file_kept("/data/s.corrupt"); };
  const auto code = [](NoticeCode c) { return static_cast<std::uint8_t>(c); };
  struct Case {
    const char* name;
    std::vector<Step> before;  // the page listens between the two
    std::vector<Step> after;
    std::vector<std::string> raised;  // from the page's first listen on
  };
  const Case cases[] = {
      {"nothing stored", {}, {}, {}},
      {"a microphone that cannot open at start", {stored(mic)}, {}, {"MicrophoneOpenFailed:Connection refused"}},
      {"a repair at start, a shortcut held and a model that fails, in their order",
       {settings_kept, stored(shortcut), stored(model)},
       {},
       {"SettingsReset:/data/s.corrupt", "ShortcutUnavailable:ctrl+space", "ModelLoadFailed:tiny: bad"}},
      {"dismissed meanwhile", {stored(mic), cleared(NoticeSource::Dictation, code(NoticeCode::MicrophoneOpenFailed))},
       {}, {}},
      {"cleared by its owner, the other stays",
       {stored(model), stored(shortcut), cleared(NoticeSource::Model, notices::kAnyNoticeCode)},
       {},
       {"ShortcutUnavailable:ctrl+space"}},
      {"replaced by a newer notice of its source", {stored(mic), stored(no_mic)}, {}, {"NoMicrophone:no device"}},
      {"stored while the page listens", {}, {stored(mic)}, {"MicrophoneOpenFailed:Connection refused"}},
      {"one before and one while the page listens",
       {stored(shortcut)},
       {stored(mic)},
       {"ShortcutUnavailable:ctrl+space", "MicrophoneOpenFailed:Connection refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingEventSink sink;
    notices::NoticeStore store(sink);
    StartupNotices startup(store);
    for (const auto& step : c.before) step(store, startup);
    sink.clear();
    startup.main_page_listening("notices-changed");
    for (const auto& step : c.after) step(store, startup);
    startup.main_page_listening("notices-changed");  // a reload
    EXPECT_EQ(raised_codes(sink), c.raised);
  }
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
