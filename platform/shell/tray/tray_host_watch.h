// Whether the desktop shows StatusNotifier items at all: a tray host is
// there while the name "org.kde.StatusNotifierWatcher" has an owner on the
// session bus (the panel's watcher, which items register with). Without a
// host the tray icon and its menu are nowhere on screen.
//
//   TrayHostWatch host;              // asks the bus once, then follows it
//   if (!host.present()) ...         // no panel shows the tray
//
// Create, use and destroy on the main thread, whose GLib main context must
// run: the bus's NameOwnerChanged signals arrive there, so a panel that
// starts or ends later is seen. Without a session bus no host is present.
#pragma once

typedef struct _GDBusConnection GDBusConnection;

namespace vumo::shell::tray {

class TrayHostWatch {
 public:
  TrayHostWatch();
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  bool present() const { return present_; }

 private:
  GDBusConnection* bus_ = nullptr;
  unsigned subscription_ = 0;
  bool present_ = false;
};

}  // namespace vumo::shell::tray
