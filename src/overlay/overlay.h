// The recording overlay's native side: the process-wide overlay flags, the
// entry points that show and hide the window "recording_overlay", its
// placement on the monitor under the pointer, the two timers that hide it
// later, the tie between dictation notices and the overlay, and the
// microphone level feed.
//
//   Overlay overlay(window_seam, get_settings);
//   overlay.request_overlay_state("recording");   // any thread
//   overlay.hide_overlay();                        // any thread
//
// The window system is reached only through `OverlayWindow`, so that tests
// drive the logic without a display. The overlay never takes the keyboard
// focus: the window is created not focusable and shown without activation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notices/notices.h"
#include "settings/settings_types.h"

namespace vumo::overlay {

inline constexpr std::string_view kOverlayLabel = "recording_overlay";
inline constexpr std::string_view kLogTarget = "vumo_app_lib::overlay";

struct CardSize {
  double width = 266;
  double height = 50;
};
// "streaming" is the large card (400 x 120) and "live_notice" the large card
// with room for a notice's explanation (400 x 180), "notice" as wide (400 x
// 50, for its reason line); every other state the small one (266 x 50).
CardSize card_size(std::string_view state);
bool is_large_state(std::string_view state);

// A monitor in the window system's pixels; `scale` turns logical sizes into them.
struct Monitor {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double scale = 1.0;
};

struct Bounds {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Bounds&) const = default;
};

// The text scale as the system gives it (1.0 when unknown), kept to 1 .. 2.25.
double clamp_text_scale(std::optional<double> text_scale);

// The card's bounds: scaled by text scale x monitor scale, centred across
// the whole monitor, 4 (top) or 40 (bottom) monitor-scaled pixels from its edge.
Bounds overlay_bounds(const Monitor& monitor, double text_scale, settings::OverlayPosition position, CardSize card);

// The monitor containing the point, else the primary one (index
// `primary`), else none when there are no monitors.
std::optional<Monitor> monitor_for_point(const std::vector<Monitor>& monitors, std::size_t primary,
                                         std::optional<std::pair<int, int>> point);

// What the overlay needs of the window system. Every member may be called
// from any thread unless noted; `run_on_main` runs the task on the main
// thread (inline when already there).
struct OverlayWindow {
  std::function<bool()> exists;
  std::function<void()> show;  // without taking the focus
  std::function<void()> hide;
  std::function<std::expected<void, std::string>(const Bounds&)> set_bounds;  // main thread
  std::function<std::optional<Monitor>()> monitor_with_cursor;                 // main thread
  std::function<std::optional<double>()> text_scale;
  // Events to every window, and to the overlay window only.
  std::function<void(std::string_view event, std::string payload_json)> emit_all;
  std::function<void(std::string_view event, std::string payload_json)> emit_overlay;
  std::function<void(std::function<void()>)> run_on_main;
  // Runs the task once after the delay, on a thread of its own.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> run_later;
};

inline constexpr std::chrono::milliseconds kHideDelay{300};
inline constexpr std::chrono::milliseconds kNoticeTimeout{4000};

class Overlay {
 public:
  Overlay(OverlayWindow window, std::function<settings::AppSettings()> get_settings)
      : window_(std::move(window)), get_settings_(std::move(get_settings)) {}

  // The style is not none (set at start-up and by the style setting).
  std::atomic<bool> enabled{false};

  // Any thread: remembers the card and posts its showing to the main thread;
  // nothing when the overlay style is none.
  void request_overlay_state(std::string state);
  // Main thread: places and shows the card, then tells the pages.
  void show_recording_overlay(std::string_view state);
  // Main thread: the notice card, hidden again after 4 s unless replaced.
  void show_overlay_notice(const notices::Notice& notice, std::string_view state);
  // Any thread: the page fades out; the window hides 300 ms later unless a
  // newer card was shown meanwhile.
  void hide_overlay();
  // Hides the overlay if it still shows the last notice card.
  void dismiss_overlay_notice();
  // Any thread: the microphone delivers; tells the overlay page
  // ("recording-ready") while the overlay is enabled.
  void recording_ready();
  // Main thread: the overlay page started listening for `event`. A page that
  // loads while its card is already shown missed the events that set it up:
  // this sends it the shown card's notice, state and readiness again.
  void page_listening(std::string_view event);
  // Any thread: the text of a dictation released before waits for the
  // shortcut held for the dictation on the card to be let go (or no
  // longer does): the card says so ("overlay-text-waiting", true or false).
  void show_waiting_for_release(bool waiting);
  // Main thread: re-places the window at the size of the last card kind.
  void reposition();
  // Main thread: sizes and positions the window on the monitor under the pointer.
  std::expected<void, std::string> place(CardSize card);

  // Any thread: the notice card in the size of the card it replaces
  // ("live_notice" over the large card, else "notice"), shown on the main thread.
  void request_notice(const notices::Notice& notice);

  // Any thread: raises `notice` with this overlay (notices/raise_notice.h):
  // a dictation notice is shown here, or hides the overlay when the style is
  // none, before `store` keeps it; other notices only go to `store`.
  void raise_notice(const notices::Notice& notice, const std::function<void(notices::Notice)>& store);

  bool active() const { return active_.load(); }
  bool live() const { return live_.load(); }
  std::uint64_t session() const { return session_.load(); }

 private:
  OverlayWindow window_;
  std::function<settings::AppSettings()> get_settings_;
  std::atomic<bool> active_{false};
  std::atomic<bool> live_{false};
  std::atomic<bool> large_{false};
  std::atomic<std::uint64_t> session_{0};
  // The session that showed the last notice card; no session matches it
  // before the first card.
  std::atomic<std::uint64_t> notice_session_{std::numeric_limits<std::uint64_t>::max()};
  // What the page shows now, for a page that starts listening late.
  std::mutex page_mutex_;
  std::optional<std::string> page_state_;
  std::optional<std::string> page_notice_;
  bool page_ready_ = false;
  bool page_text_waiting_ = false;
};

// The "mic-level" payload: shortest round-trip numbers, null for NaN or infinity.
std::string levels_json(const std::vector<float>& levels);

// The microphone level feed: forwards a level vector to the overlay at most
// once every 33 ms of the monotonic clock, and only while the overlay is enabled.
class MicLevelFeed {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kInterval{33};

  MicLevelFeed(const std::atomic<bool>& enabled, std::function<void(std::string payload_json)> emit,
               Now now = [] { return std::chrono::steady_clock::now(); })
      : enabled_(enabled), emit_(std::move(emit)), now_(std::move(now)) {}

  void operator()(std::vector<float> levels);

 private:
  const std::atomic<bool>& enabled_;
  std::function<void(std::string)> emit_;
  Now now_;
  std::atomic<std::int64_t> last_emit_ns_{0};
  std::atomic<bool> emitted_once_{false};
};

}  // namespace vumo::overlay
