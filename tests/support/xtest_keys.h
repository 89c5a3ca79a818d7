// Key presses through XTest on a connection of the test's own, for tests
// that drive global shortcuts on a private display (see x_display.h).
//
//   vumo::testing::XTestKeys keys;               // opens $DISPLAY
//   keys.press("Control_L"); keys.press("space");
//   keys.release("space"); keys.release("Control_L");
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <string>

namespace vumo::testing {

class XTestKeys {
 public:
  XTestKeys() : display_(XOpenDisplay(nullptr)) {}
  ~XTestKeys() {
    if (display_) XCloseDisplay(display_);
  }
  XTestKeys(const XTestKeys&) = delete;
  XTestKeys& operator=(const XTestKeys&) = delete;

  bool ok() const { return display_ != nullptr; }

  // Presses or releases the key of a keysym name ("space", "Control_L", "a");
  // false when the layout has no such key.
  bool press(const std::string& keysym_name) { return fake(keysym_name, true); }
  bool release(const std::string& keysym_name) { return fake(keysym_name, false); }

 private:
  bool fake(const std::string& name, bool down) {
    if (!display_) return false;
    const KeySym sym = XStringToKeysym(name.c_str());
    const KeyCode code = XKeysymToKeycode(display_, sym);
    if (code == 0) return false;
    XTestFakeKeyEvent(display_, code, down ? 1 : 0, CurrentTime);
    XSync(display_, 0);
    return true;
  }

  Display* display_;
};

}  // namespace vumo::testing
