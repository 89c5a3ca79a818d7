// A tray icon that records what the application sets on it and lets tests
// choose menu items and send icon events.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/shell/tray/tray_icon.h"

namespace vumo::shell::tray {

class FakeTrayIcon final : public TrayIcon {
 public:
  std::expected<void, std::string> set_icon(const Image& image) override;
  std::expected<void, std::string> set_menu(const std::vector<MenuEntry>& menu) override;
  std::expected<void, std::string> set_tooltip(std::string_view text) override;
  std::expected<void, std::string> set_visible(bool shown) override;
  void set_menu_handler(std::function<void(std::string_view)> handler) override { menu_handler_ = std::move(handler); }
  void set_icon_event_handler(std::function<void(const IconEvent&)> handler) override {
    icon_handler_ = std::move(handler);
  }

  // What was set, in order (only successful calls).
  std::vector<Image> icons;
  std::vector<std::vector<MenuEntry>> menus;
  std::vector<std::string> tooltips;
  bool visible = true;

  // The next calls of a kind fail with this text while it is set.
  std::optional<std::string> fail_icon, fail_menu, fail_tooltip, fail_visible;

  // Choosing an item or acting on the icon, as the desktop would.
  void choose(std::string_view id) const;
  void icon_event(const IconEvent& event) const;

  // The ids of the last menu, depth first ("-" for a separator); with
  // `top_level_only`, the children of submenus are left out.
  std::vector<std::string> menu_ids(bool top_level_only = true) const;
  // The entry with this id in the last menu, searched depth first.
  const MenuEntry* find(std::string_view id) const;

 private:
  std::function<void(std::string_view)> menu_handler_;
  std::function<void(const IconEvent&)> icon_handler_;
};

}  // namespace vumo::shell::tray
