// The application's tray item as a panel reads it: its StatusNotifierItem on
// a session bus, through synchronous D-Bus calls.
//
//   TrayPanel panel;                     // the session bus of the environment
//   auto owner = panel.find_item();      // the connection exporting the item
//   panel.property(*owner, "IconName");
//   panel.menu_labels(*owner);           // {"Settings...", ..., "Quit"}
//   panel.shows_icon(*owner, ".../resources/tray_idle.png");
//
// `TrayHost` is the panel's other half, the StatusNotifier host: while it
// lives, the session bus has a tray host for items to register with.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace vumo::testing {

class TrayPanel {
 public:
  // `bus_address` empty: the session bus named by the environment. Each call
  // gives up after `call_limit`.
  explicit TrayPanel(const std::string& bus_address = {},
                     std::chrono::milliseconds call_limit = std::chrono::seconds(5));
  ~TrayPanel();
  TrayPanel(const TrayPanel&) = delete;
  TrayPanel& operator=(const TrayPanel&) = delete;

  bool ok() const { return bus_ != nullptr; }

  // The unique name of the connection that exports the item, if any does.
  std::optional<std::string> find_item();
  // A string (or object path) property of the item.
  std::optional<std::string> property(const std::string& owner, const char* name);
  // The labels of the item's menu a panel shows (its visible items), depth
  // first; with `choosable`, only those of the items a user can choose (the
  // enabled ones, not inside a disabled submenu).
  std::vector<std::string> menu_labels(const std::string& owner, bool choosable = false);
  // Whether the item's icon (the file its IconThemePath and IconName name)
  // has the pixels of the PNG file `expected`.
  bool shows_icon(const std::string& owner, const std::string& expected);

 private:
  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* args);

  GDBusConnection* bus_ = nullptr;
  int call_limit_ms_;
};

// A panel's StatusNotifier host as items and applications see it: the
// name "org.kde.StatusNotifierWatcher" owned on the session bus of the
// environment, items' registrations accepted, a host reported (or, with
// `host_registered` false, a watcher that no host has registered with yet).
// Served on a thread of its own; the name leaves the bus with the object.
class TrayHost {
 public:
  explicit TrayHost(bool host_registered = true);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // Whether the name is this host's.
  bool ok() const;
  // A host registers with the watcher or leaves it: the property changes
  // and the watcher's signal says so.
  void set_host_registered(bool registered);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vumo::testing
