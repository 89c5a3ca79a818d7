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
#include <X11/extensions/record.h>  // XRecordIdBaseMask
#include <X11/extensions/xtestproto.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <array>
#include <bitset>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/sync/echo_ledger.h"
#include "platform/input/keyboard.h"
#include "platform/input/x11_device_keys.h"
#include "platform/input/x11_key_gate.h"
#include "platform/input/x11_keyboard_grab.h"
#include "platform/input/x11_text_watch.h"
#include "platform/input/record_file.h"
#include "platform/input/x11_window_reading.h"
#include "platform/input/x11_spare_keys.h"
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
// handler would end the process. The value Xlib returns for a request
// whose reply was swallowed here is the one set here: 0, a failure (left
// unset, a look at a window that has gone could read as a success).
int ignore_error(Display*, xError*, XExtCodes*, int* ret_code) {
  *ret_code = 0;
  return 1;
}
// The same for a failure Xlib reads outside a wait for a reply (a ping sent
// to a window that has just closed, read among the events), which it would
// otherwise hand to the process's error handler: Xlib's default one ends
// the process.
Bool ignore_wire_error(Display*, XErrorEvent*, xError*) { return False; }

using x11::KeyBits;

// The server's key state of the devices behind the core keyboard that
// XTest feeds: the XTest device every XTest client shares (its keys stay
// down after the core keyboard let go of them, when another device's
// release did), and the user's keyboards, each with a state of its own.
class DeviceKeys {
 public:
  explicit DeviceKeys(Display* display) : display_(display) {
    // 2.2, as the text's watch on the same connection asks (`x11::TextWatch`).
    int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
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

  // The XTest device's number; -1 when there is none.
  int injection_id() const { return injection_ ? static_cast<int>(injection_->device_id) : -1; }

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
  // `focus`: a second connection, for `focused_window`; `sweep`: a third,
  // for the spare keys let go between batches (both taken over).
  X11Keyboard(Display* display, Display* focus, Display* sweep, std::shared_ptr<EchoLedger> own_keys,
              const X11KeyboardOptions& options)
      : display_(display),
        focus_display_(focus),
        sweep_display_(sweep),
        own_keys_(std::move(own_keys)),
        devices_(display),
        watch_(display),
        fallback_(display),
        reading_(display),
        answer_limit_(options.answer_limit),
        grab_limit_(options.grab_limit) {
    // The keyboard listeners tell this connection's XTest requests from
    // every other client's by the connection's resource base.
    source_ = XAllocID(display_) & XRecordIdBaseMask(display_);
    if (own_keys_) own_keys_->add_source(source_);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    grab_probe_.emplace(display_);
    watch_layout();
    spares_.catch_up_with([this] { return window_caught_up(); });
    spares_.keep_for(options.spare_keep_limit);
    spares_.wait_with([this](std::chrono::steady_clock::time_point until) { return wait_for_spare(until); });
    if (!options.key_record.empty()) {
      key_record_.emplace(options.key_record, DisplayString(display_));
      let_go_of_recorded_keys();
    }
    if (!options.spare_record.empty()) {
      record_.emplace(options.spare_record, DisplayString(display_));
      // Keys a window without the ping may still read stay its.
      std::vector<x11::SpareRecord::Kept> kept;
      record_->take_back(display_, options.spare_keep_limit, &kept);
      spares_.keep_record(&*record_);
      spares_.adopt(kept, options.unread_before_start);
    }
    sweeper_ = std::thread([this] { sweep_spares(); });
  }
  ~X11Keyboard() override {
    {
      std::lock_guard lock(spare_mutex_);
      sweep_stop_ = true;
    }
    sweep_wake_.notify_one();
    sweeper_.join();
    XCloseDisplay(sweep_display_);
    let_others_in();
    release_all();
    spares_.release_all(display_);
    watch_.close();
    fallback_.close();
    reading_.end();
    if (key_record_) key_record_->clear();
    if (own_keys_) own_keys_->remove_source(source_);
    grab_probe_.reset();
    devices_.close();
    XCloseDisplay(display_);
    XCloseDisplay(focus_display_);
    if (wake_ >= 0) ::close(wake_);
  }

  std::expected<void, std::string> send_batch(std::span<const KeyEvent> events, const BatchHooks& hooks) override {
    const SpareLock lock(*this);
    if (stopping_.load()) return std::unexpected(std::string(x11::KeyGate::message(StopCause::Stopped)));
    // What changed before the batch is in the layout read now. Under the
    // hold, the layout read as it began serves while no notice says it
    // changed since (a change comes with one).
    const bool changed = layout_changed_since().has_value();
    if (!layout_ || !layout_read_for_hold_ || changed)
      if (auto loaded = load_mapping(); !loaded) return loaded;
    layout_read_for_hold_ = false;
    XQueryKeymap(display_, down_);
    injection_down_ = devices_.injection_down();
    // Read before the first key goes out: every event's presses and
    // releases then leave in one write, with no round trip between them,
    // so that no end of this process, however abrupt, leaves one of them
    // down.
    keyboards_down_ = devices_.keyboards_down();
    // The spare keys left bound by an earlier batch are taken stock of
    // first: a character found on one of them is no key of the layout.
    spares_.take_stock(display_, *layout_);
    const std::vector<x11::SpareSymbols> needs = spare_needs(events);
    // A typed text goes to the window that has the focus as it begins, or
    // stops: what comes after a window closed, or after the user moved
    // on, would type into another one.
    // (A text's batch of Tabs and Returns alone, the end of a text after a
    // pause say, is one too.)
    const bool typed = hooks.into || hooks.stopped ||
                       std::any_of(events.begin(), events.end(),
                                   [](const KeyEvent& e) { return e.kind == KeyEvent::Kind::Character; });
    const bool spared = std::any_of(needs.begin(), needs.end(), [](const auto& n) { return n.first != NoSymbol; });
    // The window's client is followed where it reads what is typed, or
    // where spare keys are pressed that it has to read before they go.
    const bool follows = (typed || spared) && !holding_;
    // A text continued after a wait goes on into the window it began in.
    const std::optional<::Window> into =
        typed && hooks.into ? std::optional<::Window>(*hooks.into)
        : typed || follows  ? input_focus(display_)
                            : std::nullopt;
    const bool provable = follows && reading_.follow(into);
    // A text goes on after a pause with the watch of its start: what the
    // user pressed meanwhile decides whether it may.
    const bool resumed = typed && hooks.into && paused_into_ == *hooks.into && watch_.active();
    paused_into_.reset();
    resumed_ = resumed;
    if (typed && into && !resumed) watch_.start(*into, devices_.injection_id(), grab_probe_->grabbed_elsewhere());
    if (!typed || !into) watch_.stop();
    // Under the hold, the window is asked once it ends (`let_others_in`).
    const std::optional<::Window> reader = into ? into : spared ? input_focus(display_) : std::nullopt;
    spares_.set_reader(reader.value_or(None), provable || holding_);
    spares_.tell_with(hooks.unread);
    if (!hooks.into) spares_.begin_text();
    typing_into_ = typed ? into : std::nullopt;
    stopped_ = &hooks.stopped;
    waiting_ = &hooks.waiting;
    told_.reset();
    sent_ = 0;
    unread_from_.reset();
    stop_cause_ = StopCause::NotStopped;
    last_wait_.reset();
    into_top_level_.reset();
    also_into_.reset();
    // Keys that leave in more than one write (a text: the focus is looked
    // at between its characters; spare keys bound between them) are
    // recorded before the first goes out, for a start after a crash.
    const bool recorded = (typed || spared) && !holding_ && key_record_;
    spares_.start_batch(display_, *layout_, needs);
    if (recorded) key_record_->write(keys_the_batch_may_press(events, needs));
    // Per event, the serial of the request that pressed its key (of its
    // last request where it presses none): a notice of a changed layout
    // names the last request the server had carried out, and so the first
    // event whose key went down under the new one. Nothing holds other
    // programs back between an event's requests: a change that comes
    // after its key's press and before its release (or its modifiers')
    // leaves the character it gave as it was.
    std::vector<unsigned long> last_request(events.size(), 0);
    std::expected<void, std::string> result;
    // Every stop of the batch is settled here: where its rest begins (a
    // window that went may not have read keys it got) and its words.
    const auto stop = [&](x11::KeyGate::Stop at) {
      at = x11::KeyGate::settle(at, {[this] { return window_gone(); }, reading_.proven()});
      unread_from_ = at.from;
      stop_cause_ = at.cause;
      result = std::unexpected(std::string(x11::KeyGate::message(at.cause)));
    };
    for (std::size_t i = 0; i < events.size(); ++i) {
      const KeyEvent& e = events[i];
      if (stop_asked()) {
        stop({StopCause::Stopped, i});
        break;
      }
      // The key, bound first where a spare one is needed: this may wait
      // for the window to show it read the keys before, or for a key kept
      // for another window, and happens before any key of the event goes
      // down. A text then goes at the window's pace: each key once it has
      // read the one before. So where it closes, what it read is known to
      // the key, and a key bound again is never one it has yet to read.
      last_wait_.reset();
      auto planned = plan(e, std::span(needs).subspan(i));
      std::optional<x11::CaughtUp> waited = std::exchange(last_wait_, std::nullopt);
      if (planned && typed && i > 0 && provable) waited = window_caught_up(/*surely=*/false);
      const bool wait_failed = !planned || (waited && *waited != x11::CaughtUp::Yes &&
                                            *waited != x11::CaughtUp::CannotAsk);
      if (typed) {
        // Every wait ends in the look right before the event's keys, which
        // follow its answer at once: nothing goes out once another window
        // has the focus (the window went), while the user holds a key, or
        // while a grab takes them. After a wait that failed it only judges.
        const LookAt at = i == 0 ? LookAt::First : LookAt::Next;
        if (const auto blocked = look_before_key(into, last_request, needs, i, at, /*may_wait=*/!wait_failed)) {
          stop(*blocked);
          break;
        }
      }
      if (wait_failed) {
        // The window is still there and focused: a grab held the keys back
        // too long, or it stopped answering; without a wait, the spare
        // keys a window without the ping leaves free have run out.
        if (waited == x11::CaughtUp::HeldBack) {
          stop({StopCause::KeyboardGrabbed, i});
        } else if (waited == x11::CaughtUp::Interrupted) {
          stop({StopCause::Stopped, i});
        } else if (waited == x11::CaughtUp::NoAnswer) {
          stop({StopCause::NoAnswer, i});
        } else if (!waited && needs[i].first != NoSymbol) {
          stop({StopCause::SpareKeysRunOut, i});
          result = std::unexpected(planned.error());
        } else {
          unread_from_ = i;
          result = std::unexpected(planned.error());
        }
        break;
      }
      if (hooks.before_each) hooks.before_each(i);
      key_pressed_at_.reset();
      result = send_planned(e, *planned);
      last_request[i] = key_pressed_at_.value_or(NextRequest(display_) - 1);
      if (typed) {
        sent_ = i + 1;
        reading_.mark(sent_);
        XFlush(display_);
      }
      if (!result) {
        unread_from_ = i;
        break;
      }
      sent_ = i + 1;
    }
    if (typed && result && !events.empty()) {
      // The last key has no look before another key to vouch for it.
      if (const auto blocked = look_before_key(into, last_request, needs, events.size(), LookAt::AfterLast))
        stop(*blocked);
    }
    XSync(display_, False);
    // A text stopped for a grab that has lasted its limit is told at once:
    // its spare keys stay bound for a later batch to let go, rather than
    // wait for answers the grab still holds back.
    bool may_wait = !holding_ && stop_cause_ != StopCause::KeyboardGrabbed;
    if (typed && result) {
      // The window reads the last keys in its own time: one that goes away
      // meanwhile has lost them, and a layout switched meanwhile changed
      // them.
      const x11::CaughtUp caught_up =
          provable ? window_caught_up(/*surely=*/false) : x11::CaughtUp::CannotAsk;
      // A window that cannot be asked and has gone by now may have gone
      // before it read anything: the whole text is the rest.
      if ((caught_up == x11::CaughtUp::NoAnswer || caught_up == x11::CaughtUp::CannotAsk) && window_gone()) {
        stop({StopCause::WindowClosed, events.size()});
      } else if (const auto from = first_under_new_layout(last_request, needs, events.size(), /*unread_too=*/true);
                 from && *from < events.size()) {
        // (A change after every key went out changed none of them.)
        stop({StopCause::LayoutChanged, *from});
      }
      may_wait = caught_up == x11::CaughtUp::Yes || caught_up == x11::CaughtUp::CannotAsk;
    }
    spares_.end_batch(display_, may_wait);
    // Nothing reads the window's answers between batches: they would pile
    // up on the connection.
    reading_.end();
    stopped_ = nullptr;
    waiting_ = nullptr;
    typing_into_.reset();
    resumed_ = false;
    if (typed && into && x11::KeyGate::pauses(stop_cause_)) {
      // What the user does until the text goes on decides whether it may.
      paused_into_ = into;
    } else {
      watch_.stop();
      fallback_.restore();
    }
    if (recorded && pressed_.none()) key_record_->write({});
    return result;
  }

  std::optional<std::size_t> unread_from() const override { return unread_from_; }
  StopCause stop_cause() const override { return stop_cause_; }

 private:
  // What event `i` of a text may do now, going into `into`, the window
  // focused as the text began: none when it may go. One round trip asks
  // for the focus and for other programs' grabs together, and brings every
  // event the server sent before it (`x11::TextWatch`): the user's presses
  // and clicks, the focus leaving the window, a grab that began and maybe
  // ended since. Each tells, by its serial, which keys went out after it.
  // `x11::KeyGate::judge` decides from what it found. Nobody is held back;
  // the event's keys follow the answer at once. While another program
  // holds the keyboard it looks again every few milliseconds, for at most
  // `grab_limit_` (not at all where `may_wait` does not hold: a wait
  // before it has failed). `at`: the batch's first look also looks at the
  // keys already held; the one after the last key vouches for what went
  // out before it.
  enum class LookAt { First, Next, AfterLast };
  std::optional<x11::KeyGate::Stop> look_before_key(std::optional<::Window> into,
                                                    std::span<const unsigned long> last_request,
                                                    std::span<const x11::SpareSymbols> needs, std::size_t i, LookAt at,
                                                    bool may_wait = true) {
    using Steady = std::chrono::steady_clock;
    std::optional<Steady::time_point> grab_since;
    // The first key a grab may have taken, as the looks so far found.
    std::optional<std::size_t> took;
    // The batch's first look brings the stamp of time that setting the
    // focus's fallback needs, rather than a round trip of its own.
    bool stamp = at == LookAt::First;
    for (;;) {
      x11::KeyGate::Look l;
      l.at = i;
      l.first = at == LookAt::First;
      l.after_last = at == LookAt::AfterLast;
      l.after = [&](unsigned long serial) { return first_after(serial, last_request, i); };
      l.took = took;
      l.stop_asked = stop_asked();
      if (!l.stop_asked) {
        l.keys_down = l.first && user_key_down();
        const bool stamped = std::exchange(stamp, false) && fallback_.stamp();
        const x11::KeyboardGrabProbe::Look look = grab_probe_->look_with_focus();
        watch_.read(look.serial);
        const x11::TextWatch::Seen& seen = watch_.seen();
        l.focused = look.focus != None && into && (look.focus == *into || look.focus == also_into_ || in_window(into));
        // Should the window go from here on, the focus falls back on none:
        // looked at again after that (what this look read stays seen).
        if (l.focused && !l.after_last && fallback_.hold(look.focus, look.revert, stamped)) continue;
        if (stamped && !(l.focused && !l.after_last)) fallback_.forget_stamp();
        // (After the last key the layout is looked at once the window has
        // read it.)
        if (!l.after_last) l.layout_changed = first_under_new_layout(last_request, needs, i);
        if (l.focused) {
          if (look.focus != *into) watch_.follow_also(look.focus);
          // A move within the window sent the keys there too.
          if (seen.focus_out) watch_.forget_focus_out();
        } else {
          l.left = earliest(seen.focus_out, seen.click);
          // A window manager focuses on a button's press.
          l.clicked_away = seen.click || x11::pointer_button_down(display_);
        }
        l.click = seen.click;
        l.key = seen.key;
        l.key_not_modifier = seen.key_not_modifier;
        l.key_grabbed = seen.key_grabbed;
        l.resumed = resumed_;
        l.grab = seen.grab;
        l.grabbed = look.grabbed;
        // A grab of the pointer without a button held may freeze the keys
        // in the server: they reach the window once it ends, so it is
        // waited out as a keyboard grab is, and takes none of them.
        l.held_back = look.grabbed || look.pointer_holds_keys;
        l.grab_outlasted = !may_wait || grab_limit_.count() <= 0 ||
                           (grab_since && Steady::now() - *grab_since >= grab_limit_);
      }
      const x11::KeyGate::Verdict verdict = x11::KeyGate::judge(l);
      if (verdict.keys_were_a_shortcuts) watch_.forget_keys();
      if (verdict.resume_judged) resumed_ = false;
      if (verdict.grab_over) watch_.forget_grab();
      took = verdict.took;
      if (!verdict.wait) return verdict.stop;
      if (!grab_since) {
        tell_waiting(Wait::Grab);
        grab_since = Steady::now();
      }
      // A moment, or until `stop_sending`.
      pollfd p{wake_, POLLIN, 0};
      (void)::poll(&p, wake_ >= 0 ? 1 : 0, static_cast<int>(kGateCheck.count()));
    }
  }

  // The earlier of two events' serials.
  static std::optional<unsigned long> earliest(std::optional<unsigned long> a, std::optional<unsigned long> b) {
    if (!a || !b) return a ? a : b;
    return static_cast<long>(*a - *b) <= 0 ? a : b;
  }

  // The first of the `sent` events whose key went out after the event of
  // serial `serial` (its request came later); `sent` when none did.
  static std::size_t first_after(unsigned long serial, std::span<const unsigned long> last_request, std::size_t sent) {
    for (std::size_t j = 0; j < sent; ++j)
      if (static_cast<long>(last_request[j] - serial) > 0) return j;
    return sent;
  }

  // Whether the focus is in the top-level window that holds `into` (a
  // click may move it from a subwindow to the top level, or back), asked
  // on `display`.
  bool in_window(std::optional<::Window> into, Display* display) {
    const auto focus = input_focus(display);
    if (!focus || !into) return false;
    if (*focus == *into || *focus == also_into_) return true;
    if (!into_top_level_) into_top_level_ = top_level(display, *into);
    if (*into_top_level_ == None || top_level(display, *focus) != *into_top_level_) return false;
    also_into_ = static_cast<::Window>(*focus);
    return true;
  }
  bool in_window(std::optional<::Window> into) { return in_window(into, display_); }

  // The child of the root window that holds `window` (its window
  // manager's frame, or itself); None when it is gone.
  static ::Window top_level(Display* display, ::Window window) {
    const ::Window root = DefaultRootWindow(display);
    for (;;) {
      ::Window its_root = None, parent = None, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display, window, &its_root, &parent, &children, &count)) return None;
      if (children) XFree(children);
      if (window == root || parent == root || parent == None) return window;
      window = parent;
    }
  }

  // Whether a key that this keyboard does not hold is down on the core
  // keyboard: one of the user's keyboards', or another program's pressed
  // through XTest.
  bool user_key_down() {
    char keymap[32] = {};
    XQueryKeymap(display_, keymap);
    return (x11::keys_down(keymap) & ~pressed_).any();
  }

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
  // beyond the spare keys this keyboard binds, or a keymap loaded undid
  // their bindings, since the last look: the
  // layout the batch plans with no longer says what windows read. Gives
  // the serial of the first such notice (the last of this connection's
  // requests the server had carried out then). A notice of a new keymap
  // also comes when the server's core keyboard takes the keymap of
  // another of its devices, the same as a rule: the keymap is read again
  // then, and compared. `group_only` (when given) tells whether only the
  // active group changed, which no spare key's binding reads.
  std::optional<unsigned long> layout_changed_since(bool* group_only = nullptr) {
    if (group_only) *group_only = false;
    if (xkb_event_ < 0) return std::nullopt;
    const auto changed = layout_notices(group_only);
    // The window's answers before the notices taken tell what it read
    // under the old layout; notices that changed nothing tell nothing.
    if (!changed) reading_.forget_notice();
    return changed;
  }

  std::optional<unsigned long> layout_notices(bool* group_only) {
    (void)reading_.proven();
    // `own`: a change of the spare keys alone, this keyboard's as a rule,
    // but another program's (a keymap loaded that leaves every other key
    // as it was) looks the same.
    std::optional<unsigned long> locks, keymap, own;
    bool mods_changed = false;
    XEvent event;
    while (XCheckTypedEvent(display_, xkb_event_, &event)) {
      const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
      const auto first = [&](std::optional<unsigned long>& at) {
        if (!at) at = xkb.any.serial;
      };
      switch (xkb.any.xkb_type) {
        case XkbStateNotify:
          if (layout_ && (xkb.state.locked_group != layout_->group() || xkb.state.locked_mods != layout_->locked_mods())) {
            first(locks);
            mods_changed = mods_changed || xkb.state.locked_mods != layout_->locked_mods();
          }
          break;
        case XkbNewKeyboardNotify: first(keymap); break;
        case XkbMapNotify: first(own_map_change(xkb.map) ? own : keymap); break;
        default: break;
      }
    }
    keymap_changed_ = false;
    spares_lost_ = false;
    if (locks && (!keymap || *locks <= *keymap)) {
      if (group_only) *group_only = !mods_changed && !keymap;
      return locks;
    }
    if ((!keymap && !own) || !layout_) return locks;
    const auto earliest = [&](unsigned long at) { return locks ? std::min(*locks, at) : at; };
    const auto now = x11::ActiveLayout::read(display_);
    if (keymap && (!now || !now->same_keys(*layout_, [&](KeyCode code) { return spares_.touched(code); }))) {
      keymap_changed_ = true;
      return earliest(*keymap);
    }
    // The same keymap loaded again (a layout switcher, a settings daemon, a
    // keyboard plugged in, a dumped keymap put back) undoes the spare keys'
    // bindings and nothing else: a spare key pressed from then on gives
    // nothing, or what the keymap put back.
    if (now && !spares_.intact(*now)) {
      keymap_changed_ = true;
      spares_lost_ = true;
      return earliest(keymap ? *keymap : *own);
    }
    if (group_only) *group_only = !mods_changed;
    return locks;
  }

  // After the events before `upto` went out: the first of them the window
  // read under another layout than the one planned (its requests came
  // after the change), `upto` when the change came after them all; none
  // when nothing changed. With `unread_too` (and always for a window that
  // cannot be asked), where a keymap was loaded, the
  // first it had not shown it read as the change came, where that is
  // earlier: an Xlib client fetches the new keymap as it reads the notice,
  // and translates keys it has yet to handle under the new one (the text's
  // last keys, while the typing waits for them to be read). A key event
  // carries the group and the modifiers it went out with: a switch of them
  // changes nothing sent before. Nothing holds other programs back between
  // the look before a key and the key: a switch of the group alone can
  // come between them, and leaves what a spare key gives as it was
  // (`spare`: per event, whether it went out through one). Where the
  // keymap loaded undid only the spare keys' bindings, only the events
  // through them are lost: the first sent after the change, or with
  // `unread_too` the first the window had not shown it read as the notice
  // came.
  std::optional<std::size_t> first_under_new_layout(std::span<const unsigned long> last_request,
                                                    std::span<const x11::SpareSymbols> spare, std::size_t upto,
                                                    bool unread_too = false) {
    bool group_only = false;
    const auto changed = layout_changed_since(&group_only);
    if (!changed) return std::nullopt;
    const auto through_spare = [&](std::size_t j) { return spare[j].first != NoSymbol; };
    std::size_t first = upto;
    for (std::size_t j = 0; j < upto; ++j)
      if (last_request[j] > *changed && !(group_only && through_spare(j)) && !(spares_lost_ && !through_spare(j))) {
        first = j;
        break;
      }
    // A window that cannot show what it read may read any key sent before
    // the notice after it, under the new keymap: none counts as read.
    const bool blind = !reading_.askable();
    const std::optional<std::size_t> read = blind ? std::optional<std::size_t>(0) : reading_.proven_at_notice();
    if (read && (unread_too || blind) && keymap_changed_) {
      std::size_t j = std::min(first, *read);
      while (spares_lost_ && j < first && !through_spare(j)) ++j;
      first = j;
    }
    return first;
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
    // While a text waits for the keys, what they were is read as they come.
    const unsigned long before = NextRequest(display_);
    XQueryKeymap(display_, keys);
    if (paused_into_) watch_.read(before);
    for (char byte : keys)
      if (byte != 0) return true;
    return false;
  }

  void keep_others_out() override {
    const SpareLock lock(*this);
    if (holding_) return;
    // A chord on a keyboard that lacks one of its keys (no V in any group)
    // presses a spare key bound to it: bound, and recorded, before the
    // look at the keys, since nothing may wait for the disk between that
    // look and the chord.
    (void)layout_changed_since();
    if (load_mapping()) {
      layout_read_for_hold_ = true;
      spares_.take_stock(display_, *layout_);
      const KeyEvent chord_keys[] = {KeyEvent::key_event(Key::V, KeyDirection::Click),
                                     KeyEvent::key_event(Key::Insert, KeyDirection::Click),
                                     KeyEvent::key_event(Key::Return, KeyDirection::Click)};
      std::vector<x11::SpareSymbols> needs = spare_needs(chord_keys);
      std::erase_if(needs, [](const x11::SpareSymbols& need) { return need.first == NoSymbol; });
      if (!needs.empty()) spares_.start_batch(display_, *layout_, needs);
    }
    holding_ = true;
    spares_.defer_records(true);
  }

  void let_others_in() override {
    const SpareLock lock(*this);
    if (!holding_) return;
    holding_ = false;
    layout_read_for_hold_ = false;
    XFlush(display_);
    spares_.defer_records(false);
    // A batch under the hold kept its spare keys bound (nothing is waited
    // for between the look and the chord): they go once the window has
    // shown it read them. The chord's caller is the main thread, which
    // never waits long for a window: one that takes longer (busy, hung)
    // leaves them to a later batch.
    if (spares_.any_bound()) {
      const auto focus = input_focus(display_);
      spares_.set_reader(focus.value_or(None), reading_.follow(focus));
      const auto limit = std::exchange(answer_limit_, std::min(answer_limit_, kHoldReadLimit));
      spares_.end_batch(display_, /*may_wait=*/true);
      answer_limit_ = limit;
      reading_.end();
    }
  }

  bool keyboard_grabbed_elsewhere() override { return grab_probe_->grabbed_elsewhere(); }

  std::optional<std::uint64_t> focused_window() override {
    std::lock_guard lock(focus_mutex_);
    return input_focus(focus_display_);
  }

  void end_text() override {
    paused_into_.reset();
    watch_.stop();
    fallback_.restore();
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
    if (press) watch_.own_press(code);
    return XTestFakeKeyEvent(display_, code, press ? True : False, CurrentTime) != 0;
  }

  // Lets go of key `code` unless someone else holds it too.
  bool release(KeyCode code) {
    if (!pressed_[code]) return true;
    switch (holder(code)) {
      case Holder::Others:
        if (own_keys_) own_keys_->leave_down(code);
        pressed_[code] = false;
        return true;
      case Holder::Nobody:
        // The other program's release let go of it, and of this press.
        set_down(code, false);
        pressed_[code] = false;
        return true;
      case Holder::Us: break;
    }
    return send_fake(code, false);
  }

  enum class Holder { Us, Others, Nobody };

  // Who holds the key `code`, which this keyboard pressed, down now besides
  // it: one of the user's keyboards, as the server said at the batch's
  // start; or another XTest client that pressed it after this keyboard's
  // press, as the keyboard listener has read (a moment behind the server),
  // whether or not that client still runs (the server keeps its key down),
  // and nobody has let go of it since (the XTest device every client
  // shares has one state per key). Nobody: another client's release has
  // let go of it already.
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
    const auto pressed = [&] {
      const bool ok = fake(code, true);
      key_pressed_at_ = NextRequest(display_) - 1;
      return ok;
    };
    const bool ok = d == KeyDirection::Press     ? pressed()
                    : d == KeyDirection::Release ? fake(code, false)
                                                 : pressed() && fake(code, false);
    if (!ok) return std::unexpected(fmt::format("XTest refused the {} key event", what));
    return {};
  }

  // An event's key, and the level modifiers to hold while it is pressed.
  struct Planned {
    KeyCode code = 0;
    unsigned mods = 0;
    std::string what;  // for errors
  };

  // The key of an event. A named key: one that gives it in the active
  // group, else one with it in another group (Ctrl with the key that has v
  // in the Latin group is a window's Ctrl+V, whichever group is active),
  // else a spare key bound to it for the moment (a layout with no Latin
  // group). A character: the key and level that give it in the active
  // group, else a spare key bound to it. Binding a spare key may wait for
  // the window to show it has read the earlier presses of that keycode.
  std::expected<Planned, std::string> plan(const KeyEvent& e, std::span<const x11::SpareSymbols> needs) {
    const bool spare = needs.front().first != NoSymbol;
    if (e.kind == KeyEvent::Kind::Key) {
      Planned planned{0, 0, std::string(key_name(e.key))};
      if (!spare) {
        planned.code = layout_->key(keysym_of(e.key)).value_or(0);
      } else if (e.direction != KeyDirection::Release) {
        auto code = spares_.key_for(display_, *layout_, needs, !holding_);
        if (!code) return std::unexpected(code.error());
        planned.code = *code;
      } else {
        // The release of a spare key pressed in an earlier batch.
        planned.code = pressed_spare_[e.key];
      }
      if (planned.code == 0)
        return std::unexpected(fmt::format("no key for {} on the current layout", key_name(e.key)));
      return planned;
    }
    const std::string what = fmt::format("U+{:04X}", static_cast<unsigned>(e.character));
    std::optional<x11::Placement> place;
    if (!spare) {
      place = layout_->character(e.character);
      if (!place) return std::unexpected(fmt::format("no key of the layout gives {}", what));
    } else {
      auto code = spares_.key_for(display_, *layout_, needs, !holding_);
      if (!code) return std::unexpected(code.error());
      place = layout_->character_on(*code, e.character);
      if (!place) return std::unexpected(fmt::format("the spare key gives no {}", what));
    }
    for (unsigned bit = 1; bit != 0 && bit <= place->mods; bit <<= 1)
      if ((place->mods & bit) && !layout_->modifier_key(bit))
        return std::unexpected(fmt::format("cannot hold the modifier for {}", what));
    return Planned{place->code, place->mods, what};
  }

  // The planned event's keys: the level modifiers held around the key.
  std::expected<void, std::string> send_planned(const KeyEvent& e, const Planned& planned) {
    if (e.kind == KeyEvent::Kind::Key) {
      if (e.direction == KeyDirection::Press) pressed_spare_[e.key] = layout_->key(keysym_of(e.key)) ? 0 : planned.code;
      if (e.direction != KeyDirection::Release) spares_.pressed(planned.code);
      return press_release(planned.code, e.direction, planned.what);
    }
    std::vector<KeyCode> held;
    for (unsigned bit = 1; bit != 0 && bit <= planned.mods; bit <<= 1) {
      if (!(planned.mods & bit)) continue;
      const auto modifier = layout_->modifier_key(bit);
      if (!modifier || !fake(*modifier, true)) {
        for (auto it = held.rbegin(); it != held.rend(); ++it) fake(*it, false);
        return std::unexpected(fmt::format("cannot hold the modifier for {}", planned.what));
      }
      held.push_back(*modifier);
    }
    spares_.pressed(planned.code);
    auto typed = press_release(planned.code, KeyDirection::Click, planned.what);
    for (auto it = held.rbegin(); it != held.rend(); ++it) fake(*it, false);
    return typed;
  }

  static bool is_modifier(Key key) { return key == Key::Control || key == Key::Shift || key == Key::Meta; }

  // Tells the batch's caller, once per kind, what its text waits for.
  void tell_waiting(Wait wait) {
    if (!waiting_ || !*waiting_ || told_[static_cast<std::size_t>(wait)]) return;
    told_[static_cast<std::size_t>(wait)] = true;
    (*waiting_)(wait);
  }

  // Whether the user cancelled, or the application ends.
  bool stop_asked() const { return stopping_.load() || (stopped_ && *stopped_ && (*stopped_)()); }

  // Waits until the focused window's client has read every event of the
  // batch sent so far (see `x11::WindowReading::wait_for`): surely, also
  // where a grab held keys back (before a spare key is bound again), or as
  // its answers say (the pace of a text).
  // A wait for a text's window ends, NoAnswer, as the focus leaves it: the
  // text would go on into another window. The focus is asked for only once
  // the wait has lasted `kGateCheck`, and then every `kGateCheck`: a window
  // that keeps pace answers before, and the look before the next key reads
  // the focus anyway; a round trip each time the window's answers wake the
  // wait would cost a text several a key.
  // A grab that holds the keys back is waited out for `grab_limit_`, as
  // before a key, not for as long as a busy window (HeldBack).
  // The caller is told of a wait that lasts (`BatchHooks::waiting`).
  x11::CaughtUp window_caught_up(bool surely = true) {
    const auto began = std::chrono::steady_clock::now();
    auto focus_look = began + kGateCheck;
    const auto stopped = [this, began, &focus_look] {
      const auto now = std::chrono::steady_clock::now();
      if (now - began >= kTellWindowWaitAfter) tell_waiting(Wait::Window);
      if (stop_asked()) return true;
      if (now < focus_look) return false;
      focus_look = now + kGateCheck;
      return focus_moved();
    };
    const auto held_back = [this] {
      const bool held = grab_probe_->events_held_back();
      if (held) tell_waiting(Wait::Grab);
      return held;
    };
    const x11::CaughtUp caught_up =
        reading_.wait_for(sent_, answer_limit_, wake_, stopped,
                          surely ? std::function<bool()>(held_back) : std::function<bool()>(), grab_limit_);
    last_wait_ = caught_up == x11::CaughtUp::Interrupted && !stop_asked() ? x11::CaughtUp::NoAnswer : caught_up;
    return *last_wait_;
  }

  // The spare pool is the batch's while one is sent, and the sweeper's
  // between batches; the sweeper looks again once the lock is let go.
  class SpareLock {
   public:
    explicit SpareLock(X11Keyboard& keyboard) : keyboard_(keyboard), lock_(keyboard.spare_mutex_) {}
    ~SpareLock() {
      keyboard_.sweep_due_ = true;
      lock_.unlock();
      keyboard_.sweep_wake_.notify_one();
    }

   private:
    X11Keyboard& keyboard_;
    std::unique_lock<std::mutex> lock_;
  };

  // Between batches, on a connection of its own: lets go of the spare keys
  // kept for windows without the ping once their time has run out, or at
  // once when their window has gone (looked at every second while any is
  // kept), so that the keymap is the user's again without waiting for the
  // next text. Never while a chord's look and keys are held together.
  void sweep_spares() {
    std::unique_lock lock(spare_mutex_);
    for (;;) {
      const auto next = spares_.next_time_out();
      const auto woken = [&] { return sweep_stop_ || sweep_due_; };
      if (next)
        sweep_wake_.wait_until(lock, std::min(*next, std::chrono::steady_clock::now() + kSweepLook), woken);
      else
        sweep_wake_.wait(lock, woken);
      if (!sweep_stop_) {
        sweep_due_ = false;
        if (!holding_) spares_.let_go_of_unheld(sweep_display_);
      }
      // Told outside the lock: the caller may take its own locks there.
      // What the last batch owes is told also at the end.
      if (auto tells = spares_.take_tells(); !tells.empty()) {
        lock.unlock();
        for (const auto& tell : tells) tell();
        lock.lock();
      }
      if (sweep_stop_) break;
    }
  }

  // Waits until `until` for a spare key kept for another window, or for an
  // earlier text, to be let go: false as soon as the text is to stop (the
  // user cancelled, the application ends, the focus left the window).
  bool wait_for_spare(std::chrono::steady_clock::time_point until) {
    // The key is kept for a window to read an earlier text's presses of it.
    tell_waiting(Wait::Window);
    for (;;) {
      if (stop_asked() || focus_moved()) return false;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd p{wake_, POLLIN, 0};
      (void)::poll(&p, wake_ >= 0 ? 1 : 0, static_cast<int>(std::min(left, kGateCheck).count()));
    }
  }

  // Whether the focus has left the top-level window a text is typed into
  // (a click within it moves nothing). Asked on the focus connection: a
  // round trip on the typing one would read the window's answers off its
  // socket into the queue while a wait for them looks at the socket.
  bool focus_moved() {
    if (!typing_into_) return false;
    std::lock_guard lock(focus_mutex_);
    return !in_window(typing_into_, focus_display_);
  }

  // Whether the window the batch types into has gone.
  bool window_gone() { return reading_.gone(); }

  // Every key the batch may press, and so leave down if this process ends
  // in the middle of it: each event's key and the level modifiers its
  // character needs held, and for characters on spare keys, the keycodes
  // bound for the batch and Shift (their second level). Nothing else: a
  // start after a crash lets go of what is named here, and another
  // program may hold any other key through XTest.
  std::vector<KeyCode> keys_the_batch_may_press(std::span<const KeyEvent> events,
                                                std::span<const x11::SpareSymbols> needs) {
    std::bitset<256> keys;
    const auto hold = [&](unsigned mods) {
      for (unsigned bit = 1; bit != 0 && bit <= mods; bit <<= 1)
        if (const auto modifier = (mods & bit) ? layout_->modifier_key(bit) : std::nullopt) keys[*modifier] = true;
    };
    bool spare = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const KeyEvent& e = events[i];
      if (needs[i].first != NoSymbol) {
        spare = true;
        continue;
      }
      if (e.kind == KeyEvent::Kind::Key) {
        if (const auto code = layout_->key(keysym_of(e.key))) keys[*code] = true;
        continue;
      }
      if (const auto place = layout_->character(e.character)) {
        keys[place->code] = true;
        hold(place->mods);
      }
    }
    if (spare) {
      hold(ShiftMask);
      for (const KeyCode code : spares_.bound_keys()) keys[code] = true;
    }
    std::vector<KeyCode> codes;
    for (unsigned code = 8; code < keys.size(); ++code)
      if (keys[code]) codes.push_back(static_cast<KeyCode>(code));
    return codes;
  }

  // At the start: lets go, on the XTest device, of every key an earlier
  // run recorded before a text and left down there (a crash in the middle
  // of it); a key it did not record is someone else's and stays. The
  // record is emptied; another display's is left as it is.
  void let_go_of_recorded_keys() {
    const auto recorded = key_record_->read();
    if (!recorded) return;
    if (recorded && !recorded->empty()) {
      if (const auto injected = devices_.injection_down()) {
        for (const unsigned code : *recorded) {
          if (code >= injected->size() || !(*injected)[code]) continue;
          if (own_keys_) (void)own_keys_->take_left_down(static_cast<KeyCode>(code));
          XTestFakeKeyEvent(display_, code, False, CurrentTime);
        }
        XSync(display_, False);
      }
    }
    key_record_->write({});
  }

  // How long the paste chord's hold waits at most for the window to show
  // it read a spare key: a moment the main thread can spare.
  static constexpr std::chrono::milliseconds kHoldReadLimit{200};

  // How often a text that waits for the user's keys, another program's
  // grab or the window looks again.
  static constexpr std::chrono::milliseconds kGateCheck{10};

  Display* display_;
  Display* focus_display_;  // `focused_window`'s, under `focus_mutex_`
  Display* sweep_display_;  // the sweeper's
  std::mutex spare_mutex_;  // over `spares_`, `record_` and `holding_`
  std::condition_variable sweep_wake_;
  bool sweep_due_ = false;   // a batch has ended since the sweeper last looked
  bool sweep_stop_ = false;  // the keyboard ends
  std::thread sweeper_;      // `sweep_spares`
  // How often the sweeper looks whether a window keys are kept for has gone
  // (or its process is stopped).
  static constexpr std::chrono::milliseconds kSweepLook = x11::SparePool::kLookEvery;
  std::mutex focus_mutex_;
  std::atomic<bool> stopping_ = false;  // `stop_sending` was called
  int wake_ = -1;                       // readable once `stop_sending` was called
  const std::function<bool()>* stopped_ = nullptr;  // the batch's `BatchHooks::stopped`, while it is sent
  std::optional<x11::SpareRecord> record_;
  std::optional<x11::KeyRecord> key_record_;
  std::optional<x11::KeyboardGrabProbe> grab_probe_;  // whether a grab holds the typed keys back
  std::optional<std::size_t> unread_from_;  // of the last batch that stopped: where the window's text ends
  StopCause stop_cause_ = StopCause::NotStopped;  // of the last batch
  std::optional<unsigned long> key_pressed_at_;    // the serial of the event's key press, as it is sent
  std::optional<::Window> into_top_level_;  // the text's top-level window, once looked up
  std::optional<::Window> also_into_;       // a focus window found in the same top-level window
  int xkb_event_ = -1;  // the keyboard extension's event code; -1: no notices
  std::shared_ptr<EchoLedger> own_keys_;
  std::unique_ptr<x11::ActiveLayout> layout_;  // as the batch began
  x11::SparePool spares_;
  std::map<Key, KeyCode> pressed_spare_;  // named keys pressed through a spare key, until released
  char down_[32] = {};               // the core keyboard's keys held down, as this batch left them
  std::bitset<256> pressed_;         // the keys this keyboard holds down
  std::array<std::uint64_t, 256> press_serial_{};  // by key: the serial of its press noted in `own_keys_`
  DeviceKeys devices_;
  x11::TextWatch watch_;             // what the user and other programs do while a text is typed
  x11::FocusFallback fallback_;      // the text's window falls back on no window while it is typed
  // A text stopped for a pause (a key of the user's held, a shortcut's
  // grab): the window it goes on into, its watch kept meanwhile.
  std::optional<::Window> paused_into_;
  bool resumed_ = false;  // the batch goes on after a pause, until its first look has judged it
  x11::WindowReading reading_;       // what the focused window's client has read of the batch
  std::chrono::milliseconds answer_limit_;
  std::chrono::milliseconds grab_limit_;
  const std::function<void(Wait)>* waiting_ = nullptr;  // the batch's `BatchHooks::waiting`
  std::bitset<2> told_;                                  // the waits it was told of, by `Wait`
  // How the last wait for the window ended (none: no wait since the reset),
  // which tells why a key could not be planned.
  std::optional<x11::CaughtUp> last_wait_;
  std::size_t sent_ = 0;             // events of the batch sent so far
  std::uint64_t source_ = 0;         // this connection's resource base
  std::optional<KeyBits> injection_down_;  // the XTest device's keys at the start of the batch
  std::optional<KeyBits> keyboards_down_;  // the user's keyboards' keys, read at the batch's start
  bool holding_ = false;             // between `keep_others_out` and `let_others_in`
  bool layout_read_for_hold_ = false;  // `layout_` was read as the hold began, for its batch
  std::optional<::Window> typing_into_;  // the window a text is typed into, while it is
  bool keymap_changed_ = false;  // the last change `layout_changed_since` found was a keymap loaded
  bool spares_lost_ = false;     // ... which undid spare keys' bindings and changed no other key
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
  // Failed requests give their failure values on both connections (the
  // focus one looks up the top level of a window that may have gone).
  const auto ignore_errors = [](Display* d) {
    if (XExtCodes* codes = XAddExtension(d)) XESetError(d, codes->extension, ignore_error);
    for (int code = BadRequest; code < 256; ++code) XESetWireToError(d, code, ignore_wire_error);
  };
  ignore_errors(display);
  // `focused_window` answers on a connection of its own while another
  // thread types on this one.
  Display* focus = XOpenDisplay(display_name);
  if (!focus) {
    XCloseDisplay(display);
    return std::unexpected(std::string("cannot open the X display"));
  }
  ignore_errors(focus);
  Display* sweep = XOpenDisplay(display_name);
  if (!sweep) {
    XCloseDisplay(focus);
    XCloseDisplay(display);
    return std::unexpected(std::string("cannot open the X display"));
  }
  ignore_errors(sweep);
  return std::make_unique<X11Keyboard>(display, focus, sweep, std::move(own_keys), options);
}

}  // namespace vumo::platform
