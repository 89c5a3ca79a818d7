// The tray icon as the application sees it: an image, a menu described as a
// value tree, a tooltip, and the two kinds of events (a menu item chosen, an
// event on the icon itself).
//
//   tray.set_menu({{.kind = MenuEntry::Kind::Item, .id = "quit", .label = "Quit"}});
//   tray.set_menu_handler([](std::string_view id) { ... });   // main thread
//
// Every call is made on the main thread. `set_menu` gives the menu the
// entries it is handed; an entry whose id it already shows stays the same
// item, with only its label, marks, enabled state or visibility changed, so
// a menu the user has open stays open while it changes.
//
// Implementations: `AppIndicatorTray` (StatusNotifier item through
// libayatana-appindicator3; no tooltip and no icon events on Linux desktops)
// and `FakeTrayIcon`, which records what it was given.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::shell::tray {

struct MenuEntry {
  enum class Kind { Item, Check, Submenu, Separator };
  Kind kind = Kind::Item;
  std::string id{};
  std::string label{};
  bool enabled = true;
  bool checked = false;                    // check items
  std::optional<std::string> accelerator{};  // e.g. "Ctrl+Q"
  std::vector<MenuEntry> children{};         // submenus
  bool operator==(const MenuEntry&) const = default;
};

inline MenuEntry separator() { return MenuEntry{.kind = MenuEntry::Kind::Separator}; }

// 8-bit RGBA pixels, rows top to bottom, no padding.
struct Image {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Image&) const = default;
};

struct IconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;  // clicks only
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::expected<void, std::string> set_icon(const Image& image) = 0;
  virtual std::expected<void, std::string> set_menu(const std::vector<MenuEntry>& menu) = 0;
  virtual std::expected<void, std::string> set_tooltip(std::string_view text) = 0;
  // Shows or hides the icon; a hidden icon keeps its image and menu.
  virtual std::expected<void, std::string> set_visible(bool visible) = 0;
  // Called on the main thread with the id of the chosen item.
  virtual void set_menu_handler(std::function<void(std::string_view id)> handler) = 0;
  virtual void set_icon_event_handler(std::function<void(const IconEvent&)> handler) = 0;
};

// Reads and decodes an image file (PNG) into RGBA pixels.
std::expected<Image, std::string> load_image_file(const std::string& path);

}  // namespace vumo::shell::tray
