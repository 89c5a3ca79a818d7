/*
 * Makes a separate X connection own a selection through a window that is never mapped, and returns
 * an object that keeps the connection open.
 */
#include "tests/delivery/hung_clipboard_owner.h"

#include <X11/Xlib.h>

namespace vumo::testing {
namespace {

class Owner final : public HungClipboardOwner {
 public:
  explicit Owner(Display* d) : display_(d) {}
  // Closing the connection also destroys its window, which ends any selection ownership still
  // held.
  ~Owner() override { XCloseDisplay(display_); }

 private:
  Display* display_;
};

}  // namespace

std::unique_ptr<HungClipboardOwner> take_clipboard_and_hang() { return take_selection_and_hang("CLIPBOARD"); }

std::unique_ptr<HungClipboardOwner> take_selection_and_hang(const char* name) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(display, name, False);
  XSetSelectionOwner(display, clipboard, window, CurrentTime);
  XSync(display, False);
  // XSetSelectionOwner returns no verdict on ownership, so the owner is read back and compared.
  if (XGetSelectionOwner(display, clipboard) != window) {
    XCloseDisplay(display);
    return nullptr;
  }
  return std::make_unique<Owner>(display);
}

}  // namespace vumo::testing
