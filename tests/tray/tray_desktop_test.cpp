// The application's tray on a desktop: the menu that a panel reads over
// D-Bus (com.canonical.dbusmenu) matches the fake tray's, choosing an item
// over D-Bus runs its action, and the icon follows the dictation state; the
// watch on the tray host sees panels, and hosts registered with them, come
// and go.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <libdbusmenu-gtk/menu.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/tray/appindicator_tray.h"
#include "platform/shell/tray/fake_tray_icon.h"
#include "platform/shell/tray/tray_host_watch.h"
#include "tests/support/dbus_session.h"
#include "tests/support/tray_panel.h"
#include "tests/support/x_display.h"
#include "tray/tray.h"
#include "tray/tray_actions.h"
#include "tray/tray_menu.h"
#include "tray_i18n/tray_strings.h"

// Last: Xlib's macros (None, Status) clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace vumo::tray {
namespace {

using shell::tray::MenuEntry;

// Queues on the GLib main context that GTK runs on this thread, as the
// desktop shell does. (g_main_context_invoke would run the task at once on
// the posting thread whenever no thread is iterating the context, e.g. while
// the main thread joins the poster.)
class GlibMainThread final : public MainThread {
 public:
  void post(std::function<void()> task) override {
    auto* heap = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
};

class Sources final : public TraySources {
 public:
  TraySettings settings() override {
    return {.selected_model = "small", .spoken_languages = {"de"}, .app_language = "de", .update_checks_enabled = true};
  }
  bool light_taskbar() override { return false; }
  std::vector<notices::Notice> notices() override {
    return {{notices::NoticeCode::NoMicrophone, notices::NoticeLevel::Warning, notices::NoticeSource::Dictation, {}}};
  }
  bool model_loaded() override { return true; }
  bool file_transcription_active() override { return false; }
  std::vector<TrayModelInfo> models() override { return {{"small", "Small", true}, {"big", "Big", true}}; }
  std::optional<TrayModelLanguages> model_languages(const TraySettings&, std::string_view) override {
    return TrayModelLanguages{{"en", "de", "fr"}, {TrayLanguageStatus::Kind::Auto, ""}};
  }
};

class RecordingPorts final : public TrayActionPorts {
 public:
  std::vector<std::string> calls;
  void quit(int) override { calls.push_back("quit"); }
  void show_main_window() override { calls.push_back("show"); }
  void cancel_current_operation() override { calls.push_back("cancel"); }
  bool model_loaded() override { return true; }
  bool file_transcription_active() override { return false; }
  void unload_model() override { calls.push_back("unload"); }
  bool update_checks_enabled() override { return true; }
  bool update_checks_locked() override { return true; }
  void emit(std::string_view, std::string) override {}
  std::string selected_model() override { return "small"; }
  std::expected<void, std::string> set_active_model(const std::string&) override { return {}; }
  void start_thread(std::function<void()>) override { calls.push_back("thread"); }
  std::expected<void, std::string> store_selected_language(const std::string& code) override {
    calls.push_back("language " + code);
    return {};
  }
  std::expected<std::optional<LastTranscript>, std::string> latest_completed_entry() override {
    return std::optional<LastTranscript>{};
  }
  std::expected<void, std::string> write_clipboard(const std::string&) override { return {}; }
};

// Runs the main loop until `done` or the time limit.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// One D-Bus call from the panel's side, answered while the loop runs.
GVariant* call(GDBusConnection* panel, const std::string& dest, const std::string& path, const char* iface,
               const char* method, GVariant* args, bool may_fail = false) {
  struct Result {
    bool done = false;
    GVariant* value = nullptr;
    std::string error;
  } result;
  g_dbus_connection_call(
      panel, dest.c_str(), path.c_str(), iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        if (error) r->error = error->message;
        g_clear_error(&error);
        r->done = true;
      },
      &result);
  EXPECT_TRUE(pump_until([&] { return result.done; }));
  if (!may_fail) {
    EXPECT_EQ(result.error, "") << method;
  }
  return result.value;
}

// A menu entry as a panel shows it: kind, label, enabled, checked, and the
// children it shows (not those the menu holds hidden).
struct Seen {
  std::string kind;  // "item", "check", "submenu", "separator"
  std::string label;
  bool enabled = true;
  bool checked = false;
  std::vector<Seen> children;
  int dbus_id = 0;
  bool visible = true;
  bool operator==(const Seen& o) const {
    return kind == o.kind && label == o.label && enabled == o.enabled && checked == o.checked &&
           children == o.children;
  }
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << s.kind << "'" << s.label << "'" << (s.enabled ? "" : "(disabled)") << (s.checked ? "(checked)" : "");
  if (!s.children.empty()) {
    *os << "[";
    for (const auto& c : s.children) {
      PrintTo(c, os);
      *os << ", ";
    }
    *os << "]";
  }
}

std::vector<Seen> seen_from_fake(const std::vector<MenuEntry>& entries) {
  std::vector<Seen> out;
  for (const auto& e : entries) {
    Seen s;
    switch (e.kind) {
      case MenuEntry::Kind::Item: s.kind = "item"; break;
      case MenuEntry::Kind::Check: s.kind = "check"; break;
      case MenuEntry::Kind::Submenu: s.kind = "submenu"; break;
      case MenuEntry::Kind::Separator: s.kind = "separator"; break;
    }
    if (e.kind != MenuEntry::Kind::Separator) {
      s.label = e.label;
      s.enabled = e.enabled;
      s.checked = e.checked;
    }
    s.children = seen_from_fake(e.children);
    out.push_back(std::move(s));
  }
  return out;
}

Seen seen_from_layout(GVariant* node) {
  Seen s;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &s.dbus_id, &props, &children);
  const char* text = nullptr;
  if (g_variant_lookup(props, "type", "&s", &text) && std::string(text) == "separator") {
    s.kind = "separator";
  } else if (g_variant_lookup(props, "toggle-type", "&s", &text) && std::string(text) == "checkmark") {
    s.kind = "check";
  } else if (g_variant_lookup(props, "children-display", "&s", &text) && std::string(text) == "submenu") {
    s.kind = "submenu";
  } else {
    s.kind = "item";
  }
  if (g_variant_lookup(props, "label", "&s", &text)) s.label = text;
  gboolean enabled = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &enabled)) s.enabled = enabled;
  gint32 state = 0;
  if (g_variant_lookup(props, "toggle-state", "i", &state)) s.checked = state == 1;
  gboolean visible = TRUE;
  if (g_variant_lookup(props, "visible", "b", &visible)) s.visible = visible;
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    GVariant* inner = g_variant_get_variant(child);
    Seen seen = seen_from_layout(inner);
    if (seen.visible) s.children.push_back(std::move(seen));
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return s;
}

const Seen* find_label(const std::vector<Seen>& entries, const std::string& label) {
  for (const auto& e : entries) {
    if (e.label == label) return &e;
    if (const Seen* found = find_label(e.children, label)) return found;
  }
  return nullptr;
}

class TrayDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto display = testing::XDisplay::start();
    ASSERT_TRUE(display) << display.error();
    display_ = std::move(*display).release();
    auto bus = testing::DbusSession::start();
    ASSERT_TRUE(bus) << bus.error();
    bus_ = new testing::DbusSession(std::move(*bus));
    bus_->export_address();
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus for this process
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() {
    delete bus_;
    delete display_;
  }
  static inline testing::XDisplay* display_ = nullptr;
  static inline testing::DbusSession* bus_ = nullptr;
};

std::expected<shell::tray::Image, std::string> load_resource(std::string_view path) {
  return shell::tray::load_image_file((std::filesystem::path(VUMO_RESOURCES) / path).string());
}

TEST_F(TrayDesktopTest, PanelSeesTheFakesMenuChoosesItemsAndFollowsTheIcon) {
  Sources sources;
  GlibMainThread main;
  const auto main_id = std::this_thread::get_id();
  auto environment = [&] {
    return TrayEnvironment{.main_thread = &main,
                           .on_main_thread = [main_id] { return std::this_thread::get_id() == main_id; },
                           .load_icon = load_resource};
  };

  shell::tray::FakeTrayIcon fake;
  Tray fake_tray(sources, environment());
  fake_tray.set_tray_icon(&fake);

  auto idle = load_resource(kIconIdle);
  ASSERT_TRUE(idle) << idle.error();
  auto indicator = shell::tray::AppIndicatorTray::create("vumo", *idle);
  ASSERT_TRUE(indicator) << indicator.error();
  Tray tray(sources, environment());
  tray.set_tray_icon(indicator->get());
  RecordingPorts ports;
  TrayActions actions(tray, ports);
  (*indicator)->set_menu_handler([&](std::string_view id) { actions.handle_tray_menu_event(id); });

  // Requests from another thread reach the main thread as one apply.
  std::thread worker([&] {
    for (int i = 0; i < 20; ++i) {
      tray.sync_tray();
      fake_tray.sync_tray();
    }
  });
  worker.join();
  EXPECT_TRUE(fake.menus.empty()) << "a request applied on its own thread";
  ASSERT_TRUE(pump_until([&] { return !fake.menus.empty(); }));
  EXPECT_EQ(fake.menus.size(), 1u);

  GError* error = nullptr;
  GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_TRUE(own) << error->message;
  const std::string dest = g_dbus_connection_get_unique_name(own);
  GDBusConnection* panel = g_dbus_connection_new_for_address_sync(
      bus_->address().c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_TRUE(panel) << error->message;

  const std::string item_path = "/org/ayatana/NotificationItem/vumo";
  // The item is exported once the indicator has its bus connection.
  ASSERT_TRUE(pump_until([&] {
    GVariant* reply = call(panel, dest, item_path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), true);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }));
  // A property's value; null (and a failure reported) without an answer.
  auto property = [&](const char* name) -> GVariant* {
    GVariant* reply = call(panel, dest, item_path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply) return nullptr;
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    g_variant_unref(reply);
    return boxed;
  };
  GVariant* menu_path_value = property("Menu");
  ASSERT_TRUE(menu_path_value);
  const std::string menu_path = g_variant_get_string(menu_path_value, nullptr);
  g_variant_unref(menu_path_value);

  // The item and its menu are two objects, each exported once its own
  // request for the bus connection is answered: the item can answer while
  // its menu path still names nothing.
  auto get_layout = [&](bool may_fail) {
    return call(panel, dest, menu_path, "com.canonical.dbusmenu", "GetLayout",
                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), may_fail);
  };
  ASSERT_TRUE(pump_until([&] {
    GVariant* reply = get_layout(true);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }));
  // The top entries; none (and a failure reported) without an answer.
  auto layout = [&] {
    GVariant* reply = get_layout(false);
    if (!reply) return std::vector<Seen>{};
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    Seen seen = seen_from_layout(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return seen.children;
  };

  const auto expected = seen_from_fake(fake.menus.back());
  std::vector<Seen> exported;
  EXPECT_TRUE(pump_until([&] { return (exported = layout()) == expected; }));
  EXPECT_EQ(exported, expected);
  ASSERT_EQ(exported.size(), 13u);  // notice, cancel, copy, model, language, unload, settings, quit + separators
  EXPECT_EQ(exported[0].label, "Kein Mikrofon gefunden");

  // Choosing items over D-Bus, as a panel does.
  auto click = [&](const std::string& label) {
    const Seen* entry = find_label(exported, label);
    ASSERT_TRUE(entry) << label;
    GVariant* reply = call(panel, dest, menu_path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", entry->dbus_id, "clicked", g_variant_new_int32(0), 0u));
    if (reply) g_variant_unref(reply);
  };
  // (The language switch rebuilds the menu, so it comes last.)
  click(fake.find("unload_model")->label);
  click(fake.find("settings")->label);
  click(fake.find("language_select:fr")->label);
  EXPECT_TRUE(pump_until([&] { return ports.calls.size() >= 3; }));
  EXPECT_EQ(ports.calls, (std::vector<std::string>{"unload", "show", "language fr"}));

  // The icon follows recording and transcribing.
  auto shown_icon = [&]() -> std::expected<shell::tray::Image, std::string> {
    GVariant* name = property("IconName");
    GVariant* dir = property("IconThemePath");
    if (!name || !dir) {
      if (name) g_variant_unref(name);
      if (dir) g_variant_unref(dir);
      return std::unexpected("no answer");
    }
    auto image = shell::tray::load_image_file(
        (std::filesystem::path(g_variant_get_string(dir, nullptr)) / (std::string(g_variant_get_string(name, nullptr)) + ".png"))
            .string());
    g_variant_unref(name);
    g_variant_unref(dir);
    return image;
  };
  for (auto [state, path] : {std::pair{TrayIconState::Recording, kIconRecording},
                             std::pair{TrayIconState::Transcribing, kIconTranscribing},
                             std::pair{TrayIconState::Idle, kIconIdleWarning}}) {
    std::thread([&] { tray.set_tray_icon_state(state); }).join();
    const auto wanted = load_resource(path);
    ASSERT_TRUE(wanted);
    std::expected<shell::tray::Image, std::string> shown;
    EXPECT_TRUE(pump_until([&] { return (shown = shown_icon()) && *shown == *wanted; })) << path;
  }
  // While recording, the exported menu has the same entries, with "cancel"
  // enabled and the model items disabled.
  std::thread([&] { tray.set_tray_icon_state(TrayIconState::Recording); }).join();
  std::vector<Seen> recording;
  EXPECT_TRUE(pump_until([&] { return (recording = layout()).size() == 13u && recording[2].enabled; }));
  ASSERT_EQ(recording.size(), 13u);
  EXPECT_EQ(recording[2].label, tray_strings_for("de").cancel);
  EXPECT_FALSE(recording[6].enabled);
  EXPECT_FALSE(recording[8].enabled);

  g_object_unref(panel);
  g_object_unref(own);
  indicator->reset();
}

// The notices of a dictation as they come; everything else as `Sources`.
class NoticeSources final : public TraySources {
 public:
  TraySettings settings() override { return {.selected_model = "small", .app_language = language}; }
  bool light_taskbar() override { return false; }
  std::vector<notices::Notice> notices() override { return list; }
  std::string language = "en";  // the interface's; main thread only
  bool model_loaded() override { return true; }
  bool file_transcription_active() override { return false; }
  std::vector<TrayModelInfo> models() override { return {{"small", "Small", true}}; }
  std::optional<TrayModelLanguages> model_languages(const TraySettings&, std::string_view) override {
    return std::nullopt;
  }
  std::vector<notices::Notice> list;  // newest first; main thread only
};

// The item's menu as a panel reads it and clicks it, over a bus connection
// of its own, answered while the test runs the main loop.
class PanelView {
 public:
  explicit PanelView(const std::string& bus_address) {
    own_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    panel_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!own_ || !panel_) return;
    dest_ = g_dbus_connection_get_unique_name(own_);
    // The item, then its menu, once each is exported.
    pump_until([&] {
      GVariant* reply = call(panel_, dest_, kItemPath, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), true);
      if (!reply) return false;
      GVariant* boxed = nullptr;
      g_variant_get(reply, "(v)", &boxed);
      menu_path_ = g_variant_get_string(boxed, nullptr);
      g_variant_unref(boxed);
      g_variant_unref(reply);
      return true;
    });
    pump_until([&] {
      GVariant* reply = get_layout(true);
      if (reply) g_variant_unref(reply);
      return reply != nullptr;
    });
  }
  ~PanelView() {
    if (panel_) g_object_unref(panel_);
    if (own_) g_object_unref(own_);
  }
  PanelView(const PanelView&) = delete;
  PanelView& operator=(const PanelView&) = delete;
  bool ok() const { return !menu_path_.empty(); }
  // The bus name and path of the item's menu.
  const std::string& dest() const { return dest_; }
  const std::string& menu_path() const { return menu_path_; }

  // The top entries the panel shows.
  std::vector<Seen> layout() {
    GVariant* reply = get_layout(false);
    if (!reply) return {};
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    Seen seen = seen_from_layout(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return seen.children;
  }

  void click(int dbus_id) {
    GVariant* reply = call(panel_, dest_, menu_path_, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", dbus_id, "clicked", g_variant_new_int32(0), 0u));
    if (reply) g_variant_unref(reply);
  }

 private:
  static constexpr const char* kItemPath = "/org/ayatana/NotificationItem/vumo";
  GVariant* get_layout(bool may_fail) {
    return call(panel_, dest_, menu_path_, "com.canonical.dbusmenu", "GetLayout",
                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), may_fail);
  }
  GDBusConnection* own_ = nullptr;
  GDBusConnection* panel_ = nullptr;
  std::string dest_;
  std::string menu_path_;
};

// The bus id of every entry shown, by label.
std::map<std::string, int> ids_by_label(const std::vector<Seen>& entries) {
  std::map<std::string, int> ids;
  for (const auto& e : entries)
    if (!e.label.empty()) ids[e.label] = e.dbus_id;
  return ids;
}

// A notice that comes while the menu is open (the typing its own grab
// stopped, say) changes the menu's items in place: every item keeps its
// identity on the bus (but the version line, whose row the notice takes),
// so the panel keeps the open menu, and the Cancel the user opened it for
// still works. The notice line is the newest notice.
TEST_F(TrayDesktopTest, TheMenuKeepsItsItemsAsNoticesComeAndShowsTheNewest) {
  NoticeSources sources;
  GlibMainThread main;
  const auto main_id = std::this_thread::get_id();
  auto idle = load_resource(kIconIdle);
  ASSERT_TRUE(idle) << idle.error();
  auto indicator = shell::tray::AppIndicatorTray::create("vumo", *idle);
  ASSERT_TRUE(indicator) << indicator.error();
  Tray tray(sources, TrayEnvironment{.main_thread = &main,
                                     .on_main_thread = [main_id] { return std::this_thread::get_id() == main_id; },
                                     .load_icon = load_resource});
  tray.set_tray_icon(indicator->get());
  RecordingPorts ports;
  TrayActions actions(tray, ports);
  (*indicator)->set_menu_handler([&](std::string_view id) { actions.handle_tray_menu_event(id); });
  const TrayStrings strings = tray_strings_for("en");

  // A dictation types: the menu offers Cancel.
  tray.set_tray_icon_state(TrayIconState::Recording);
  PanelView panel(bus_->address());
  ASSERT_TRUE(panel.ok());
  std::vector<Seen> open;
  ASSERT_TRUE(pump_until([&] { return find_label(open = panel.layout(), strings.cancel) != nullptr; }));
  const auto before = ids_by_label(open);

  struct Step {
    std::vector<notices::Notice> notices;  // newest first
    notices::NoticeCode shown;
  };
  const notices::Notice error{notices::NoticeCode::ModelLoadFailed, notices::NoticeLevel::Error,
                              notices::NoticeSource::Model, {}};
  const notices::Notice warning{notices::NoticeCode::PasteKeyboardGrabbed, notices::NoticeLevel::Warning,
                                notices::NoticeSource::Dictation, {}};
  std::optional<int> notice_id;
  for (const Step& step : {Step{{error}, error.code}, Step{{warning, error}, warning.code}}) {
    SCOPED_TRACE(notice_title(strings, step.shown));
    sources.list = step.notices;
    tray.sync_tray();
    std::vector<Seen> now;
    ASSERT_TRUE(pump_until([&] { return find_label(now = panel.layout(), notice_title(strings, step.shown)); }))
        << ::testing::PrintToString(now);
    const auto after = ids_by_label(now);
    for (const auto& [label, id] : before) {
      if (label != kTrayVersionLabel) {
        EXPECT_EQ(after.at(label), id) << label;
      }
    }
    EXPECT_FALSE(after.contains(std::string(kTrayVersionLabel)));
    const int shown_id = find_label(now, notice_title(strings, step.shown))->dbus_id;
    // The newer notice takes over the same line.
    if (notice_id) {
      EXPECT_EQ(shown_id, *notice_id);
    }
    notice_id = shown_id;
    EXPECT_EQ(find_label(now, notice_title(strings, error.code)) != nullptr, step.shown == error.code);
  }

  panel.click(before.at(strings.cancel));
  EXPECT_TRUE(pump_until([&] { return ports.calls == std::vector<std::string>{"cancel"}; }))
      << ::testing::PrintToString(ports.calls);
  indicator->reset();
}

// A GTK menu popped up on the private display below a small window at the
// screen's top left, as under a panel at the top: its shown items, where each
// is on the screen, and screenshots once it has drawn what it holds.
class OpenMenu {
 public:
  explicit OpenMenu(GtkWidget* menu) : menu_(menu), anchor_(gtk_window_new(GTK_WINDOW_POPUP)) {
    gtk_window_move(GTK_WINDOW(anchor_), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(anchor_), 40, 30);
    on_draw_ = g_signal_connect_after(menu_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer count) -> gboolean {
                                        ++*static_cast<int*>(count);
                                        return FALSE;
                                      }),
                                      &draws_);
  }
  ~OpenMenu() {
    g_signal_handler_disconnect(menu_, on_draw_);
    gtk_menu_popdown(GTK_MENU(menu_));
    gtk_widget_destroy(anchor_);
  }
  OpenMenu(const OpenMenu&) = delete;
  OpenMenu& operator=(const OpenMenu&) = delete;

  // Pops the menu up and waits until it is shown with every item in place.
  ::testing::AssertionResult pop_up() {
    gtk_widget_show(anchor_);
    if (!pump_until([&] { return gtk_widget_get_mapped(anchor_) != FALSE; }))
      return ::testing::AssertionFailure() << "the anchor window is not shown";
    const GdkRectangle button{10, 0, 20, 30};
    gtk_menu_popup_at_rect(GTK_MENU(menu_), gtk_widget_get_window(anchor_), &button, GDK_GRAVITY_SOUTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
    top_ = gtk_widget_get_toplevel(menu_);
    if (!pump_until([&] { return laid_out(); })) return ::testing::AssertionFailure() << "the menu is not shown";
    return ::testing::AssertionSuccess();
  }

  std::vector<GtkWidget*> items() const {
    std::vector<GtkWidget*> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* c = children; c; c = c->next)
      if (gtk_widget_get_visible(GTK_WIDGET(c->data))) out.push_back(GTK_WIDGET(c->data));
    g_list_free(children);
    return out;
  }
  static std::string label_of(GtkWidget* item) {
    const char* text = GTK_IS_MENU_ITEM(item) ? gtk_menu_item_get_label(GTK_MENU_ITEM(item)) : nullptr;
    return text ? text : "";
  }
  GtkWidget* labelled(const std::string& label) const {
    for (GtkWidget* w : items())
      if (label_of(w) == label) return w;
    return nullptr;
  }
  // Where an item is on the screen.
  GdkRectangle place(GtkWidget* item) const {
    int x = 0, y = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(item, top_, 0, 0, &x, &y);
    gdk_window_get_origin(gtk_widget_get_window(top_), &ox, &oy);
    return GdkRectangle{ox + x, oy + y, gtk_widget_get_allocated_width(item), gtk_widget_get_allocated_height(item)};
  }
  GtkWidget* item_at(int x, int y) const {
    for (GtkWidget* w : items()) {
      const GdkRectangle r = place(w);
      if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return w;
    }
    return nullptr;
  }
  // Shown, and every item has its place (a separator is a line a pixel high).
  bool laid_out() const {
    if (!top_ || !gtk_widget_get_mapped(top_)) return false;
    for (GtkWidget* w : items())
      if (!GTK_IS_SEPARATOR_MENU_ITEM(w) && gtk_widget_get_allocated_height(w) <= 1) return false;
    return true;
  }
  // What the menu's window does not show whole: its items' natural size
  // against the window's, each item that reaches past its edges, and each
  // label narrower than its text.
  std::vector<std::string> cut_off() const {
    std::vector<std::string> cut;
    int least = 0, natural_height = 0, natural_width = 0;
    gtk_widget_get_preferred_height(menu_, &least, &natural_height);
    gtk_widget_get_preferred_width(menu_, &least, &natural_width);
    if (gtk_widget_get_allocated_height(menu_) < natural_height) cut.push_back("the menu scrolls");
    if (gtk_widget_get_allocated_width(menu_) < natural_width) cut.push_back("the menu is too narrow");
    const GdkRectangle window = place(top_);
    for (GtkWidget* w : items()) {
      const GdkRectangle r = place(w);
      if (r.y + r.height > window.y + gtk_widget_get_allocated_height(top_) ||
          r.x + r.width > window.x + gtk_widget_get_allocated_width(top_))
        cut.push_back(GTK_IS_SEPARATOR_MENU_ITEM(w) ? "a separator" : label_of(w));
      if (GtkWidget* text = label_widget(w)) {
        int least_width = 0, natural_text = 0;
        gtk_widget_get_preferred_width(text, &least_width, &natural_text);
        const GdkRectangle shown = place(text);
        if (gtk_widget_get_allocated_width(text) < natural_text ||
            shown.x + natural_text > window.x + gtk_widget_get_allocated_width(top_))
          cut.push_back("the text of " + label_of(w));
      }
    }
    return cut;
  }
  // The label that shows an item's text, if it has one.
  static GtkWidget* label_widget(GtkWidget* item) {
    if (!GTK_IS_BIN(item)) return nullptr;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
    if (child && GTK_IS_LABEL(child)) return child;
    if (!child || !GTK_IS_CONTAINER(child)) return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* c = children; c && !found; c = c->next)
      if (GTK_IS_LABEL(c->data)) found = GTK_WIDGET(c->data);
    g_list_free(children);
    return found;
  }
  void screenshot_when_drawn(const testing::XDisplay& display, const char* name) {
    const int before = draws_;
    gtk_widget_queue_draw(menu_);
    EXPECT_TRUE(pump_until([&] { return draws_ > before; }));
    gdk_display_sync(gdk_display_get_default());
    auto shot = display.screenshot(name);
    EXPECT_TRUE(shot) << shot.error();
  }

 private:
  GtkWidget* menu_;
  GtkWidget* anchor_;
  GtkWidget* top_ = nullptr;
  int draws_ = 0;
  gulong on_draw_ = 0;
};

// A tray on the test's private display and bus whose notices and state the
// test sets, with the indicator it shows them in.
struct ShownTray {
  NoticeSources sources;
  GlibMainThread main;
  std::thread::id main_id = std::this_thread::get_id();
  std::unique_ptr<shell::tray::AppIndicatorTray> indicator;
  std::unique_ptr<Tray> tray;

  ::testing::AssertionResult start() {
    auto idle = load_resource(kIconIdle);
    if (!idle) return ::testing::AssertionFailure() << idle.error();
    auto created = shell::tray::AppIndicatorTray::create("vumo", *idle);
    if (!created) return ::testing::AssertionFailure() << created.error();
    indicator = std::move(*created);
    tray = std::make_unique<Tray>(sources, TrayEnvironment{.main_thread = &main,
                                                           .on_main_thread = [id = main_id] {
                                                             return std::this_thread::get_id() == id;
                                                           },
                                                           .load_icon = load_resource});
    tray->set_tray_icon(indicator.get());
    return ::testing::AssertionSuccess();
  }
  ~ShownTray() {
    tray.reset();
    indicator.reset();
  }
  // A typing stopped (`code` says how): its notice comes, the dictation
  // ends.
  void typing_stopped(notices::NoticeCode code) {
    sources.list = {{code, notices::NoticeLevel::Warning, notices::NoticeSource::Delivery, {}}};
    tray->set_tray_icon_state(TrayIconState::Idle);
  }
};

// The menu a panel builds from the item's exported one (with libdbusmenu-gtk,
// as xfce4-panel does) and pops up keeps the size it opened with: GTK sizes
// an open menu once. Held open while a typing runs, the pointer on Cancel,
// and the typing stopped (its notice comes, the dictation ends), in
// languages whose notice lines are longer than the menu's other lines:
// every item still fits the open menu, none behind a scroll arrow, no text
// is cut but the notice's own, and the item under the pointer is still
// Cancel, now disabled, so that the click meant for it opens nothing else.
TEST_F(TrayDesktopTest, APanelsMenuOpenAsATypingStopsShowsEveryItemAndKeepsTheOneUnderThePointer) {
  struct Case {
    const char* language;
    notices::NoticeCode notice;
  };
  // The notice lines longer than every line the menu opened with.
  const Case cases[] = {
      {"en", notices::NoticeCode::TypingStoppedByKey},
      {"de", notices::NoticeCode::TypingMayNotHaveArrived},
      {"ja", notices::NoticeCode::TypingMayNotHaveArrived},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    ShownTray shown;
    shown.sources.language = c.language;
    ASSERT_TRUE(shown.start());
    const TrayStrings strings = tray_strings_for(c.language);
    shown.tray->set_tray_icon_state(TrayIconState::Recording);
    PanelView panel(bus_->address());
    ASSERT_TRUE(panel.ok());

    std::string dest = panel.dest();
    std::string path = panel.menu_path();
    DbusmenuGtkMenu* built = dbusmenu_gtkmenu_new(dest.data(), path.data());
    g_object_ref_sink(built);
    GtkWidget* menu = GTK_WIDGET(built);
    {
      OpenMenu open(menu);
      ASSERT_TRUE(pump_until([&] { return open.labelled(strings.cancel) && open.labelled(strings.quit); }));
      ASSERT_TRUE(open.pop_up());

      // The pointer on Cancel, which the menu then selects.
      GtkWidget* cancel = open.labelled(strings.cancel);
      const GdkRectangle at = open.place(cancel);
      const int pointer_x = at.x + at.width / 2;
      const int pointer_y = at.y + at.height / 2;
      Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
      XTestFakeMotionEvent(x, DefaultScreen(x), pointer_x, pointer_y, CurrentTime);
      XFlush(x);
      ASSERT_TRUE(pump_until([&] { return gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(menu)) == cancel; }));
      const std::string shot = std::string("tray-menu-") + c.language;
      open.screenshot_when_drawn(*display_, (shot + "-open-while-typing").c_str());

      shown.typing_stopped(c.notice);
      const std::string notice = notice_title(strings, c.notice);
      ASSERT_TRUE(pump_until([&] {
        GtkWidget* unload = open.labelled(strings.unload_model);
        return open.labelled(notice) && unload && gtk_widget_get_sensitive(unload) && open.laid_out();
      }));
      open.screenshot_when_drawn(*display_, (shot + "-after-the-typing-stopped").c_str());

      // The open menu keeps the width it opened with: a notice's title
      // wider than every line it opened with loses its end at the menu's
      // edge (the screenshot shows it). Only that line may be cut.
      for (const std::string& cut : open.cut_off())
        EXPECT_TRUE(cut == "the menu is too narrow" || cut == "the text of " + notice) << cut;
      GtkWidget* under = open.item_at(pointer_x, pointer_y);
      ASSERT_TRUE(under);
      EXPECT_EQ(OpenMenu::label_of(under), strings.cancel);
      EXPECT_FALSE(gtk_widget_get_sensitive(under));
    }
    gtk_widget_destroy(menu);
    g_object_unref(built);
  }
}

// The labels a panel shows, depth first, a submenu's children in brackets.
std::string shown_labels(const std::vector<Seen>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += " ";
    out += e.kind == "separator" ? "-" : e.label;
    if (!e.children.empty()) out += "[" + shown_labels(e.children) + "]";
  }
  return out;
}

// Each menu the indicator is given is what the panel shows, in its order;
// an item that stays in its place keeps its identity on the bus, one that
// went and came back is the same item again, and only an item that moved
// ahead of others is a new one.
TEST_F(TrayDesktopTest, EachMenuGivenIsShownAndItsLastingItemsKeepTheirIdentity) {
  auto idle = load_resource(kIconIdle);
  ASSERT_TRUE(idle) << idle.error();
  auto indicator = shell::tray::AppIndicatorTray::create("vumo", *idle);
  ASSERT_TRUE(indicator) << indicator.error();
  PanelView panel(bus_->address());
  ASSERT_TRUE(panel.ok());
  const auto item = [](const char* id) { return MenuEntry{.id = id, .label = std::string("Item ") + id}; };
  const auto sub = [](const char* id, std::vector<MenuEntry> children) {
    return MenuEntry{.kind = MenuEntry::Kind::Submenu, .id = id, .label = std::string("Menu ") + id,
                     .children = std::move(children)};
  };
  const MenuEntry sep = shell::tray::separator();
  struct Step {
    std::vector<MenuEntry> menu;
    const char* shown;
    std::vector<const char*> same_as_before;  // labels whose item is the one shown before
  };
  const Step steps[] = {
      {{item("a"), sep, item("b"), item("c")}, "Item a - Item b Item c", {}},
      {{item("a"), sep, item("x"), item("b"), item("c")}, "Item a - Item x Item b Item c", {"Item a", "Item b", "Item c"}},
      {{item("a"), item("c")}, "Item a Item c", {"Item a", "Item c"}},
      {{item("a"), sep, item("x"), item("b"), item("c")}, "Item a - Item x Item b Item c",
       {"Item a", "Item x", "Item b", "Item c"}},
      {{item("c"), item("a"), item("b")}, "Item c Item a Item b", {"Item a", "Item b"}},
      {{item("c"), sub("s", {item("m1"), item("m2")})}, "Item c Menu s[Item m1 Item m2]", {}},
      {{item("c"), sub("s", {item("m2"), item("m3")})}, "Item c Menu s[Item m2 Item m3]", {"Item c", "Menu s", "Item m2"}},
  };
  std::map<std::string, int> before;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.shown);
    ASSERT_TRUE((*indicator)->set_menu(step.menu));
    std::vector<Seen> now;
    EXPECT_TRUE(pump_until([&] { return shown_labels(now = panel.layout()) == step.shown; }))
        << shown_labels(now);
    std::map<std::string, int> ids;
    const std::function<void(const std::vector<Seen>&)> collect = [&](const std::vector<Seen>& entries) {
      for (const auto& e : entries) {
        if (!e.label.empty()) ids[e.label] = e.dbus_id;
        collect(e.children);
      }
    };
    collect(now);
    for (const char* label : step.same_as_before) EXPECT_EQ(ids[label], before[label]) << label;
    for (const auto& [label, id] : ids) before[label] = id;  // the last identity each label had
  }
  indicator->reset();
}

// Whether a panel hosts the tray, known at once and followed as hosts come
// and go on the bus.
TEST_F(TrayDesktopTest, TheHostWatchFollowsTheWatcherNameOnTheBus) {
  shell::tray::TrayHostWatch watch;
  EXPECT_FALSE(watch.present());
  auto host = std::make_unique<testing::TrayHost>();
  ASSERT_TRUE(host->ok());
  EXPECT_TRUE(pump_until([&] { return watch.present(); }));
  EXPECT_TRUE(shell::tray::TrayHostWatch().present());
  host.reset();
  EXPECT_TRUE(pump_until([&] { return !watch.present(); }));
  EXPECT_FALSE(shell::tray::TrayHostWatch().present());
}

// A watcher on the bus is not yet a panel: the tray shows only while a host
// is registered with it, which the watcher's property and signals tell.
TEST_F(TrayDesktopTest, TheHostWatchFollowsWhetherAHostIsRegisteredWithTheWatcher) {
  testing::TrayHost watcher(/*host_registered=*/false);
  ASSERT_TRUE(watcher.ok());
  shell::tray::TrayHostWatch watch;
  EXPECT_FALSE(watch.present());
  watcher.set_host_registered(true);
  EXPECT_TRUE(pump_until([&] { return watch.present(); }));
  EXPECT_TRUE(shell::tray::TrayHostWatch().present());
  watcher.set_host_registered(false);
  EXPECT_TRUE(pump_until([&] { return !watch.present(); }));
  EXPECT_FALSE(shell::tray::TrayHostWatch().present());
}

}  // namespace
}  // namespace vumo::tray
