// XTest keyboard over its own Xlib connection.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>  // XConvertCase
#include <X11/Xlibint.h>  // XESetError
#undef min
#undef max
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/sync/echo_ledger.h"
#include "platform/input/keyboard.h"
#include "platform/input/x11_device_keys.h"
#include "platform/input/xkb_layout.h"

namespace vumo::platform {

std::string_view key_name(Key key) {
  switch (key) {
    case Key::Control: return "Control";
    case Key::Shift: return "Shift";
    case Key::Return: return "Return";
    case Key::Meta: return "Meta";
    case Key::V: return "V";
    case Key::Insert: return "Insert";
    case Key::Tab: return "Tab";
  }
  return "?";
}

namespace {

KeySym keysym_of(Key key) {
  switch (key) {
    case Key::Control: return XK_Control_L;
    case Key::Shift: return XK_Shift_L;
    case Key::Return: return XK_Return;
    case Key::Meta: return XK_Super_L;
    case Key::V: return XK_v;
    case Key::Insert: return XK_Insert;
    case Key::Tab: return XK_Tab;
  }
  return NoSymbol;
}

// The keysym X uses for a Unicode character: Latin-1 printable characters
// are their own keysym, every other one is 0x01000000 plus its code point.
KeySym keysym_of(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000u | static_cast<unsigned>(c));
}

// Failed requests on the keyboard's connection give their failure values
// (a device unplugged between listing and reading it, say); Xlib's default
// handler would end the process.
int ignore_error(Display*, xError*, XExtCodes*, int*) { return 1; }

using x11::KeyBits;

// The server's key state of the devices behind the core keyboard that
// XTest feeds: the XTest device every XTest client shares (its keys stay
// down after the core keyboard let go of them, when another device's
// release did), and the user's keyboards, each with a state of its own.
class DeviceKeys {
 public:
  explicit DeviceKeys(Display* display) : display_(display) {
    int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
    if (!XQueryExtension(display_, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display_, &major, &minor) != Success)
      return;
    // A client without a pointer of its own set sends to the server's
    // first master keyboard.
    int pointer = 0;
    if (!XIGetClientPointer(display_, None, &pointer)) pointer = 0;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
      if (pointer != 0 && devices[i].deviceid == pointer) master_ = devices[i].attachment;
      if (pointer == 0 && master_ < 0 && devices[i].use == XIMasterKeyboard) master_ = devices[i].deviceid;
    }
    for (int i = 0; i < count && injection_ == nullptr; ++i) {
      if (devices[i].use == XISlaveKeyboard && devices[i].attachment == master_ &&
          x11::is_xtest_device(display_, devices[i].deviceid))
        injection_ = open(devices[i].deviceid);
    }
    if (devices) XIFreeDeviceInfo(devices);
  }
  DeviceKeys(const DeviceKeys&) = delete;
  DeviceKeys& operator=(const DeviceKeys&) = delete;
  ~DeviceKeys() { close(); }

  // Lets go of the devices opened; called before the connection closes.
  void close() {
    for (auto& [id, device] : opened_) XCloseDevice(display_, device);
    opened_.clear();
    injection_ = nullptr;
  }

  // The keys down on the XTest device; none when the server cannot tell.
  std::optional<KeyBits> injection_down() {
    if (!injection_) return std::nullopt;
    return x11::keys_down(display_, injection_);
  }

  // The keys some other keyboard of the same core keyboard holds down now.
  KeyBits keyboards_down() {
    KeyBits down;
    if (master_ < 0) return down;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
      const XIDeviceInfo& info = devices[i];
      if (info.use != XISlaveKeyboard || info.attachment != master_ || !info.enabled) continue;
      if (injection_ && static_cast<XID>(info.deviceid) == injection_->device_id) continue;
      if (const auto keys = x11::keys_down(display_, open(info.deviceid))) down |= *keys;
    }
    if (devices) XIFreeDeviceInfo(devices);
    return down;
  }

 private:
  // The device by its number, opened once (numbers of devices unplugged
  // are given anew, to a device that is queried the same way).
  XDevice* open(int id) {
    if (auto known = opened_.find(id); known != opened_.end()) return known->second;
    XDevice* device = XOpenDevice(display_, static_cast<XID>(id));
    if (device) opened_[id] = device;
    return device;
  }

  Display* display_;
  int master_ = -1;  // the core keyboard this client's XTest keys go to
  XDevice* injection_ = nullptr;
  std::map<int, XDevice*> opened_;
};

class X11Keyboard final : public KeyboardSimulator {
 public:
  X11Keyboard(Display* display, std::shared_ptr<EchoLedger> own_keys)
      : display_(display), own_keys_(std::move(own_keys)), devices_(display) {
    // The keyboard listeners tell this connection's XTest requests from
    // every other client's by the connection's resource base.
    source_ = XAllocID(display_) & XRecordIdBaseMask(display_);
    if (own_keys_) own_keys_->add_source(source_);
  }
  ~X11Keyboard() override {
    let_others_in();
    release_all();
    spares_.release_all(display_);
    if (own_keys_) own_keys_->remove_source(source_);
    devices_.close();
    XCloseDisplay(display_);
  }

  std::expected<void, std::string> send_tracked(std::span<const KeyEvent> events,
                                                const std::function<void(std::size_t)>& before_each) override {
    if (auto loaded = load_mapping(); !loaded) return loaded;
    XQueryKeymap(display_, down_);
    injection_down_ = devices_.injection_down();
    keyboards_down_.reset();
    const std::vector<x11::SpareSymbols> needs = spare_needs(events);
    spares_.start_batch(display_, *layout_, needs);
    std::expected<void, std::string> result;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const KeyEvent& e = events[i];
      if (before_each) before_each(i);
      const auto rest = std::span(needs).subspan(i);
      result = e.kind == KeyEvent::Kind::Key ? send_key(e, rest) : send_character(e.character, rest);
      if (!result) break;
    }
    XSync(display_, False);
    spares_.end_batch(display_, !holding_);
    return result;
  }

 private:
  // The layout as windows read keys now: the user may have switched the
  // group or loaded another layout since the last batch.
  std::expected<void, std::string> load_mapping() {
    layout_ = x11::ActiveLayout::read(display_);
    if (!layout_) return std::unexpected(std::string("the X server's keyboard map cannot be read"));
    return {};
  }

  // For each event, the symbols of the spare key it needs (NoSymbol when
  // a key of the layout gives it).
  std::vector<x11::SpareSymbols> spare_needs(std::span<const KeyEvent> events) {
    std::vector<x11::SpareSymbols> needs;
    needs.reserve(events.size());
    for (const KeyEvent& e : events) {
      x11::SpareSymbols need{NoSymbol, NoSymbol};
      // A spare key gives both cases of a letter, as a letter's key does:
      // what Caps Lock does to it is then the same in every toolkit.
      KeySym lower = 0, upper = 0;
      KeySym sym = NoSymbol;
      if (e.kind == KeyEvent::Kind::Character) {
        if (!layout_->character(e.character)) sym = keysym_of(e.character);
      } else if (!is_modifier(e.key) && !layout_->key(keysym_of(e.key))) {
        sym = keysym_of(e.key);
      }
      if (sym != NoSymbol) {
        XConvertCase(sym, &lower, &upper);
        // A title-case letter is neither of its pair's cases.
        need = lower == sym || upper == sym ? x11::SpareSymbols{lower, upper} : x11::SpareSymbols{sym, sym};
      }
      needs.push_back(need);
    }
    return needs;
  }

  std::expected<bool, std::string> any_key_down() override {
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    for (char byte : keys)
      if (byte != 0) return true;
    return false;
  }

  void keep_others_out() override {
    if (holding_) return;
    holding_ = true;
    XGrabServer(display_);
  }

  void let_others_in() override {
    if (!holding_) return;
    holding_ = false;
    XUngrabServer(display_);
    XFlush(display_);
  }

  std::optional<std::uint64_t> focused_window() override {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    if (focus == 0 || focus == PointerRoot) return std::nullopt;
    return static_cast<std::uint64_t>(focus);
  }

  bool fake(KeyCode code, bool press) {
    // Noted first: a listener may see the event as soon as it is sent. A
    // press of a key that is already down, or a release of one that is up,
    // changes nothing the listeners follow and may never come back to them;
    // noted, it would wait for an echo and take the user's next event of
    // that key (one the listener has yet to read, say) for it.
    const auto byte = code / 8;
    const char bit = static_cast<char>(1 << (code % 8));
    const bool was_down = (down_[byte] & bit) != 0;
    // The server keeps one state per key of the core keyboard for all the
    // devices behind it: a press of a key that is down already changes
    // nothing there, and a release lets go of it whoever holds it. So a
    // key someone else holds (the user on a keyboard, another program
    // through XTest) is neither pressed nor released here, and a key this
    // process pressed is left down, not released, while someone else holds
    // it too (the user's Ctrl pressed inside the paste chord's hold, say).
    if (press && !was_down && injection_down_ && (*injection_down_)[code]) {
      // Down on the XTest device while the core keyboard has let go of it
      // (another device's release did): left down here for a user who has
      // let go since, or pressed by a program through XTest and let go of
      // by a keyboard since (`xdotool --clearmodifiers` putting back the
      // Ctrl the user then lets go of). Nobody holds it. A press there
      // would change nothing, and the chord would reach the window without
      // its modifier: the key is let go there first, for every XTest
      // client.
      if (own_keys_) (void)own_keys_->take_left_down(code);
      if (!XTestFakeKeyEvent(display_, code, False, CurrentTime)) return false;
      (*injection_down_)[code] = false;
    }
    if (press && was_down && !pressed_[code]) return true;
    if (!press && !pressed_[code]) return true;
    if (!press) {
      switch (holder(code)) {
        case Holder::Others:
          if (own_keys_) own_keys_->leave_down(code);
          pressed_[code] = false;
          return true;
        case Holder::Nobody:
          // The other program's release let go of it, and of this press.
          down_[byte] = static_cast<char>(down_[byte] & ~bit);
          pressed_[code] = false;
          return true;
        case Holder::Us:
          break;
      }
    }
    if (own_keys_ && press != was_down) {
      const std::uint64_t serial = own_keys_->note({code, press});
      if (press) press_serial_[code] = serial;
    }
    down_[byte] = static_cast<char>(press ? down_[byte] | bit : down_[byte] & ~bit);
    pressed_[code] = press;
    return XTestFakeKeyEvent(display_, code, press ? True : False, CurrentTime) != 0;
  }

  enum class Holder { Us, Others, Nobody };

  // Who holds the key `code`, which this keyboard pressed, down now besides
  // it: one of the user's keyboards, as the server says at this moment
  // (read once for a batch); or another XTest client that pressed it after
  // this keyboard's press, as the keyboard listener read their requests,
  // whether or not that client still runs (the server keeps its key down),
  // while the server still shows it down on the XTest device (the device
  // every XTest client shares: a key another client held there before this
  // press kept this keyboard from pressing it, or was down there alone and
  // let go there first). Nobody: another client's release has let go of it
  // already. The listener reads the other clients' requests a moment after
  // the server: a press that came in the last fraction of a millisecond
  // before this release, still unread, counts for nobody, and the release
  // lets go of it.
  Holder holder(KeyCode code) {
    if (!keyboards_down_) keyboards_down_ = devices_.keyboards_down();
    if ((*keyboards_down_)[code]) return Holder::Others;
    if (!own_keys_ || !own_keys_->held_by_others_since(code, press_serial_[code])) return Holder::Us;
    const auto injected = devices_.injection_down();
    if (!injected) return Holder::Others;
    return (*injected)[code] ? Holder::Others : Holder::Nobody;
  }

  std::vector<std::string> let_go_of_keys_left_down() override {
    const auto injected = devices_.injection_down();
    if (!injected) return {};
    char keymap[32] = {};
    XQueryKeymap(display_, keymap);
    // A key the core keyboard shows down is someone's (a keyboard's, or a
    // program's that pressed it through XTest, whether or not it still
    // runs); one down on the XTest device alone was let go of through
    // another device and is nobody's. Letting go of it there changes
    // nothing the core keyboard, and so any window or listener, sees.
    const KeyBits left = *injected & ~x11::keys_down(keymap);
    std::vector<std::string> names;
    for (unsigned code = 8; code < left.size(); ++code) {
      if (!left[code]) continue;
      if (own_keys_) (void)own_keys_->take_left_down(code);
      XTestFakeKeyEvent(display_, code, False, CurrentTime);
      const char* name = XKeysymToString(XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), 0, 0));
      names.push_back(name ? std::string(name) : fmt::format("keycode {}", code));
    }
    XSync(display_, False);
    return names;
  }

  // Lets go of every key pressed here, and of every key left down here for
  // the user's keyboard that no listener has let go of since, as far as it
  // is still down on the XTest device: nothing is left to let go of it once
  // this keyboard is gone. A key another program pressed through XTest
  // after this keyboard's press is that program's, as if it had pressed it
  // alone, and stays down: its own release lets go of it.
  void release_all() {
    const auto injected = devices_.injection_down();
    for (unsigned code = 8; code < pressed_.size(); ++code) {
      if (own_keys_ && own_keys_->held_by_others_since(code, press_serial_[code])) continue;
      const bool left = own_keys_ && own_keys_->take_left_down(code);
      if (!pressed_[code] && !left) continue;
      pressed_[code] = false;
      if (injected && !(*injected)[code]) continue;
      XTestFakeKeyEvent(display_, code, False, CurrentTime);
    }
    XSync(display_, False);
  }

  std::expected<void, std::string> press_release(KeyCode code, KeyDirection d, std::string_view what) {
    const bool ok = d == KeyDirection::Press     ? fake(code, true)
                    : d == KeyDirection::Release ? fake(code, false)
                                                 : fake(code, true) && fake(code, false);
    if (!ok) return std::unexpected(fmt::format("XTest refused the {} key event", what));
    return {};
  }

  // The key of a named key: one that gives it in the active group, else
  // one with it in another group (Ctrl with the key that has v in the Latin
  // group is a window's Ctrl+V, whichever group is active), else a spare
  // key bound to it for the moment (a layout with no Latin group).
  std::expected<void, std::string> send_key(const KeyEvent& e, std::span<const x11::SpareSymbols> needs) {
    KeyCode code = 0;
    if (needs.front().first == NoSymbol) {
      code = layout_->key(keysym_of(e.key)).value_or(0);
    } else if (e.direction != KeyDirection::Release) {
      auto spare = spares_.key_for(display_, *layout_, needs, !holding_);
      if (!spare) return std::unexpected(spare.error());
      code = *spare;
    } else {
      // The release of a spare key pressed in an earlier batch.
      code = pressed_spare_[e.key];
    }
    if (code == 0) return std::unexpected(fmt::format("no key for {} on the current layout", key_name(e.key)));
    if (e.direction == KeyDirection::Press) pressed_spare_[e.key] = needs.front().first == NoSymbol ? 0 : code;
    if (e.direction != KeyDirection::Release) spares_.pressed(code);
    return press_release(code, e.direction, key_name(e.key));
  }

  // The character through the key and level that give it in the active
  // group, with the level's modifiers held, else through a spare key bound
  // to it.
  std::expected<void, std::string> send_character(char32_t c, std::span<const x11::SpareSymbols> needs) {
    const std::string what = fmt::format("U+{:04X}", static_cast<unsigned>(c));
    x11::Placement place;
    if (needs.front().first == NoSymbol) {
      place = *layout_->character(c);
    } else {
      auto spare = spares_.key_for(display_, *layout_, needs, !holding_);
      if (!spare) return std::unexpected(spare.error());
      const auto on_spare = layout_->character_on(*spare, c);
      if (!on_spare) return std::unexpected(fmt::format("the spare key gives no {}", what));
      place = *on_spare;
    }
    std::vector<KeyCode> held;
    for (unsigned bit = 1; bit != 0 && bit <= place.mods; bit <<= 1) {
      if (!(place.mods & bit)) continue;
      const auto modifier = layout_->modifier_key(bit);
      if (!modifier || !fake(*modifier, true)) {
        for (auto it = held.rbegin(); it != held.rend(); ++it) fake(*it, false);
        return std::unexpected(fmt::format("cannot hold the modifier for {}", what));
      }
      held.push_back(*modifier);
    }
    spares_.pressed(place.code);
    auto typed = press_release(place.code, KeyDirection::Click, what);
    for (auto it = held.rbegin(); it != held.rend(); ++it) fake(*it, false);
    return typed;
  }

  static bool is_modifier(Key key) { return key == Key::Control || key == Key::Shift || key == Key::Meta; }

  Display* display_;
  std::shared_ptr<EchoLedger> own_keys_;
  std::unique_ptr<x11::ActiveLayout> layout_;  // as the batch began
  x11::SparePool spares_;
  std::map<Key, KeyCode> pressed_spare_;  // named keys pressed through a spare key, until released
  char down_[32] = {};               // the core keyboard's keys held down, as this batch left them
  std::bitset<256> pressed_;         // the keys this keyboard holds down
  std::array<std::uint64_t, 256> press_serial_{};  // by key: the serial of its press noted in `own_keys_`
  DeviceKeys devices_;
  std::uint64_t source_ = 0;         // this connection's resource base
  std::optional<KeyBits> injection_down_;  // the XTest device's keys at the start of the batch
  std::optional<KeyBits> keyboards_down_;  // the user's keyboards' keys, read at the batch's first release
  bool holding_ = false;             // the server is grabbed (`keep_others_out`)
};

}  // namespace

std::expected<std::unique_ptr<KeyboardSimulator>, std::string> open_x11_keyboard(const char* display_name,
                                                                                  std::shared_ptr<EchoLedger> own_keys) {
  Display* display = XOpenDisplay(display_name);
  if (!display) return std::unexpected(std::string("cannot open the X display"));
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    return std::unexpected(std::string("the X server has no XTest extension"));
  }
  if (XExtCodes* codes = XAddExtension(display)) XESetError(display, codes->extension, ignore_error);
  return std::make_unique<X11Keyboard>(display, std::move(own_keys));
}

}  // namespace vumo::platform
