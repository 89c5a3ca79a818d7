#include "platform/shell/tray/tray_host_watch.h"

#include <gio/gio.h>

namespace vumo::shell::tray {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

}  // namespace

TrayHostWatch::TrayHostWatch() {
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus_) return;
  // Subscribed before the question below: a change the answer does not
  // include yet arrives as a signal after it, and the last signal wins.
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* args, gpointer self) {
        const char* new_owner = nullptr;
        g_variant_get(args, "(&s&s&s)", nullptr, nullptr, &new_owner);
        static_cast<TrayHostWatch*>(self)->present_ = new_owner[0] != '\0';
      },
      this, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    present_ = owned;
    g_variant_unref(reply);
  }
}

TrayHostWatch::~TrayHostWatch() {
  if (!bus_) return;
  // Signals still queued for this subscription are dropped with it.
  g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  g_object_unref(bus_);
}

}  // namespace vumo::shell::tray
