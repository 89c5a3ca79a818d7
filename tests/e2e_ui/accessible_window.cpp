#include "tests/e2e_ui/accessible_window.h"

#include <gio/gio.h>

// The protocol's numbers only (roles and states): the calls go over the
// bus directly. The library's own client keeps a cache that
// only a main loop keeps true, and it reads that cache from within its
// handling of incoming messages, where a read that misses it waits for
// itself.
#include <atspi/atspi-constants.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

namespace vumo::testing {

namespace {

// How long one call waits for the application's answer: its main loop
// answers, between the frames it draws.
constexpr int kCallLimitMs = 10000;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// An object on the accessibility bus: the bus name of the program that
// shows it, and its path there.
struct Object {
  std::string name;
  std::string path;
  bool null() const { return path == "/org/a11y/atspi/null"; }
};

// The connection to the accessibility bus of the session bus that
// DBUS_SESSION_BUS_ADDRESS names; made again when that address changes.
class Bus {
 public:
  GDBusConnection* get() {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!session) return nullptr;
    if (connection_ && session == session_) return connection_;
    if (connection_) g_object_unref(connection_);
    connection_ = connect(session);
    session_ = session;
    return connection_;
  }

 private:
  // Asks the session bus for the accessibility bus's address (starting
  // that bus if no program has yet) and connects to it.
  static GDBusConnection* connect(const char* session) {
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* session_bus = g_dbus_connection_new_for_address_sync(session, flags, nullptr, nullptr, nullptr);
    if (!session_bus) return nullptr;
    Variant reply(g_dbus_connection_call_sync(session_bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                              "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                              kCallLimitMs, nullptr, nullptr));
    g_object_unref(session_bus);
    if (!reply) return nullptr;
    const gchar* address = nullptr;
    g_variant_get(reply.get(), "(&s)", &address);
    return g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, nullptr);
  }

  GDBusConnection* connection_ = nullptr;
  std::string session_;
};

GDBusConnection* bus() {
  static Bus b;
  return b.get();
}

// One method call; empty when it failed (the object went away, say).
Variant call(const Object& o, const char* interface, const char* method, GVariant* args, const char* reply) {
  GDBusConnection* c = bus();
  if (!c) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return nullptr;
  }
  return Variant(g_dbus_connection_call_sync(c, o.name.c_str(), o.path.c_str(), interface, method, args,
                                             G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr,
                                             nullptr));
}

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";

// A property's value, unboxed.
Variant property(const Object& o, const char* interface, const char* name) {
  Variant reply = call(o, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name), "(v)");
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  return Variant(value);
}

std::string name_of(const Object& o) {
  Variant name = property(o, kAccessible, "Name");
  return name && g_variant_is_of_type(name.get(), G_VARIANT_TYPE_STRING) ? g_variant_get_string(name.get(), nullptr)
                                                                           : "";
}

Object object_in(GVariant* so) {
  const gchar *name = nullptr, *path = nullptr;
  g_variant_get(so, "(&s&o)", &name, &path);
  return {name, path};
}

std::vector<Object> children(const Object& o) {
  std::vector<Object> out;
  Variant reply = call(o, kAccessible, "GetChildren", nullptr, "(a(so))");
  if (!reply) return out;
  Variant list(g_variant_get_child_value(reply.get(), 0));
  for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
    Variant child(g_variant_get_child_value(list.get(), i));
    out.push_back(object_in(child.get()));
  }
  return out;
}

bool has_state(const Object& o, AtspiStateType state) {
  Variant reply = call(o, kAccessible, "GetState", nullptr, "(au)");
  if (!reply) return false;
  Variant words(g_variant_get_child_value(reply.get(), 0));
  const std::size_t word = state / 32;
  if (word >= g_variant_n_children(words.get())) return false;
  Variant bits(g_variant_get_child_value(words.get(), word));
  return (g_variant_get_uint32(bits.get()) >> (state % 32) & 1) != 0;
}

AtspiRole role_of(const Object& o) {
  Variant reply = call(o, kAccessible, "GetRole", nullptr, "(u)");
  guint32 role = ATSPI_ROLE_INVALID;
  if (reply) g_variant_get(reply.get(), "(u)", &role);
  return static_cast<AtspiRole>(role);
}

bool is_table(const Object& o) {
  const AtspiRole role = role_of(o);
  return role == ATSPI_ROLE_TABLE || role == ATSPI_ROLE_TREE_TABLE;
}

// The first shown object below `o` (itself included) for which `match`
// holds, looked for depth first; a table's cells are not searched.
std::optional<Object> find_shown(const Object& o, const std::function<bool(const Object&)>& match) {
  if (!has_state(o, ATSPI_STATE_SHOWING)) return std::nullopt;
  if (match(o)) return o;
  if (is_table(o)) return std::nullopt;
  for (const Object& child : children(o))
    if (auto found = find_shown(child, match)) return found;
  return std::nullopt;
}

// The top-level window of that title, of whichever application shows it.
std::optional<Object> window_titled(const std::string& title) {
  for (const Object& app : children({"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"}))
    for (const Object& window : children(app))
      if (name_of(window) == title) return window;
  return std::nullopt;
}

// A cell's text: its name, or that of its first part that has one (GTK
// describes a column drawn by an icon and a text as a cell of two parts).
std::string cell_text(const Object& cell) {
  std::string text = name_of(cell);
  for (const Object& part : children(cell)) {
    if (!text.empty()) break;
    text = name_of(part);
  }
  return text;
}

}  // namespace

AccessibleWindow::AccessibleWindow(std::string title) : title_(std::move(title)) {}

std::optional<std::string> AccessibleWindow::focused_text() const {
  const auto window = window_titled(title_);
  if (!window) return std::nullopt;
  const auto field = find_shown(*window, [](const Object& o) {
    return has_state(o, ATSPI_STATE_FOCUSED) && has_state(o, ATSPI_STATE_EDITABLE);
  });
  if (!field) return std::nullopt;
  Variant reply = call(*field, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1), "(s)");
  if (!reply) return std::nullopt;
  const gchar* text = nullptr;
  g_variant_get(reply.get(), "(&s)", &text);
  return std::string(text);
}

bool AccessibleWindow::enabled(const std::string& button) const {
  const auto window = window_titled(title_);
  return window && find_shown(*window, [&](const Object& o) {
           return role_of(o) == ATSPI_ROLE_PUSH_BUTTON && name_of(o) == button && has_state(o, ATSPI_STATE_SENSITIVE);
         });
}

std::optional<AccessibleWindow::Table> AccessibleWindow::table(const std::string& name) const {
  const auto window = window_titled(title_);
  if (!window) return std::nullopt;
  const auto found = find_shown(*window, [&](const Object& o) { return is_table(o) && name_of(o) == name; });
  if (!found) return std::nullopt;
  constexpr const char* kTable = "org.a11y.atspi.Table";
  Variant count = property(*found, kTable, "NRows");
  if (!count) return std::nullopt;
  Table table;
  table.focused = has_state(*found, ATSPI_STATE_FOCUSED);
  for (int r = 0; r < g_variant_get_int32(count.get()); ++r) {
    Variant at = call(*found, kTable, "GetAccessibleAt", g_variant_new("(ii)", r, 0), "((so))");
    Variant selected = call(*found, kTable, "IsRowSelected", g_variant_new("(i)", r), "(b)");
    if (!at || !selected) return std::nullopt;  // the list changed while it was read
    Variant so(g_variant_get_child_value(at.get(), 0));
    const Object cell = object_in(so.get());
    if (cell.null()) return std::nullopt;
    gboolean is_selected = FALSE;
    g_variant_get(selected.get(), "(b)", &is_selected);
    table.rows.push_back({.name = cell_text(cell), .selected = is_selected != FALSE});
  }
  return table;
}

std::vector<std::string> names(const std::vector<AccessibleWindow::Row>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.name);
  return out;
}

std::vector<std::string> selected_names(const std::vector<AccessibleWindow::Row>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows)
    if (row.selected) out.push_back(row.name);
  return out;
}

}  // namespace vumo::testing
