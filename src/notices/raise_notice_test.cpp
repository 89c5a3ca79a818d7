/*
 * Runs raise_notice with callbacks that append their names to one shared list, so a single
 * comparison shows which of them ran, how often and in what order.
 */
#include "notices/raise_notice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vumo::notices {
namespace {

// Dictation notices, and those of a text not delivered, reach the overlay
// before the store; file and model notices never touch it; every notice is
// stored unchanged.
TEST(RaiseNoticeTest, DictationNoticesGoToTheOverlayFirstAndEveryNoticeIsStored) {
  struct Case {
    NoticeSource source;
    bool overlay_enabled;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {NoticeSource::Dictation, true, {"show", "store"}},
      {NoticeSource::Dictation, false, {"hide", "store"}},
      {NoticeSource::Delivery, true, {"show", "store"}},
      {NoticeSource::Delivery, false, {"hide", "store"}},
      {NoticeSource::File, true, {"store"}},
      {NoticeSource::File, false, {"store"}},
      {NoticeSource::Model, true, {"store"}},
      {NoticeSource::Model, false, {"store"}},
  };
  for (const Case& c : cases) {
    // Names the source and the overlay setting in a failure, as the assertions are the same for
    // each case.
    SCOPED_TRACE(std::string(notice_source_name(c.source)) + (c.overlay_enabled ? " overlay on" : " overlay off"));
    // Kept const and passed by copy below, so both callbacks can compare what they receive with
    // the untouched original.
    const Notice raised{NoticeCode::PasteFailed, NoticeLevel::Warning, c.source, "detail"};
    // Fresh for each case; calls left from an earlier one would break the exact comparison.
    std::vector<std::string> calls;
    NoticeOverlay overlay{[&] { return c.overlay_enabled; },
                          [&](const Notice& n) {
                            EXPECT_EQ(n, raised);
                            calls.push_back("show");
                          },
                          [&] { calls.push_back("hide"); }};
    raise_notice(overlay, raised, [&](Notice n) {
      EXPECT_EQ(n, raised);
      calls.push_back("store");
    });
    EXPECT_EQ(calls, c.expected);
  }
}

}  // namespace
}  // namespace vumo::notices
