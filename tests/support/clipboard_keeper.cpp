/*
 * Plays a desktop clipboard manager on two threads. When another program takes the clipboard, the
 * `lost` callback set by keep() raises two counters under `mutex_` and wakes `thread_`, whose
 * adopt() reads the new content and calls keep() again, closing the circle. The manager thread
 * answers selection requests on its own X connection and passes SAVE_TARGETS to save(), which also
 * ends in keep(). `mutex_` guards the counters and the recorded texts, and is never held across a
 * call into the clipboard.
 */
#include "tests/support/clipboard_keeper.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/poll.h"

namespace vumo::testing {
namespace {

// Looks for the first of the UTF-8 text targets alone, so content that offers text just under
// another name counts as having none.
std::optional<std::string> text_of(const std::vector<platform::ClipboardItem>& items) {
  for (const auto& item : items)
    if (item.target == platform::utf8_text_targets().front()) return item.bytes;
  return std::nullopt;
}

}  // namespace

// Each early return leaves `manager_display_` null, which makes ok() false, and starts no thread.
// The threads start after the members they use are set, and the first adopt() runs on the caller's
// thread, so the clipboard has been read by the time the constructor returns.
ClipboardKeeper::ClipboardKeeper(Keeps keeps, Version version) : keeps_(keeps), version_(std::move(version)) {
  auto clipboard = platform::open_x11_clipboard({});
  if (!clipboard) return;
  clipboard_ = std::move(*clipboard);
  // The manager selection, taken as the manager conventions say: only
  // when nobody holds it, announced to the root window's listeners.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  const Atom manager = XInternAtom(display, "CLIPBOARD_MANAGER", False);
  const Window root = DefaultRootWindow(display);
  if (XGetSelectionOwner(display, manager) == None) {
    manager_window_ = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, manager, manager_window_, CurrentTime);
  }
  // XSetSelectionOwner reports no failure, so the owner is asked for again. A window still 0 means
  // another manager already held the selection.
  if (manager_window_ == 0 || XGetSelectionOwner(display, manager) != manager_window_) {
    XCloseDisplay(display);
    return;
  }
  XClientMessageEvent announce{};
  announce.type = ClientMessage;
  announce.window = root;
  announce.message_type = XInternAtom(display, "MANAGER", False);
  announce.format = 32;
  announce.data.l[0] = CurrentTime;
  announce.data.l[1] = static_cast<long>(manager);
  announce.data.l[2] = static_cast<long>(manager_window_);
  XSendEvent(display, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&announce));
  // After this the constructor leaves the connection to the manager thread, which is its one user
  // until the destructor has joined that thread.
  XSync(display, False);
  manager_display_ = display;
  (void)pipe2(wake_, O_CLOEXEC | O_NONBLOCK);
  manager_thread_ = std::jthread([this](std::stop_token stop) { serve_manager(stop); });
  if (keeps_ == Keeps::HandedOver) return;
  adopt();
  thread_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // After a stop request the wait still returns true while losses are unanswered, so those are
    // worked off before the thread ends.
    while (lost_.wait(lock, stop, [this] { return unanswered_ > 0; })) {
      // adopt() locks `mutex_` itself, and so does the `lost` callback, so holding it here would
      // deadlock.
      lock.unlock();
      adopt();
      lock.lock();
      // Counted down after adopt(), so settled() cannot see zero while the content is still being
      // read. A failed read counts as answered too.
      --unanswered_;
    }
  });
}

ClipboardKeeper::~ClipboardKeeper() {
  // Assigning an empty jthread requests a stop and joins, and the stop token wakes the condition
  // variable.
  thread_ = {};
  if (manager_thread_.joinable()) {
    manager_thread_.request_stop();
    // The manager thread sleeps in a poll without a timeout, which a stop request does not
    // interrupt. The byte is never read back, so the pipe stays readable until the loop sees the
    // stop.
    const char b = 1;
    (void)!write(wake_[1], &b, 1);
    manager_thread_.join();
  }
  if (manager_display_) XCloseDisplay(manager_display_);
  for (const int fd : wake_)
    if (fd >= 0) close(fd);
}

int ClipboardKeeper::losses() {
  // Called before `mutex_` is taken, so that a `lost` callback running meanwhile can lock it and
  // be counted.
  if (clipboard_) (void)clipboard_->changes();
  std::lock_guard lock(mutex_);
  return losses_;
}

// Also true at once when no loss has been counted yet, so it says nothing about a takeover whose
// callback has not run.
bool ClipboardKeeper::settled() {
  return poll_until([this] {
    std::lock_guard lock(mutex_);
    return unanswered_ == 0;
  });
}

std::vector<std::optional<std::string>> ClipboardKeeper::adopted() {
  std::lock_guard lock(mutex_);
  return adopted_;
}

std::vector<std::optional<std::string>> ClipboardKeeper::saves() {
  std::lock_guard lock(mutex_);
  return saves_;
}

void ClipboardKeeper::adopt() {
  auto items = clipboard_->read_all();
  if (!items) return;
  {
    std::lock_guard lock(mutex_);
    adopted_.push_back(text_of(*items));
  }
  // The text was recorded above as it was read; the version changes just what is served. With an
  // upper-casing version, adopted() shows "abc" while each UTF-8 text target gives "ABC"; other
  // targets keep their bytes.
  if (const auto text = text_of(*items); version_ && text) {
    const std::string served = version_(*text);
    for (auto& item : *items)
      if (platform::is_utf8_text_target(item.target)) item.bytes = served;
  }
  keep(std::move(*items));
}

void ClipboardKeeper::keep(std::vector<platform::ClipboardItem> items) {
  platform::ClipboardContent content;
  content.items = std::move(items);
  if (keeps_ == Keeps::EveryCopy) {
    // The callback just counts and wakes `thread_`, leaving the slow reading to it. A HandedOver
    // keeper sets no callback, so its losses() stays 0.
    content.lost = [this] {
      {
        std::lock_guard lock(mutex_);
        ++losses_;
        ++unanswered_;
      }
      lost_.notify_all();
    };
  }
  (void)clipboard_->own(std::move(content));
}

namespace {

// Lets XCheckIfEvent take out the answer alone; requests to the manager stay queued for
// serve_manager().
Bool is_selection_notify(Display*, XEvent* event, XPointer) { return event->type == SelectionNotify; }

// Reads and deletes `property` of `window`: format 8 only.
std::optional<std::pair<std::string, std::string>> take_property(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count,
                         &after, &data) != Success)
    return std::nullopt;
  std::optional<std::pair<std::string, std::string>> out;
  // An owner sending in pieces announces it with an INCR property of format 32, which is dropped
  // here instead of being taken for content.
  if (type != None && format == 8) {
    char* type_name = XGetAtomName(display, type);
    out.emplace(type_name ? type_name : "", std::string(reinterpret_cast<const char*>(data), count));
    if (type_name) XFree(type_name);
  }
  if (data) XFree(data);
  return out;
}

// The clipboard's `targets` read in one MULTIPLE request into properties of
// `window`, as clipboard managers read what they keep; none when the owner
// refused it or did not answer within 2 s. Other events stay queued.
std::optional<std::vector<platform::ClipboardItem>> read_multiple(Display* display, Window window,
                                                                  const std::vector<std::string>& targets) {
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom pairs_property = XInternAtom(display, "VUMO_KEEPER_MULTIPLE", False);
  // Xlib takes format 32 data as an array of long, even where long has 64 bits. Each target gets a
  // property of its own, so two targets give four entries: target 0, its property, target 1, its
  // property.
  std::vector<long> pairs;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    pairs.push_back(static_cast<long>(XInternAtom(display, targets[i].c_str(), False)));
    pairs.push_back(static_cast<long>(XInternAtom(display, ("VUMO_KEEPER_TARGET_" + std::to_string(i)).c_str(), False)));
  }
  XChangeProperty(display, window, pairs_property, XInternAtom(display, "ATOM_PAIR", False), 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
  XConvertSelection(display, clipboard, XInternAtom(display, "MULTIPLE", False), pairs_property, window, CurrentTime);
  XFlush(display);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  XEvent event;
  while (!XCheckIfEvent(display, &event, is_selection_notify, nullptr)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // `left` is cut to whole milliseconds, so one is added: with 1.9 ms remaining it is 1 and the
    // poll waits up to 2, instead of waking just short of the deadline.
    pollfd p{ConnectionNumber(display), POLLIN, 0};
    (void)poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
  if (event.xselection.property == None) return std::nullopt;
  // The pairs as the owner left them: None for each target it refused.
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, pairs_property, 0, 4096, True, AnyPropertyType, &type, &format, &count,
                         &after, &data) != Success || !data)
    return std::nullopt;
  const std::vector<long> answered(reinterpret_cast<const long*>(data), reinterpret_cast<const long*>(data) + count);
  XFree(data);
  std::vector<platform::ClipboardItem> items;
  // Answers are matched to targets by position: i = 2 belongs to targets[1]. The bounds ignore an
  // odd last atom and pairs beyond those asked for.
  for (std::size_t i = 0; i + 1 < answered.size() && i / 2 < targets.size(); i += 2) {
    if (static_cast<Atom>(answered[i + 1]) == None) continue;
    if (auto got = take_property(display, window, static_cast<Atom>(answered[i + 1])))
      items.push_back({targets[i / 2], got->first, 8, std::move(got->second)});
  }
  return items;
}

}  // namespace

// Runs on the manager thread, so it may use that thread's connection for the MULTIPLE request. The
// result decides the reply: false leaves the clipboard as it was, and true comes after keep(), so
// the program hears of success once the content has been passed on. `version_` is not applied
// here.
bool ClipboardKeeper::save(const std::vector<std::string>& wanted) {
  std::optional<std::vector<platform::ClipboardItem>> items;
  if (wanted.empty()) {
    if (auto all = clipboard_->read_all()) items = std::move(*all);
  } else {
    items = read_multiple(manager_display_, manager_window_, wanted);
  }
  if (!items || items->empty()) return false;
  {
    std::lock_guard lock(mutex_);
    saves_.push_back(text_of(*items));
  }
  keep(std::move(*items));
  return true;
}

namespace {

// The targets a SAVE_TARGETS request's property names.
std::vector<std::string> targets_to_save(Display* display, const XSelectionRequestEvent& request) {
  std::vector<std::string> wanted;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The property is read without deleting it, since it belongs to the requestor and carries the
  // reply later. One that is absent, empty or not of type ATOM gives an empty list, which save()
  // takes as every target.
  if (XGetWindowProperty(display, request.requestor, request.property, 0, 4096, False, XA_ATOM, &type, &format,
                         &count, &after, &data) != Success || !data)
    return wanted;
  const auto* atoms = reinterpret_cast<const Atom*>(data);
  for (unsigned long i = 0; i < count; ++i) {
    if (char* name = XGetAtomName(display, atoms[i])) {
      wanted.emplace_back(name);
      XFree(name);
    }
  }
  XFree(data);
  return wanted;
}

}  // namespace

// The manager's one service is SAVE_TARGETS, whose property lists the
// targets to keep (read with MULTIPLE). It answers once the content is its own, with the
// property set to nothing of type NULL, as the freedesktop convention asks;
// a content it could not read is refused.
void ClipboardKeeper::serve_manager(std::stop_token stop) {
  Display* display = manager_display_;
  const Atom save_targets = XInternAtom(display, "SAVE_TARGETS", False);
  const Atom targets_atom = XInternAtom(display, "TARGETS", False);
  const Atom null_type = XInternAtom(display, "NULL", False);
  while (!stop.stop_requested()) {
    // The queue is emptied before polling because read_multiple() may have pulled requests into it
    // from the socket, where poll would no longer see them.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != SelectionRequest) continue;
      const XSelectionRequestEvent& request = event.xselectionrequest;
      // Old clients may send no property, and the convention is then to use the target's name.
      // SAVE_TARGETS below insists on a real one.
      const Atom property = request.property != None ? request.property : request.target;
      XSelectionEvent notify{};
      notify.type = SelectionNotify;
      notify.display = display;
      notify.requestor = request.requestor;
      notify.selection = request.selection;
      notify.target = request.target;
      notify.time = request.time;
      // None means refused, and stays unless a branch below succeeds, so unknown targets are
      // answered too.
      notify.property = None;
      if (request.target == targets_atom) {
        const long atoms[] = {static_cast<long>(targets_atom), static_cast<long>(save_targets)};
        XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(atoms), 2);
        notify.property = property;
      } else if (request.target == save_targets && request.property != None &&
                 save(targets_to_save(display, request))) {
        XChangeProperty(display, request.requestor, request.property, null_type, 8, PropModeReplace, nullptr, 0);
        notify.property = request.property;
      }
      // Sent after the property is written, so the requestor finds it in place when the event
      // arrives.
      XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&notify));
      XFlush(display);
    }
    pollfd p[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    (void)poll(p, 2, -1);
  }
}

}  // namespace vumo::testing
