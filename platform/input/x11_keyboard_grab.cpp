#include "platform/input/x11_keyboard_grab.h"

namespace vumo::platform::x11 {

KeyboardGrabProbe::KeyboardGrabProbe(Display* display) : display_(display) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  window_ = XCreateWindow(display_, DefaultRootWindow(display_), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                          CWOverrideRedirect, &attributes);
}

KeyboardGrabProbe::~KeyboardGrabProbe() {
  if (window_ != None) XDestroyWindow(display_, window_);
}

bool KeyboardGrabProbe::grabbed_elsewhere() {
  if (window_ == None) return false;
  // The server checks for another client's grab first, then whether the
  // window is viewable; ours never is, so the grab is never taken.
  const int status = XGrabKeyboard(display_, window_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (status == GrabSuccess) XUngrabKeyboard(display_, CurrentTime);  // a server that skipped the check
  return status == AlreadyGrabbed || status == GrabFrozen;
}

}  // namespace vumo::platform::x11
