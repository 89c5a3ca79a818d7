#include "platform/input/x11_spare_keys.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <thread>
#include <random>
#include <ranges>
#include <sstream>

#include <fmt/format.h>

#include "platform/input/record_file.h"

namespace vumo::platform::x11 {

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

namespace {

// Whether window `window` still exists (the connection swallows the error
// of one that does not).
bool exists(Display* display, ::Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) != 0;
}

Atom reader_atom(Display* display) { return XInternAtom(display, "_VUMO_SPARE_KEYS_READER", False); }

std::int64_t wall_ms(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// How much later than needed a binding's time in the record runs out:
// the record is written again only once a press needs more.
constexpr std::chrono::milliseconds kRecordAhead{1000};

// How often a text that waits for a key kept for another window looks
// again whether that window has gone.
constexpr std::chrono::milliseconds kLookAgain{100};

}  // namespace

std::optional<int> local_process(Display* display, ::Window window) {
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  // A few levels up at most: a toolkit's focus window lies within its
  // top-level, which a window manager's frame may hold in turn.
  for (int depth = 0; depth < 8 && window != None; ++depth) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The connection swallows the error of a window that has gone.
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data && format == 32 && count == 1) {
      const long pid = *reinterpret_cast<const long*>(data);
      XFree(data);
      XTextProperty machine{};
      bool local = false;
      if (XGetWMClientMachine(display, window, &machine) && machine.value) {
        local = std::string_view(reinterpret_cast<const char*>(machine.value), machine.nitems) == host;
        XFree(machine.value);
      }
      if (!local || pid <= 0) return std::nullopt;
      return static_cast<int>(pid);
    }
    if (data) XFree(data);
    ::Window root = None, parent = None, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &n)) return std::nullopt;
    if (children) XFree(children);
    if (parent == root) return std::nullopt;
    window = parent;
  }
  return std::nullopt;
}

bool process_stopped(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // "<pid> (<name>) <state> ...": the name may hold spaces and parentheses.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state == 'T' || state == 't';
}

namespace {

// The path of the display's local socket ("/tmp/.X11-unix/X<n>", also
// abstract): none for a display reached over the network.
std::optional<std::string> display_socket(std::string_view name) {
  const auto colon = name.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = name.substr(0, colon);
  if (!host.empty() && host != "unix") return std::nullopt;
  std::string_view number = name.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (number.empty() || !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return "/tmp/.X11-unix/X" + std::string(number);
}

// What the kernel's socket diagnostics tell of one local socket.
struct UnixSocket {
  std::string name;         // its bound name (an abstract one without its leading NUL)
  unsigned peer = 0;        // the inode of the socket it is connected to
  std::uint32_t unread = 0;  // bytes in its receive queue
};

// Asks the kernel (sock_diag over netlink) about the local socket of
// inode `inode`; none where it does not answer.
std::optional<UnixSocket> unix_socket(unsigned inode) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = ~0u;
  ask.request.udiag_ino = inode;
  ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_RQLEN;
  ask.request.udiag_cookie[0] = ask.request.udiag_cookie[1] = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<UnixSocket> found;
  std::array<char, 8192> answer{};
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof ask) {
    const ssize_t n = ::recv(fd, answer.data(), answer.size(), 0);
    auto* header = reinterpret_cast<nlmsghdr*>(answer.data());
    if (n > 0 && NLMSG_OK(header, static_cast<unsigned>(n)) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
      UnixSocket socket;
      int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
      for (auto* attr = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(message + 1)); RTA_OK(attr, left);
           attr = RTA_NEXT(attr, left)) {
        const auto* data = static_cast<const char*>(RTA_DATA(attr));
        const std::size_t size = RTA_PAYLOAD(attr);
        if (attr->rta_type == UNIX_DIAG_NAME && size > 0)
          socket.name.assign(data[0] == '\0' ? data + 1 : data, data[0] == '\0' ? size - 1 : size);
        if (attr->rta_type == UNIX_DIAG_PEER && size >= sizeof(std::uint32_t))
          socket.peer = *reinterpret_cast<const std::uint32_t*>(data);
        if (attr->rta_type == UNIX_DIAG_RQLEN && size >= sizeof(unix_diag_rqlen))
          socket.unread = reinterpret_cast<const unix_diag_rqlen*>(data)->udiag_rqueue;
      }
      while (!socket.name.empty() && socket.name.back() == '\0') socket.name.pop_back();
      found = std::move(socket);
    }
  }
  ::close(fd);
  return found;
}

// Whether the main thread of `pid` sleeps in a wait for any of its files
// (poll, select, epoll).
bool waits_for_files(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S') return false;
  std::ifstream wchan(dir + "/wchan");
  std::string where;
  std::getline(wchan, where);
  return where == "do_sys_poll" || where == "do_select" || where == "core_sys_select" || where == "ep_poll" ||
         where == "do_epoll_wait" || where == "do_poll";
}

// Once: whether `pid`'s connections to the display's socket `path` hold no
// unread byte (false where none is found).
bool connections_read(int pid, const std::string& path) {
  std::error_code error;
  bool any = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const auto target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || !target.starts_with("socket:[")) continue;
    const auto inode = static_cast<unsigned>(std::strtoul(target.c_str() + 8, nullptr, 10));
    const auto socket = unix_socket(inode);
    if (!socket || socket->peer == 0) continue;
    const auto peer = unix_socket(socket->peer);
    if (!peer || peer->name != path) continue;
    if (socket->unread > 0) return false;
    any = true;
  }
  return any;
}

}  // namespace

bool client_caught_up(int pid, std::string_view display_name) {
  const auto path = display_socket(display_name);
  if (!path) return false;
  constexpr int kLooks = 5;
  for (int look = 0; look < kLooks; ++look) {
    if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    // Waiting first, then nothing unread: a client that woke between the
    // two reads its connection, and is looked at again.
    if (waits_for_files(pid) && connections_read(pid, *path) && waits_for_files(pid)) return true;
  }
  return false;
}

CaughtUpLooks::CaughtUpLooks(std::string display_name)
    : display_name_(std::move(display_name)), thread_([this] { run(); }) {}

CaughtUpLooks::~CaughtUpLooks() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

std::optional<bool> CaughtUpLooks::answer(int pid, Clock::time_point after) {
  std::lock_guard lock(mutex_);
  if (const auto look = looks_.find(pid); look != looks_.end() && look->second.began > after)
    return look->second.caught_up;
  if (std::ranges::find(asked_, pid) == asked_.end()) {
    asked_.push_back(pid);
    wake_.notify_one();
  }
  return std::nullopt;
}

void CaughtUpLooks::forget(int pid) {
  std::lock_guard lock(mutex_);
  looks_.erase(pid);
}

void CaughtUpLooks::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !asked_.empty(); });
    if (stop_) return;
    // Stays asked for while it is looked at: an answer asked for meanwhile
    // is this look's, which begins after it was asked.
    const int pid = asked_.front();
    lock.unlock();
    const auto began = Clock::now();
    const bool caught_up = client_caught_up(pid, display_name_);
    lock.lock();
    looks_[pid] = {caught_up, began};
    std::erase(asked_, pid);
  }
}

long mark_reader(Display* display, ::Window window) {
  static thread_local std::random_device source;
  long token = 0;
  while (token == 0) token = static_cast<long>(source() & 0x7fffffffu);
  XChangeProperty(display, window, reader_atom(display), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&token), 1);
  // At the server before anything reads it, on whichever connection.
  XSync(display, False);
  return token;
}

bool is_reader(Display* display, ::Window window, long token) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The connection swallows the error of a window that has gone.
  const bool same = XGetWindowProperty(display, window, reader_atom(display), 0, 1, False, XA_CARDINAL, &type, &format,
                                       &count, &after, &data) == Success &&
                    data && format == 32 && count == 1 && *reinterpret_cast<const long*>(data) == token;
  if (data) XFree(data);
  return same;
}

void SparePool::keep(Display* display, Binding& binding) {
  // Once a batch, the window is looked at: a mark of a window that has
  // gone is no mark of another given its id since.
  if (checked_reader_ != reader_) {
    const auto mark = marks_.find(reader_);
    if (mark == marks_.end() || !is_reader(display, reader_, mark->second)) {
      marks_[reader_] = mark_reader(display, reader_);
      processes_[reader_] = local_process(display, reader_);
    }
    checked_reader_ = reader_;
  }
  if (binding.provable || binding.reader == None) {
    binding.reader = reader_;
    binding.provable = false;
  }
  if (tell_ && std::ranges::find(binding.tells, tell_) == binding.tells.end()) binding.tells.push_back(tell_);
  const auto now = Clock::now();
  binding.kept_until = std::max(binding.kept_until, now + keep_);
  // The record's time, in the wall clock a later process reads, is moved
  // on only when it falls short.
  const auto wall = std::chrono::system_clock::now() + (binding.kept_until - now);
  if (binding.recorded_until_ms < wall_ms(wall)) binding.recorded_until_ms = wall_ms(wall + kRecordAhead);
}

std::optional<std::chrono::steady_clock::time_point> SparePool::kept_for_others(bool earlier_texts) const {
  std::optional<Clock::time_point> first;
  const auto now = Clock::now();
  for (const auto& [code, binding] : bound_)
    if (kept(binding) && held(binding, now) &&
        (binding.reader != reader_ || (earlier_texts && binding.kept_until < text_began_ + keep_))) {
      // One whose look has yet to answer is looked at again a moment later.
      const auto at = running(binding, now) ? binding.kept_until : now + kLookAgain;
      first = std::min(first.value_or(at), at);
    }
  return first;
}

bool SparePool::forget_gone_readers(Display* display, bool settle) {
  // First: a stopped window's keys, whose time may have run out, are held
  // for it again, and then looked at as every other held key.
  keep_for_stopped_readers(display);
  // A window that has gone reads nothing more; one with the same id since
  // is another, which read nothing.
  bool forgot = false;
  std::map<::Window, bool> alive;
  const auto now = Clock::now();
  for (auto& [code, binding] : bound_) {
    if (!running(binding, now) || binding.reader == None) continue;
    const auto known = alive.try_emplace(binding.reader, false);
    if (known.second) {
      const auto mark = marks_.find(binding.reader);
      known.first->second = kept(binding) ? mark != marks_.end() && is_reader(display, binding.reader, mark->second)
                                          : exists(display, binding.reader);
    }
    if (!known.first->second) {
      binding = Binding{binding.symbols};
      forgot = true;
    }
  }
  if (settle) settle_run_out(display);
  return forgot;
}

void SparePool::settle_run_out(Display* display) {
  const auto now = Clock::now();
  for (auto& [code, binding] : bound_) {
    if (!kept(binding) || running(binding, now)) continue;
    if (!binding.tells.empty()) {
      // A look at the program begun after the key's last press (its time
      // is `keep_` from that press at least) shows whether the window read
      // it; until one has answered, the key stays as it is.
      std::optional<bool> caught_up = false;
      if (const auto process = processes_.find(binding.reader); process != processes_.end() && process->second) {
        if (!looks_) looks_ = std::make_unique<CaughtUpLooks>(DisplayString(display));
        caught_up = looks_->answer(*process->second, binding.kept_until - keep_);
        if (!caught_up) continue;
      }
      // Each text is told once: its other keys tell nothing more.
      if (!*caught_up)
        for (const auto tells = binding.tells; const auto& tell : tells) {
          owed_.push_back(tell);
          for (auto& [other_code, other] : bound_) std::erase(other.tells, tell);
        }
    }
    // Nobody may read it any more: free, as a key whose reader showed it
    // read it.
    binding = Binding{binding.symbols};
  }
}

void SparePool::tell_with(std::function<void()> tell) {
  tell_ = tell ? std::make_shared<const std::function<void()>>(std::move(tell)) : nullptr;
}

std::vector<std::function<void()>> SparePool::take_tells() {
  std::vector<std::function<void()>> tells;
  for (const auto& tell : owed_) tells.push_back(*tell);
  owed_.clear();
  return tells;
}

void SparePool::unmark_readers(Display* display) {
  for (auto it = marks_.begin(); it != marks_.end();) {
    const ::Window window = it->first;
    if (std::ranges::any_of(bound_, [&](const auto& b) { return kept(b.second) && b.second.reader == window; })) {
      ++it;
      continue;
    }
    // Only where the mark is still this keyboard's: the id may be another
    // window's now. At the server before the pool's next request on any
    // connection: a delete left in this connection's buffer would go out
    // with its next request, after a later text marked the window again
    // on another, and take that text's mark.
    if (is_reader(display, window, it->second)) {
      XDeleteProperty(display, window, reader_atom(display));
      XSync(display, False);
    }
    if (const auto process = processes_.find(window); looks_ && process != processes_.end() && process->second)
      looks_->forget(*process->second);
    processes_.erase(window);
    it = marks_.erase(it);
  }
}

void SparePool::keep_for_stopped_readers(Display* display) {
  const auto now = Clock::now();
  bool moved = false;
  std::map<::Window, bool> stopped;
  for (auto& [code, binding] : bound_) {
    if (!kept(binding)) continue;
    const auto known = stopped.try_emplace(binding.reader, false);
    if (known.second) {
      auto process = processes_.find(binding.reader);
      // Adopted from an earlier process: looked up once.
      if (process == processes_.end())
        process = processes_.emplace(binding.reader, local_process(display, binding.reader)).first;
      known.first->second = process->second && process_stopped(*process->second);
    }
    // Held for a whole `keep_` from its last look that finds it stopped
    // (looks come at least every `kLookEvery`): however soon after that
    // look it goes on again, it has `keep_` to read its keys.
    const auto until = now + keep_ + kLookEvery;
    if (!known.first->second || binding.kept_until >= until) continue;
    binding.kept_until = until;
    const auto wall = std::chrono::system_clock::now() + keep_ + kLookEvery;
    if (binding.recorded_until_ms < wall_ms(wall)) binding.recorded_until_ms = wall_ms(wall + kRecordAhead);
    moved = true;
  }
  if (moved) record();
}

void SparePool::take_stock(Display* display, ActiveLayout& layout) {
  checked_reader_ = None;
  // A keymap loaded since (a layout switch) has dropped the bindings.
  bool dropped = forget_gone_readers(display);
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

void SparePool::adopt(const std::vector<SpareRecord::Kept>& kept, std::function<void()> tell) {
  const auto now = Clock::now();
  const auto shared = tell ? std::make_shared<const std::function<void()>>(std::move(tell)) : nullptr;
  for (const auto& k : kept) {
    bound_[k.code] = Binding{k.symbols, true, k.reader, false, now + k.left,
                             wall_ms(std::chrono::system_clock::now() + k.left)};
    if (k.owed && shared) bound_[k.code].tells.push_back(shared);
    marks_[k.reader] = k.token;
    touched_[k.code] = true;
  }
  if (!kept.empty()) record();
}

void SparePool::start_batch(Display* display, ActiveLayout& layout, std::span<const SpareSymbols> needs) {
  pressed_in_batch_ = false;
  // A window that cannot show it read the keys gets every key it waits for
  // before its first key, bound in one go: a client fetches a changed
  // keymap as it reads its next key, fetching only the keys the notices it
  // has read name, and one that reads the notice of a further change while
  // it fetches misses that one for good. Keys bound one by one as they come
  // free would be bound while it fetches the first ones (as it reads the
  // text's first key, or the notice of the change before). The text never
  // waits in the middle for it.
  if (!provable_ && reader_ != None) {
    while (wait_) {
      const auto [wanted, free] = upcoming(layout, needs);
      if (free.size() >= wanted.size()) break;
      // Before its first key, also a key kept for this window by an
      // earlier text (not one of this text's earlier batches: it never
      // waits for its own keys). Where none is, no more come free: it
      // binds what it can.
      const auto until = kept_for_others(/*earlier_texts=*/true);
      if (!until) break;
      if (!wait_(std::min(*until, Clock::now() + kLookAgain))) return;
      forget_gone_readers(display);
    }
  }
  bind_upcoming(display, layout, needs);
}

bool SparePool::intact(const ActiveLayout& layout) const {
  const XkbDescPtr desc = layout.description();
  return std::ranges::all_of(bound_, [&](const auto& b) {
    const KeyCode code = b.first;
    return code >= layout.min_keycode() && code <= layout.max_keycode() &&
           layout.spare_symbols(code) == b.second.symbols && XkbKeyKeyTypeIndex(desc, code, 0) == XkbAlphabeticIndex;
  });
}

std::vector<KeyCode> SparePool::bound_keys() const {
  std::vector<KeyCode> codes;
  for (const auto& [code, binding] : bound_) codes.push_back(code);
  return codes;
}

void SparePool::defer_records(bool deferred) {
  deferred_ = deferred;
  if (!deferred_ && record_owed_) record();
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
SparePool::Upcoming SparePool::upcoming(const ActiveLayout& layout, std::span<const SpareSymbols> needs) const {
  std::vector<KeyCode> unused;
  for (int k = layout.max_keycode(); k >= layout.min_keycode(); --k)
    if (const auto code = static_cast<KeyCode>(k); !bound_.contains(code) && layout.unused(code)) unused.push_back(code);
  const std::size_t capacity = unused.size() + bound_.size();
  std::vector<SpareSymbols> soonest;  // the first `capacity` symbols needed
  for (const SpareSymbols& s : needs)
    if (s.first != NoSymbol && std::ranges::find(soonest, s) == soonest.end() && soonest.size() < capacity)
      soonest.push_back(s);
  Upcoming plan;
  for (const SpareSymbols& s : soonest)
    if (!find(s)) plan.wanted.push_back(s);
  if (plan.wanted.empty()) return plan;
  plan.free = std::move(unused);
  const auto now = Clock::now();
  for (const auto& [code, binding] : bound_)
    if (!held(binding, now) && std::ranges::find(soonest, binding.symbols) == soonest.end()) plan.free.push_back(code);
  return plan;
}

void SparePool::bind_upcoming(Display* display, ActiveLayout& layout, std::span<const SpareSymbols> needs) {
  settle_run_out(display);
  const auto [wanted, free] = upcoming(layout, needs);
  const std::size_t count = std::min(wanted.size(), free.size());
  if (count == 0) return;
  XkbDescPtr desc = layout.description();
  std::vector<KeyCode> changed;
  SpareRecord::Entries replaced;  // what the keys bound again held until now
  for (std::size_t i = 0; i < count; ++i) {
    const KeyCode code = free[i];
    if (!set_key(desc, code, wanted[i])) continue;
    if (const auto old = bound_.find(code); old != bound_.end()) replaced.emplace_back(code, old->second.symbols);
    // A client that cannot show it read the key is its reader from now
    // on, recorded before the server has the binding.
    bound_[code] = Binding{wanted[i]};
    if (!provable_ && reader_ != None) keep(display, bound_[code]);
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
  if (deferred_) {
    record_owed_ = true;
    return;
  }
  record_owed_ = false;
  SpareRecord::Entries entries = extra;
  SpareRecord::Readers readers;
  for (const auto& [code, binding] : bound_) {
    entries.emplace_back(code, binding.symbols);
    if (kept(binding))
      readers[code] = {binding.reader, marks_[binding.reader], binding.recorded_until_ms, !binding.tells.empty()};
  }
  record_->write(std::move(entries), std::move(readers));
}

std::expected<KeyCode, std::string> SparePool::key_for(Display* display, ActiveLayout& layout,
                                                       std::span<const SpareSymbols> needs, bool may_wait) {
  const auto found = [&]() -> std::optional<KeyCode> {
    const auto code = find(needs.front());
    if (!code) return std::nullopt;
    // Pressed for a window that cannot show it read it: kept for that
    // window from now on, recorded before the press. (One such window's
    // key pressed for another stays the first's: both read the same.)
    Binding& binding = bound_[*code];
    if (!provable_ && reader_ != None) {
      keep(display, binding);
      record();
    }
    return code;
  };
  if (auto code = found()) return *code;
  bind_upcoming(display, layout, needs);
  if (auto code = found()) return *code;
  // Every spare keycode is taken, by keys pressed that the client may not
  // have read yet: once it shows it has, the keycodes whose symbols are
  // needed no more are bound to the next ones. Between a chord's look and
  // its keys nothing is waited for; a client that cannot be asked never shows
  // it: bound again now, a key it has yet to read would give it the wrong
  // character.
  if (!may_wait) return std::unexpected(std::string("no spare keycode left to type the character"));
  if (provable_) {
    switch (catch_up()) {
      case CaughtUp::Yes: break;
      case CaughtUp::Interrupted: return std::unexpected(std::string("typing was stopped"));
      case CaughtUp::HeldBack: return std::unexpected(std::string("another program held the keyboard for too long"));
      case CaughtUp::NoAnswer:
      case CaughtUp::CannotAsk:
        return std::unexpected(std::string("the window did not show that it had read the keys typed so far"));
    }
    bind_upcoming(display, layout, needs);
    if (auto code = found()) return *code;
  }
  // Keys kept for another window that cannot show it read them are free
  // once their time runs out, or once that window goes: the text waits for
  // the first, looking again every moment (a window that cannot show it
  // read its keys waited before its first key, see `start_batch`).
  while (const auto until = kept_for_others()) {
    if (!provable_ && pressed_in_batch_) break;
    if (!wait_) break;
    if (!wait_(std::min(*until, Clock::now() + kLookAgain))) return std::unexpected(std::string("typing was stopped"));
    forget_gone_readers(display);
    bind_upcoming(display, layout, needs);
    if (auto code = found()) return *code;
  }
  if (!provable_)
    return std::unexpected(
        std::string("the window cannot show that it has read the keys, and the text needs more spare keys than are free"));
  return std::unexpected(std::string("no spare keycode left to type the character"));
}

void SparePool::pressed(KeyCode code) {
  pressed_in_batch_ = true;
  if (auto binding = bound_.find(code); binding != bound_.end()) {
    Binding& b = binding->second;
    b.in_flight = true;
    // A window that cannot show it read the key keeps it, from this press
    // on (`key_for` recorded it so).
    if (kept(b)) {
      b.kept_until = std::max(b.kept_until, Clock::now() + keep_);
      return;
    }
    b.reader = reader_;
    b.provable = provable_;
  }
}

CaughtUp SparePool::catch_up() {
  const CaughtUp caught_up = catch_up_ ? catch_up_() : CaughtUp::CannotAsk;
  // The answer speaks for the batch's client only.
  if (caught_up == CaughtUp::Yes)
    for (auto& [code, binding] : bound_)
      if (binding.provable && binding.reader == reader_) binding.in_flight = false;
  return caught_up;
}

void SparePool::end_batch(Display* display, bool may_wait) {
  // Where the caller may not wait (between a chord's look and its keys),
  // a later batch lets go.
  if (bound_.empty() || !may_wait) return;
  const bool in_flight = std::ranges::any_of(
      bound_, [&](const auto& b) { return b.second.in_flight && b.second.provable && b.second.reader == reader_; });
  if (in_flight && provable_) (void)catch_up();
  forget_gone_readers(display);
  const auto now = Clock::now();
  release(display, [&](const Binding& binding) { return !held(binding, now); });
  unmark_readers(display);
}

void SparePool::let_go_of_unheld(Display* display) {
  if (bound_.empty()) return;
  forget_gone_readers(display);
  const auto now = Clock::now();
  release(display, [&](const Binding& binding) { return !held(binding, now); });
  unmark_readers(display);
}

std::optional<std::chrono::steady_clock::time_point> SparePool::next_time_out() const {
  std::optional<Clock::time_point> first;
  const auto now = Clock::now();
  for (const auto& [code, binding] : bound_)
    if (kept(binding)) {
      // One whose look has yet to answer is looked at again a moment later.
      const auto at = running(binding, now) || binding.tells.empty() ? binding.kept_until : now + kLookAgain;
      first = std::min(first.value_or(at), at);
    }
  return first;
}

void SparePool::release_all(Display* display) {
  // A window that can show it read the keys and has not yet is not waited
  // for at the end: nothing would be let go of otherwise. Without a record
  // nothing could let go of a key kept for a window without the ping; with
  // one, a later start lets go of it once its time has run out, and tells
  // its texts where the window has not read it by then. Not settled here:
  // one whose time has run out stays for that start to look at.
  forget_gone_readers(display, /*settle=*/false);
  const bool recorded = record_ != nullptr;
  const auto now = Clock::now();
  release(display, [&](const Binding& binding) { return !recorded || !kept(binding) || !held(binding, now); });
  unmark_readers(display);
}

template <typename Which>
void SparePool::release(Display* display, Which which) {
  if (std::ranges::none_of(bound_, [&](const auto& b) { return which(b.second); })) return;
  XkbDescPtr desc = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbExplicitComponentsMask, XkbUseCoreKbd);
  if (desc) {
    std::vector<KeyCode> changed;
    for (const auto& [code, binding] : bound_) {
      if (!which(binding)) continue;
      // A keymap loaded since has dropped the binding: the key is another's.
      const KeySym* syms = XkbKeySymsPtr(desc, code);
      if (XkbKeyNumSyms(desc, code) != 2 || syms[0] != binding.symbols.first || syms[1] != binding.symbols.second)
        continue;
      if (set_key(desc, code, {NoSymbol, NoSymbol})) changed.push_back(code);
    }
    send_keys(display, desc, changed);
    XkbFreeKeyboard(desc, 0, True);
  }
  std::erase_if(bound_, [&](const auto& b) { return which(b.second); });
  record();
}

SpareRecord::SpareRecord(std::filesystem::path path, std::string display_name)
    : path_(std::move(path)), display_name_(std::move(display_name)) {}

namespace {
constexpr std::string_view kRecordHeader = "vumo spare keys";
}  // namespace

// The file: a header line, "display <name>", then "<keycode> <keysym>
// <keysym>" for each binding (keysyms in hex), followed by " <window>
// <token> <until>" (in hex; the time in wall-clock milliseconds) and
// " <owed>" (1: its texts are owed a tell) for one kept for a window that
// cannot show it read it.
std::optional<std::pair<SpareRecord::Entries, SpareRecord::Readers>> SpareRecord::read_all() const {
  const auto body = read_display_record(path_, kRecordHeader, display_name_);
  if (!body) return std::nullopt;
  std::istringstream in(*body);
  std::string line;
  std::pair<Entries, Readers> all;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    unsigned code = 0;
    unsigned long first = 0, second = 0;
    SpareRecord::Reader reader;
    if (!(fields >> code >> std::hex >> first >> second) || code < 8 || code > 255) continue;
    all.first.emplace_back(static_cast<KeyCode>(code), SpareSymbols{first, second});
    // A reader without its token and time (a record of an older keyboard)
    // keeps nothing.
    if (fields >> reader.window >> reader.token >> reader.until_ms && reader.window != None) {
      // (A record of an older keyboard names no tell.)
      unsigned owed = 0;
      reader.owed = fields >> owed && owed == 1;
      all.second[static_cast<KeyCode>(code)] = reader;
    }
  }
  return all;
}

std::optional<SpareRecord::Entries> SpareRecord::read() const {
  auto all = read_all();
  if (!all) return std::nullopt;
  return std::move(all->first);
}

void SpareRecord::write(Entries entries, Readers readers) {
  if (written_ && written_->first == entries && written_->second == readers) return;
  std::string body;
  for (const auto& [code, symbols] : entries) {
    body += fmt::format("{} {:x} {:x}", static_cast<unsigned>(code), symbols.first, symbols.second);
    if (const auto reader = readers.find(code); reader != readers.end())
      body += fmt::format(" {:x} {:x} {:x} {}", reader->second.window, reader->second.token, reader->second.until_ms,
                          reader->second.owed ? 1 : 0);
    body += "\n";
  }
  // A record that cannot be written costs a later start the keys a kill
  // leaves bound, no more: typing goes on.
  if (write_display_record(path_, kRecordHeader, display_name_, body))
    written_.emplace(std::move(entries), std::move(readers));
}

std::size_t SpareRecord::take_back(Display* display, std::chrono::milliseconds keep, std::vector<Kept>* kept) {
  const auto all = read_all();
  if (!all) return 0;
  const auto& [entries, readers] = *all;
  std::size_t taken = 0;
  Entries left;
  Readers left_readers;
  if (!entries.empty()) {
    XkbDescPtr desc = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbExplicitComponentsMask, XkbUseCoreKbd);
    if (!desc) return 0;
    std::vector<KeyCode> changed;
    for (const auto& [code, symbols] : entries) {
      if (code < desc->min_key_code || code > desc->max_key_code) continue;
      if (XkbKeyNumGroups(desc, code) != 1 || XkbKeyGroupsWidth(desc, code) != 2) continue;
      const KeySym* syms = XkbKeySymsPtr(desc, code);
      if (syms[0] != symbols.first || syms[1] != symbols.second) continue;
      // A window that may still read the key keeps it, for what is left
      // of its time, or for a whole `keep` while its process is stopped.
      if (const auto reader = readers.find(code); reader != readers.end()) {
        std::chrono::milliseconds time_left(reader->second.until_ms - wall_ms(std::chrono::system_clock::now()));
        const bool same = is_reader(display, reader->second.window, reader->second.token);
        if (same && time_left.count() <= 0) {
          const auto process = local_process(display, reader->second.window);
          if (process && process_stopped(*process)) time_left = keep;
        }
        // Past its time, the look at the window that decides its tell is
        // the caller's.
        if (same && (time_left.count() > 0 || (reader->second.owed && kept))) {
          left.emplace_back(code, symbols);
          left_readers[code] = reader->second;
          if (kept)
            kept->push_back({code, symbols, reader->second.window, reader->second.token,
                             std::clamp(time_left, std::chrono::milliseconds(0), keep), reader->second.owed});
          continue;
        }
      }
      if (std::ranges::find(changed, code) == changed.end() && set_key(desc, code, {NoSymbol, NoSymbol}))
        changed.push_back(code);
    }
    send_keys(display, desc, changed);
    XkbFreeKeyboard(desc, 0, True);
    taken = changed.size();
  }
  write(std::move(left), std::move(left_readers));
  return taken;
}

}  // namespace vumo::platform::x11
