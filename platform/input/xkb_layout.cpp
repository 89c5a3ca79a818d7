#include "platform/input/xkb_layout.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <sstream>

#include <fmt/format.h>

#include "platform/input/record_file.h"

namespace vumo::platform::x11 {

namespace {

bool is_keypad(KeySym sym) { return sym >= XK_KP_Space && sym <= XK_KP_Equal; }

// The character a keysym types; 0 for keysyms that type none (dead keys,
// function keys) and for control characters.
char32_t character_of(KeySym sym) {
  const char32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
  return c < 0x20 || c == 0x7f ? 0 : c;
}

}  // namespace

std::unique_ptr<ActiveLayout> ActiveLayout::read(Display* display) {
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(display, &opcode, &event, &error, &major, &minor)) return nullptr;
  XkbDescPtr desc =
      XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask | XkbExplicitComponentsMask, XkbUseCoreKbd);
  if (!desc) return nullptr;
  XkbStateRec state{};
  if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) {
    XkbFreeKeyboard(desc, 0, True);
    return nullptr;
  }
  // The locked group and modifiers: a latched one (sticky keys) goes with
  // the first key, and no key is held while Vumo types.
  return std::unique_ptr<ActiveLayout>(new ActiveLayout(desc, state.locked_group, state.locked_mods));
}

ActiveLayout::ActiveLayout(XkbDescPtr desc, int group, unsigned locked_mods)
    : desc_(desc), group_(group), locked_mods_(locked_mods) {
  find_level_modifiers();
}

ActiveLayout::~ActiveLayout() { XkbFreeKeyboard(desc_, 0, True); }

int ActiveLayout::min_keycode() const { return desc_->min_key_code; }
int ActiveLayout::max_keycode() const { return desc_->max_key_code; }

// The group of key `code` that the active group selects, by XKB's rule for
// keys with fewer groups (wrap, clamp or redirect); -1 for a key without any.
int ActiveLayout::group_of(KeyCode code) const {
  const int groups = XkbKeyNumGroups(desc_, code);
  if (groups == 0) return -1;
  if (group_ < groups) return group_;
  const unsigned info = XkbKeyGroupInfo(desc_, code);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange: return groups - 1;
    case XkbRedirectIntoRange: {
      const int redirect = XkbOutOfRangeGroupNumber(info);
      return redirect < groups ? redirect : 0;
    }
    default: return group_ % groups;
  }
}

// The symbol a window reads from `code` in `group` while the real
// modifiers `mods` (the locked ones among them) are down, after the
// client's Caps Lock conversion; NoSymbol where that conversion would
// change a cased symbol (toolkits differ on some cases: such a key is not
// used).
KeySym ActiveLayout::read_symbol(KeyCode code, int group, unsigned mods) const {
  const XkbKeyTypePtr type = XkbKeyKeyType(desc_, code, group);
  const unsigned used = mods & type->mods.mask;
  int level = 0;
  unsigned preserved = 0;
  for (int i = 0; i < type->map_count; ++i) {
    const XkbKTMapEntryRec& entry = type->map[i];
    if (!entry.active || entry.mods.mask != used) continue;
    level = entry.level;
    if (type->preserve) preserved = type->preserve[i].mask;
    break;
  }
  if (level >= XkbKeyGroupsWidth(desc_, code)) return NoSymbol;
  const KeySym sym = XkbKeySymEntry(desc_, code, level, group);
  const unsigned consumed = type->mods.mask & ~preserved;
  if ((mods & LockMask) && !(consumed & LockMask)) {
    KeySym lower = 0, upper = 0;
    XConvertCase(sym, &lower, &upper);
    if (sym != upper) return NoSymbol;
  }
  return sym;
}

// The keys that hold the modifiers which select levels (Shift, the third
// and the fifth level shifts), and every set of them, fewest first.
void ActiveLayout::find_level_modifiers() {
  for (const KeySym sym : {KeySym(XK_Shift_L), KeySym(XK_Shift_R), KeySym(XK_ISO_Level3_Shift), KeySym(XK_ISO_Level5_Shift)}) {
    const auto code = key(sym);
    if (!code) continue;
    const unsigned mask = desc_->map->modmap ? desc_->map->modmap[*code] : 0;
    if (std::popcount(mask) != 1 || mask == LockMask) continue;
    if (std::ranges::any_of(level_modifiers_, [&](const auto& m) { return m.first == mask; })) continue;
    level_modifiers_.emplace_back(mask, *code);
  }
  for (unsigned subset = 0; subset < (1u << level_modifiers_.size()); ++subset) {
    unsigned mods = 0;
    for (std::size_t i = 0; i < level_modifiers_.size(); ++i)
      if (subset & (1u << i)) mods |= level_modifiers_[i].first;
    level_mod_sets_.push_back(mods);
  }
  std::ranges::stable_sort(level_mod_sets_, {}, [](unsigned m) { return std::popcount(m); });
}

void ActiveLayout::index_characters() {
  characters_.emplace();
  for (const unsigned mods : level_mod_sets_) {
    for (int k = min_keycode(); k <= max_keycode(); ++k) {
      const auto code = static_cast<KeyCode>(k);
      const int group = group_of(code);
      // A modifier key gives no character, whatever its symbols.
      if (group < 0 || ignored_[code] || (desc_->map->modmap && desc_->map->modmap[code])) continue;
      const KeySym sym = read_symbol(code, group, locked_mods_ | mods);
      if (sym == NoSymbol || is_keypad(sym)) continue;
      if (const char32_t c = character_of(sym)) characters_->try_emplace(c, Placement{code, mods});
    }
  }
}

std::optional<Placement> ActiveLayout::character_on(KeyCode code, char32_t c) const {
  const int group = group_of(code);
  if (group < 0) return std::nullopt;
  for (const unsigned mods : level_mod_sets_)
    if (character_of(read_symbol(code, group, locked_mods_ | mods)) == c) return Placement{code, mods};
  return std::nullopt;
}

std::optional<Placement> ActiveLayout::character(char32_t c) {
  if (!characters_) index_characters();
  const auto found = characters_->find(c);
  if (found == characters_->end() || ignored_[found->second.code]) return std::nullopt;
  return found->second;
}

std::optional<KeyCode> ActiveLayout::key(KeySym sym) const {
  for (int k = min_keycode(); k <= max_keycode(); ++k) {
    const auto code = static_cast<KeyCode>(k);
    const int group = group_of(code);
    if (group >= 0 && !ignored_[code] && read_symbol(code, group, locked_mods_) == sym) return code;
  }
  for (int k = min_keycode(); k <= max_keycode(); ++k) {
    const auto code = static_cast<KeyCode>(k);
    if (ignored_[code]) continue;
    for (int group = 0; group < XkbKeyNumGroups(desc_, code); ++group)
      if (XkbKeySymEntry(desc_, code, 0, group) == sym) return code;
  }
  return std::nullopt;
}

std::optional<KeyCode> ActiveLayout::modifier_key(unsigned mask) const {
  for (const auto& [mods, code] : level_modifiers_)
    if (mods == mask) return code;
  return std::nullopt;
}

bool ActiveLayout::unused(KeyCode code) const {
  const KeySym* syms = XkbKeySymsPtr(desc_, code);
  return std::all_of(syms, syms + XkbKeyNumSyms(desc_, code), [](KeySym s) { return s == NoSymbol; });
}

std::optional<SpareSymbols> ActiveLayout::spare_symbols(KeyCode code) const {
  if (XkbKeyNumGroups(desc_, code) != 1 || XkbKeyGroupsWidth(desc_, code) != 2) return std::nullopt;
  const KeySym* syms = XkbKeySymsPtr(desc_, code);
  return SpareSymbols{syms[0], syms[1]};
}

void ActiveLayout::ignore(KeyCode code) { ignored_[code] = true; }

bool ActiveLayout::same_key(const ActiveLayout& other, KeyCode code) const {
  const XkbDescPtr a = desc_, b = other.desc_;
  const int groups = XkbKeyNumGroups(a, code);
  if (groups != XkbKeyNumGroups(b, code) || XkbKeyGroupsWidth(a, code) != XkbKeyGroupsWidth(b, code)) return false;
  if ((a->map->modmap ? a->map->modmap[code] : 0) != (b->map->modmap ? b->map->modmap[code] : 0)) return false;
  for (int group = 0; group < groups; ++group) {
    const XkbKeyTypePtr ta = XkbKeyKeyType(a, code, group), tb = XkbKeyKeyType(b, code, group);
    if (ta->mods.mask != tb->mods.mask || ta->num_levels != tb->num_levels || ta->map_count != tb->map_count) return false;
  }
  const KeySym* sa = XkbKeySymsPtr(a, code);
  const KeySym* sb = XkbKeySymsPtr(b, code);
  return std::equal(sa, sa + XkbKeyNumSyms(a, code), sb);
}

namespace {

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// The window, from `window` up to the root, whose client answers pings.
std::optional<::Window> pingable_window(Display* display, ::Window window) {
  const Atom ping = atom(display, "_NET_WM_PING");
  const ::Window root = DefaultRootWindow(display);
  while (window != None && window != root) {
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(display, window, &protocols, &count)) {
      const bool answers = std::find(protocols, protocols + count, ping) != protocols + count;
      XFree(protocols);
      if (answers) return window;
    }
    ::Window parent = None, root_return = None;
    ::Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(display, window, &root_return, &parent, &children, &n)) return std::nullopt;
    if (children) XFree(children);
    window = parent;
  }
  return std::nullopt;
}

// An answer to one of the pings `first` to `last`.
// The process id the window's client gave it (_NET_WM_PID); 0 when none.
pid_t window_pid(Display* display, ::Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  pid_t pid = 0;
  if (XGetWindowProperty(display, window, atom(display, "_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data && format == 32 && count == 1)
    pid = static_cast<pid_t>(*reinterpret_cast<const long*>(data));
  if (data) XFree(data);
  return pid;
}

// The answer to the ping `token` (every client that listens on the root
// window sees every client's answers).
bool is_answer(const XEvent& event, Atom protocols, Atom ping, long token) {
  return event.type == ClientMessage && event.xclient.message_type == protocols &&
         static_cast<Atom>(event.xclient.data.l[0]) == ping && event.xclient.data.l[1] == token;
}

}  // namespace

CaughtUp focused_client_caught_up(Display* display, std::chrono::milliseconds limit, int wake) {
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus == PointerRoot) return CaughtUp::CannotAsk;
  const auto target = pingable_window(display, focus);
  // This process's own window: its event loop may be the very thread
  // that waits here.
  if (!target || window_pid(display, *target) == getpid()) return CaughtUp::CannotAsk;
  const Atom protocols = atom(display, "WM_PROTOCOLS");
  const Atom ping = atom(display, "_NET_WM_PING");
  const ::Window root = DefaultRootWindow(display);
  // The client sends its answer to the root window, for the window
  // manager: this connection listens there while it waits.
  XSelectInput(display, root, SubstructureNotifyMask);
  static std::atomic<long> tokens = 0;
  const long token = ++tokens;
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = *target;
  request.xclient.message_type = protocols;
  request.xclient.format = 32;
  request.xclient.data.l[0] = static_cast<long>(ping);
  request.xclient.data.l[1] = token;
  request.xclient.data.l[2] = static_cast<long>(*target);
  XSendEvent(display, *target, False, NoEventMask, &request);
  XFlush(display);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool answered = false;
  bool woken = false;
  bool gone = false;  // the window closed: no answer comes
  // Extension events (the keyboard's notices of layout changes) are the
  // caller's: put back once the wait is over.
  std::vector<XEvent> kept;
  for (;;) {
    while (!answered && !gone && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type >= LASTEvent) kept.push_back(event);
      answered = is_answer(event, protocols, ping, token);
      gone = event.type == DestroyNotify && event.xdestroywindow.window == *target;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (answered || woken || gone || left.count() <= 0) break;
    pollfd p[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake, POLLIN, 0}};
    poll(p, wake >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    woken = wake >= 0 && (p[1].revents & POLLIN);
  }
  XSelectInput(display, root, NoEventMask);
  XSync(display, False);
  // Nothing else on this connection reads the core events: what came
  // meanwhile goes.
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type >= LASTEvent) kept.push_back(event);
  }
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) XPutBackEvent(display, &*it);
  if (answered) return CaughtUp::Yes;
  return woken ? CaughtUp::Interrupted : CaughtUp::NoAnswer;
}

namespace {

// Gives key `code` one group of the two-level type that uses Caps Lock, with
// `symbols`, or (NoSymbol) no group at all; the type is marked explicit, so
// that the server keeps it instead of guessing one from the symbols.
bool set_key(XkbDescPtr desc, KeyCode code, const SpareSymbols& symbols) {
  XkbMapChangesRec ignored{};
  int types[XkbNumKbdGroups] = {XkbAlphabeticIndex};
  const bool bind = symbols.first != NoSymbol;
  if (XkbChangeTypesOfKey(desc, code, bind ? 1 : 0, XkbGroup1Mask, bind ? types : nullptr, &ignored) != Success)
    return false;
  if (bind) {
    KeySym* syms = XkbKeySymsPtr(desc, code);
    syms[0] = symbols.first;
    syms[1] = symbols.second;
  }
  if (desc->server && desc->server->c_explicit) {
    desc->server->c_explicit[code] = bind ? XkbExplicitKeyType1Mask : 0;
  }
  return true;
}

// Sends the keys `codes` of `desc` to the server: one request for each run
// of consecutive keycodes, so that no other key is written back from this
// copy.
void send_keys(Display* display, XkbDescPtr desc, std::vector<KeyCode> codes) {
  std::ranges::sort(codes);
  for (std::size_t at = 0; at < codes.size();) {
    std::size_t end = at + 1;
    while (end < codes.size() && codes[end] == codes[end - 1] + 1) ++end;
    XkbMapChangesRec changes{};
    changes.changed = XkbKeySymsMask | XkbExplicitComponentsMask;
    changes.first_key_sym = changes.first_key_explicit = codes[at];
    changes.num_key_syms = changes.num_key_explicit = static_cast<unsigned char>(end - at);
    XkbChangeMap(display, desc, &changes);
    at = end;
  }
  XSync(display, False);
}

}  // namespace

void SparePool::take_stock(ActiveLayout& layout) {
  // A keymap loaded since (a layout switch) has dropped the bindings.
  bool dropped = false;
  for (auto it = bound_.begin(); it != bound_.end();) {
    if (layout.spare_symbols(it->first) != it->second.symbols) {
      it = bound_.erase(it);
      dropped = true;
      continue;
    }
    layout.ignore(it->first);
    ++it;
  }
  if (dropped) record();
}

void SparePool::start_batch(Display* display, ActiveLayout& layout, std::span<const SpareSymbols> needs) {
  unasked_spent_ = std::chrono::milliseconds(0);
  bind_upcoming(display, layout, needs);
}

std::optional<KeyCode> SparePool::find(const SpareSymbols& symbols) const {
  for (const auto& [code, binding] : bound_)
    if (binding.symbols == symbols) return code;
  return std::nullopt;
}

// Binds the symbols `needs` asks for, first needed first, as many as there
// are spare keycodes: to unused keycodes, and to bound ones whose symbol is
// needed later than those (or no more) and whose last press the client
// has handled.
void SparePool::bind_upcoming(Display* display, ActiveLayout& layout, std::span<const SpareSymbols> needs) {
  std::vector<KeyCode> unused;
  for (int k = layout.max_keycode(); k >= layout.min_keycode(); --k)
    if (const auto code = static_cast<KeyCode>(k); !bound_.contains(code) && layout.unused(code)) unused.push_back(code);
  const std::size_t capacity = unused.size() + bound_.size();
  std::vector<SpareSymbols> soonest;  // the first `capacity` symbols needed
  for (const SpareSymbols& s : needs)
    if (s.first != NoSymbol && std::ranges::find(soonest, s) == soonest.end() && soonest.size() < capacity)
      soonest.push_back(s);
  std::vector<SpareSymbols> wanted;
  for (const SpareSymbols& s : soonest)
    if (!find(s)) wanted.push_back(s);
  if (wanted.empty()) return;
  std::vector<KeyCode> free = unused;
  for (const auto& [code, binding] : bound_)
    if (!binding.in_flight && std::ranges::find(soonest, binding.symbols) == soonest.end()) free.push_back(code);
  const std::size_t count = std::min(wanted.size(), free.size());
  if (count == 0) return;
  XkbDescPtr desc = layout.description();
  std::vector<KeyCode> changed;
  SpareRecord::Entries replaced;  // what the keys bound again held until now
  for (std::size_t i = 0; i < count; ++i) {
    const KeyCode code = free[i];
    if (!set_key(desc, code, wanted[i])) continue;
    if (const auto old = bound_.find(code); old != bound_.end()) replaced.emplace_back(code, old->second.symbols);
    bound_[code] = Binding{wanted[i], false};
    touched_[code] = true;
    layout.ignore(code);
    changed.push_back(code);
  }
  // Recorded before the server has them, so that a kill in between leaves
  // nothing unrecorded; the symbols they replace go once it has them.
  record(replaced);
  send_keys(display, desc, changed);
  if (!replaced.empty()) record();
}

void SparePool::record(const SpareRecord::Entries& extra) {
  if (!record_) return;
  SpareRecord::Entries entries = extra;
  for (const auto& [code, binding] : bound_) entries.emplace_back(code, binding.symbols);
  record_->write(std::move(entries));
}

std::expected<KeyCode, std::string> SparePool::key_for(Display* display, ActiveLayout& layout,
                                                       std::span<const SpareSymbols> needs, bool may_wait) {
  if (auto code = find(needs.front())) return *code;
  // Every spare keycode is taken: the client catches up with the presses
  // sent so far, and the keycodes whose symbols are needed no more are
  // bound to the next ones.
  // While the server is held the client cannot answer: only free keycodes
  // serve then.
  if (may_wait && std::ranges::any_of(bound_, [](const auto& b) { return b.second.in_flight; }) &&
      !catch_up(display)) {
    if (interrupted_) return std::unexpected(std::string("typing was stopped"));
    // Bound again now, a key the client has yet to read would give it the
    // wrong character.
    return std::unexpected(std::string("the window did not show that it had read the keys typed so far"));
  }
  bind_upcoming(display, layout, needs);
  if (auto code = find(needs.front())) return *code;
  return std::unexpected(std::string("no spare keycode left to type the character"));
}

void SparePool::pressed(KeyCode code) {
  if (auto binding = bound_.find(code); binding != bound_.end()) binding->second.in_flight = true;
}

namespace {

// Waits `time`, or until `wake` is readable: false then.
bool wait_unless_woken(int wake, std::chrono::milliseconds time) {
  pollfd p{wake, POLLIN, 0};
  return ::poll(&p, wake >= 0 ? 1 : 0, static_cast<int>(time.count())) <= 0;
}

}  // namespace

CaughtUp SparePool::wait_for_client(Display* display, bool pace_unasked) {
  if (interrupted_) return CaughtUp::Interrupted;
  XSync(display, False);
  const auto deadline = std::chrono::steady_clock::now() + answer_limit_;
  const auto left = [&] {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  // Presses a grab holds back reach the client only once it ends; a ping
  // answered before would prove nothing. Once no grab holds them, those it
  // held have gone out ahead of the ping.
  CaughtUp caught_up = CaughtUp::Yes;
  while (held_back_ && held_back_()) {
    if (left().count() <= 0) {
      caught_up = CaughtUp::NoAnswer;
      break;
    }
    if (!wait_unless_woken(wake_, std::min(left(), std::chrono::milliseconds(10)))) {
      caught_up = CaughtUp::Interrupted;
      break;
    }
  }
  if (caught_up == CaughtUp::Yes) caught_up = focused_client_caught_up(display, std::max(left(), std::chrono::milliseconds(1)), wake_);
  if (caught_up == CaughtUp::CannotAsk && pace_unasked) {
    // A client nobody can ask gets time for each key it has yet to read,
    // within a budget over the batch.
    const auto wait = unasked_grace_ + kUnaskedPerPress * static_cast<long>(presses_unread_);
    if (unasked_spent_ + wait > kUnaskedBudget) {
      caught_up = CaughtUp::NoAnswer;
    } else {
      unasked_spent_ += wait;
      caught_up = wait_unless_woken(wake_, wait) ? CaughtUp::Yes : CaughtUp::Interrupted;
    }
  }
  if (caught_up == CaughtUp::Interrupted) interrupted_ = true;
  if (caught_up == CaughtUp::Yes) caught_up_now();
  return caught_up;
}

// Waits until the focused client has handled the presses sent so far;
// true when it surely has.
bool SparePool::catch_up(Display* display) { return wait_for_client(display) == CaughtUp::Yes; }

void SparePool::end_batch(Display* display, bool may_wait) {
  // While the server is held the client cannot answer: a later batch lets go.
  if (bound_.empty() || !may_wait) return;
  const bool in_flight = std::ranges::any_of(bound_, [](const auto& b) { return b.second.in_flight; });
  if (in_flight && !catch_up(display)) return;
  release_all(display);
}

void SparePool::release_all(Display* display) {
  if (bound_.empty()) return;
  XkbDescPtr desc = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbExplicitComponentsMask, XkbUseCoreKbd);
  if (desc) {
    std::vector<KeyCode> changed;
    for (const auto& [code, binding] : bound_) {
      // A keymap loaded since has dropped the binding: the key is another's.
      const KeySym* syms = XkbKeySymsPtr(desc, code);
      if (XkbKeyNumSyms(desc, code) != 2 || syms[0] != binding.symbols.first || syms[1] != binding.symbols.second)
        continue;
      if (set_key(desc, code, {NoSymbol, NoSymbol})) changed.push_back(code);
    }
    send_keys(display, desc, changed);
    XkbFreeKeyboard(desc, 0, True);
  }
  bound_.clear();
  record();
}

SpareRecord::SpareRecord(std::filesystem::path path, std::string display_name)
    : path_(std::move(path)), display_name_(std::move(display_name)) {}

namespace {
constexpr std::string_view kRecordHeader = "vumo spare keys";
}  // namespace

// The file: a header line, "display <name>", then "<keycode> <keysym>
// <keysym>" for each binding (keysyms in hex).
std::optional<SpareRecord::Entries> SpareRecord::read() const {
  const auto text = read_record_file(path_);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  if (!std::getline(in, line) || line != kRecordHeader) return std::nullopt;
  if (!std::getline(in, line) || line != "display " + display_name_) return std::nullopt;
  Entries entries;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    unsigned code = 0;
    unsigned long first = 0, second = 0;
    if (!(fields >> code >> std::hex >> first >> second) || code < 8 || code > 255) continue;
    entries.emplace_back(static_cast<KeyCode>(code), SpareSymbols{first, second});
  }
  return entries;
}

void SpareRecord::write(Entries entries) {
  if (written_ == entries) return;
  std::string text = std::string(kRecordHeader) + "\ndisplay " + display_name_ + "\n";
  for (const auto& [code, symbols] : entries)
    text += fmt::format("{} {:x} {:x}\n", static_cast<unsigned>(code), symbols.first, symbols.second);
  // A record that cannot be written costs a later start the keys a kill
  // leaves bound, no more: typing goes on.
  if (write_record_file(path_, text)) written_ = std::move(entries);
}

std::size_t SpareRecord::take_back(Display* display) {
  const auto entries = read();
  if (!entries) return 0;
  std::size_t taken = 0;
  if (!entries->empty()) {
    XkbDescPtr desc = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbExplicitComponentsMask, XkbUseCoreKbd);
    if (!desc) return 0;
    std::vector<KeyCode> changed;
    for (const auto& [code, symbols] : *entries) {
      if (code < desc->min_key_code || code > desc->max_key_code) continue;
      if (XkbKeyNumGroups(desc, code) != 1 || XkbKeyGroupsWidth(desc, code) != 2) continue;
      const KeySym* syms = XkbKeySymsPtr(desc, code);
      if (syms[0] != symbols.first || syms[1] != symbols.second) continue;
      if (std::ranges::find(changed, code) == changed.end() && set_key(desc, code, {NoSymbol, NoSymbol}))
        changed.push_back(code);
    }
    send_keys(display, desc, changed);
    XkbFreeKeyboard(desc, 0, True);
    taken = changed.size();
  }
  write({});
  return taken;
}

}  // namespace vumo::platform::x11
