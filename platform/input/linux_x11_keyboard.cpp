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
#include <X11/extensions/xtestproto.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <array>
#include <bitset>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/sync/echo_ledger.h"
#include "platform/input/keyboard.h"
#include "platform/input/x11_device_keys.h"
#include "platform/input/x11_keyboard_grab.h"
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

// Every client's XTest key requests, in the order the server carries them
// out, as a recording context of the keyboard's own shows them: what other
// programs did to the keys this keyboard holds since it pressed them. The
// keyboard listener reads the same requests, but on a thread of its own and
// a moment after the server; the keyboard reads this recording up to the
// server's present under its own server grab, so a press another program
// made just before one of its releases is never missed.
//
// The recording is enabled once, on a connection of its own, and takes
// requests only while the keyboard may hold a key from one batch to a later
// one (a paste chord's modifier): the keyboard's own connection registers
// every client with it before such a press and takes them off once nothing
// is held, so those changes come in order with the keyboard's keys and cost
// no wait, and nothing piles up while the keyboard is idle. `mark_present`
// sends a request of the keyboard's own that the recording also takes (the
// core protocol's no-operation, which nobody else has a use for), and
// `read_to_mark` reads the recording until that request shows: every
// request the server carried out before it has been read. The keyboard
// makes its other round trips in between (the user's keyboards' keys),
// while the mark travels.
class KeyRequestRecording {
 public:
  // What other clients did to a key after this keyboard's press of it.
  enum class Others { Nothing, Pressed, Released };

  // `control`: the keyboard's connection; `data`: a connection used for
  // nothing but the recording (taken over). Without the RECORD extension
  // the recording is unavailable: `start` does nothing and `read_to_mark`
  // returns false.
  KeyRequestRecording(Display* control, Display* data, XID own_client) : control_(control), data_(data), own_(own_client) {
    int opcode = 0, event = 0, error = 0, major = 0, minor = 0;
    if (!data_ || !XQueryExtension(control_, "RECORD", &opcode, &event, &error) ||
        !XRecordQueryVersion(control_, &major, &minor) ||
        !XQueryExtension(control_, "XTEST", &xtest_opcode_, &event, &error))
      return;
    context_ = XRecordCreateContext(control_, 0, nullptr, 0, nullptr, 0);
    XSync(control_, False);
    if (!context_) return;
    if (!XRecordEnableContextAsync(data_, context_, &KeyRequestRecording::on_record, reinterpret_cast<XPointer>(this)) ||
        !read_until([&] { return started_; }))
      return;
    enabled_ = true;
  }
  KeyRequestRecording(const KeyRequestRecording&) = delete;
  KeyRequestRecording& operator=(const KeyRequestRecording&) = delete;
  ~KeyRequestRecording() {
    if (enabled_) {
      XRecordDisableContext(control_, context_);
      XFlush(control_);
      read_until([&] { return ended_; });
    }
    if (context_) XRecordFreeContext(control_, context_);
    XSync(control_, False);
    if (data_) XCloseDisplay(data_);
  }

  bool running() const { return running_; }

  // Records every client's XTest requests from the keyboard's next request
  // on.
  void start() {
    if (!enabled_ || running_) return;
    XRecordProcessReplies(data_);  // what an earlier run left unread
    own_held_.reset();
    others_.fill(Others::Nothing);
    XRecordRange* range = XRecordAllocRange();
    if (!range) return;
    range->ext_requests.ext_major = {static_cast<unsigned char>(xtest_opcode_), static_cast<unsigned char>(xtest_opcode_)};
    range->ext_requests.ext_minor = {X_XTestFakeInput, X_XTestFakeInput};
    range->core_requests = {X_NoOperation, X_NoOperation};
    XRecordClientSpec clients = XRecordAllClients;
    running_ = XRecordRegisterClients(control_, context_, 0, &clients, 1, &range, 1) != 0;
    XFree(range);
  }

  // Records nothing more.
  void stop() {
    if (!running_) return;
    running_ = false;
    XRecordClientSpec clients = XRecordAllClients;
    XRecordUnregisterClients(control_, context_, &clients, 1);
    XFlush(control_);
  }

  // Marks the server's present in the recording.
  void mark_present() {
    if (!running_) return;
    ++marks_sent_;
    XNoOp(control_);
    XFlush(control_);
  }

  // Reads the recording up to the last mark: every request the server
  // carried out before it; false when it cannot (not recording, or the
  // server's answer is overdue). Under a server grab of the keyboard's, what
  // it read stays complete until the grab ends.
  bool read_to_mark() {
    if (!running_) return false;
    const auto marked = [&] { return marks_read_ >= marks_sent_; };
    XRecordProcessReplies(data_);
    if (marked()) return true;
    // The server writes out what it recorded when it has something else to
    // write: a reply of the keyboard's own (the keyboard's round trips
    // since the mark usually gave one).
    XSync(control_, False);
    if (read_until(marked)) return true;
    // The data connection may be in the middle of a reply: not used again.
    stop();
    enabled_ = false;
    return false;
  }

  // What other clients did to key `code` after this keyboard's recorded
  // press of it, as read so far; none when the recording has not shown
  // that press.
  std::optional<Others> others_since_own_press(unsigned code) const {
    if (code >= own_held_.size() || !own_held_[code]) return std::nullopt;
    return others_[code];
  }

 private:
  static constexpr auto kAnswerLimit = std::chrono::seconds(2);

  static void on_record(XPointer closure, XRecordInterceptData* data) {
    auto* self = reinterpret_cast<KeyRequestRecording*>(closure);
    switch (data->category) {
      case XRecordStartOfData: self->started_ = true; break;
      case XRecordEndOfData: self->ended_ = true; break;
      case XRecordFromClient: self->on_request(*data); break;
      default: break;
    }
    XRecordFreeData(data);
  }

  void on_request(const XRecordInterceptData& data) {
    const bool own = (data.id_base & XRecordIdBaseMask(control_)) == own_;
    if (const auto key = x11::injected_key(data, xtest_opcode_)) {
      if (key->keycode >= own_held_.size()) return;
      if (own) {
        own_held_[key->keycode] = key->down;
        others_[key->keycode] = Others::Nothing;
      } else if (own_held_[key->keycode]) {
        others_[key->keycode] = key->down ? Others::Pressed : Others::Released;
      }
      return;
    }
    const auto* request = reinterpret_cast<const xReq*>(data.data);
    if (own && data.data_len * 4 >= sizeof(xReq) && request->reqType == X_NoOperation) ++marks_read_;
  }

  // Reads the recording until `done` or until the server's answer is
  // overdue.
  template <typename Done>
  bool read_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    for (;;) {
      XRecordProcessReplies(data_);
      if (done()) return true;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(data_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  Display* control_;
  Display* data_;
  XID own_;
  int xtest_opcode_ = 0;
  XRecordContext context_ = 0;
  bool enabled_ = false;  // the data connection records
  bool running_ = false;  // every client is registered
  bool started_ = false;
  bool ended_ = false;
  std::uint64_t marks_sent_ = 0;
  std::uint64_t marks_read_ = 0;
  std::bitset<256> own_held_;         // keys whose press by this keyboard the recording showed, not yet released
  std::array<Others, 256> others_{};  // by key: what other clients last did to it since that press
};

class X11Keyboard final : public KeyboardSimulator {
 public:
  // `recording`: a second connection to the same display, for the
  // recording of other clients' key requests (none: the keyboard goes by
  // what the listener has read of them).
  // `focus`: a third connection, for `focused_window` (taken over).
  X11Keyboard(Display* display, Display* recording, Display* focus, std::shared_ptr<EchoLedger> own_keys,
              const X11KeyboardOptions& options)
      : display_(display),
        focus_display_(focus),
        own_keys_(std::move(own_keys)),
        devices_(display) {
    // The keyboard listeners tell this connection's XTest requests from
    // every other client's by the connection's resource base.
    source_ = XAllocID(display_) & XRecordIdBaseMask(display_);
    if (own_keys_) own_keys_->add_source(source_);
    requests_.emplace(display_, recording, source_);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    spares_.wake_on(wake_);
    grab_probe_.emplace(display_);
    watch_layout();
    spares_.held_back_by([this] { return grab_probe_->grabbed_elsewhere(); });
    spares_.set_waits(options.unasked_grace, options.answer_limit);
    if (!options.spare_record.empty()) {
      record_.emplace(options.spare_record, DisplayString(display_));
      record_->take_back(display_);
      spares_.keep_record(&*record_);
    }
  }
  ~X11Keyboard() override {
    let_others_in();
    release_all();
    spares_.release_all(display_);
    requests_.reset();
    if (own_keys_) own_keys_->remove_source(source_);
    grab_probe_.reset();
    devices_.close();
    XCloseDisplay(display_);
    XCloseDisplay(focus_display_);
    if (wake_ >= 0) ::close(wake_);
  }

  std::expected<void, std::string> send_tracked(std::span<const KeyEvent> events,
                                                const std::function<void(std::size_t)>& before_each) override {
    if (stopping_.load()) return std::unexpected(std::string(kStopped));
    (void)layout_changed();  // what changed before the batch is in the layout read now
    if (auto loaded = load_mapping(); !loaded) return loaded;
    // A key pressed here and kept down past the batch may be pressed by
    // other programs too before this keyboard lets go of it: their
    // requests are recorded from before the press on. A key pressed and
    // let go in one batch goes out in one write, with nobody's request
    // between.
    const bool holds_on = held_past(events);
    if (holds_on) requests_->start();
    XQueryKeymap(display_, down_);
    injection_down_ = devices_.injection_down();
    keyboards_down_.reset();
    pressed_before_batch_ = pressed_;
    // The spare keys left bound by an earlier batch are taken stock of
    // first: a character found on one of them is no key of the layout.
    spares_.take_stock(*layout_);
    const std::vector<x11::SpareSymbols> needs = spare_needs(events);
    spares_.start_batch(display_, *layout_, needs);
    // A typed text goes to the window that has the focus as it begins, or
    // stops: what comes after a window closed, or after the user moved
    // on, would type into another one.
    const bool typed = std::any_of(events.begin(), events.end(),
                                   [](const KeyEvent& e) { return e.kind == KeyEvent::Kind::Character; });
    const auto focus_now = [&] { return input_focus(display_).value_or(0); };  // 0: no window
    const std::uint64_t into = typed ? focus_now() : 0;
    unread_from_.reset();
    // The events before `read_to` the focused window has read: its client
    // said so after they went out.
    std::size_t read_to = 0;
    std::uint64_t catch_ups = spares_.catch_ups();
    const auto note_read = [&](std::size_t i) {
      if (spares_.catch_ups() == catch_ups) return;
      catch_ups = spares_.catch_ups();
      read_to = i;
    };
    const auto lost_focus = [&] {
      unread_from_ = read_to;
      return std::unexpected(std::string("the window being typed into lost the keyboard focus"));
    };
    std::expected<void, std::string> result;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const KeyEvent& e = events[i];
      note_read(i);
      if (stopping_.load()) {
        result = std::unexpected(std::string(kStopped));
        break;
      }
      if (typed && i > 0 && focus_now() != into) {
        result = lost_focus();
        break;
      }
      // The focus's round trip has read every notice the server sent
      // before it: a layout switched, or locked modifiers changed, since
      // the last event (which may have gone out under the new ones).
      if (typed && layout_changed()) {
        unread_from_ = i > 0 ? i - 1 : 0;
        result = std::unexpected(std::string("the keyboard layout changed while the text was typed"));
        break;
      }
      if (before_each) before_each(i);
      const auto rest = std::span(needs).subspan(i);
      result = e.kind == KeyEvent::Kind::Key ? send_key(e, rest) : send_character(e.character, rest);
      if (!result) break;
    }
    XSync(display_, False);
    bool may_wait = !holding_;
    if (typed && result && may_wait) {
      // The window reads the last keys in its own time: one that goes away
      // meanwhile has lost them. A window that cannot be asked is taken at
      // its word; one that does not answer keeps the spare keys bound for
      // now (`end_batch` waits no more).
      const auto caught_up = spares_.wait_for_client(display_, /*pace_unasked=*/false);
      may_wait = caught_up == x11::CaughtUp::Yes || caught_up == x11::CaughtUp::CannotAsk;
      note_read(events.size());
      if (caught_up != x11::CaughtUp::Yes && focus_now() != into) result = lost_focus();
    }
    spares_.end_batch(display_, may_wait);
    if (pressed_.none()) requests_->stop();
    return result;
  }

  std::optional<std::size_t> unread_from() const override { return unread_from_; }

 private:
  // Has the server tell this connection of every change of the active
  // group, the locked modifiers and the keymap.
  void watch_layout() {
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(display_, &opcode, &xkb_event_, &error, &major, &minor)) {
      xkb_event_ = -1;
      return;
    }
    constexpr unsigned long kMaps = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    XkbSelectEvents(display_, XkbUseCoreKbd, kMaps, kMaps);
    constexpr unsigned long kLocks = XkbGroupLockMask | XkbModifierLockMask;
    XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, kLocks, kLocks);
  }

  // Whether the group or the locked modifiers changed, or the keymap
  // beyond the spare keys this keyboard binds, since the last look: the
  // layout the batch plans with no longer says what windows read. A notice
  // of a new keymap also comes when the server's core keyboard takes the
  // keymap of another of its devices, the same as a rule: the keymap is
  // read again then, and compared.
  bool layout_changed() {
    if (xkb_event_ < 0) return false;
    bool locks = false, keymap = false;
    XEvent event;
    while (XCheckTypedEvent(display_, xkb_event_, &event)) {
      const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
      switch (xkb.any.xkb_type) {
        case XkbStateNotify:
          if (layout_ && (xkb.state.locked_group != layout_->group() || xkb.state.locked_mods != layout_->locked_mods()))
            locks = true;
          break;
        case XkbNewKeyboardNotify: keymap = true; break;
        case XkbMapNotify: keymap |= !own_map_change(xkb.map); break;
        default: break;
      }
    }
    if (locks) return true;
    if (!keymap || !layout_) return false;
    const auto now = x11::ActiveLayout::read(display_);
    return !now || !now->same_keys(*layout_, [&](KeyCode code) { return spares_.touched(code); });
  }

  // A change of the keymap that touches only keys the spare pool binds.
  bool own_map_change(const XkbMapNotifyEvent& map) const {
    constexpr unsigned kKeyParts = XkbKeySymsMask | XkbKeyActionsMask | XkbKeyBehaviorsMask |
                                   XkbExplicitComponentsMask | XkbModifierMapMask | XkbVirtualModMapMask;
    if (map.changed & ~kKeyParts) return false;
    const auto spares_only = [&](int first, int count) {
      for (int code = first; code < first + count; ++code)
        if (code < 0 || code > 255 || !spares_.touched(static_cast<KeyCode>(code))) return false;
      return true;
    };
    return spares_only(map.first_key_sym, map.num_key_syms) && spares_only(map.first_key_act, map.num_key_acts) &&
           spares_only(map.first_key_behavior, map.num_key_behaviors) &&
           spares_only(map.first_key_explicit, map.num_key_explicit) &&
           spares_only(map.first_modmap_key, map.num_modmap_keys) &&
           spares_only(map.first_vmodmap_key, map.num_vmodmap_keys);
  }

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
    // A batch under the hold kept its spare keys bound (the window cannot
    // show it read them while the server is held): they go once it has.
    spares_.end_batch(display_, /*may_wait=*/true);
  }

  bool keyboard_grabbed_elsewhere() override { return grab_probe_->grabbed_elsewhere(); }

  std::optional<std::uint64_t> focused_window() override {
    std::lock_guard lock(focus_mutex_);
    return input_focus(focus_display_);
  }

  void stop_sending() override {
    stopping_.store(true);
    const std::uint64_t one = 1;
    if (wake_ >= 0) (void)::write(wake_, &one, sizeof one);
  }

  static std::optional<std::uint64_t> input_focus(Display* display) {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == 0 || focus == PointerRoot) return std::nullopt;
    return static_cast<std::uint64_t>(focus);
  }

  bool fake(KeyCode code, bool press) { return press ? press_key(code) : release(code); }

  bool is_down(KeyCode code) const { return (down_[code / 8] & (1 << (code % 8))) != 0; }
  void set_down(KeyCode code, bool down) {
    const char bit = static_cast<char>(1 << (code % 8));
    down_[code / 8] = static_cast<char>(down ? down_[code / 8] | bit : down_[code / 8] & ~bit);
  }

  // The server keeps one state per key of the core keyboard for all the
  // devices behind it: a press of a key that is down already changes
  // nothing there, and a release lets go of it whoever holds it. So a key
  // someone else holds (the user on a keyboard, another program through
  // XTest) is neither pressed nor released here, and a key this process
  // pressed is left down, not released, while someone else holds it too
  // (the user's Ctrl pressed inside the paste chord's hold, say).
  bool press_key(KeyCode code) {
    if (!is_down(code) && injection_down_ && (*injection_down_)[code]) {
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
    if (is_down(code) && !pressed_[code]) return true;
    left_for_others_[code] = false;
    return send_fake(code, true);
  }

  // Sends the event, noted first: a listener may see it as soon as it is
  // sent. A press of a key that is already down, or a release of one that
  // is up, changes nothing the listeners follow and may never come back to
  // them; noted, it would wait for an echo and take the user's next event
  // of that key (one the listener has yet to read, say) for it.
  bool send_fake(KeyCode code, bool press) {
    if (own_keys_ && press != is_down(code)) {
      const std::uint64_t serial = own_keys_->note({code, press});
      if (press) press_serial_[code] = serial;
    }
    set_down(code, press);
    pressed_[code] = press;
    if (press) spares_.key_pressed();
    return XTestFakeKeyEvent(display_, code, press ? True : False, CurrentTime) != 0;
  }

  // Lets go of key `code` unless someone else holds it too. A key pressed
  // in an earlier batch (a paste chord's modifier, held while the window
  // takes the paste) may have been pressed by another program since: the
  // release is decided under a server grab, from every key request the
  // server carried out before it, so that a program's press that came in
  // the release's last moment is never let go. A key pressed and released
  // in one batch goes out in one write, with nobody's request between.
  bool release(KeyCode code) {
    if (!pressed_[code]) return true;
    const bool held_across = pressed_before_batch_[code] && requests_->running();
    const bool grab = held_across && !holding_;
    if (grab) XGrabServer(display_);
    if (held_across) {
      requests_->mark_present();
      keyboards_down_.reset();  // read under the grab, after the mark
    }
    bool sent = true;
    switch (holder(code, held_across)) {
      case Holder::Others:
        if (own_keys_) own_keys_->leave_down(code);
        pressed_[code] = false;
        break;
      case Holder::Nobody:
        // The other program's release let go of it, and of this press.
        set_down(code, false);
        pressed_[code] = false;
        break;
      case Holder::Us:
        sent = send_fake(code, false);
        break;
    }
    // After the release: no other request comes between the reading and it.
    if (grab) XUngrabServer(display_);
    return sent;
  }

  enum class Holder { Us, Others, Nobody };

  // Who holds the key `code`, which this keyboard pressed, down now besides
  // it: one of the user's keyboards, as the server says at this moment
  // (read once for a batch); or another XTest client that pressed it after
  // this keyboard's press, whether or not that client still runs (the
  // server keeps its key down), and nobody has let go of it since (the
  // XTest device every client shares has one state per key: a key another
  // client held there before this press kept this keyboard from pressing
  // it, or was down there alone and let go there first). Nobody: another
  // client's release has let go of it already. `marked`: the recording of
  // the key requests has been marked at the server's present, and is read
  // up to there; else (or when that fails) the keyboard listener's reading
  // of them, a moment behind the server, says whether another client
  // pressed the key, and the server whether it is still down.
  Holder holder(KeyCode code, bool marked) {
    if (!keyboards_down_) keyboards_down_ = devices_.keyboards_down();
    if ((*keyboards_down_)[code]) return Holder::Others;
    const bool read = marked && requests_->read_to_mark();
    if (const auto others = read ? requests_->others_since_own_press(code) : std::nullopt) {
      switch (*others) {
        case KeyRequestRecording::Others::Nothing: return Holder::Us;
        case KeyRequestRecording::Others::Pressed: left_for_others_[code] = true; return Holder::Others;
        case KeyRequestRecording::Others::Released: return Holder::Nobody;
      }
    }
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
      if (left_for_others_[code]) continue;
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
      const auto on_layout = layout_->character(c);
      if (!on_layout) return std::unexpected(fmt::format("no key of the layout gives {}", what));
      place = *on_layout;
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

  // Whether the batch presses a named key that it does not let go of.
  static bool held_past(std::span<const KeyEvent> events) {
    std::map<Key, int> held;
    for (const KeyEvent& e : events) {
      if (e.kind != KeyEvent::Kind::Key) continue;
      if (e.direction == KeyDirection::Press) ++held[e.key];
      if (e.direction == KeyDirection::Release && held[e.key] > 0) --held[e.key];
    }
    return std::any_of(held.begin(), held.end(), [](const auto& k) { return k.second > 0; });
  }

  static constexpr std::string_view kStopped = "typing was stopped";

  Display* display_;
  Display* focus_display_;  // `focused_window`'s, under `focus_mutex_`
  std::mutex focus_mutex_;
  std::atomic<bool> stopping_ = false;  // `stop_sending` was called
  int wake_ = -1;                       // readable once `stop_sending` was called
  std::optional<x11::SpareRecord> record_;
  std::optional<x11::KeyboardGrabProbe> grab_probe_;  // whether a grab holds the typed keys back
  std::optional<std::size_t> unread_from_;  // of the last batch, when its window went away
  int xkb_event_ = -1;  // the keyboard extension's event code; -1: no notices
  std::shared_ptr<EchoLedger> own_keys_;
  std::unique_ptr<x11::ActiveLayout> layout_;  // as the batch began
  x11::SparePool spares_;
  std::map<Key, KeyCode> pressed_spare_;  // named keys pressed through a spare key, until released
  char down_[32] = {};               // the core keyboard's keys held down, as this batch left them
  std::bitset<256> pressed_;         // the keys this keyboard holds down
  std::bitset<256> pressed_before_batch_;  // and held when this batch began
  std::bitset<256> left_for_others_;       // left down, not released, for a program the recording showed holding it
  std::array<std::uint64_t, 256> press_serial_{};  // by key: the serial of its press noted in `own_keys_`
  DeviceKeys devices_;
  std::uint64_t source_ = 0;         // this connection's resource base
  std::optional<KeyBits> injection_down_;  // the XTest device's keys at the start of the batch
  std::optional<KeyBits> keyboards_down_;  // the user's keyboards' keys, read at the batch's first release and again under a held key's grab
  bool holding_ = false;             // the server is grabbed (`keep_others_out`)
  std::optional<KeyRequestRecording> requests_;  // other clients' key requests while a key is held
};

}  // namespace

std::expected<std::unique_ptr<KeyboardSimulator>, std::string> open_x11_keyboard(const char* display_name,
                                                                                  std::shared_ptr<EchoLedger> own_keys,
                                                                                  X11KeyboardOptions options) {
  Display* display = XOpenDisplay(display_name);
  if (!display) return std::unexpected(std::string("cannot open the X display"));
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    return std::unexpected(std::string("the X server has no XTest extension"));
  }
  if (XExtCodes* codes = XAddExtension(display)) XESetError(display, codes->extension, ignore_error);
  // `focused_window` answers on a connection of its own while another
  // thread types on this one.
  Display* focus = XOpenDisplay(display_name);
  if (!focus) {
    XCloseDisplay(display);
    return std::unexpected(std::string("cannot open the X display"));
  }
  return std::make_unique<X11Keyboard>(display, XOpenDisplay(display_name), focus, std::move(own_keys), options);
}

}  // namespace vumo::platform
