// The key state the X server keeps for each input device, and which device
// is the XTest device that every XTest client shares. Used by the XTest
// keyboard, the keyboard listener and the tests that look at the server's
// keys.
//
//   if (vumo::platform::x11::is_xtest_device(display, id)) ...
//   XDevice* device = XOpenDevice(display, id);
//   auto down = vumo::platform::x11::keys_down(display, device);   // by keycode
//
// Each call is one round trip on the caller's connection; a failed request
// (a device unplugged meanwhile) goes to that connection's error handler.
// Thread safety: as the connection's (Xlib's own locking, if any).
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/record.h>

#include <bitset>
#include <optional>

namespace vumo::platform::x11 {

// One bit per keycode.
using KeyBits = std::bitset<256>;

// Whether input device `device` (an XInput device number) is an XTest
// device: it carries the "XTEST Device" property.
bool is_xtest_device(Display* display, int device);

// The keys down on the opened device `device` now; none when the server
// cannot tell.
std::optional<KeyBits> keys_down(Display* display, XDevice* device);

// The keys down in a key vector as `XQueryKeymap` fills it.
KeyBits keys_down(const char (&keymap)[32]);

// A key event some client asked XTest for, as a recording of its requests
// (the RECORD extension, `XRecordFromClient`) shows it.
struct InjectedKey {
  unsigned keycode = 0;
  bool down = false;
  XID client = 0;  // the sending client's resource base
};

// The key event that the recorded request `data` asks for: an XTest
// `FakeInput` of a key (`xtest_opcode`: the extension's major opcode)
// carried out now. None for any other request, and for one with a delay,
// which the server records again when it carries it out.
std::optional<InjectedKey> injected_key(const XRecordInterceptData& data, int xtest_opcode);

}  // namespace vumo::platform::x11
