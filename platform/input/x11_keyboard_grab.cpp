#include "platform/input/x11_keyboard_grab.h"

#include <X11/Xlibint.h>
#undef min
#undef max

namespace vumo::platform::x11 {

KeyboardGrabProbe::KeyboardGrabProbe(Display* display) : display_(display) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  window_ = XCreateWindow(display_, DefaultRootWindow(display_), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                          CWOverrideRedirect, &attributes);
  // Xlib hands out the connection's next resource id only after a request
  // has gone through: a caller's own XAllocID right after this would fail.
  XSync(display_, False);
}

KeyboardGrabProbe::~KeyboardGrabProbe() {
  if (window_ != None) XDestroyWindow(display_, window_);
}

bool KeyboardGrabProbe::grabbed_elsewhere() {
  if (window_ == None) return false;
  // The server checks for another client's grab first, then whether the
  // window is viewable; ours never is, so the grab is never taken.
  const int status = XGrabKeyboard(display_, window_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (status == GrabSuccess) XUngrabKeyboard(display_, CurrentTime);  // a server that skipped the check
  return status == AlreadyGrabbed || status == GrabFrozen;
}

namespace {

// A reply read as it comes, ahead of the one the caller waits for: Xlib
// hands it to the handler `expect` puts in the connection's list.
template <class Reply>
struct EarlyReply {
  // A reply of no more than 32 bytes, which Xlib hands back whole.
  static_assert(sizeof(Reply) == sizeof(xReply));

  // Called under the display's lock, right after the request.
  void expect(Display* display) {
    sequence = display->request;
    handler.next = display->async_handlers;
    handler.handler = take;
    handler.data = reinterpret_cast<XPointer>(this);
    display->async_handlers = &handler;
  }
  // Called under the display's lock, once the last reply was read.
  void done(Display* display) { DeqAsyncHandler(display, &handler); }

  static Bool take(Display* display, xReply* reply, char* buffer, int length, XPointer data) {
    auto& self = *reinterpret_cast<EarlyReply*>(data);
    if (display->last_request_read != self.sequence) return False;
    // An error goes the usual way (the connection's handler).
    if (reply->generic.type == X_Error) return False;
    // Xlib copies a reply into the buffer given only where it has more than
    // its first 32 bytes; else it hands back the reply itself.
    Reply copy;
    self.reply = *reinterpret_cast<const Reply*>(
        _XGetAsyncReply(display, reinterpret_cast<char*>(&copy), reply, buffer, length, 0, True));
    self.got = true;
    return True;
  }

  unsigned long sequence = 0;
  _XAsyncHandler handler{};
  Reply reply{};
  bool got = false;
};

// Whether another client's pointer grab, as a grab of the probe's window
// answered, may hold the keys back: a grab while a button is held is the
// press's own (the server's automatic grab) or a toolkit's drag or
// selection, which leaves the keyboard free; only a grab without a button,
// one a program took on purpose, may freeze it.
bool pointer_grab_holds_keys(Display* display, int status) {
  if (status == GrabFrozen) return true;
  return status == AlreadyGrabbed && !pointer_button_down(display);
}

}  // namespace

KeyboardGrabProbe::Look KeyboardGrabProbe::look_with_focus() {
  Look look;
  if (window_ == None) {
    int revert = 0;
    XGetInputFocus(display_, &look.focus, &revert);
    look.revert = revert;
    look.serial = NextRequest(display_) - 1;
    if (look.focus == PointerRoot) look.focus = None;
    return look;
  }
  EarlyReply<xGetInputFocusReply> focus;
  EarlyReply<xGrabPointerReply> pointer;
  Display* const dpy = display_;  // as Xlib's request macros name it
  LockDisplay(dpy);
  {
    xReq* req = nullptr;
    GetEmptyReq(GetInputFocus, req);
    (void)req;
  }
  focus.expect(display_);
  {
    xGrabPointerReq* req = nullptr;
    GetReq(GrabPointer, req);
    req->grabWindow = window_;
    req->ownerEvents = False;
    req->eventMask = 0;
    req->pointerMode = GrabModeAsync;
    req->keyboardMode = GrabModeAsync;
    req->confineTo = None;
    req->cursor = None;
    req->time = CurrentTime;
  }
  pointer.expect(display_);
  xGrabKeyboardReq* req = nullptr;
  GetReq(GrabKeyboard, req);
  req->grabWindow = window_;
  req->ownerEvents = False;
  req->pointerMode = GrabModeAsync;
  req->keyboardMode = GrabModeAsync;
  req->time = CurrentTime;
  xGrabKeyboardReply reply;
  int status = GrabNotViewable;
  if (_XReply(display_, reinterpret_cast<xReply*>(&reply), 0, xTrue)) status = reply.status;
  look.serial = display_->request;
  pointer.done(display_);
  focus.done(display_);
  UnlockDisplay(display_);
  SyncHandle();
  const int pointer_status = pointer.got ? pointer.reply.status : GrabNotViewable;
  if (status == GrabSuccess) XUngrabKeyboard(display_, CurrentTime);  // a server that skipped the check
  if (pointer_status == GrabSuccess) XUngrabPointer(display_, CurrentTime);
  look.grabbed = status == AlreadyGrabbed || status == GrabFrozen;
  look.pointer_holds_keys = pointer_grab_holds_keys(display_, pointer_status);
  look.focus = focus.got && focus.reply.focus != PointerRoot ? static_cast<::Window>(focus.reply.focus) : None;
  if (focus.got) look.revert = focus.reply.revertTo;
  return look;
}

bool KeyboardGrabProbe::events_held_back() {
  if (grabbed_elsewhere()) return true;
  if (window_ == None) return false;
  const int status = XGrabPointer(display_, window_, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
  if (status == GrabSuccess) XUngrabPointer(display_, CurrentTime);  // a server that skipped the check
  return pointer_grab_holds_keys(display_, status);
}

bool pointer_button_down(Display* display) {
  ::Window root = None, child = None;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  constexpr unsigned kButtons = Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask;
  return XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask) &&
         (mask & kButtons) != 0;
}

}  // namespace vumo::platform::x11
