/*
 * Plays both sides of a StatusNotifier tray over D-Bus with GLib. The reading side makes blocking
 * calls: it finds the connection that exports the item, and that unique name is then passed to the
 * property, menu and icon queries, the last two of which read properties first to learn where to
 * look. The host side exports a watcher object and answers its calls on a separate thread running
 * a private main context. The two sides share no state, and a failed call on the reading side
 * shows as an empty result or false.
 */
#include "tests/support/tray_panel.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace vumo::testing {
namespace {

// Where the application's indicator (id "vumo") exports its item.
constexpr const char* kItemPath = "/org/ayatana/NotificationItem/vumo";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// Walks one menu node, a tuple of id, properties and children, adding its own label before those
// of its children. Returning early for a node drops its whole subtree, so an enabled entry inside
// a disabled submenu is not listed as choosable.
void collect(GVariant* node, std::vector<std::string>& labels, bool choosable) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  // A panel leaves out an item (and what it holds) that is not visible.
  gboolean visible = TRUE;
  gboolean enabled = TRUE;
  // A lookup fails when the key is absent, and the TRUE defaults then stand: an item that says
  // nothing about visibility or enablement counts as visible and enabled.
  if ((g_variant_lookup(props, "visible", "b", &visible) && !visible) ||
      (choosable && g_variant_lookup(props, "enabled", "b", &enabled) && !enabled)) {
    g_variant_unref(props);
    g_variant_unref(children);
    return;
  }
  const char* label = nullptr;
  // "&s" borrows the text from props, so it is copied into labels before props is released. A node
  // without a label, as a root may be, adds nothing but its children are still visited.
  if (g_variant_lookup(props, "label", "&s", &label)) labels.emplace_back(label);
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    // Children arrive as an array of variants, so each one is unboxed before the recursion; box
    // and content are separate references, both released here.
    GVariant* inner = g_variant_get_variant(child);
    collect(inner, labels, choosable);
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

}  // namespace

TrayPanel::TrayPanel(const std::string& bus_address, std::chrono::milliseconds call_limit)
    : call_limit_ms_(static_cast<int>(call_limit.count())) {
  if (bus_address.empty()) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  } else {
    // The message bus flag makes GDBus say hello to the bus and get a unique name, which calls
    // routed by the bus need. On failure bus_ stays null, and call() then returns null for every
    // request.
    bus_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
}

TrayPanel::~TrayPanel() {
  if (bus_) g_object_unref(bus_);
}

std::optional<std::string> TrayPanel::find_item() {
  GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr);
  if (!names) return std::nullopt;
  std::optional<std::string> found;
  GVariantIter* iter = nullptr;
  g_variant_get(names, "(as)", &iter);
  const char* name = nullptr;
  while (!found && g_variant_iter_next(iter, "&s", &name)) {
    // Only unique names, which start with ':', are probed, so a connection is not tried again
    // under its well-known names. Answering for "Status" at the item's path is what marks the
    // exporter. Each probe may wait up to the call limit.
    if (name[0] == ':' && property(name, "Status")) found = name;
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return found;
}

std::optional<std::string> TrayPanel::property(const std::string& owner, const char* name) {
  GVariant* reply = call(owner, kItemPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kItemInterface, name));
  if (!reply) return std::nullopt;
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  std::optional<std::string> value;
  // The menu's location may come as an object path while names and paths of icons are plain
  // strings; a value of another type gives nullopt.
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH))
    value = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return value;
}

std::vector<std::string> TrayPanel::menu_labels(const std::string& owner, bool choosable) {
  std::vector<std::string> labels;
  auto menu = property(owner, "Menu");
  if (!menu) return labels;
  // Asks for the layout from the root (0), to full depth (-1), with an empty name list meaning all
  // properties.
  GVariant* reply = call(owner, *menu, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!reply) return labels;
  // The reply holds a revision number first and the root node second.
  GVariant* root = g_variant_get_child_value(reply, 1);
  collect(root, labels, choosable);
  g_variant_unref(root);
  g_variant_unref(reply);
  return labels;
}

namespace {

// The image's pixels as RGBA rows without padding; empty when unreadable.
std::string rgba_of(const std::string& path) {
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (!loaded) return {};
  // Adding an opaque alpha channel lets an RGB file compare equal to an RGBA one with the same
  // pixels. Both branches yield a reference of their own, so `loaded` can be released next.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(loaded) ? g_object_ref(loaded) : gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  const int width = gdk_pixbuf_get_width(rgba);
  const int height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  // The size goes in front because pixel bytes alone are ambiguous: 2x8 and 4x4 images both hold
  // 64 bytes.
  std::string out = std::to_string(width) + "x" + std::to_string(height) + ":";
  // The row stride can be larger than width * 4, so rows are copied one by one to leave out the
  // padding.
  for (int y = 0; y < height; ++y) out.append(reinterpret_cast<const char*>(pixels + y * stride), width * 4);
  g_object_unref(rgba);
  return out;
}

}  // namespace

bool TrayPanel::shows_icon(const std::string& owner, const std::string& expected) {
  auto dir = property(owner, "IconThemePath");
  auto name = property(owner, "IconName");
  if (!dir || !name) return false;
  const std::string shown = rgba_of(*dir + "/" + *name + ".png");
  // Without the emptiness check, two unreadable files would compare as equal.
  return !shown.empty() && shown == rgba_of(expected);
}

GVariant* TrayPanel::call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                          GVariant* args) {
  if (!bus_) return nullptr;
  // Errors and timeouts alike come back as null, with the details discarded. A non-null reply
  // belongs to the caller, who must unref it.
  return g_dbus_connection_call_sync(bus_, dest.c_str(), path.c_str(), iface, method, args, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, call_limit_ms_, nullptr, nullptr);
}

namespace {

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

void on_watcher_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                     GDBusMethodInvocation* invocation, gpointer) {
  // Both registration methods declare no output, so a null value sends an empty reply. The service
  // name passed in is not recorded.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_watcher_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                              gpointer host_registered) {
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0)
    return g_variant_new_boolean(static_cast<std::atomic<bool>*>(host_registered)->load());
  if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // What remains of the declared properties is the list of registered items, reported as empty
  // whatever has registered.
  return g_variant_new_strv(nullptr, 0);
}

}  // namespace

// Everything the host owns, kept at a fixed heap address because the serving thread and the D-Bus
// registration hold pointers into it.
struct TrayHost::State {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  unsigned registration = 0;
  bool owned = false;
  // Read on the serving thread, changed on the test's.
  std::atomic<bool> host_registered{true};
  std::thread serving;

  // The thread is joined before the connection, loop and context it uses are released. Each step
  // checks what exists, so a host whose setup stopped early is torn down the same way.
  ~State() {
    if (serving.joinable()) {
      // Queued on the loop, so that it ends it even before it has started.
      GSource* end = g_idle_source_new();
      g_source_set_callback(
          end,
          [](gpointer running) -> gboolean {
            // Calling quit directly from the test's thread could be lost, since g_main_loop_run
            // marks the loop as running when it starts.
            g_main_loop_quit(static_cast<GMainLoop*>(running));
            return G_SOURCE_REMOVE;
          },
          loop, nullptr);
      g_source_attach(end, context);
      // The context holds its own reference after the attach, so this one can go.
      g_source_unref(end);
      serving.join();
    }
    if (bus) {
      if (registration) g_dbus_connection_unregister_object(bus, registration);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (node) g_dbus_node_info_unref(node);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

TrayHost::TrayHost(bool host_registered) : state_(std::make_unique<State>()) {
  State& s = *state_;
  // Set before the object is exported, so the first property read already sees the requested
  // value.
  s.host_registered = host_registered;
  // A connection of its own, so that closing it takes the name off the bus.
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Returning early here or below leaves `owned` false, which is how ok() reports a failed setup.
  if (!address) return;
  s.bus = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (!s.bus) return;
  s.node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable{on_watcher_call, on_watcher_property, nullptr, {}};
  // Calls are served on the context the serving thread runs.
  g_main_context_push_thread_default(s.context);
  // GDBus remembers the thread-default context in force at this call and dispatches there, hence
  // the push before and the pop after. The object is registered before the name is requested, so a
  // client that sees the name appear finds the object in place.
  s.registration = g_dbus_connection_register_object(s.bus, "/StatusNotifierWatcher", s.node->interfaces[0], &vtable,
                                                     &s.host_registered, nullptr, nullptr);
  g_main_context_pop_thread_default(s.context);
  s.serving = std::thread([&s] {
    g_main_context_push_thread_default(s.context);
    g_main_loop_run(s.loop);
    g_main_context_pop_thread_default(s.context);
  });
  // With this flag, a name already held by another watcher is refused at once instead of queueing
  // this connection for it; the answer then differs from 1 and ok() is false.
  constexpr guint32 kDoNotQueue = 4;
  constexpr guint32 kPrimaryOwner = 1;
  GVariant* reply = g_dbus_connection_call_sync(
      s.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return;
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // Owning the name is not enough: a registration id of 0 means the watcher object was not
  // exported.
  s.owned = s.registration != 0 && answer == kPrimaryOwner;
}

// Defaulted here because unique_ptr needs the complete State to delete it.
TrayHost::~TrayHost() = default;

bool TrayHost::ok() const { return state_->owned; }

void TrayHost::set_host_registered(bool registered) {
  State& s = *state_;
  // Stored before the signal goes out, so a listener that reads the property on hearing it gets
  // the new value. Without a bus only the flag changes.
  s.host_registered = registered;
  if (!s.bus) return;
  // The null destination broadcasts the signal to every connection that subscribed to it.
  g_dbus_connection_emit_signal(s.bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
                                nullptr, nullptr);
}

}  // namespace vumo::testing
