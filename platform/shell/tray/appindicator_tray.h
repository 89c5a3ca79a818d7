// The tray icon on Linux desktops: a StatusNotifier item made with
// libayatana-appindicator3, whose menu is exported over D-Bus
// (com.canonical.dbusmenu) for the panel to draw.
//
// What a desktop shows: the icon and the menu. A StatusNotifier item has no
// tooltip and reports no clicks on the icon itself, so `set_tooltip` sets the
// item's title (which some panels show on hover) and the icon-event handler
// is never called. Accelerators are not shown.
//
// The icon image is written as a PNG into a private folder under the user's
// runtime folder, since the item names its icon by file; each image gets a
// new file name so that panels do not keep a stale picture.
//
// Create, use and destroy on the main thread, after GTK is initialised.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/shell/tray/tray_icon.h"

namespace vumo::shell::tray {

class AppIndicatorTray final : public TrayIcon {
 public:
  // `id` names the item on the bus (e.g. "vumo"); `initial` is the first icon.
  static std::expected<std::unique_ptr<AppIndicatorTray>, std::string> create(const std::string& id,
                                                                              const Image& initial);
  ~AppIndicatorTray() override;

  std::expected<void, std::string> set_icon(const Image& image) override;
  std::expected<void, std::string> set_menu(const std::vector<MenuEntry>& menu) override;
  std::expected<void, std::string> set_tooltip(std::string_view text) override;
  // A hidden item stays on the bus with the status "Passive", which panels
  // do not show.
  std::expected<void, std::string> set_visible(bool visible) override;
  void set_menu_handler(std::function<void(std::string_view)> handler) override;
  void set_icon_event_handler(std::function<void(const IconEvent&)> handler) override;

  struct Impl;

 private:
  explicit AppIndicatorTray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vumo::shell::tray
