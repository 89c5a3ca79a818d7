// A user's hands and eyes on one top-level window of the private X display:
// pointer clicks and typed text through XTest, and the window's pixels read
// back to see what changed.
//
//   WindowDriver window(main);          // opens $DISPLAY
//   const auto before = window.grab();
//   window.click(80, 120);              // window coordinates
//   eventually([&] { return window.grab().differs(before, content_area); });
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/desktop_app.h"

namespace vumo::testing {

// A rectangle in window coordinates.
struct Area {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The window's pixels (0xRRGGBB), row by row.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> rgb;

  bool empty() const { return rgb.empty(); }
  std::uint32_t at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
  // The share (0..1) of the pixels of `area` that differ from `other`'s.
  double changed_share(const Pixels& other, Area area) const;
  // How many different colours `area` shows (at most `limit` are counted).
  int colours(Area area, int limit = 64) const;
};

class WindowDriver {
 public:
  using Window = XReader::Window;
  explicit WindowDriver(Window window);
  ~WindowDriver();
  WindowDriver(const WindowDriver&) = delete;
  WindowDriver& operator=(const WindowDriver&) = delete;
  bool ok() const { return display_ != nullptr; }

  int width();
  int height();
  // Empty when the window is not viewable.
  Pixels grab();
  // A left click at window coordinates.
  void click(int x, int y);
  // Turns the mouse wheel over window coordinates: `notches` down, or up
  // when negative. The pointer stays there.
  void scroll(int x, int y, int notches);
  // Presses the keys of `chord` ("Control_L", "l") in order and releases them
  // in reverse.
  void keys(const std::vector<std::string>& chord);
  // Types printable ASCII text, with Shift where the layout needs it.
  bool type(std::string_view text);
  // Gives the keyboard focus to `w` (there is no window manager to do it).
  void focus(Window w);
  // The viewable top-level windows of the display (dialogs among them).
  std::vector<Window> toplevels();

 private:
  Display* display_;
  Window window_;
};

// Waits until the window's pixels changed from `before` in `area` by more
// than `share`, then until two grabs in a row agree (animations settled).
// The settled pixels, or empty ones when that did not happen within `limit`.
Pixels wait_for_change(WindowDriver& window, const Pixels& before, Area area, double share,
                       std::chrono::milliseconds limit = std::chrono::seconds(30));

// Waits until two grabs 150 ms apart agree, but for at most `animated_pixels`
// pixels: an indicator that animates for as long as it shows never holds still.
Pixels wait_until_still(WindowDriver& window, std::chrono::milliseconds limit = std::chrono::seconds(30),
                        std::size_t animated_pixels = 0);

// The list of words the page last wrote to its console after `mark` (one
// line: `mark` and a JSON list), as it reaches the log of an `app` started
// with VUMO_PAGE_CONSOLE set; empty when there is none, or it is not a list.
std::vector<std::string> last_page_list(const std::string& log, std::string_view mark);
// The marks the pages write: the notice toasts the main page drew (their
// codes), and the words of the card the overlay drew.
inline constexpr std::string_view kToastsDrawn = "notice toasts drawn: ";
inline constexpr std::string_view kOverlayCardDrawn = "overlay card drawn: ";

// Waits until the main window's page has drawn exactly the toasts of these
// notices (by code), done rising into their place, over the page's own
// text: the page writes the toasts it drew to its console, which reaches
// the log of an `app` started with VUMO_PAGE_CONSOLE set; the toasts may
// come before the page they stand over, whose rows of text left of them
// (the General page's settings, not the shell's sidebar, which draws first;
// onboarding's language list) show many colours once drawn.
::testing::AssertionResult toasts_drawn(const App& app, XReader::Window main, const std::set<std::string>& codes);

}  // namespace vumo::testing
