// The X11 global-shortcut service over XCB. Each registration is a passive
// grab of its main key on the root window (for every combination of the
// Caps Lock and Num Lock states), so the press goes to this service instead
// of the focused application. XCB reports a refused grab on the request
// itself, so no process-wide Xlib error handler is involved.
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
// xkb.h names a structure member `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/sync/echo_ledger.h"
#include "base/sync/thread.h"
#include "platform/shell/plugins/global_shortcut/global_shortcut.h"

namespace vumo::shell {
namespace {

constexpr std::uint16_t kRelevantCore = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 |
                                        XCB_MOD_MASK_2 | XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5;

struct Entry {
  Accelerator accelerator;
  ShortcutHandler handler;
  std::vector<xcb_keycode_t> codes;
  std::uint16_t mask = 0;
  bool pressed = false;
  xcb_keycode_t pressed_code = 0;
};

class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  X11GlobalShortcuts(xcb_connection_t* conn, int wake_fd, std::shared_ptr<EchoLedger> own_keys)
      : conn_(conn), wake_fd_(wake_fd), own_keys_(own_keys ? own_keys->cursor() : EchoLedger::Cursor()) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    detectable_repeat_ = ask_for_detectable_auto_repeat();
    read_keyboard();
    thread_ = spawn_named("global-shortcut", [this] { run(); });
  }

  ~X11GlobalShortcuts() override {
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    xcb_disconnect(conn_);
    ::close(wake_fd_);
  }

  bool is_registered(const Accelerator& accelerator) override {
    std::lock_guard lock(mutex_);
    return registry_.count(accelerator.id) != 0;
  }

  std::expected<void, std::string> register_shortcut(const Accelerator& accelerator,
                                                     ShortcutHandler handler) override {
    return on_thread([this, accelerator, handler = std::move(handler)]() mutable {
      return do_register(accelerator, std::move(handler));
    });
  }

  std::expected<void, std::string> unregister_shortcut(const Accelerator& accelerator) override {
    return on_thread([this, accelerator] { return do_unregister(accelerator); });
  }

 private:
  using Result = std::expected<void, std::string>;

  // Runs `task` on the service thread and waits for its outcome; inline
  // when already there (a handler may register or unregister).
  template <class F>
  Result on_thread(F task) {
    if (std::this_thread::get_id() == thread_.get_id()) return task();
    auto promise = std::make_shared<std::promise<Result>>();
    auto outcome = promise->get_future();
    {
      std::lock_guard lock(mutex_);
      if (ended_) return std::unexpected(std::string("the X connection is closed"));
      tasks_.push_back([promise, task = std::move(task)]() mutable { promise->set_value(task()); });
    }
    wake();
    return outcome.get();
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  // --- keyboard layout -----------------------------------------------------

  xcb_keysym_t level0(xcb_keycode_t code) const {
    if (code < min_code_ || per_code_ == 0) return 0;
    const std::size_t index = static_cast<std::size_t>(code - min_code_) * per_code_;
    return index < keysyms_.size() ? keysyms_[index] : 0;
  }

  void read_keyboard() {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    min_code_ = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    keysyms_.clear();
    per_code_ = 0;
    if (auto* reply = xcb_get_keyboard_mapping_reply(
            conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr)) {
      per_code_ = reply->keysyms_per_keycode;
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
      keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
      std::free(reply);
    }
    num_lock_ = alt_ = super_ = 0;
    if (auto* reply = xcb_get_modifier_mapping_reply(conn_, xcb_get_modifier_mapping(conn_), nullptr)) {
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
      const int per = reply->keycodes_per_modifier;
      for (int mod = 0; mod < 8; ++mod) {
        for (int i = 0; i < per; ++i) {
          const xcb_keysym_t sym = level0(codes[mod * per + i]);
          const std::uint16_t mask = static_cast<std::uint16_t>(1u << mod);
          if (sym == XK_Num_Lock) num_lock_ = mask;
          if (mod < 3) continue;
          if (sym == XK_Alt_L || sym == XK_Alt_R || sym == XK_Meta_L || sym == XK_Meta_R) alt_ = mask;
          if (sym == XK_Super_L || sym == XK_Super_R) super_ = mask;
        }
      }
      std::free(reply);
    }
  }

  std::expected<std::uint16_t, std::string> core_mask(std::uint32_t modifiers) const {
    std::uint16_t mask = 0;
    if (modifiers & Accelerator::kShift) mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & Accelerator::kCtrl) mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & Accelerator::kAlt) {
      if (!alt_) return std::unexpected(std::string("no modifier of the keyboard is Alt"));
      mask |= alt_;
    }
    if (modifiers & Accelerator::kSuper) {
      if (!super_) return std::unexpected(std::string("no modifier of the keyboard is Super"));
      mask |= super_;
    }
    return mask;
  }

  std::vector<std::uint16_t> lock_variants() const {
    return {0, XCB_MOD_MASK_LOCK, num_lock_, static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | num_lock_)};
  }

  // Grabs every (code, mask + lock) pair; on a refusal releases what it took.
  Result grab(const std::vector<xcb_keycode_t>& codes, std::uint16_t mask) {
    std::vector<std::pair<xcb_keycode_t, std::uint16_t>> taken;
    bool refused = false;
    for (auto code : codes) {
      for (auto lock : lock_variants()) {
        const std::uint16_t m = mask | lock;
        auto cookie = xcb_grab_key_checked(conn_, 0, root_, m, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        if (auto* error = xcb_request_check(conn_, cookie)) {
          std::free(error);
          refused = true;
        } else {
          taken.emplace_back(code, m);
        }
      }
    }
    if (!refused) return {};
    for (const auto& [code, m] : taken) xcb_ungrab_key(conn_, code, root_, m);
    wait_for_server();
    return std::unexpected(std::string(kHeldByAnotherProgram));
  }

  void ungrab(const Entry& entry) {
    for (auto code : entry.codes)
      for (auto lock : lock_variants()) xcb_ungrab_key(conn_, code, root_, entry.mask | lock);
    wait_for_server();
  }

  // Returns once the server has handled every request sent before: a key
  // released here is free for another program (or connection) at once.
  void wait_for_server() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

  Result do_register(const Accelerator& accelerator, ShortcutHandler handler) {
    if (xcb_connection_has_error(conn_)) return std::unexpected(std::string("the X connection is closed"));
    {
      std::lock_guard lock(mutex_);
      if (registry_.count(accelerator.id)) return std::unexpected(std::string("the key combination is already registered"));
    }
    auto mask = core_mask(accelerator.modifiers);
    if (!mask) return std::unexpected(mask.error());
    Entry entry{accelerator, std::move(handler), {}, *mask};
    for (int code = min_code_; code <= 255; ++code)
      if (level0(static_cast<xcb_keycode_t>(code)) == accelerator.keysym) entry.codes.push_back(static_cast<xcb_keycode_t>(code));
    if (entry.codes.empty()) return std::unexpected(std::string("no key of the keyboard gives ") + accelerator_text(accelerator));
    if (auto grabbed = grab(entry.codes, entry.mask); !grabbed) return grabbed;
    std::lock_guard lock(mutex_);
    registry_.emplace(accelerator.id, std::move(entry));
    return {};
  }

  Result do_unregister(const Accelerator& accelerator) {
    Entry removed;
    {
      std::lock_guard lock(mutex_);
      auto it = registry_.find(accelerator.id);
      if (it == registry_.end()) return std::unexpected(std::string("the key combination is not registered"));
      removed = std::move(it->second);
      registry_.erase(it);
    }
    ungrab(removed);
    return {};
  }

  // Keycodes or modifiers may have moved (a mapping change, also sent when
  // another input device becomes the active one): grab where a
  // registration's keys now are. An unchanged registration is left alone,
  // so no press slips through between an ungrab and a grab.
  void regrab_all() {
    std::lock_guard lock(mutex_);
    const auto old_locks = lock_variants();
    read_keyboard();
    for (auto& [id, entry] : registry_) {
      std::vector<xcb_keycode_t> codes;
      for (int code = min_code_; code <= 255; ++code)
        if (level0(static_cast<xcb_keycode_t>(code)) == entry.accelerator.keysym) codes.push_back(static_cast<xcb_keycode_t>(code));
      const auto mask = core_mask(entry.accelerator.modifiers);
      const std::uint16_t new_mask = mask ? *mask : entry.mask;
      if (codes == entry.codes && new_mask == entry.mask && old_locks == lock_variants()) continue;
      // Grab the new places first (the same client grabbing a key again is
      // allowed), then release the old places that are not among them.
      (void)grab(codes, new_mask);
      std::set<std::pair<xcb_keycode_t, std::uint16_t>> now;
      for (auto code : codes)
        for (auto lock_bits : lock_variants()) now.emplace(code, static_cast<std::uint16_t>(new_mask | lock_bits));
      for (auto code : entry.codes)
        for (auto lock_bits : old_locks) {
          const auto m = static_cast<std::uint16_t>(entry.mask | lock_bits);
          if (!now.count({code, m})) xcb_ungrab_key(conn_, code, root_, m);
        }
      xcb_flush(conn_);
      entry.codes = std::move(codes);
      entry.mask = new_mask;
    }
  }

  // --- events --------------------------------------------------------------

  // Asks the server to send a held key's repeats as presses alone (XKB's
  // detectable auto-repeat): every release is then the key let go, however
  // late it is read. Without it a repeat is a release and a press.
  bool ask_for_detectable_auto_repeat() {
    auto* used = xcb_xkb_use_extension_reply(
        conn_, xcb_xkb_use_extension(conn_, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr);
    const bool usable = used && used->supported;
    std::free(used);
    if (!usable) return false;
    const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    auto* flags = xcb_xkb_per_client_flags_reply(
        conn_, xcb_xkb_per_client_flags(conn_, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr);
    const bool set = flags && (flags->value & flag);
    std::free(flags);
    return set;
  }

  bool key_is_down(xcb_keycode_t code) {
    auto* reply = xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr);
    if (!reply) return false;
    const bool down = (reply->keys[code / 8] >> (code % 8)) & 1;
    std::free(reply);
    return down;
  }

  void on_key(bool press, xcb_keycode_t code, std::uint16_t state, xcb_timestamp_t time) {
    ShortcutHandler handler;
    Accelerator accelerator;
    {
      std::lock_guard lock(mutex_);
      const std::uint16_t relevant = kRelevantCore & ~num_lock_;
      const std::uint16_t held = state & relevant;
      // The modifiers of a combination held now are the hand on it, not
      // part of another press: with ctrl+space held, Escape alone is
      // "escape".
      std::uint16_t held_by_others = 0;
      for (const auto& [other_id, other] : registry_)
        if (other.pressed) held_by_others |= other.mask;
      for (auto& [id, entry] : registry_) {
        if (press) {
          if (entry.pressed) continue;
          if (entry.mask != held && (held_by_others == 0 || entry.mask != (held & ~held_by_others))) continue;
          bool ours = false;
          for (auto c : entry.codes) ours = ours || c == code;
          if (!ours) continue;
          entry.pressed = true;
          entry.pressed_code = code;
        } else {
          if (!entry.pressed || entry.pressed_code != code) continue;
          entry.pressed = false;
        }
        handler = entry.handler;
        accelerator = entry.accelerator;
        break;
      }
    }
    if (handler) handler(accelerator, press ? ShortcutState::Pressed : ShortcutState::Released, time);
  }

  void on_release(xcb_keycode_t code, std::uint16_t state, xcb_timestamp_t time) {
    // Without detectable auto-repeat a held key repeats as a release and a
    // press: a release whose key is down when it is read is taken for one.
    // (It also drops a real release read after the key came down again,
    // which detectable auto-repeat avoids.)
    if (!detectable_repeat_ && key_is_down(code)) return;
    on_key(false, code, state, time);
  }

  void run() {
    const int x_fd = xcb_get_file_descriptor(conn_);
    while (!stop_ && !xcb_connection_has_error(conn_)) {
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
      }
      for (auto& task : tasks) task();
      while (auto* event = xcb_poll_for_event(conn_)) {
        switch (event->response_type & ~0x80) {
          case XCB_KEY_PRESS: {
            auto* e = reinterpret_cast<xcb_key_press_event_t*>(event);
            // Keys come here only through a grab of ours: an injected one
            // went to the grab, not to the focused window.
            if (!own_keys_.take_grabbed({e->detail, true})) on_key(true, e->detail, e->state, e->time);
            break;
          }
          case XCB_KEY_RELEASE: {
            auto* e = reinterpret_cast<xcb_key_release_event_t*>(event);
            if (!own_keys_.take_grabbed({e->detail, false})) on_release(e->detail, e->state, e->time);
            break;
          }
          case XCB_MAPPING_NOTIFY:
            regrab_all();
            break;
          default:
            break;
        }
        std::free(event);
      }
      xcb_flush(conn_);
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      {
        std::lock_guard lock(mutex_);
        if (!tasks_.empty()) continue;
      }
      // Input, a queued task or the stop request wakes the thread.
      ::poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
      }
    }
    std::deque<std::function<void()>> left;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      left.swap(tasks_);
    }
    for (auto& task : left) task();  // each fails on the closed or stopping connection
  }

  xcb_connection_t* conn_;
  int wake_fd_;
  EchoLedger::Cursor own_keys_;  // used on the service thread only
  xcb_window_t root_ = 0;
  int min_code_ = 8;
  int per_code_ = 0;
  std::vector<xcb_keysym_t> keysyms_;
  std::uint16_t num_lock_ = 0, alt_ = 0, super_ = 0;

  std::mutex mutex_;
  std::map<std::uint64_t, Entry> registry_;
  std::deque<std::function<void()>> tasks_;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  bool detectable_repeat_ = false;  // the server sends repeats as presses alone
  std::jthread thread_;
};

}  // namespace

std::expected<std::unique_ptr<GlobalShortcuts>, std::string> open_x11_global_shortcuts(
    const char* display_name, std::shared_ptr<EchoLedger> own_keys) {
  xcb_connection_t* conn = xcb_connect(display_name, nullptr);
  if (!conn || xcb_connection_has_error(conn)) {
    if (conn) xcb_disconnect(conn);
    return std::unexpected(std::string("cannot open the X display"));
  }
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    xcb_disconnect(conn);
    return std::unexpected(std::string("cannot create the service's wake-up descriptor"));
  }
  return std::unique_ptr<GlobalShortcuts>(new X11GlobalShortcuts(conn, wake_fd, std::move(own_keys)));
}

}  // namespace vumo::shell
