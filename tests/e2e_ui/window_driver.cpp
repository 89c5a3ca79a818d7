/*
 * Drives one X11 window for UI tests: it reads the window's pixels off the screen, injects pointer
 * and key events through XTest, and polls until the picture or the app's log reaches an expected
 * state. Everything goes through the driver's own display connection and its stored window id,
 * with positions given relative to that window. Injected events go where a real user's would, to
 * whatever lies under the pointer or holds the keyboard focus, so the focus has to be set before
 * typing. A typical test grabs a picture, acts, then waits for a change, which in turn waits for
 * the picture to settle.
 */
#include "tests/e2e_ui/window_driver.h"

#include <nlohmann/json.hpp>

// After the headers: Xlib defines macros (None, Bool) that gtest's names would meet.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace vumo::testing {

using namespace std::chrono_literals;

namespace {

// Clamps both corners rather than the size, so an area outside the picture shrinks to nothing.
// With a width of 100, x 90 and width 20 give 90 to 100, hence width 10; x 120 gives 100 to 100,
// hence width 0.
Area clipped(const Pixels& p, Area a) {
  const int x0 = std::clamp(a.x, 0, p.width), y0 = std::clamp(a.y, 0, p.height);
  const int x1 = std::clamp(a.x + a.width, 0, p.width), y1 = std::clamp(a.y + a.height, 0, p.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

double Pixels::changed_share(const Pixels& other, Area area) const {
  // Pictures of different sizes count as wholly changed, which also keeps the loop from reading
  // past the smaller one.
  if (other.width != width || other.height != height) return 1.0;
  const Area a = clipped(*this, area);
  // Nothing to compare means no change, and the division below never meets a zero.
  if (a.width <= 0 || a.height <= 0) return 0.0;
  std::size_t changed = 0;
  for (int y = a.y; y < a.y + a.height; ++y)
    for (int x = a.x; x < a.x + a.width; ++x) changed += at(x, y) != other.at(x, y);
  return static_cast<double>(changed) / (static_cast<double>(a.width) * a.height);
}

// The result is capped at limit, so it then means "at least that many"; a caller testing for more
// than 16 needs a limit above 16. Stopping there also keeps the linear search through the seen
// colours short.
int Pixels::colours(Area area, int limit) const {
  const Area a = clipped(*this, area);
  std::vector<std::uint32_t> seen;
  for (int y = a.y; y < a.y + a.height; ++y)
    for (int x = a.x; x < a.x + a.width; ++x) {
      const std::uint32_t c = at(x, y);
      if (std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
      seen.push_back(c);
      if (static_cast<int>(seen.size()) >= limit) return limit;
    }
  return static_cast<int>(seen.size());
}

// The window is held by id alone: the destructor closes this connection and leaves the window as
// it is.
WindowDriver::WindowDriver(Window window) : display_(XOpenDisplay(nullptr)), window_(window) {}

WindowDriver::~WindowDriver() {
  if (display_) XCloseDisplay(display_);
}

int WindowDriver::width() {
  XWindowAttributes a{};
  return XGetWindowAttributes(display_, window_, &a) ? a.width : 0;
}

int WindowDriver::height() {
  XWindowAttributes a{};
  return XGetWindowAttributes(display_, window_, &a) ? a.height : 0;
}

// Returns an empty picture when the window is not viewable, lies wholly off the screen or cannot
// be read; the waiting functions take that as "not ready yet".
Pixels WindowDriver::grab() {
  Pixels p;
  XWindowAttributes a{};
  if (!XGetWindowAttributes(display_, window_, &a) || a.map_state != IsViewable) return p;
  // What the screen shows of the window: read from the root window, so that a
  // window reaching past the screen's edge can be read too (its part beyond
  // the edge reads as black).
  const ::Window root = DefaultRootWindow(display_);
  const int screen = DefaultScreen(display_);
  int left = 0, top = 0;
  ::Window child;
  XTranslateCoordinates(display_, window_, root, 0, 0, &left, &top, &child);
  // The part of the window on the screen, in root coordinates. A 300 wide window at left -20 is
  // read from 0 to 280, and its first column read lands at 0 - (-20) = 20 in the picture.
  const int x0 = std::max(left, 0), y0 = std::max(top, 0);
  const int x1 = std::min(left + a.width, DisplayWidth(display_, screen));
  const int y1 = std::min(top + a.height, DisplayHeight(display_, screen));
  if (x1 <= x0 || y1 <= y0) return p;
  XImage* image = XGetImage(display_, root, x0, y0, x1 - x0, y1 - y0, AllPlanes, ZPixmap);
  if (!image) return p;
  // The picture keeps the window's full size even when part of it is cut off, so window
  // coordinates index it directly.
  p.width = a.width;
  p.height = a.height;
  p.rgb.assign(static_cast<std::size_t>(a.width) * a.height, 0);
  // The mask keeps the low 24 bits, so that unused high bits cannot make equal colours differ.
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      p.rgb[static_cast<std::size_t>(y - top) * a.width + (x - left)] = XGetPixel(image, x - x0, y - y0) & 0xffffff;
  XDestroyImage(image);
  return p;
}

void WindowDriver::click(int x, int y) {
  const ::Window root = DefaultRootWindow(display_);
  const int screen = DefaultScreen(display_);
  int root_x = 0, root_y = 0;
  ::Window child;
  XTranslateCoordinates(display_, window_, root, x, y, &root_x, &root_y, &child);
  // The pointer leaves the window first: a tooltip it raised would take the
  // click, and a user's hand moving there would have closed it.
  const int away_x = DisplayWidth(display_, screen) - 1, away_y = DisplayHeight(display_, screen) - 1;
  XTestFakeMotionEvent(display_, screen, away_x, away_y, CurrentTime);
  XSync(display_, False);
  // Waits until no visible override-redirect window (one the window manager leaves alone, such as
  // a tooltip) covers the target. The outcome is ignored: after 5 s the click goes ahead anyway.
  eventually(
      [&] {
        ::Window r, parent, *children = nullptr;
        unsigned int n = 0;
        bool covered = false;
        if (XQueryTree(display_, root, &r, &parent, &children, &n)) {
          for (unsigned int i = 0; i < n && !covered; ++i) {
            XWindowAttributes a{};
            // Children of the root have positions in root coordinates, so they compare directly
            // with the translated point.
            covered = XGetWindowAttributes(display_, children[i], &a) && a.map_state == IsViewable &&
                      a.override_redirect && root_x >= a.x && root_x < a.x + a.width && root_y >= a.y &&
                      root_y < a.y + a.height;
          }
          if (children) XFree(children);
        }
        return !covered;
      },
      5s);
  XTestFakeMotionEvent(display_, screen, root_x, root_y, CurrentTime);
  XSync(display_, False);
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XSync(display_, False);
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XSync(display_, False);
  // Out of the way again, so that no tooltip shows in screenshots.
  XTestFakeMotionEvent(display_, screen, away_x, away_y, CurrentTime);
  XSync(display_, False);
}

// Negative notches scroll up, positive down: -3 presses and releases button 4 three times. Zero
// just moves the pointer, which stays at the point afterwards.
void WindowDriver::scroll(int x, int y, int notches) {
  const ::Window root = DefaultRootWindow(display_);
  const int screen = DefaultScreen(display_);
  int root_x = 0, root_y = 0;
  ::Window child;
  XTranslateCoordinates(display_, window_, root, x, y, &root_x, &root_y, &child);
  XTestFakeMotionEvent(display_, screen, root_x, root_y, CurrentTime);
  // Buttons 4 and 5 are the wheel's notches up and down.
  const unsigned int button = notches < 0 ? 4 : 5;
  for (int i = 0; i < std::abs(notches); ++i) {
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
  }
  XSync(display_, False);
}

// Takes X keysym names, modifiers first: Control_L, a becomes Control down, a down, a up, Control
// up. The reversed release keeps the modifier held for the whole of the inner key's stroke.
void WindowDriver::keys(const std::vector<std::string>& chord) {
  std::vector<KeyCode> codes;
  for (const auto& name : chord) codes.push_back(XKeysymToKeycode(display_, XStringToKeysym(name.c_str())));
  for (KeyCode code : codes) XTestFakeKeyEvent(display_, code, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display_, *it, False, CurrentTime);
  XSync(display_, False);
}

bool WindowDriver::type(std::string_view text) {
  const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
  for (const char c : text) {
    // Printable ASCII characters are their own keysyms.
    const KeySym sym = static_cast<unsigned char>(c);
    const KeyCode code = XKeysymToKeycode(display_, sym);
    // The current layout has no key for this character. Those before it have already been typed.
    if (code == 0) return false;
    // Compares with what the key gives unshifted: for 'A' that is 'a', so Shift is held; for 'a'
    // they match and it is not.
    const bool shifted = XkbKeycodeToKeysym(display_, code, 0, 0) != sym;
    if (shifted) XTestFakeKeyEvent(display_, shift, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(display_, shift, False, CurrentTime);
    XSync(display_, False);
  }
  return true;
}

void WindowDriver::focus(Window w) {
  // The X server rejects the focus for a window that is not viewable, so it must be mapped first.
  XSetInputFocus(display_, w, RevertToParent, CurrentTime);
  XSync(display_, False);
}

// Lists direct children of the root, in the server's stacking order from bottom to top.
// Override-redirect windows are left out, so that menus and tooltips don't count as toplevels.
std::vector<WindowDriver::Window> WindowDriver::toplevels() {
  std::vector<Window> shown;
  ::Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &n)) return shown;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(display_, children[i], &a) && a.map_state == IsViewable && !a.override_redirect)
      shown.push_back(children[i]);
  }
  if (children) XFree(children);
  return shown;
}

// Returns the newer of two successive grabs that agree, or an empty picture if none did within the
// limit.
Pixels wait_until_still(WindowDriver& window, std::chrono::milliseconds limit, std::size_t animated_pixels) {
  Pixels last = window.grab();
  Pixels still;
  // Whether two grabs differ in no more than the pixels that may animate.
  const auto agree = [animated_pixels](const Pixels& a, const Pixels& b) {
    if (a.width != b.width || a.height != b.height) return false;
    std::size_t differ = 0;
    // Stops counting once the allowance is exceeded: with 50 animated pixels, 50 differences agree
    // and the 51st ends the loop.
    for (std::size_t i = 0; i < a.rgb.size() && differ <= animated_pixels; ++i) differ += a.rgb[i] != b.rgb[i];
    return differ <= animated_pixels;
  };
  eventually(
      [&] {
        std::this_thread::sleep_for(150ms);
        Pixels now = window.grab();
        // Two empty grabs would agree with each other, so a window not yet shown must be ruled out
        // explicitly.
        const bool same = !now.empty() && agree(now, last);
        last = std::move(now);
        if (same) still = last;
        return same;
      },
      limit);
  return still;
}

Pixels wait_for_change(WindowDriver& window, const Pixels& before, Area area, double share,
                       std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const bool changed = eventually(
      [&] {
        const Pixels now = window.grab();
        // The share must be exceeded, so 0 accepts a single changed pixel. An empty before picture
        // differs in size and so counts as fully changed.
        return !now.empty() && now.changed_share(before, area) > share;
      },
      limit);
  if (!changed) return {};
  // Settling gets the time left, but at least 5 s, so the call can outlast its limit: with 10 s
  // and a change after 8 s, it may wait 5 s more, not 2.
  return wait_until_still(window, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::max(end - std::chrono::steady_clock::now(), 
                                               std::chrono::steady_clock::duration(5s))));
}

// Reads the JSON array of strings that follows the last occurrence of mark, up to the end of its
// line.
std::vector<std::string> last_page_list(const std::string& log, std::string_view mark) {
  const auto at = log.rfind(mark);
  if (at == std::string::npos) return {};
  const auto begin = at + mark.size();
  // Without a closing newline the count is huge and substr stops at the end of the log. The false
  // turns off parse exceptions: a half-written line yields a non-array, hence an empty list.
  const auto list = nlohmann::json::parse(log.substr(begin, log.find('\n', begin) - begin), nullptr, false);
  return list.is_array() ? list.get<std::vector<std::string>>() : std::vector<std::string>{};
}

::testing::AssertionResult toasts_drawn(const App& app, XReader::Window main, const std::set<std::string>& codes) {
  // Works in two stages: first the page beside the toasts must show content, then the log must
  // report exactly the expected codes. Either failure carries the log.
  WindowDriver window(main);
  // Right of the shell's sidebar (which draws before the section's page and
  // grows with its labels up to 13rem) and left of the toasts: the General
  // page's sound rows there, onboarding's language list on its pages, which
  // have no sidebar.
  const Area page_text{210, 250, 190, 170};
  // A blank page has few colours; more than 16 in this area is taken as drawn content.
  if (!eventually([&] {
        const Pixels now = window.grab();
        return !now.empty() && now.colours(page_text) > 16;
      }, 120s))
    return ::testing::AssertionFailure() << "the page beside the toasts stays blank\n" << app.log();
  // Kept outside the polling so that the failure message can show the last set read.
  std::set<std::string> drawn;
  if (eventually([&] {
        const std::string log = app.log();
        // Without this check an empty set of expected codes would match before anything was
        // reported, since a missing mark also gives an empty list.
        if (log.find(kToastsDrawn) == std::string::npos) return false;
        const auto names = last_page_list(log, kToastsDrawn);
        // As a set, the order and repeats of the reported names don't matter.
        drawn = std::set<std::string>(names.begin(), names.end());
        return drawn == codes;
      }, 30s))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the toasts drawn last: " << ::testing::PrintToString(drawn) << "\n"
                                       << app.log();
}

}  // namespace vumo::testing
