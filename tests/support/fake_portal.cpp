/*
 * Runs a small D-Bus service inside the test process, answering settings calls from a GLib main
 * loop on its own thread. The constructor starts that thread and blocks until the bus name is won
 * or refused, or a time limit passes. From then on the connection belongs to the loop thread:
 * other threads reach it by queueing work on the loop's context, while the colour scheme is an
 * atomic and the name's status sits behind a mutex. The destructor quits the loop the same way,
 * then joins the thread before it frees the loop and context.
 */
#include "tests/support/fake_portal.h"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vumo::testing {

namespace {

constexpr const char* kName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll">
      <arg type="as" name="namespaces" direction="in"/>
      <arg type="a{sa{sv}}" name="value" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)XML";

}  // namespace

struct FakePortal::State {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  std::atomic<std::uint32_t> scheme{0};
  std::mutex mutex;
  std::condition_variable cv;
  bool settled = false;  // owned the name, or failed to
  bool owned = false;
  std::thread thread;

  // Reads and uses `bus` without a lock, so it has to run on the loop's context. With no bus
  // connection it does nothing.
  void announce() {
    if (bus == nullptr) return;
    g_dbus_connection_emit_signal(bus, nullptr, kPath, kInterface, "SettingChanged",
                                  g_variant_new("(ssv)", kAppearance, kColorScheme, g_variant_new_uint32(scheme.load())),
                                  nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }

  // Runs again if the name is lost or gained later, so `owned` follows the latest outcome while
  // `settled` stays true.
  void settle(bool got) {
    std::lock_guard lock(mutex);
    settled = true;
    owned = got;
    cv.notify_all();
  }

  void run() {
    // Registration and name ownership deliver their callbacks to the context that is
    // thread-default at the time of the call, so this must precede both.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr) {
      // Opens a private connection instead of the process's shared one, so closing it at the end
      // cannot cut off other users of the session bus here.
      bus = g_dbus_connection_new_for_address_sync(
          address,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    g_clear_error(&error);
    if (bus == nullptr) {
      settle(false);
      g_main_context_pop_thread_default(context);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<State*>(data);
          GVariant* value = g_variant_new_uint32(self->scheme.load());
          if (g_strcmp0(method, "ReadAll") == 0) {
            GVariantBuilder inner;
            g_variant_builder_init(&inner, G_VARIANT_TYPE("a{sv}"));
            // The builder takes over the floating `value`, and adding `inner` to `outer` below
            // ends and consumes `inner`, so neither needs freeing.
            g_variant_builder_add(&inner, "{sv}", kColorScheme, value);
            GVariantBuilder outer;
            g_variant_builder_init(&outer, G_VARIANT_TYPE("a{sa{sv}}"));
            g_variant_builder_add(&outer, "{sa{sv}}", kAppearance, &inner);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sa{sv}})", &outer));
            return;
          }
          const gchar* space = nullptr;
          const gchar* key = nullptr;
          g_variant_get(parameters, "(&s&s)", &space, &key);
          if (g_strcmp0(space, kAppearance) != 0 || g_strcmp0(key, kColorScheme) != 0) {
            // Nothing consumes the floating value on this path; sinking and then dropping the
            // reference frees it.
            g_variant_unref(g_variant_ref_sink(value));
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                       "Requested setting not found");
            return;
          }
          // Read answers the value wrapped once more, as the portal does.
          if (g_strcmp0(method, "Read") == 0) value = g_variant_new_variant(value);
          // With scheme 2, ReadOne returns a variant holding uint32 2, and Read a variant holding
          // a variant holding uint32 2.
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) -> GVariant* {
          return g_variant_new_uint32(2);
        },
        nullptr,
        {}};
    // Registered before the name is requested, so a client that sees the name appear finds the
    // object already there.
    g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    g_bus_own_name_on_connection(
        bus, kName, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<State*>(data)->settle(true); },
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<State*>(data)->settle(false); }, this,
        nullptr);
    g_main_loop_run(loop);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    bus = nullptr;
    g_main_context_pop_thread_default(context);
  }
};

FakePortal::FakePortal(std::uint32_t color_scheme) : state_(std::make_shared<State>()) {
  state_->scheme.store(color_scheme);
  // The thread holds its own reference to the state.
  state_->thread = std::thread([s = state_] { s->run(); });
  std::unique_lock lock(state_->mutex);
  // The predicate covers a thread that settles before this wait begins. A timeout raises no error;
  // `ready` then reports false.
  state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state_->settled; });
}

FakePortal::~FakePortal() {
  g_main_context_invoke(state_->context, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, state_->loop);
  if (state_->thread.joinable()) state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

bool FakePortal::ready() const {
  std::lock_guard lock(state_->mutex);
  return state_->owned;
}

void FakePortal::set_color_scheme(std::uint32_t color_scheme) {
  state_->scheme.store(color_scheme);
  // The signal reads the scheme when it is emitted, so two quick changes, 1 then 2, may send 2
  // twice.
  g_main_context_invoke(state_->context, [](gpointer data) -> gboolean {
    static_cast<State*>(data)->announce();
    return G_SOURCE_REMOVE;
  }, state_.get());
}

}  // namespace vumo::testing
