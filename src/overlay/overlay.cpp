/*
 * Turns requests to show, replace or hide a card into window calls and page events, posting the
 * showing to the main thread. Each shown card raises a session counter; a delayed hide remembers
 * the number it started with and does nothing once a newer card has changed it. What the page was
 * last told is kept under page_mutex_, so that it can be repeated to a page that listens late, and
 * events are sent without holding that mutex. The level feed stands apart and only limits how
 * often microphone levels go out.
 */
#include "overlay/overlay.h"

#include <charconv>
#include <climits>
#include <cmath>

#include "base/log/log.h"
#include "notices/raise_notice.h"

namespace vumo::overlay {
namespace {

// Rounds half away from zero into the 32-bit range; NaN is 0.
int to_pixel(double value) {
  // NaN fails both range checks below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  // The range is checked before the cast, since converting a double that does not fit into an int
  // is undefined.
  if (r <= static_cast<double>(INT_MIN)) return INT_MIN;
  if (r >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(r);
}

}  // namespace

bool is_large_state(std::string_view state) { return state == "streaming" || state == "live_notice"; }

CardSize card_size(std::string_view state) {
  // Over the live card a notice without a text shows its whole explanation,
  // up to six lines in the longest languages: its window is taller, and the
  // card grows upwards from its row into it (the window is cut to the card,
  // or transparent, around it).
  if (state == "live_notice") return {400, 180};
  // "live_notice" is a large state too, so its taller size has to be returned before this test.
  if (is_large_state(state)) return {400, 120};
  // The notice card's second line, the reason, needs the large card's
  // width in some languages; the window is cut to the card drawn.
  if (state == "notice") return {400, 50};
  return {266, 50};
}

// A system scale of 0.8 gives 1.0 and one of 3 gives 2.25: the card never shrinks below its design
// size.
double clamp_text_scale(std::optional<double> text_scale) {
  if (!text_scale || std::isnan(*text_scale)) return 1.0;
  return std::min(std::max(*text_scale, 1.0), 2.25);
}

// The size follows both scales, the edge margin only the monitor's. A 266 x 50 card at the bottom
// of a 1920 x 1080 monitor at the origin, with monitor scale 1 and text scale 1.5, is 399 x 75 at
// y = 1080 - 75 - 40 = 965 and x = 760.5, rounded to 761.
Bounds overlay_bounds(const Monitor& monitor, double text_scale, settings::OverlayPosition position, CardSize card) {
  const double k = text_scale * monitor.scale;
  Bounds b;
  b.height = std::max(1, to_pixel(card.height * k));
  b.width = std::max(1, to_pixel(card.width * k));
  if (position == settings::OverlayPosition::Top) {
    b.y = to_pixel(monitor.y + 4 * monitor.scale);
  } else {
    b.y = to_pixel(static_cast<double>(monitor.y) + monitor.height - b.height - 40 * monitor.scale);
  }
  b.x = to_pixel((static_cast<double>(monitor.width) - b.width) * 0.5 + monitor.x);
  return b;
}

std::optional<Monitor> monitor_for_point(const std::vector<Monitor>& monitors, std::size_t primary,
                                         std::optional<std::pair<int, int>> point) {
  if (point) {
    const auto [x, y] = *point;
    for (const Monitor& m : monitors) {
      // The right and bottom edges are exclusive, so a point on the border of two adjoining
      // monitors belongs to one only: with the first 1920 wide from 0, x = 1920 is on the second.
      if (m.x <= x && x < m.x + m.width && m.y <= y && y < m.y + m.height) return m;
    }
  }
  if (primary < monitors.size()) return monitors[primary];
  if (!monitors.empty()) return monitors.front();
  return std::nullopt;
}

std::expected<void, std::string> Overlay::place(CardSize card) {
  auto monitor = window_.monitor_with_cursor ? window_.monitor_with_cursor() : std::nullopt;
  if (!monitor) return std::unexpected("failed to determine the monitor containing the cursor");
  const double text_scale = clamp_text_scale(window_.text_scale ? window_.text_scale() : std::nullopt);
  const settings::OverlayPosition position = get_settings_().overlay_position;
  const Bounds b = overlay_bounds(*monitor, text_scale, position, card);
  if (auto set = window_.set_bounds(b); !set) return std::unexpected("failed to set overlay bounds: " + set.error());
  log::debug(kLogTarget, "overlay bounds: x={} y={} width={} height={} scale={} text_scale={}", b.x, b.y, b.width,
             b.height, monitor->scale, text_scale);
  return {};
}

// The flags change at once on the caller's thread, before the card is shown, so a notice requested
// right afterwards already sees whether it covers a large card.
void Overlay::request_overlay_state(std::string state) {
  if (get_settings_().overlay_style == settings::OverlayStyle::None) return;
  active_.store(true);
  live_.store(is_large_state(state));
  window_.run_on_main([this, state = std::move(state)] { show_recording_overlay(state); });
}

void Overlay::show_recording_overlay(std::string_view state) {
  const CardSize card = card_size(state);
  if (!window_.exists()) return;
  // Raised before the window is shown, so that a hide still pending from an earlier card finds
  // another number and leaves this one up.
  session_.fetch_add(1);
  large_.store(is_large_state(state));
  const auto started = std::chrono::steady_clock::now();
  // A failed placement is only logged; the card is still shown, wherever the window happens to be.
  if (auto placed = place(card); !placed) log::error(kLogTarget, "Failed to place recording overlay: {}", placed.error());
  window_.show();
  // Placed again once shown, so that the position holds after mapping.
  if (auto placed = place(card); !placed) {
    log::error(kLogTarget, "Failed to re-assert recording overlay position: {}", placed.error());
  }
  log::debug(kLogTarget, "overlay '{}': shown in {}us", state,
             std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
  window_.emit_all("show-overlay", "\"" + std::string(state) + "\"");
  std::lock_guard lock(page_mutex_);
  page_state_ = std::string(state);
  // The two notice states keep the stored notice, because show_overlay_notice puts it there just
  // before calling this.
  if (state != "notice" && state != "live_notice") page_notice_.reset();
  // A new recording has to report its own readiness; that of the previous one must not be repeated
  // to a late page.
  if (state == "recording" || state == "streaming") page_ready_ = false;
}

void Overlay::show_overlay_notice(const notices::Notice& notice, std::string_view state) {
  std::string notice_json = notices::overlay_notice_json(notice);
  // Sent ahead of "show-overlay", so the page has the notice before it is told to show the card.
  window_.emit_overlay("overlay-notice", notice_json);
  {
    std::lock_guard lock(page_mutex_);
    page_notice_ = std::move(notice_json);
  }
  show_recording_overlay(state);
  // Read after the card is shown, as showing it is what raises the number.
  const std::uint64_t s = session_.load();
  notice_session_.store(s);
  window_.run_later(kNoticeTimeout, [this, s] {
    if (session_.load() == s) hide_overlay();
  });
}

void Overlay::hide_overlay() {
  active_.store(false);
  live_.store(false);
  if (!window_.exists()) return;
  // Hiding does not raise the session. If it is 5 here and a card appears within the delay, it
  // becomes 6 and the task below leaves the window alone.
  const std::uint64_t s = session_.load();
  {
    std::lock_guard lock(page_mutex_);
    page_state_.reset();
    page_notice_.reset();
    page_ready_ = false;
  }
  window_.emit_all("hide-overlay", "null");
  window_.run_later(kHideDelay, [this, s] {
    if (session_.load() == s) {
      window_.hide();
    } else {
      log::debug(kLogTarget, "Skipping stale overlay hide: a newer session is showing the overlay");
    }
  });
}

void Overlay::dismiss_overlay_notice() {
  // A recording card shown after the notice has raised the session, so a late dismissal does not
  // hide it.
  if (session_.load() == notice_session_.load()) hide_overlay();
}

void Overlay::recording_ready() {
  if (!enabled.load()) return;
  {
    std::lock_guard lock(page_mutex_);
    page_ready_ = true;
  }
  window_.emit_overlay("recording-ready", "null");
}

void Overlay::show_waiting_for_release(bool waiting) {
  log::debug(kLogTarget, "overlay: the text released before {}", waiting ? "waits for the shortcut's release"
                                                                          : "no longer waits for the shortcut");
  {
    std::lock_guard lock(page_mutex_);
    // Neither hiding nor a new card resets this flag; it changes only through this call.
    page_text_waiting_ = waiting;
  }
  window_.emit_overlay("overlay-text-waiting", waiting ? "true" : "false");
}

// Picks the payload under the lock and sends it after release. With no card up, or nothing to
// repeat for the event, it sends nothing.
void Overlay::page_listening(std::string_view event) {
  std::string payload;
  {
    std::lock_guard lock(page_mutex_);
    if (!page_state_) return;
    if (event == "overlay-notice" && page_notice_) {
      payload = *page_notice_;
    } else if (event == "show-overlay") {
      payload = "\"" + *page_state_ + "\"";
    } else if (event == "recording-ready" && page_ready_) {
      payload = "null";
    } else if (event == "overlay-text-waiting" && page_text_waiting_) {
      payload = "true";
    } else {
      return;
    }
  }
  window_.emit_overlay(event, std::move(payload));
}

void Overlay::reposition() {
  if (!window_.exists()) return;
  // Uses large_, set when a card is really shown, and not live_, which changes as soon as one is
  // requested or hidden.
  const CardSize card = large_.load() ? card_size("streaming") : card_size("recording");
  if (auto placed = place(card); !placed) {
    log::error(kLogTarget, "Failed to update recording overlay position: {}", placed.error());
  }
}

void Overlay::request_notice(const notices::Notice& notice) {
  active_.store(false);
  // Chosen now rather than on the main thread, where a later request could already have changed
  // live_.
  std::string state = live_.load() ? "live_notice" : "notice";
  window_.run_on_main([this, notice, state = std::move(state)] { show_overlay_notice(notice, state); });
}

void Overlay::raise_notice(const notices::Notice& notice, const std::function<void(notices::Notice)>& store) {
  // The show callback only posts the card, so off the main thread `store` may run before the card
  // is visible.
  const notices::NoticeOverlay seam{[this] { return enabled.load(); },
                                    [this](const notices::Notice& n) { request_notice(n); },
                                    [this] { hide_overlay(); }};
  notices::raise_notice(seam, notice, store);
}

// The levels 0, 0.5 and NaN become [0.0,0.5,null]; a number written with an exponent gets no added
// fraction.
std::string levels_json(const std::vector<float>& levels) {
  std::string out = "[";
  char buffer[32];
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i > 0) out += ',';
    const float v = levels[i];
    if (!std::isfinite(v)) {
      out += "null";
      continue;
    }
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    out += text;
    // Whole numbers keep a fraction, as JSON readers of floats expect (0.0).
    if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
  }
  out += ']';
  return out;
}

void MicLevelFeed::operator()(std::vector<float> levels) {
  if (!enabled_.load()) return;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
  // The first vector passes without a time check, because the initial 0 in last_emit_ns_ is no
  // real emission time.
  if (emitted_once_.load()) {
    const std::int64_t elapsed = now - last_emit_ns_.load();
    // Vectors that come too early are dropped, not queued. After one sent at 0 ms, those at 10, 20
    // and 30 ms are lost, the one at 40 ms goes out, and the next interval counts from 40.
    if (elapsed < std::chrono::duration_cast<std::chrono::nanoseconds>(kInterval).count()) return;
  }
  // Stored before the flag, so that whoever sees the flag set also finds a real time.
  last_emit_ns_.store(now);
  emitted_once_.store(true);
  emit_(levels_json(levels));
}

}  // namespace vumo::overlay
