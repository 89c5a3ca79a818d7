/*
 * Turns raw X data about keys into plain values. Both keys_down overloads unpack a server bitmap
 * into KeyBits, one from an opened device and one from a core key vector. The other functions tell
 * XTest devices apart by a property and pick immediate fake key events out of recorded client
 * requests.
 */
#include "platform/input/x11_device_keys.h"

#include <X11/Xproto.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/xtestproto.h>

#include <algorithm>

namespace vumo::platform::x11 {

bool is_xtest_device(Display* display, int device) {
  // Xlib keeps the atoms it has interned: a round trip only the first time.
  const Atom xtest = XInternAtom(display, "XTEST Device", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* value = nullptr;
  // Asking for zero length fetches no content; a missing property still returns Success, but with
  // type None.
  const bool has = XIGetProperty(display, device, xtest, 0, 0, False, AnyPropertyType, &type, &format, &items,
                                 &after, &value) == Success &&
                   type != None;
  if (value) XFree(value);
  return has;
}

std::optional<KeyBits> keys_down(Display* display, XDevice* device) {
  XDeviceState* state = device ? XQueryDeviceState(display, device) : nullptr;
  if (!state) return std::nullopt;
  KeyBits down;
  const XInputClass* c = state->data;
  for (int i = 0; i < state->num_classes; ++i) {
    if (c->c_class == KeyClass) {
      const auto* keys = reinterpret_cast<const XKeyState*>(c);
      // Keycode k is bit k % 8 of byte k / 8: keycode 38 is bit 6 of byte 4. The cap keeps k
      // inside KeyBits.
      for (int k = 0; k < std::min<int>(keys->num_keys, 256); ++k)
        if (keys->keys[k / 8] & (1 << (k % 8))) down[k] = true;
    }
    // Input classes lie packed with differing sizes, so each one's own length leads to the next.
    c = reinterpret_cast<const XInputClass*>(reinterpret_cast<const char*>(c) + c->length);
  }
  XFreeDeviceState(state);
  return down;
}

KeyBits keys_down(const char (&keymap)[32]) {
  KeyBits down;
  for (int k = 0; k < 256; ++k)
    if (keymap[k / 8] & (1 << (k % 8))) down[k] = true;
  return down;
}

std::optional<InjectedKey> injected_key(const XRecordInterceptData& data, int xtest_opcode) {
  // `data_len` counts 4-byte units; the size must be checked before the cast reads any request
  // field.
  if (xtest_opcode == 0 || data.category != XRecordFromClient || data.data_len * 4 < sizeof(xXTestFakeInputReq))
    return std::nullopt;
  const auto* request = reinterpret_cast<const xXTestFakeInputReq*>(data.data);
  if (request->reqType != xtest_opcode || request->xtReqType != X_XTestFakeInput ||
      (request->type != KeyPress && request->type != KeyRelease) || request->time != 0)
    return std::nullopt;
  return InjectedKey{request->detail, request->type == KeyPress, data.id_base};
}

}  // namespace vumo::platform::x11
