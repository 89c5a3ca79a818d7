// Whether the desktop shows StatusNotifier items at all: a tray host is
// there while the name "org.kde.StatusNotifierWatcher" has an owner on the
// session bus (the panel's watcher, which items register with) and that
// watcher reports a host registered with it (its property
// IsStatusNotifierHostRegistered). A watcher alone draws nothing: without a
// host the tray icon and its menu are nowhere on screen.
//
//   TrayHostWatch host;              // asks the bus once, then follows it
//   if (!host.present()) ...         // no panel shows the tray
//
// Create, use and destroy on the main thread, whose GLib main context must
// run: the bus's NameOwnerChanged signals and the watcher's
// StatusNotifierHostRegistered / StatusNotifierHostUnregistered signals
// arrive there, so a panel or host that starts or ends later is seen.
// Without a session bus no host is present.
#pragma once

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;

namespace vumo::shell::tray {

class TrayHostWatch {
 public:
  TrayHostWatch();
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  bool present() const { return watcher_owned_ && host_registered_; }

 private:
  // Asks the watcher again whether a host is registered; the answer arrives
  // on the main context, and only the newest question's answer counts.
  void ask_host_registered();

  GDBusConnection* bus_ = nullptr;
  GCancellable* pending_ = nullptr;
  unsigned owner_subscription_ = 0;
  unsigned watcher_subscription_ = 0;
  unsigned questions_ = 0;
  bool watcher_owned_ = false;
  bool host_registered_ = false;
};

}  // namespace vumo::shell::tray
