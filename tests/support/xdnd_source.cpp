/*
 * Acts out a drag over one X connection. Entering claims the drag selection and announces the file
 * list, moving reports pointer positions, and dropping or leaving ends the drag. Each step sends a
 * client message to the target; after all but a leave, the code reads events until the target's
 * verdict or the time limit, handing over the list whenever it is requested meanwhile. Entering
 * has to come first, because the other steps address the target it stores.
 */
#include "tests/support/xdnd_source.h"

// After the header: Xlib's macros (None, Bool) would meet gtest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <cstring>

namespace vumo::testing {

namespace {

constexpr long kVersion = 5;

std::string uri_of(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string uri = "file://";
  // Unsigned, so that bytes above 0x7F stay valid for isalnum and c >> 4 stays within 0 to 15.
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-_.~", c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return uri;
}

}  // namespace

XdndSource::XdndSource() : display_(XOpenDisplay(nullptr)) {
  if (!display_) return;
  // Never mapped: the window only owns the selection and gives the target an address for its
  // answers.
  source_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
  XFlush(display_);
}

XdndSource::~XdndSource() {
  if (!display_) return;
  // Must precede XDestroyWindow, since the message names source_ as its sender.
  if (target_) leave();
  XDestroyWindow(display_, source_);
  XCloseDisplay(display_);
}

unsigned long XdndSource::atom(const char* name) { return XInternAtom(display_, name, False); }

void XdndSource::send(const char* message, long l1, long l2, long l3, long l4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.display = display_;
  e.xclient.window = target_;
  e.xclient.message_type = atom(message);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(source_);
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  // With an empty event mask the server delivers the event to the client that created the target
  // window.
  XSendEvent(display_, target_, False, NoEventMask, &e);
  XFlush(display_);
}

// Answers the target's request for the dragged list.
void XdndSource::serve(const void* raw) {
  const auto& request = static_cast<const XEvent*>(raw)->xselectionrequest;
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = display_;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.time = request.time;
  // A property of 0 tells the requestor it was refused; it stays so for any type but
  // text/uri-list.
  reply.xselection.property = 0;
  if (request.target == atom("text/uri-list")) {
    const Atom property = request.property ? request.property : request.target;
    XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(uri_list_.data()), static_cast<int>(uri_list_.size()));
    reply.xselection.property = property;
  }
  XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
  XFlush(display_);
}

bool XdndSource::enter(Window target, int x, int y, const std::vector<std::string>& paths,
                       std::chrono::milliseconds limit) {
  if (!display_) return false;
  uri_list_.clear();
  for (const auto& path : paths) uri_list_ += uri_of(path) + "\r\n";
  // Claimed before the first message, because the target may ask for the list as soon as it hears
  // of the drag.
  XSetSelectionOwner(display_, atom("XdndSelection"), source_, CurrentTime);
  target_ = target;
  // The version sits in the top byte (5 << 24 is 0x05000000).
  send("XdndEnter", kVersion << 24, static_cast<long>(atom("text/uri-list")), 0, 0);
  return move(x, y, limit);
}

bool XdndSource::move(int x, int y, std::chrono::milliseconds limit) {
  ::Window child;
  int root_x = 0, root_y = 0;
  XTranslateCoordinates(display_, target_, DefaultRootWindow(display_), x, y, &root_x, &root_y, &child);
  // Root x fills the high 16 bits and y the low: (300, 200) gives 0x012C00C8. The mask keeps a
  // negative y out of x.
  send("XdndPosition", 0, (static_cast<long>(root_x) << 16) | (root_y & 0xffff), CurrentTime,
       static_cast<long>(atom("XdndActionCopy")));
  return wait_for_status(limit);
}

bool XdndSource::wait_for_status(std::chrono::milliseconds limit) { return wait_for("XdndStatus", limit).value_or(false); }

std::optional<bool> XdndSource::wait_for(const char* message, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Drained before polling, because events Xlib has already queued no longer make the socket
    // readable.
    while (XPending(display_)) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == SelectionRequest) serve(&e);
      // Both answers carry their verdict in bit 0 of their second word.
      if (e.type == ClientMessage && e.xclient.message_type == atom(message)) return e.xclient.data.l[1] & 1;
    }
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    poll(&fd, 1, 50);
  }
  return std::nullopt;
}

void XdndSource::leave() {
  send("XdndLeave", 0, 0, 0, 0);
  target_ = 0;
}

bool XdndSource::drop(std::chrono::milliseconds limit) {
  send("XdndDrop", 0, CurrentTime, 0, 0);
  const auto finished = wait_for("XdndFinished", limit);
  // Without an answer target_ stays set, so the destructor still sends XdndLeave.
  if (finished) target_ = 0;
  return finished.value_or(false);
}

}  // namespace vumo::testing
