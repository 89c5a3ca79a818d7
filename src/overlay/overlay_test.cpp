#include "overlay/overlay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vumo::overlay {
namespace {

using namespace std::chrono_literals;

TEST(OverlayPlacementTest, ScalesCentresAndKeepsItsMargin) {
  struct Case {
    Monitor monitor;
    double text_scale;
    settings::OverlayPosition position;
    CardSize card;
    Bounds expected;
  };
  const Case cases[] = {
      // 266 x 1.5 = 399, 50 x 1.5 = 75; x = round(760.5); y = 1080 - 75 - 60.
      {{0, 0, 1920, 1080, 1.5}, 1.0, settings::OverlayPosition::Bottom, {266, 50}, {761, 945, 399, 75}},
      {{1920, 0, 1280, 1024, 1.0}, 1.0, settings::OverlayPosition::Top, {266, 50}, {2427, 4, 266, 50}},
      // The text scale grows the card, not the margin.
      {{0, 0, 1000, 800, 1.0}, 2.0, settings::OverlayPosition::Bottom, {400, 120}, {100, 520, 800, 240}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(overlay_bounds(c.monitor, c.text_scale, c.position, c.card), c.expected);
  }
  EXPECT_EQ(clamp_text_scale(1.5), 1.5);
  EXPECT_EQ(clamp_text_scale(0.9), 1.0);
  EXPECT_EQ(clamp_text_scale(3.0), 2.25);
  EXPECT_EQ(clamp_text_scale(std::nullopt), 1.0);
}

// The window each card is opened in: the notice card's line under its
// title needs the large card's width (the page draws it to fit 400), and a
// notice's explanation over the live card up to six lines.
TEST(OverlayPlacementTest, EachCardHasItsWindowSize) {
  const std::pair<std::string_view, std::pair<double, double>> cases[] = {
      {"recording", {266, 50}}, {"transcribing", {266, 50}}, {"notice", {400, 50}},
      {"streaming", {400, 120}}, {"live_notice", {400, 180}}, {"other", {266, 50}},
  };
  for (const auto& [state, size] : cases) {
    const CardSize card = card_size(state);
    EXPECT_EQ(std::pair(card.width, card.height), size) << state;
  }
}

TEST(OverlayPlacementTest, PicksTheMonitorUnderThePointerElseThePrimary) {
  const std::vector<Monitor> monitors{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  EXPECT_EQ(monitor_for_point(monitors, 0, std::pair{2000, 10})->x, 1920);
  EXPECT_EQ(monitor_for_point(monitors, 0, std::pair{1920 + 1280, 10})->x, 0);  // right edge is outside
  EXPECT_EQ(monitor_for_point(monitors, 1, std::nullopt)->x, 1920);
  EXPECT_FALSE(monitor_for_point({}, 0, std::pair{0, 0}));
}

// A window seam that records what the overlay did; timers run when the test says.
struct FakeWindow {
  bool exists = true;
  bool visible = false;
  std::vector<std::string> events;
  std::vector<std::function<void()>> timers;
  OverlayWindow seam() {
    OverlayWindow w;
    w.exists = [this] { return exists; };
    w.show = [this] { visible = true; };
    w.hide = [this] { visible = false; };
    w.set_bounds = [](const Bounds&) { return std::expected<void, std::string>(); };
    w.monitor_with_cursor = [] { return std::optional<Monitor>(Monitor{0, 0, 1920, 1080}); };
    w.emit_all = [this](std::string_view e, std::string p) { events.push_back(std::string(e) + " " + p); };
    w.emit_overlay = [this](std::string_view e, std::string p) {
      events.push_back("overlay:" + std::string(e) + " " + p);
    };
    w.run_on_main = [](std::function<void()> task) { task(); };
    w.run_later = [this](std::chrono::milliseconds, std::function<void()> task) { timers.push_back(std::move(task)); };
    return w;
  }
};

class OverlayFlowTest : public ::testing::Test {
 protected:
  settings::AppSettings settings;
  FakeWindow window;
  Overlay overlay{window.seam(), [this] { return settings; }};
};

TEST_F(OverlayFlowTest, AStaleHideOrNoticeTimerLeavesANewerCardUp) {
  overlay.request_overlay_state("recording");
  EXPECT_TRUE(window.visible);
  overlay.hide_overlay();
  overlay.request_overlay_state("streaming");  // within the hide delay
  window.timers.at(0)();
  EXPECT_TRUE(window.visible);
  EXPECT_TRUE(overlay.live());

  overlay.enabled = true;
  std::vector<notices::Notice> stored;
  overlay.raise_notice({}, [&](notices::Notice n) { stored.push_back(n); });
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_FALSE(overlay.active());
  EXPECT_EQ(window.events.back(), "show-overlay \"live_notice\"");
  overlay.request_overlay_state("recording");  // a new dictation within 4 s
  overlay.dismiss_overlay_notice();            // a click on the old notice
  window.timers.back()();                      // the notice timer
  EXPECT_TRUE(window.visible);
  EXPECT_EQ(window.timers.size(), 2u);  // neither armed a hide
}

TEST_F(OverlayFlowTest, DismissingTheNoticeBeforeAnyNoticeCardDoesNothing) {
  overlay.dismiss_overlay_notice();  // before any show
  overlay.request_overlay_state("recording");
  overlay.dismiss_overlay_notice();  // over a card that is no notice
  EXPECT_TRUE(window.visible);
  EXPECT_EQ(window.events, std::vector<std::string>{"show-overlay \"recording\""});
  EXPECT_TRUE(window.timers.empty());
}

TEST_F(OverlayFlowTest, ANoticeOverTheSmallCardShowsTheSmallNoticeCard) {
  overlay.enabled = true;
  overlay.request_overlay_state("recording");
  notices::Notice kept{.code = notices::NoticeCode::PasteNotTaken, .source = notices::NoticeSource::Delivery};
  kept.text = " held and windy";
  overlay.raise_notice(kept, [](notices::Notice) {});
  EXPECT_FALSE(overlay.active());
  EXPECT_EQ(window.events,
            (std::vector<std::string>{
                "show-overlay \"recording\"",
                R"(overlay:overlay-notice {"code":"PasteNotTaken","level":"error","source":"delivery","detail":null,)"
                R"("hooked":false,"text":" held and windy"})",
                "show-overlay \"notice\""}));
}

TEST_F(OverlayFlowTest, StyleNoneShowsNothingAndADictationNoticeHides) {
  settings.overlay_style = settings::OverlayStyle::None;
  overlay.request_overlay_state("recording");
  EXPECT_FALSE(window.visible);
  EXPECT_FALSE(overlay.active());
  overlay.raise_notice({}, [](notices::Notice) {});
  EXPECT_EQ(window.events, std::vector<std::string>{"hide-overlay null"});
}

// The page may load after its card was shown (the window's page starts slowly):
// once it listens it is sent what it missed, and nothing once hidden.
TEST_F(OverlayFlowTest, APageThatListensLateIsSentTheShownCard) {
  const auto listen_all = [&] {
    window.events.clear();
    for (const char* e :
         {"overlay-notice", "show-overlay", "hide-overlay", "recording-ready", "overlay-text-waiting", "mic-level"}) {
      overlay.page_listening(e);
    }
    return window.events;
  };
  overlay.enabled = true;
  overlay.request_overlay_state("streaming");
  EXPECT_EQ(listen_all(), std::vector<std::string>{"overlay:show-overlay \"streaming\""});
  overlay.recording_ready();
  EXPECT_EQ(listen_all(),
            (std::vector<std::string>{"overlay:show-overlay \"streaming\"", "overlay:recording-ready null"}));

  notices::Notice notice;
  notice.source = notices::NoticeSource::Dictation;
  overlay.raise_notice(notice, [](notices::Notice) {});
  EXPECT_EQ(listen_all(), (std::vector<std::string>{"overlay:overlay-notice " + notices::overlay_notice_json(notice),
                                                     "overlay:show-overlay \"live_notice\"",
                                                     "overlay:recording-ready null"}));
  // A new dictation's card is not ready yet, and carries no notice; it
  // says the text released before waits for its keys while it does.
  overlay.request_overlay_state("recording");
  EXPECT_EQ(listen_all(), std::vector<std::string>{"overlay:show-overlay \"recording\""});
  window.events.clear();
  overlay.show_waiting_for_release(true);
  EXPECT_EQ(window.events, std::vector<std::string>{"overlay:overlay-text-waiting true"});
  EXPECT_EQ(listen_all(),
            (std::vector<std::string>{"overlay:show-overlay \"recording\"", "overlay:overlay-text-waiting true"}));
  overlay.show_waiting_for_release(false);
  EXPECT_EQ(listen_all(), std::vector<std::string>{"overlay:show-overlay \"recording\""});

  overlay.hide_overlay();
  EXPECT_TRUE(listen_all().empty());
}

TEST(MicLevelFeedTest, PacesOnTheMonotonicClockAndOnlyWhileEnabled) {
  std::atomic<bool> enabled{false};
  auto now = std::chrono::steady_clock::time_point{} + 10s;
  std::vector<std::string> sent;
  MicLevelFeed feed(enabled, [&](std::string p) { sent.push_back(std::move(p)); }, [&] { return now; });
  feed({0.5f});
  EXPECT_TRUE(sent.empty());
  enabled = true;
  feed({0.25f, 0.0f, std::numeric_limits<float>::quiet_NaN()});  // first call emits at once
  now += 20ms;
  feed({0.1f});
  now += 13ms;  // exactly 33 ms after the last emission
  feed({});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "[0.25,0.0,null]");
  EXPECT_EQ(sent[1], "[]");
}

}  // namespace
}  // namespace vumo::overlay
