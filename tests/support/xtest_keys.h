// Key presses through XTest on a connection of the test's own, for tests
// that drive global shortcuts on a private display (see x_display.h).
//
//   vumo::testing::XTestKeys keys;               // opens $DISPLAY
//   keys.press("Control_L"); keys.press("space");
//   keys.release("space"); keys.release("Control_L");
//
// `KeyboardDevice` presses keys on the server's own keyboard device instead,
// as a keyboard the user types on, and reads the key state the server keeps
// for the XTest device that every XTest client shares, and for the core
// keyboard.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/input/x11_device_keys.h"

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

class KeyboardDevice {
 public:
  KeyboardDevice() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    int count = 0;
    XDeviceInfo* devices = XListInputDevices(display_, &count);
    for (int i = 0; i < count; ++i) {
      if (devices[i].use != IsXExtensionKeyboard) continue;
      if (std::strcmp(devices[i].name, "Xvfb keyboard") == 0) keyboard_ = XOpenDevice(display_, devices[i].id);
      if (std::strcmp(devices[i].name, "Virtual core XTEST keyboard") == 0) xtest_ = XOpenDevice(display_, devices[i].id);
    }
    if (devices) XFreeDeviceList(devices);
  }
  ~KeyboardDevice() {
    for (XDevice* device : {keyboard_, xtest_})
      if (device) XCloseDevice(display_, device);
    if (display_) XCloseDisplay(display_);
  }
  KeyboardDevice(const KeyboardDevice&) = delete;
  KeyboardDevice& operator=(const KeyboardDevice&) = delete;

  bool ok() const { return keyboard_ && xtest_; }

  bool press(const std::string& keysym_name) { return fake(keysym_name, true); }
  bool release(const std::string& keysym_name) { return fake(keysym_name, false); }

  // The keysym names of the keys down on the XTest device.
  std::vector<std::string> down_on_xtest() {
    return names_of(platform::x11::keys_down(display_, xtest_).value_or(platform::x11::KeyBits{}));
  }
  // The keysym names of the keys down on the core keyboard, which every
  // window's key events follow.
  std::vector<std::string> down_on_core() {
    char keymap[32] = {};
    XQueryKeymap(display_, keymap);
    return names_of(platform::x11::keys_down(keymap));
  }

 private:
  std::vector<std::string> names_of(const platform::x11::KeyBits& keys) {
    std::vector<std::string> names;
    for (unsigned k = 8; k < keys.size(); ++k) {
      if (!keys[k]) continue;
      const char* name = XKeysymToString(XkbKeycodeToKeysym(display_, static_cast<KeyCode>(k), 0, 0));
      names.push_back(name ? name : std::to_string(k));
    }
    return names;
  }

  bool fake(const std::string& name, bool down) {
    if (!ok()) return false;
    const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(name.c_str()));
    if (code == 0) return false;
    XTestFakeDeviceKeyEvent(display_, keyboard_, code, down ? 1 : 0, nullptr, 0, CurrentTime);
    XSync(display_, 0);
    return true;
  }

  Display* display_;
  XDevice* keyboard_ = nullptr;
  XDevice* xtest_ = nullptr;
};

}  // namespace vumo::testing
