// One selection (CLIPBOARD or PRIMARY) over two Xlib connections: the owner connection is
// used only by the "x11-clipboard" thread, which answers conversion requests
// for the content this process owns; the reader connection is used by
// callers (one at a time) to read whatever the current owner offers. A third
// connection, read by the same thread, carries the RECORD extension's copies
// of every program's ConvertSelection requests.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/record.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/sync/oneshot.h"
#include "base/sync/thread.h"
#include "platform/clipboard/clipboard.h"

namespace vumo::platform {
namespace {

constexpr std::size_t kMaxItemBytes = 64u * 1024 * 1024;

using Clock = std::chrono::steady_clock;

// Waits until the connection has an event or `deadline` passes; false on time-out.
bool wait_readable(Display* display, Clock::time_point deadline) {
  for (;;) {
    if (XPending(display) > 0) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(display), POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left) + 1);
    if (r < 0 && errno != EINTR) return false;
  }
}

// Property data as Xlib hands it over, in plain units: format 16 as 2 bytes,
// format 32 as 4 bytes per item (Xlib gives those as C longs).
std::string property_bytes(const unsigned char* data, int format, unsigned long count) {
  if (format == 8) return std::string(reinterpret_cast<const char*>(data), count);
  std::string out;
  if (format == 16) {
    const auto* units = reinterpret_cast<const short*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      const auto u = static_cast<std::uint16_t>(units[i]);
      out.append(reinterpret_cast<const char*>(&u), 2);
    }
  } else {
    const auto* units = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      const auto u = static_cast<std::uint32_t>(units[i]);
      out.append(reinterpret_cast<const char*>(&u), 4);
    }
  }
  return out;
}

std::string latin1_to_utf8(const std::string& in) {
  std::string out;
  for (unsigned char c : in) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(Display* owner, Display* reader, Display* record, X11ClipboardOptions options)
      : owner_(owner), reader_(reader), record_(record), options_(options) {
    owner_window_ = XCreateSimpleWindow(owner_, DefaultRootWindow(owner_), 0, 0, 1, 1, 0, 0, 0);
    reader_window_ = XCreateSimpleWindow(reader_, DefaultRootWindow(reader_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(reader_, reader_window_, PropertyChangeMask);
    selection_ = options.selection == X11Selection::Primary ? XA_PRIMARY : XInternAtom(reader_, "CLIPBOARD", False);
    targets_ = XInternAtom(reader_, "TARGETS", False);
    incr_ = XInternAtom(reader_, "INCR", False);
    multiple_ = XInternAtom(reader_, "MULTIPLE", False);
    property_ = XInternAtom(reader_, "VUMO_CLIPBOARD_READ", False);
    manager_ = XInternAtom(reader_, "CLIPBOARD_MANAGER", False);
    save_targets_ = XInternAtom(reader_, "SAVE_TARGETS", False);
    save_property_ = XInternAtom(reader_, "VUMO_CLIPBOARD_SAVE", False);
    // The mask the server sent at connection set-up; Xlib keeps it in the
    // display's fourth private field (Xlibint.h's `resource_mask`, which a
    // C++ file cannot include for its min/max macros).
    resource_mask_ = reinterpret_cast<_XPrivDisplay>(reader_)->private4;
    // Every change of the selection's owner is reported to the owner
    // connection (`changes`).
    int fixes_error = 0;
    if (XFixesQueryExtension(owner_, &fixes_event_, &fixes_error)) {
      XFixesSelectSelectionInput(owner_, DefaultRootWindow(owner_), selection_,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
      watching_changes_ = true;
    }
    // Client ids with the process behind them came with version 1.2.
    int res_event = 0, res_error = 0, res_major = 0, res_minor = 0;
    knows_pids_ = XResQueryExtension(owner_, &res_event, &res_error) &&
                  XResQueryVersion(owner_, &res_major, &res_minor) &&
                  (res_major > 1 || (res_major == 1 && res_minor >= 2));
    XSync(reader_, False);
    XSync(owner_, False);
    start_recording_requests();
    (void)pipe2(wake_, O_CLOEXEC | O_NONBLOCK);
    thread_ = spawn_named("x11-clipboard", [this](std::stop_token stop) { serve(stop); });
    owner_thread_id_ = thread_.get_id();
  }

  ~X11Clipboard() override {
    thread_.request_stop();
    wake();
    thread_.join();
    if (record_context_) {
      XRecordDisableContext(owner_, record_context_);
      XRecordFreeContext(owner_, record_context_);
      XSync(owner_, False);
    }
    if (record_) XCloseDisplay(record_);
    XDestroyWindow(owner_, owner_window_);
    XDestroyWindow(reader_, reader_window_);
    XCloseDisplay(owner_);
    XCloseDisplay(reader_);
    close(wake_[0]);
    close(wake_[1]);
  }

  std::expected<std::optional<std::string>, std::string> read_text() override {
    std::lock_guard lock(reader_mutex_);
    for (const auto& t : utf8_text_targets()) {
      auto item = convert(XInternAtom(reader_, t.c_str(), False));
      if (!item) return std::unexpected(item.error());
      if (*item) return std::move((*item)->bytes);
    }
    auto latin1 = convert(XA_STRING);
    if (!latin1) return std::unexpected(latin1.error());
    if (*latin1) return latin1_to_utf8((*latin1)->bytes);
    return std::optional<std::string>();
  }

  std::expected<std::optional<std::string>, std::string> read_target(const std::string& target) override {
    std::lock_guard lock(reader_mutex_);
    auto item = convert(XInternAtom(reader_, target.c_str(), False));
    if (!item) return std::unexpected(item.error());
    if (!*item) return std::optional<std::string>();
    return std::move((*item)->bytes);
  }

  std::expected<std::vector<ClipboardItem>, std::string> read_all() override {
    std::lock_guard lock(reader_mutex_);
    std::vector<ClipboardItem> items;
    auto list = convert(targets_);
    if (!list) return std::unexpected(list.error());
    if (!*list) return items;
    const std::string& raw = (*list)->bytes;
    std::vector<std::pair<Atom, std::string>> targets;
    for (std::size_t at = 0; at + 4 <= raw.size(); at += 4) {
      std::uint32_t atom = 0;
      std::memcpy(&atom, raw.data() + at, 4);
      char* name = XGetAtomName(reader_, atom);
      if (!name) continue;
      std::string target = name;
      XFree(name);
      if (target == "TARGETS" || target == "TIMESTAMP" || target == "MULTIPLE" || target == "SAVE_TARGETS" ||
          target == "DELETE" || target == "INSERT_SELECTION" || target == "INSERT_PROPERTY")
        continue;
      targets.emplace_back(atom, std::move(target));
    }
    // The text first: it is what a user most needs back when the owner
    // stops answering part-way.
    std::stable_partition(targets.begin(), targets.end(), [](const auto& t) {
      return is_utf8_text_target(t.second) || t.second == "STRING" || t.second == "TEXT";
    });
    // A target the owner does not answer in time is left out; the others
    // are still saved. After two such targets the owner counts as hung and
    // the rest is not asked for, so the read stays short.
    int unanswered = 0;
    for (const auto& [atom, target] : targets) {
      if (unanswered >= 2) break;
      auto item = convert(atom);
      if (!item) {
        ++unanswered;
        continue;
      }
      if (!*item) continue;
      (*item)->target = target;
      items.push_back(std::move(**item));
    }
    if (items.empty() && unanswered > 0)
      return std::unexpected(fmt::format("the clipboard owner did not answer within {} ms",
                                         options_.read_time_limit.count()));
    return items;
  }

  std::expected<OwnerId, std::string> own(ClipboardContent content) override {
    auto shared = std::make_shared<ClipboardContent>(std::move(content));
    return run_on_thread<OwnerId>([this, shared]() -> std::expected<OwnerId, std::string> {
      XSetSelectionOwner(owner_, selection_, owner_window_, CurrentTime);
      if (XGetSelectionOwner(owner_, selection_) != owner_window_)
        return std::unexpected(fmt::format("could not take the {} selection", selection_name()));
      std::lock_guard lock(state_mutex_);
      content_ = shared;
      return ++current_id_;
    });
  }

  std::optional<std::uint64_t> changes() override {
    if (!watching_changes_) return std::nullopt;
    // A round trip first: the server has sent every change it made before
    // the call by the time it answers.
    auto count = run_on_thread<std::uint64_t>([this]() -> std::expected<std::uint64_t, std::string> {
      XSync(owner_, False);
      handle_events();
      return owner_changes_;
    });
    if (!count) return std::nullopt;
    return *count;
  }

  // Every window a client creates carries the resource base the server gave
  // its connection (the bits outside the resource mask, which is the same
  // for every client of a server): the requestor window of a conversion
  // (often a hidden window of the application) and the window that has the
  // focus name the same connection when those bits match. The process comes
  // from the X-Resource extension, asked on the owner connection (its own
  // thread answers requests in the middle of which `render` asks).
  ClipboardClient window_client(std::uint64_t window) const override {
    const std::uint64_t connection = window & ~static_cast<std::uint64_t>(resource_mask_);
    if (!knows_pids_ || window == 0) return {connection};
    if (std::this_thread::get_id() == owner_thread_id_) return {connection, process_of(window)};
    auto pid = run_on_thread<std::uint64_t>(
        [this, window]() -> std::expected<std::uint64_t, std::string> { return process_of(window); });
    return {connection, pid.value_or(0)};
  }

  std::optional<std::uint64_t> text_requests_by(ClipboardClient reader) override {
    if (!recording_) return std::nullopt;
    // A round trip first: the server has handled every request made before
    // the call, and sent its copy, by the time it answers.
    auto count = run_on_thread<std::uint64_t>([this, reader]() -> std::expected<std::uint64_t, std::string> {
      XSync(owner_, False);
      XRecordProcessReplies(record_);
      std::uint64_t count = 0;
      std::lock_guard lock(state_mutex_);
      for (const auto& [client, requests] : text_requests_)
        if (client == reader) count += requests;
      return count;
    });
    if (!count) return std::nullopt;
    return *count;
  }

  bool owns(OwnerId owner) const override {
    std::lock_guard lock(state_mutex_);
    return content_ && current_id_ == owner;
  }

  std::expected<void, std::string> clear() override {
    auto done = run_on_thread<int>([this]() -> std::expected<int, std::string> {
      {
        std::lock_guard lock(state_mutex_);
        content_.reset();
        ++current_id_;
      }
      XSetSelectionOwner(owner_, selection_, None, CurrentTime);
      return 0;
    });
    if (!done) return std::unexpected(done.error());
    return {};
  }

 private:
  // Records every program's ConvertSelection requests (on the record
  // connection, read by the owner thread), once the server has begun.
  void start_recording_requests() {
    int major = 0, minor = 0;
    if (!record_ || !XRecordQueryVersion(owner_, &major, &minor)) return;
    for (const auto& t : utf8_text_targets()) text_atoms_.push_back(XInternAtom(owner_, t.c_str(), False));
    for (const char* t : {"STRING", "TEXT", "COMPOUND_TEXT", "text/plain"})
      text_atoms_.push_back(XInternAtom(owner_, t, False));
    XRecordRange* range = XRecordAllocRange();
    if (!range) return;
    range->core_requests.first = X_ConvertSelection;
    range->core_requests.last = X_ConvertSelection;
    XRecordClientSpec clients = XRecordAllClients;
    record_context_ = XRecordCreateContext(owner_, 0, &clients, 1, &range, 1);
    XFree(range);
    XSync(owner_, False);
    if (!record_context_) return;
    if (!XRecordEnableContextAsync(record_, record_context_, &X11Clipboard::on_record,
                                   reinterpret_cast<XPointer>(this)))
      return;
    // Requests made once the clipboard is open are sure to be seen.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!record_started_ && Clock::now() < deadline) {
      XRecordProcessReplies(record_);
      if (record_started_) break;
      pollfd p{ConnectionNumber(record_), POLLIN, 0};
      (void)poll(&p, 1, 50);
    }
    recording_ = record_started_;
  }

  static void on_record(XPointer self, XRecordInterceptData* data) {
    auto* clipboard = reinterpret_cast<X11Clipboard*>(self);
    if (data->category == XRecordStartOfData) {
      clipboard->record_started_ = true;
    } else if (data->category == XRecordFromClient) {
      clipboard->note_request(*data);
    }
    XRecordFreeData(data);
  }

  // A program's ConvertSelection request: counted when it asks for this
  // selection's text. Owner thread.
  void note_request(const XRecordInterceptData& data) {
    if (data.data_len * 4 < sizeof(xConvertSelectionReq)) return;
    const auto field = [&](std::size_t offset) {
      std::uint32_t v = 0;
      std::memcpy(&v, data.data + offset, 4);
      return data.client_swapped ? __builtin_bswap32(v) : v;
    };
    if (data.data[0] != X_ConvertSelection || field(offsetof(xConvertSelectionReq, selection)) != selection_) return;
    const Atom target = field(offsetof(xConvertSelectionReq, target));
    if (std::find(text_atoms_.begin(), text_atoms_.end(), target) == text_atoms_.end()) return;
    // The client's own id names it while it is connected, as any window of it would.
    const ClipboardClient client{data.id_base, knows_pids_ ? process_of(data.id_base) : 0};
    std::lock_guard lock(state_mutex_);
    for (auto& [known, requests] : text_requests_) {
      if (known.connection == client.connection && known.pid == client.pid) {
        ++requests;
        return;
      }
    }
    text_requests_.emplace_back(client, 1);
  }

  // The process of the client that created `window`; 0 when the server
  // does not know it (a remote client, a client that has gone). Owner thread.
  std::uint64_t process_of(std::uint64_t window) const {
    XResClientIdSpec asked{static_cast<XID>(window), XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    // The server names the client by the id's client bits: a client that
    // has gone gives no value, not an error.
    const Status status = XResQueryClientIds(owner_, 1, &asked, &count, &ids);
    std::uint64_t pid = 0;
    if (status == Success) {
      for (long i = 0; i < count && pid == 0; ++i) {
        const pid_t p = XResGetClientPid(&ids[i]);
        if (p > 0) pid = static_cast<std::uint64_t>(p);
      }
      XResClientIdsDestroy(count, ids);
    }
    return pid;
  }

  struct Converted {
    std::string target;
    std::string type;
    int format;
    std::string bytes;
  };

  // One conversion on the reader connection; none when the owner refused or
  // nobody owns the clipboard. Called with reader_mutex_ held.
  std::expected<std::optional<ClipboardItem>, std::string> convert(Atom target) {
    if (XGetSelectionOwner(reader_, selection_) == None) return std::optional<ClipboardItem>();
    XDeleteProperty(reader_, reader_window_, property_);
    XConvertSelection(reader_, selection_, target, property_, reader_window_, CurrentTime);
    XFlush(reader_);
    const auto limit = options_.read_time_limit;
    auto deadline = Clock::now() + limit;
    XEvent event;
    for (;;) {
      if (!wait_readable(reader_, deadline))
        return std::unexpected(fmt::format("the clipboard owner did not answer within {} ms", limit.count()));
      XNextEvent(reader_, &event);
      if (event.type == SelectionNotify && event.xselection.requestor == reader_window_ &&
          event.xselection.target == target)
        break;
    }
    if (event.xselection.property == None) return std::optional<ClipboardItem>();

    auto chunk = take_property();
    if (!chunk) return std::optional<ClipboardItem>();
    if (chunk->type_atom != incr_) {
      return ClipboardItem{"", atom_name(chunk->type_atom), chunk->format, std::move(chunk->bytes)};
    }
    // Incremental transfer: the owner sends chunks, each announced by a new
    // value of the property, and ends with an empty one.
    ClipboardItem item{"", "", 8, {}};
    bool too_large = false;
    for (;;) {
      deadline = Clock::now() + limit;
      bool got = false;
      while (!got) {
        if (!wait_readable(reader_, deadline))
          return std::unexpected(fmt::format("the clipboard owner did not answer within {} ms", limit.count()));
        XNextEvent(reader_, &event);
        got = event.type == PropertyNotify && event.xproperty.window == reader_window_ &&
              event.xproperty.atom == property_ && event.xproperty.state == PropertyNewValue;
      }
      auto part = take_property();
      if (!part) return std::optional<ClipboardItem>();
      if (part->bytes.empty()) break;
      item.type = atom_name(part->type_atom);
      item.format = part->format;
      if (item.bytes.size() + part->bytes.size() > kMaxItemBytes) too_large = true;
      if (!too_large) item.bytes += part->bytes;
    }
    if (too_large) return std::optional<ClipboardItem>();
    return item;
  }

  struct Property {
    Atom type_atom;
    int format;
    std::string bytes;
  };

  // Reads and deletes the reader window's property.
  std::optional<Property> take_property() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(reader_, reader_window_, property_, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success)
      return std::nullopt;
    Property p{type, format, {}};
    if (data) {
      if (type != incr_ && type != None) p.bytes = property_bytes(data, format, count);
      XFree(data);
    }
    if (type == None) return std::nullopt;
    return p;
  }

  HandOver hand_over(std::chrono::milliseconds limit) override {
    std::vector<std::string> names;
    OwnerId handing = 0;
    {
      std::lock_guard lock(state_mutex_);
      if (!content_) return HandOver::NotOwner;
      // Kept already: the manager's taking of the clipboard may not have
      // reached this program yet.
      if (kept_ == current_id_) return HandOver::Kept;
      handing = current_id_;
      for (const auto& item : content_->items) names.push_back(item.target);
      names.insert(names.end(), content_->rendered_targets.begin(), content_->rendered_targets.end());
    }
    // Clipboard managers keep the CLIPBOARD selection only.
    if (options_.selection != X11Selection::Clipboard) return HandOver::NoManager;
    std::lock_guard lock(reader_mutex_);
    if (XGetSelectionOwner(reader_, manager_) == None) return HandOver::NoManager;
    // The targets to keep, as the manager reads them from the property the
    // request names; the owner thread answers its reads of them.
    std::vector<long> targets;
    for (const auto& name : names) targets.push_back(static_cast<long>(XInternAtom(reader_, name.c_str(), False)));
    XChangeProperty(reader_, reader_window_, save_property_, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(targets.data()), static_cast<int>(targets.size()));
    XConvertSelection(reader_, manager_, save_targets_, save_property_, reader_window_, CurrentTime);
    XFlush(reader_);
    const auto deadline = Clock::now() + limit;
    XEvent event;
    for (;;) {
      if (!wait_readable(reader_, deadline)) return HandOver::TimedOut;
      XNextEvent(reader_, &event);
      if (event.type == SelectionNotify && event.xselection.requestor == reader_window_ &&
          event.xselection.selection == manager_ && event.xselection.target == save_targets_)
        break;
    }
    XDeleteProperty(reader_, reader_window_, save_property_);
    XFlush(reader_);
    if (event.xselection.property == None) return HandOver::Refused;
    std::lock_guard state(state_mutex_);
    kept_ = handing;
    return HandOver::Kept;
  }

  const char* selection_name() const {
    return options_.selection == X11Selection::Primary ? "PRIMARY" : "CLIPBOARD";
  }

  std::string atom_name(Atom atom) {
    char* name = XGetAtomName(reader_, atom);
    if (!name) return {};
    std::string out = name;
    XFree(name);
    return out;
  }

  // --- owner thread ---

  template <class T>
  std::expected<T, std::string> run_on_thread(std::function<std::expected<T, std::string>()> task) const {
    auto [tx, rx] = make_oneshot<std::expected<T, std::string>>();
    {
      std::lock_guard lock(tasks_mutex_);
      tasks_.push_back([task = std::move(task), tx = std::make_shared<decltype(tx)>(std::move(tx))]() {
        tx->send(task());
      });
    }
    wake();
    auto reply = rx.wait_for(std::chrono::seconds(10));
    if (!reply) return std::unexpected(std::string("the clipboard thread did not answer"));
    return std::move(*reply);
  }

  void wake() const {
    const char b = 1;
    (void)!write(wake_[1], &b, 1);
  }

  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      handle_events();
      if (recording_) XRecordProcessReplies(record_);
      pollfd p[3] = {{ConnectionNumber(owner_), POLLIN, 0},
                     {wake_[0], POLLIN, 0},
                     {recording_ ? ConnectionNumber(record_) : -1, POLLIN, 0}};
      if (XPending(owner_) == 0) poll(p, 3, -1);
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
      for (;;) {
        std::function<void()> task;
        {
          std::lock_guard lock(tasks_mutex_);
          if (tasks_.empty()) break;
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
        task();
        // Events caused by the task (a SelectionClear after clear()) are
        // handled with the state the task left, before the next task runs.
        XSync(owner_, False);
        handle_events();
      }
    }
  }

  void handle_events() {
    while (XPending(owner_) > 0) {
      XEvent event;
      XNextEvent(owner_, &event);
      if (event.type == SelectionClear && event.xselectionclear.selection == selection_) {
        std::function<void()> lost;
        {
          std::lock_guard lock(state_mutex_);
          if (content_) {
            lost = std::move(content_->lost);
            content_.reset();
            ++current_id_;
          }
        }
        if (lost) lost();
      } else if (event.type == SelectionRequest) {
        answer(event.xselectionrequest);
      } else if (watching_changes_ && event.type == fixes_event_ + XFixesSelectionNotify) {
        ++owner_changes_;
      }
    }
  }

  void answer(const XSelectionRequestEvent& request) {
    std::shared_ptr<ClipboardContent> content;
    {
      std::lock_guard lock(state_mutex_);
      content = content_;
    }
    XSelectionEvent notify{};
    notify.type = SelectionNotify;
    notify.display = owner_;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.time = request.time;
    const Atom property = request.property != None ? request.property : request.target;
    notify.property = None;
    if (content && request.selection == selection_) {
      if (request.target == multiple_) {
        if (request.property != None && serve_multiple(*content, request.requestor, request.property))
          notify.property = request.property;
      } else if (serve_target(*content, request.requestor, request.target, property)) {
        notify.property = property;
      }
    }
    XSendEvent(owner_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&notify));
    XFlush(owner_);
  }

  // MULTIPLE (how a clipboard manager reads the targets it keeps): the
  // requestor's property lists pairs of a target and the property to put it
  // in; a pair whose target is refused gets None in place of its property,
  // written back.
  bool serve_multiple(ClipboardContent& content, Window requestor, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(owner_, requestor, property, 0, LONG_MAX / 4, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success)
      return false;
    if (!data) return false;
    std::vector<long> pairs(reinterpret_cast<const long*>(data), reinterpret_cast<const long*>(data) + count);
    XFree(data);
    if (format != 32 || pairs.size() % 2 != 0) return false;
    bool refused = false;
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
      const Atom target = static_cast<Atom>(pairs[i]);
      const Atom into = static_cast<Atom>(pairs[i + 1]);
      if (into == None) continue;
      if (target == multiple_ || !serve_target(content, requestor, target, into)) {
        pairs[i + 1] = None;
        refused = true;
      }
    }
    if (refused)
      XChangeProperty(owner_, requestor, property, type, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    return true;
  }

  bool serve_target(ClipboardContent& content, Window requestor, Atom target, Atom property) {
    if (target == targets_) {
      std::vector<long> atoms = {static_cast<long>(targets_)};
      for (const auto& item : content.items) atoms.push_back(static_cast<long>(XInternAtom(owner_, item.target.c_str(), False)));
      for (const auto& t : content.rendered_targets) atoms.push_back(static_cast<long>(XInternAtom(owner_, t.c_str(), False)));
      XChangeProperty(owner_, requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
      return true;
    }
    char* raw_name = XGetAtomName(owner_, target);
    if (!raw_name) return false;
    const std::string name = raw_name;
    XFree(raw_name);
    for (const auto& item : content.items) {
      if (item.target == name) return put(requestor, property, XInternAtom(owner_, item.type.c_str(), False), item.format, item.bytes);
    }
    for (const auto& t : content.rendered_targets) {
      if (t != name || !content.render) continue;
      auto bytes = content.render(name, window_client(requestor));
      if (!bytes) return false;
      return put(requestor, property, target, 8, *bytes);
    }
    return false;
  }

  bool put(Window requestor, Atom property, Atom type, int format, const std::string& bytes) {
    // Larger data would need the incremental protocol; it is refused.
    const std::size_t limit = static_cast<std::size_t>(XExtendedMaxRequestSize(owner_) ? XExtendedMaxRequestSize(owner_)
                                                                                      : XMaxRequestSize(owner_)) * 4 - 1024;
    if (bytes.size() > limit) return false;
    if (format == 8) {
      XChangeProperty(owner_, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    } else if (format == 16) {
      std::vector<short> units(bytes.size() / 2);
      std::memcpy(units.data(), bytes.data(), units.size() * 2);
      XChangeProperty(owner_, requestor, property, type, 16, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(units.data()), static_cast<int>(units.size()));
    } else {
      std::vector<long> units(bytes.size() / 4);
      for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t u = 0;
        std::memcpy(&u, bytes.data() + i * 4, 4);
        units[i] = static_cast<long>(u);
      }
      XChangeProperty(owner_, requestor, property, type, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(units.data()), static_cast<int>(units.size()));
    }
    return true;
  }

  Display* owner_;
  Display* reader_;
  Display* record_;  // may be null
  X11ClipboardOptions options_;
  XRecordContext record_context_ = 0;
  bool record_started_ = false;  // the owner thread's, once it runs
  bool recording_ = false;       // fixed once the thread runs
  std::vector<Atom> text_atoms_;
  Window owner_window_ = 0;
  Window reader_window_ = 0;
  Atom selection_ = 0, targets_ = 0, incr_ = 0, multiple_ = 0, property_ = 0;
  Atom manager_ = 0, save_targets_ = 0, save_property_ = 0;
  XID resource_mask_ = 0;
  int fixes_event_ = 0;
  bool watching_changes_ = false;
  bool knows_pids_ = false;
  std::thread::id owner_thread_id_;
  std::uint64_t owner_changes_ = 0;  // the owner thread's

  std::mutex reader_mutex_;

  mutable std::mutex state_mutex_;
  std::shared_ptr<ClipboardContent> content_;
  OwnerId current_id_ = 0;
  OwnerId kept_ = 0;  // the content a clipboard manager said it keeps
  // Each program that asked for the selection's text, and how often.
  std::vector<std::pair<ClipboardClient, std::uint64_t>> text_requests_;

  mutable std::mutex tasks_mutex_;
  mutable std::deque<std::function<void()>> tasks_;
  int wake_[2] = {-1, -1};
  std::jthread thread_;
};

}  // namespace

std::expected<std::unique_ptr<Clipboard>, std::string> open_x11_clipboard(X11ClipboardOptions options) {
  XInitThreads();
  Display* owner = XOpenDisplay(options.display_name);
  if (!owner) return std::unexpected(std::string("cannot open the X display"));
  Display* reader = XOpenDisplay(options.display_name);
  if (!reader) {
    XCloseDisplay(owner);
    return std::unexpected(std::string("cannot open the X display"));
  }
  // Without it, requests for the text are not seen; the clipboard works.
  Display* record = XOpenDisplay(options.display_name);
  return std::make_unique<X11Clipboard>(owner, reader, record, options);
}

}  // namespace vumo::platform
