#include "platform/shell/tray/appindicator_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vumo::shell::tray {

struct AppIndicatorTray::Impl {
  // One entry of a menu as it stands, in the menu's order: the widget (the
  // menu shell owns it) under the entry's key, and a submenu's own entries.
  struct Slot {
    std::string key;
    MenuEntry::Kind kind = MenuEntry::Kind::Item;
    GtkWidget* widget = nullptr;
    GtkWidget* submenu = nullptr;
    std::vector<Slot> children;
  };

  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;  // owned (ref-sunk); the one menu the indicator exports
  std::vector<Slot> slots;    // the menu's entries, hidden ones included
  std::filesystem::path icon_dir;
  std::filesystem::path icon_file;
  unsigned icon_serial = 0;
  std::function<void(std::string_view)> menu_handler;
  // While the menu is being updated: setting a check item's mark activates
  // it, which is not the user's choice.
  bool updating = false;

  ~Impl() {
    if (indicator) g_object_unref(indicator);
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    std::error_code ignored;
    if (!icon_dir.empty()) std::filesystem::remove_all(icon_dir, ignored);
  }
};

namespace {

using Slot = AppIndicatorTray::Impl::Slot;

struct Activation {
  AppIndicatorTray::Impl* impl;
  std::string id;
};

void on_activate(GtkMenuItem* item, gpointer data) {
  auto* activation = static_cast<Activation*>(data);
  // A check item toggles itself when chosen; the application sets the marks
  // it wants with the next menu, so only the choice matters here.
  if (activation->impl->updating) return;
  if (GTK_IS_CHECK_MENU_ITEM(item) && !gtk_widget_get_sensitive(GTK_WIDGET(item))) return;
  if (activation->impl->menu_handler) activation->impl->menu_handler(activation->id);
}

void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

// The keys an entry list's entries are matched by: an item's id, and for a
// separator the key of what comes before it.
std::vector<std::string> keys_of(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> keys;
  std::string before = "^";
  for (const auto& entry : entries) {
    if (entry.kind == MenuEntry::Kind::Separator) {
      before = "separator after " + before;
      keys.push_back(before);
    } else {
      keys.push_back(entry.id);
      before = entry.id;
    }
  }
  return keys;
}

Slot create_slot(AppIndicatorTray::Impl* impl, const MenuEntry& entry, std::string key) {
  Slot slot{.key = std::move(key), .kind = entry.kind, .widget = nullptr, .submenu = nullptr, .children = {}};
  switch (entry.kind) {
    case MenuEntry::Kind::Separator:
      slot.widget = gtk_separator_menu_item_new();
      break;
    case MenuEntry::Kind::Item:
      slot.widget = gtk_menu_item_new_with_label(entry.label.c_str());
      break;
    case MenuEntry::Kind::Check:
      slot.widget = gtk_check_menu_item_new_with_label(entry.label.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(slot.widget), entry.checked);
      break;
    case MenuEntry::Kind::Submenu:
      slot.widget = gtk_menu_item_new_with_label(entry.label.c_str());
      slot.submenu = gtk_menu_new();
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(slot.widget), slot.submenu);
      break;
  }
  if (entry.kind == MenuEntry::Kind::Item || entry.kind == MenuEntry::Kind::Check) {
    g_signal_connect_data(slot.widget, "activate", G_CALLBACK(on_activate), new Activation{impl, entry.id},
                          free_activation, GConnectFlags{});
  }
  if (entry.kind != MenuEntry::Kind::Separator) gtk_widget_set_sensitive(slot.widget, entry.enabled);
  return slot;
}

void update(AppIndicatorTray::Impl* impl, GtkMenuShell* shell, std::vector<Slot>& slots,
            const std::vector<MenuEntry>& entries);

// Gives an existing widget the entry's label, marks and enabled state,
// each only when it differs, and shows it.
void refresh(AppIndicatorTray::Impl* impl, Slot& slot, const MenuEntry& entry) {
  if (entry.kind != MenuEntry::Kind::Separator) {
    if (g_strcmp0(gtk_menu_item_get_label(GTK_MENU_ITEM(slot.widget)), entry.label.c_str()) != 0)
      gtk_menu_item_set_label(GTK_MENU_ITEM(slot.widget), entry.label.c_str());
    if (gtk_widget_get_sensitive(slot.widget) != entry.enabled) gtk_widget_set_sensitive(slot.widget, entry.enabled);
  }
  if (entry.kind == MenuEntry::Kind::Check &&
      gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(slot.widget)) != entry.checked)
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(slot.widget), entry.checked);
  if (entry.kind == MenuEntry::Kind::Submenu) update(impl, GTK_MENU_SHELL(slot.submenu), slot.children, entry.children);
  if (!gtk_widget_get_visible(slot.widget)) gtk_widget_show(slot.widget);
}

// Makes the menu shell show `entries`, in their order. An entry whose key
// and kind it already holds keeps its widget, with only what changed set
// anew; one it lacks gets a widget inserted in its place; one that went is
// hidden, to be shown again when it comes back. So a menu the panel shows
// stays open while it changes: its items stay the same objects.
void update(AppIndicatorTray::Impl* impl, GtkMenuShell* shell, std::vector<Slot>& slots,
            const std::vector<MenuEntry>& entries) {
  const std::vector<std::string> keys = keys_of(entries);
  std::vector<Slot> next;
  std::size_t pos = 0;
  const auto hide = [](Slot& slot) {
    if (gtk_widget_get_visible(slot.widget)) gtk_widget_hide(slot.widget);
  };
  // Whether an entry after the i-th one has this key.
  const auto later = [&](std::size_t i, const std::string& key) {
    return std::find(keys.begin() + static_cast<std::ptrdiff_t>(i) + 1, keys.end(), key) != keys.end();
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::size_t found = pos;
    while (found < slots.size() && !(slots[found].key == keys[i] && slots[found].kind == entries[i].kind)) ++found;
    // An entry that moved ahead of entries still to come is the one made
    // anew, so that those keep their widgets.
    for (std::size_t skipped = pos; found < slots.size() && skipped < found; ++skipped)
      if (later(i, slots[skipped].key)) found = slots.size();
    if (found < slots.size()) {
      for (; pos < found; ++pos) {
        hide(slots[pos]);
        next.push_back(std::move(slots[pos]));
      }
      refresh(impl, slots[found], entries[i]);
      next.push_back(std::move(slots[found]));
      pos = found + 1;
      continue;
    }
    Slot slot = create_slot(impl, entries[i], keys[i]);
    if (slot.submenu) update(impl, GTK_MENU_SHELL(slot.submenu), slot.children, entries[i].children);
    gtk_menu_shell_insert(shell, slot.widget, static_cast<gint>(next.size()));
    gtk_widget_show(slot.widget);
    next.push_back(std::move(slot));
  }
  for (; pos < slots.size(); ++pos) {
    hide(slots[pos]);
    next.push_back(std::move(slots[pos]));
  }
  // An entry that moved got a widget in its new place; its hidden old one goes.
  std::erase_if(next, [&](Slot& slot) {
    if (gtk_widget_get_visible(slot.widget) || std::find(keys.begin(), keys.end(), slot.key) == keys.end())
      return false;
    gtk_widget_destroy(slot.widget);
    return true;
  });
  slots = std::move(next);
}

std::expected<std::filesystem::path, std::string> make_icon_dir() {
  std::string pattern = (std::filesystem::path(g_get_user_runtime_dir()) / "vumo-tray-XXXXXX").string();
  if (!g_mkdtemp_full(pattern.data(), 0700)) {
    return std::unexpected("cannot create the tray icon folder under " + std::string(g_get_user_runtime_dir()));
  }
  return std::filesystem::path(pattern);
}

}  // namespace

std::expected<std::unique_ptr<AppIndicatorTray>, std::string> AppIndicatorTray::create(const std::string& id,
                                                                                       const Image& initial) {
  auto impl = std::make_unique<Impl>();
  auto dir = make_icon_dir();
  if (!dir) return std::unexpected(dir.error());
  impl->icon_dir = *dir;
  impl->indicator =
      app_indicator_new(id.c_str(), "image-missing", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl->indicator) return std::unexpected("cannot create the tray indicator");
  app_indicator_set_icon_theme_path(impl->indicator, impl->icon_dir.c_str());
  // An item without a menu is not shown by most panels: it gets its one menu,
  // empty until the first `set_menu`, at once.
  impl->menu = gtk_menu_new();
  g_object_ref_sink(impl->menu);
  gtk_widget_show(impl->menu);
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  std::unique_ptr<AppIndicatorTray> tray(new AppIndicatorTray(std::move(impl)));
  if (auto set = tray->set_icon(initial); !set) return std::unexpected(set.error());
  app_indicator_set_status(tray->impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

AppIndicatorTray::AppIndicatorTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AppIndicatorTray::~AppIndicatorTray() = default;

std::expected<void, std::string> AppIndicatorTray::set_icon(const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return std::unexpected("the icon image has no pixels or a wrong size");
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(image.width), static_cast<int>(image.height),
                                               static_cast<int>(image.width * 4), nullptr, nullptr);
  const std::string name = "vumo-tray-" + std::to_string(++impl_->icon_serial);
  const auto file = impl_->icon_dir / (name + ".png");
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error ? error->message : "cannot write the icon file";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  app_indicator_set_icon_full(impl_->indicator, name.c_str(), "Vumo");
  std::error_code ignored;
  if (!impl_->icon_file.empty()) std::filesystem::remove(impl_->icon_file, ignored);
  impl_->icon_file = file;
  return {};
}

std::expected<void, std::string> AppIndicatorTray::set_menu(const std::vector<MenuEntry>& menu) {
  impl_->updating = true;
  update(impl_.get(), GTK_MENU_SHELL(impl_->menu), impl_->slots, menu);
  impl_->updating = false;
  return {};
}

std::expected<void, std::string> AppIndicatorTray::set_tooltip(std::string_view text) {
  app_indicator_set_title(impl_->indicator, std::string(text).c_str());
  return {};
}

std::expected<void, std::string> AppIndicatorTray::set_visible(bool visible) {
  app_indicator_set_status(impl_->indicator, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  return {};
}

void AppIndicatorTray::set_menu_handler(std::function<void(std::string_view)> handler) {
  impl_->menu_handler = std::move(handler);
}

void AppIndicatorTray::set_icon_event_handler(std::function<void(const IconEvent&)>) {
  // A StatusNotifier item reports no clicks on the icon.
}

std::expected<Image, std::string> load_image_file(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!loaded) {
    std::string text = error ? error->message : "cannot read " + path;
    g_clear_error(&error);
    return std::unexpected(text);
  }
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(loaded) ? g_object_ref(loaded) : gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  Image image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  image.rgba.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const guint8* row = pixels + static_cast<std::size_t>(y) * stride;
    image.rgba.insert(image.rgba.end(), row, row + image.width * 4);
  }
  g_object_unref(rgba);
  return image;
}

}  // namespace vumo::shell::tray
