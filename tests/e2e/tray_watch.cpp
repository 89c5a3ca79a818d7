#include "tests/e2e/tray_watch.h"

#include <gio/gio.h>

#include <chrono>
#include <regex>

#include "platform/shell/tray/tray_icon.h"

namespace vumo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kItemRoot = "/org/ayatana/NotificationItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

GVariant* call(GDBusConnection* bus, const std::string& dest, const std::string& path, const char* iface,
               const char* method, GVariant* args) {
  return g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, args, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
}

std::optional<std::string> string_property(GDBusConnection* bus, const std::string& dest, const std::string& path,
                                           const char* name) {
  GVariant* reply = call(bus, dest, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kItemInterface, name));
  if (!reply) return std::nullopt;
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  std::optional<std::string> out;
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return out;
}

struct Item {
  std::string dest;
  std::string path;
};

// Every connection's items below the indicator root.
std::optional<Item> find_item(GDBusConnection* bus) {
  GVariant* names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                         nullptr);
  if (!names) return std::nullopt;
  GVariantIter* iter = nullptr;
  g_variant_get(names, "(as)", &iter);
  const gchar* name = nullptr;
  std::optional<Item> found;
  static const std::regex node(R"re(<node name="([^"]+)")re");
  while (!found && g_variant_iter_loop(iter, "&s", &name)) {
    if (name[0] != ':') continue;
    GVariant* xml = call(bus, name, kItemRoot, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
    if (!xml) continue;
    const gchar* text = nullptr;
    g_variant_get(xml, "(&s)", &text);
    std::smatch m;
    const std::string s = text;
    if (std::regex_search(s, m, node)) found = Item{name, std::string(kItemRoot) + "/" + m[1].str()};
    g_variant_unref(xml);
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return found;
}

}  // namespace

TrayWatch::TrayWatch(std::string bus_address, fs::path resources)
    : address_(std::move(bus_address)), resources_(std::move(resources)) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

TrayWatch::~TrayWatch() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> TrayWatch::states() {
  std::lock_guard lock(mutex_);
  return states_;
}

std::optional<std::string> TrayWatch::current() {
  std::lock_guard lock(mutex_);
  return current_;
}

void TrayWatch::clear() {
  std::lock_guard lock(mutex_);
  states_.clear();
}

std::optional<std::pair<std::string, std::string>> TrayWatch::menu() {
  std::lock_guard lock(mutex_);
  return menu_;
}

void TrayWatch::run(std::stop_token stop) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return;
  }
  // The icons the application may show, by state.
  std::vector<std::pair<std::string, shell::tray::Image>> known;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(resources_, ec)) {
    const std::string stem = entry.path().stem().string();
    if (!stem.starts_with("tray_") || entry.path().extension() != ".png") continue;
    auto image = shell::tray::load_image_file(entry.path().string());
    if (!image) continue;
    std::string state = stem.substr(5);
    state = state.substr(0, state.find('_'));
    known.emplace_back(state, std::move(*image));
  }

  std::optional<Item> item;
  std::string last_name;
  auto next_search = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    if (!item && std::chrono::steady_clock::now() >= next_search) {
      item = find_item(bus);
      next_search = std::chrono::steady_clock::now() + 300ms;
      if (item) {
        found_ = true;
        if (auto menu = string_property(bus, item->dest, item->path, "Menu")) {
          std::lock_guard lock(mutex_);
          menu_ = std::pair{item->dest, *menu};
        }
      }
    }
    if (item) {
      auto name = string_property(bus, item->dest, item->path, "IconName");
      auto dir = string_property(bus, item->dest, item->path, "IconThemePath");
      if (name && dir && *name != last_name) {
        // The file goes when the next icon replaces it: a missed one is read again.
        if (auto image = shell::tray::load_image_file((fs::path(*dir) / (*name + ".png")).string())) {
          last_name = *name;
          std::string state = "unknown";
          for (const auto& [s, picture] : known)
            if (picture == *image) state = s;
          std::lock_guard lock(mutex_);
          current_ = state;
          if (states_.empty() || states_.back() != state) states_.push_back(state);
        }
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  g_object_unref(bus);
}

}  // namespace vumo::testing
