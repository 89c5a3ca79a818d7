#include "platform/shell/tray/tray_host_watch.h"

#include <gio/gio.h>

#include <string_view>

namespace vumo::shell::tray {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
// The watcher is another program and may hang: start-up waits this long for
// its first answer, then asks again without waiting.
constexpr int kFirstAnswerLimitMs = 2000;

GVariant* host_registered_question() {
  return g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered");
}

// The property's value in a Properties.Get reply; false when it is no
// boolean.
bool host_registered_in(GVariant* reply) {
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  return registered;
}

}  // namespace

TrayHostWatch::TrayHostWatch() {
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus_) return;
  pending_ = g_cancellable_new();
  // Subscribed before the questions below: a change the answers do not
  // include yet arrives as a signal after them, and the last signal wins.
  owner_subscription_ = g_dbus_connection_signal_subscribe(
      bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* args, gpointer data) {
        auto* self = static_cast<TrayHostWatch*>(data);
        const char* new_owner = nullptr;
        g_variant_get(args, "(&s&s&s)", nullptr, nullptr, &new_owner);
        self->watcher_owned_ = new_owner[0] != '\0';
        // A new watcher has no host until it says otherwise.
        self->host_registered_ = false;
        ++self->questions_;  // an answer from the old watcher no longer counts
        if (self->watcher_owned_) self->ask_host_registered();
      },
      this, nullptr);
  // A host registering or leaving: ask rather than count, since a watcher
  // may serve more than one host.
  watcher_subscription_ = g_dbus_connection_signal_subscribe(
      bus_, kWatcherName, kWatcherInterface, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant*, gpointer data) {
        const std::string_view name = signal;
        if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered") {
          static_cast<TrayHostWatch*>(data)->ask_host_registered();
        }
      },
      this, nullptr);

  GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  watcher_owned_ = owned;
  if (!watcher_owned_) return;
  reply = g_dbus_connection_call_sync(bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                                      host_registered_question(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                                      kFirstAnswerLimitMs, nullptr, nullptr);
  if (reply) {
    host_registered_ = host_registered_in(reply);
    g_variant_unref(reply);
  } else {
    ask_host_registered();
  }
}

TrayHostWatch::~TrayHostWatch() {
  if (!bus_) return;
  // Signals still queued for these subscriptions are dropped with them; a
  // question still open is answered as cancelled, without touching `this`.
  g_cancellable_cancel(pending_);
  g_object_unref(pending_);
  g_dbus_connection_signal_unsubscribe(bus_, owner_subscription_);
  g_dbus_connection_signal_unsubscribe(bus_, watcher_subscription_);
  g_object_unref(bus_);
}

void TrayHostWatch::ask_host_registered() {
  struct Question {
    TrayHostWatch* self;
    unsigned number;
  };
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get", host_registered_question(),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, pending_,
      [](GObject* bus, GAsyncResult* result, gpointer data) {
        auto* question = static_cast<Question*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        // An answer that comes when a newer question is open is stale; a
        // watcher that does not answer has no host to show.
        if (!cancelled && question->number == question->self->questions_) {
          question->self->host_registered_ = reply && host_registered_in(reply);
        }
        if (reply) g_variant_unref(reply);
        if (error) g_error_free(error);
        delete question;
      },
      new Question{this, ++questions_});
}

}  // namespace vumo::shell::tray
