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

// The focus reply read as it comes, ahead of the grab's.
struct FocusReply {
  unsigned long sequence = 0;
  ::Window focus = None;
  bool got = false;
};

Bool take_focus_reply(Display* display, xReply* reply, char* buffer, int length, XPointer data) {
  auto& state = *reinterpret_cast<FocusReply*>(data);
  if (display->last_request_read != state.sequence) return False;
  // An error goes the usual way (the connection's handler).
  if (reply->generic.type == X_Error) return False;
  // Xlib copies a reply into the buffer given only where it has more than
  // its first 32 bytes; else it hands back the reply itself.
  xGetInputFocusReply focus;
  const auto* read = reinterpret_cast<const xGetInputFocusReply*>(
      _XGetAsyncReply(display, reinterpret_cast<char*>(&focus), reply, buffer, length,
                      (SIZEOF(xGetInputFocusReply) - SIZEOF(xReply)) >> 2, True));
  state.focus = read->focus;
  state.got = true;
  return True;
}

// The pointer grab's status, read as it comes, ahead of the keyboard's.
struct PointerGrabReply {
  unsigned long sequence = 0;
  int status = GrabNotViewable;
};

Bool take_pointer_grab_reply(Display* display, xReply* reply, char* buffer, int length, XPointer data) {
  auto& state = *reinterpret_cast<PointerGrabReply*>(data);
  if (display->last_request_read != state.sequence) return False;
  if (reply->generic.type == X_Error) return False;
  // The reply has nothing past its first 32 bytes: the status is in them.
  xGrabPointerReply grab;
  const auto* read = reinterpret_cast<const xGrabPointerReply*>(
      _XGetAsyncReply(display, reinterpret_cast<char*>(&grab), reply, buffer, length, 0, True));
  state.status = read->status;
  return True;
}

}  // namespace

KeyboardGrabProbe::Look KeyboardGrabProbe::look_with_focus() {
  Look look;
  if (window_ == None) {
    int revert = 0;
    XGetInputFocus(display_, &look.focus, &revert);
    look.serial = NextRequest(display_) - 1;
    if (look.focus == PointerRoot) look.focus = None;
    return look;
  }
  FocusReply focus;
  _XAsyncHandler async;
  Display* const dpy = display_;  // as Xlib's request macros name it
  LockDisplay(dpy);
  {
    xReq* req = nullptr;
    GetEmptyReq(GetInputFocus, req);
    (void)req;
  }
  focus.sequence = display_->request;
  async.next = display_->async_handlers;
  async.handler = take_focus_reply;
  async.data = reinterpret_cast<XPointer>(&focus);
  display_->async_handlers = &async;
  PointerGrabReply pointer;
  _XAsyncHandler pointer_async;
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
  pointer.sequence = display_->request;
  pointer_async.next = display_->async_handlers;
  pointer_async.handler = take_pointer_grab_reply;
  pointer_async.data = reinterpret_cast<XPointer>(&pointer);
  display_->async_handlers = &pointer_async;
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
  DeqAsyncHandler(display_, &pointer_async);
  DeqAsyncHandler(display_, &async);
  UnlockDisplay(display_);
  SyncHandle();
  if (status == GrabSuccess) XUngrabKeyboard(display_, CurrentTime);  // a server that skipped the check
  if (pointer.status == GrabSuccess) XUngrabPointer(display_, CurrentTime);
  look.grabbed = status == AlreadyGrabbed || status == GrabFrozen;
  // A pointer grab while a button is held is the press's own or a drag's,
  // which leaves the keyboard free (see `events_held_back`).
  look.pointer_holds_keys =
      pointer.status == GrabFrozen || (pointer.status == AlreadyGrabbed && !pointer_button_down(display_));
  look.focus = focus.got && focus.focus != PointerRoot ? focus.focus : None;
  return look;
}

bool KeyboardGrabProbe::events_held_back() {
  if (grabbed_elsewhere()) return true;
  if (window_ == None) return false;
  const int status = XGrabPointer(display_, window_, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
  if (status == GrabSuccess) XUngrabPointer(display_, CurrentTime);  // a server that skipped the check
  if (status == GrabFrozen) return true;
  if (status != AlreadyGrabbed) return false;
  // A grab while a button is held is the press's own (the server's
  // automatic grab, asynchronous for both devices) or a toolkit's drag or
  // selection, which leaves the keyboard free: the keys go to the focused
  // window meanwhile. Only a grab without a button, one a program took on
  // purpose, may hold them back.
  return !pointer_button_down(display_);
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
