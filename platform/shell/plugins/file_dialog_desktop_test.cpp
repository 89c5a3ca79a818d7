// The file dialog on a screen 800 pixels high under a window manager: it
// opens within the screen's work area, so its buttons can be reached, also
// when GTK remembers a larger size from another screen.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <memory>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/plugins/plugins.h"
#include "tests/support/desktop_programs.h"
#include "tests/support/poll.h"
#include "tests/support/x_display.h"

// Last: Xlib's macros (None, Status, ...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vumo::shell {
namespace {

struct Rect {
  long x = 0, y = 0, width = 0, height = 0;
};

void PrintTo(const Rect& r, std::ostream* os) { *os << r.width << "x" << r.height << "+" << r.x << "+" << r.y; }

// The X server's view of the desktop, on a connection of its own (the test
// reads it while GTK's main loop runs the dialog on the main thread).
class XDesktop {
 public:
  XDesktop() : display_(XOpenDisplay(nullptr)) {}
  ~XDesktop() {
    if (display_) XCloseDisplay(display_);
  }
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;
  bool ok() const { return display_ != nullptr; }

  // The window manager's work area of the first desktop (_NET_WORKAREA),
  // or the whole screen without a window manager.
  Rect work_area() {
    auto values = cardinals(DefaultRootWindow(display_), "_NET_WORKAREA");
    if (values.size() >= 4) return Rect{values[0], values[1], values[2], values[3]};
    return Rect{0, 0, DisplayWidth(display_, DefaultScreen(display_)), DisplayHeight(display_, DefaultScreen(display_))};
  }

  // The viewable top-level client window titled `title` (_NET_WM_NAME): a
  // child of the root window, or of a frame of the window manager's.
  std::optional<Window> shown(const std::string& title) {
    for (Window top : children(DefaultRootWindow(display_))) {
      for (Window w : std::vector<Window>{top}) {
        std::vector<Window> candidates{w};
        for (Window inner : children(w)) candidates.push_back(inner);
        for (Window c : candidates) {
          XWindowAttributes attributes{};
          if (name(c) == title && XGetWindowAttributes(display_, c, &attributes) &&
              attributes.map_state == IsViewable)
            return c;
        }
      }
    }
    return std::nullopt;
  }

  // Whether the window manager manages the shown window of that title: it
  // has said how wide the frame it drew around it is.
  bool managed(const std::string& title) {
    const auto window = shown(title);
    return window && cardinals(*window, "_NET_FRAME_EXTENTS").size() == 4;
  }

  // The window with the frame the window manager drew around it (none
  // without one), on the root window; none once it is gone.
  std::optional<Rect> framed(Window w) {
    XWindowAttributes attributes{};
    int x = 0, y = 0;
    Window child = 0;
    auto extents = cardinals(w, "_NET_FRAME_EXTENTS");  // left, right, top, bottom
    if (extents.size() != 4) extents.assign(4, 0);
    if (!XGetWindowAttributes(display_, w, &attributes) ||
        !XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child))
      return std::nullopt;
    return Rect{x - extents[0], y - extents[2], attributes.width + extents[0] + extents[1],
                attributes.height + extents[2] + extents[3]};
  }

  // Whether the window shows more than one colour: GTK has drawn it.
  bool drawn(Window w) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, w, &attributes) || attributes.map_state != IsViewable) return false;
    XImage* image = XGetImage(display_, w, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) return false;
    const unsigned long first = XGetPixel(image, 0, 0);
    bool more = false;
    for (int y = 0; y < attributes.height && !more; y += 7)
      for (int x = 0; x < attributes.width && !more; x += 7) more = XGetPixel(image, x, y) != first;
    XDestroyImage(image);
    return more;
  }

  // Asks the window to close, as the frame's close button does.
  void close(Window w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  std::vector<long> cardinals(Window w, const char* property, Atom type = XA_CARDINAL) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, property, False), 0, 1024, False, type, &actual,
                           &format, &count, &after, &data) == Success &&
        data && format == 32) {
      const long* values = reinterpret_cast<const long*>(data);
      out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
  }

  std::vector<Window> children(Window w) {
    Window root = 0, parent = 0;
    Window* list = nullptr;
    unsigned count = 0;
    std::vector<Window> out;
    if (XQueryTree(display_, w, &root, &parent, &list, &count) && list) out.assign(list, list + count);
    if (list) XFree(list);
    return out;
  }

  std::string name(Window w) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(display_, "UTF8_STRING", False), &actual, &format, &count, &after,
                           &data) == Success &&
        data)
      out.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    return out;
  }

  Display* display_;
};

testing::XDisplay*& testing_display() {
  static testing::XDisplay* display = nullptr;
  return display;
}

class FileDialogDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GTK keeps the chooser's last size in GSettings: in memory here, so
    // each case sets the size it starts from and nothing reaches the disk.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("GTK_THEME", "Adwaita", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("GTK_USE_PORTAL");
    auto display = testing::XDisplay::start();  // 1280 x 800
    ASSERT_TRUE(display) << display.error();
    testing_display() = display->release();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() { delete testing_display(); }
};

// Runs the main loop until `done` or the limit.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// What the X server showed of one file dialog.
struct Shown {
  std::optional<Rect> area;    // the work area
  std::optional<Rect> dialog;  // the dialog with its frame; none if it never showed
  json::Value chosen;          // what the dialog answered
};

// Runs the "Transcribe File" chooser, reads it through X once GTK has drawn
// it (saving a screenshot as `shot`) and closes it as its frame's close
// button would.
Shown show_chooser(const std::string& shot) {
  FileDialogOptions options;
  options.title = "Transcribe File";
  options.filters = {{"Audio", {"wav", "mp3"}}};
  Shown shown;
  std::thread watcher([&] {
    XDesktop screen;
    if (!screen.ok()) return;
    std::optional<Window> window;
    testing::poll_until([&] { return (window = screen.shown(options.title)) && screen.drawn(*window); },
                        std::chrono::seconds(30));
    if (!window) return;
    shown.area = screen.work_area();
    shown.dialog = screen.framed(*window);
    (void)testing_display()->screenshot(shot);
    screen.close(*window);
  });
  // Should the watcher never find it, the dialog still ends.
  bool timed_out = false;
  const guint limit = g_timeout_add_seconds(
      60,
      [](gpointer fired) -> gboolean {
        *static_cast<bool*>(fired) = true;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next)
          if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "Transcribe File") == 0)
            gtk_window_close(GTK_WINDOW(l->data));
        g_list_free(all);
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  shown.chosen = run_file_dialog(options, false);
  // The dialog's window is gone from the server before the next one is looked for.
  gdk_display_sync(gdk_display_get_default());
  watcher.join();
  if (!timed_out) g_source_remove(limit);
  return shown;
}

// Without a window manager the server shows the size GTK asks for; openbox
// would keep a larger window on the screen by itself, so there the frame it
// adds must fit as well.
TEST_F(FileDialogDesktop, TheChooserOpensWithinTheWorkAreaOfItsScreen) {
  // Under openbox first: GTK reads what the window manager supports once.
  for (const bool window_manager : {true, false}) {
    std::unique_ptr<testing::WindowManager> wm;
    if (window_manager) {
      auto started = testing::WindowManager::start();
      ASSERT_TRUE(started) << started.error();
      wm = std::move(*started);
    }
    // The main window, large on this screen, is the dialog's parent.
    GtkWidget* main = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(main), "Vumo");
    gtk_window_set_default_size(GTK_WINDOW(main), 1100, 700);
    gtk_widget_show(main);
    // Managed once openbox has framed it (it gives it the focus in its own
    // time, which a busy machine may delay past any limit).
    if (window_manager) {
      XDesktop screen;
      // A map request that met openbox while it was still starting (among
      // many tests that start at once) can stay unanswered: the window is
      // then shown again, which asks anew.
      if (!pump_until([&] { return screen.managed("Vumo"); }, std::chrono::seconds(5))) {
        gtk_widget_hide(main);
        gtk_widget_show(main);
      }
      ASSERT_TRUE(pump_until([&] { return screen.managed("Vumo"); }));
    }
    // GTK's own size for the chooser, and one it remembers from a larger
    // screen: both 822 pixels high here.
    for (const auto& [saved_width, saved_height] : {std::pair{1096, 822}, std::pair{0, 0}}) {
      const std::string name = std::string(window_manager ? "openbox" : "no-window-manager") + "-" +
                               (saved_width ? "remembered-size" : "own-size");
      SCOPED_TRACE(name);
      GSettings* chooser_settings = g_settings_new("org.gtk.Settings.FileChooser");
      g_settings_set(chooser_settings, "window-size", "(ii)", saved_width, saved_height);
      g_object_unref(chooser_settings);

      const Shown shown = show_chooser("file-chooser-" + name);
      EXPECT_TRUE(shown.chosen.is_null());
      ASSERT_TRUE(shown.dialog) << "the dialog never showed";
      const Rect& area = *shown.area;
      const Rect& dialog = *shown.dialog;
      EXPECT_EQ(area.height, 800);
      EXPECT_GE(dialog.x, area.x) << ::testing::PrintToString(dialog);
      EXPECT_GE(dialog.y, area.y) << ::testing::PrintToString(dialog);
      EXPECT_LE(dialog.x + dialog.width, area.x + area.width) << ::testing::PrintToString(dialog);
      EXPECT_LE(dialog.y + dialog.height, area.y + area.height) << ::testing::PrintToString(dialog);
    }
    gtk_widget_destroy(main);
  }
}

}  // namespace
}  // namespace vumo::shell
