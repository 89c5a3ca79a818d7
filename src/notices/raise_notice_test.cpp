#include "notices/raise_notice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vumo::notices {
namespace {

struct RaiseNoticeTest : ::testing::Test {
  RecordingEventSink events;
  int syncs = 0;
  NoticeStore store{events, [this] { ++syncs; }};
  ManualMainThread main;
  std::atomic<bool> enabled{true}, active{true}, live{false};
  std::vector<std::string> overlay_calls;
  NoticeOverlay overlay{&enabled, &active, &live,
                        [this](const Notice& n, std::string_view state) {
                          overlay_calls.push_back(std::string(state) + " " + notice_json(n));
                        },
                        [this] { overlay_calls.push_back("hide"); }};

  Notice notice(NoticeSource source, std::optional<std::string> detail = std::nullopt) {
    return Notice{NoticeCode::TranscriptionFailed, NoticeLevel::Error, source, std::move(detail)};
  }
};

TEST_F(RaiseNoticeTest, FileAndModelNoticesNeverTouchTheOverlay) {
  for (bool overlay_on : {true, false}) {
    enabled = overlay_on;
    raise_notice(store, main, overlay, notice(NoticeSource::File));
    raise_notice(store, main, overlay, notice(NoticeSource::Model));
  }
  EXPECT_EQ(main.run_pending(), 0u);
  EXPECT_TRUE(overlay_calls.empty());
  EXPECT_TRUE(active);
  EXPECT_EQ(store.active().size(), 2u);
  EXPECT_EQ(syncs, 4);
}

TEST_F(RaiseNoticeTest, DictationNoticesShowOnTheOverlayInTheCardsState) {
  raise_notice(store, main, overlay, notice(NoticeSource::Dictation));
  EXPECT_FALSE(active);
  live = true;
  raise_notice(store, main, overlay, notice(NoticeSource::Dictation, "detail"));
  EXPECT_EQ(main.run_pending(), 2u);
  EXPECT_EQ(overlay_calls,
            (std::vector<std::string>{
                R"(notice {"code":"TranscriptionFailed","level":"error","source":"dictation","detail":null})",
                R"(live_notice {"code":"TranscriptionFailed","level":"error","source":"dictation","detail":"detail"})"}));
  // The second replaced the first in the store.
  ASSERT_EQ(store.active().size(), 1u);
  EXPECT_EQ(store.active()[0].detail, "detail");
  EXPECT_EQ(syncs, 2);
}

TEST_F(RaiseNoticeTest, WithoutOverlayADictationNoticeHidesItAndIsStored) {
  enabled = false;
  raise_notice(store, main, overlay, notice(NoticeSource::Dictation));
  EXPECT_EQ(overlay_calls, std::vector<std::string>{"hide"});
  EXPECT_EQ(main.pending(), 0u);
  EXPECT_TRUE(active);
  EXPECT_EQ(store.active().size(), 1u);
}

}  // namespace
}  // namespace vumo::notices
