// The desktop's light or dark colour scheme as this program follows it.
//
// The scheme is the first of these that states one:
//  1. the XDG settings portal (org.freedesktop.portal.Settings on the session
//     bus): "color-scheme" of "org.freedesktop.appearance", 1 dark, 2 light
//     (0, no preference, states none), which GNOME, KDE and others set when
//     the user switches between light and dark;
//  2. the GTK theme: GTK_THEME, else the theme name the desktop hands GTK
//     (XSETTINGS): a dark variant ("Adwaita-dark", "Adwaita:dark") is dark,
//     any other theme light.
// Changes of either are followed while the program runs. GTK's dark-theme
// preference is kept in step with the scheme (or with the theme the program
// forces), so that the toolkit and the web views' `prefers-color-scheme`
// show what the desktop asks for.
//
// Create and use on the main thread, after GTK is initialised; `current`
// may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace vumo::shell {

enum class Theme;

// The scheme from the two sources: the portal's value (none when the portal
// did not answer) and the GTK theme name.
Theme desktop_theme_from(std::optional<std::uint32_t> portal_color_scheme, std::string_view gtk_theme_name);

class DesktopTheme {
 public:
  // `changed` runs on the main thread with the new scheme each time the
  // desktop's scheme changes (not for a forced theme).
  explicit DesktopTheme(std::function<void(Theme)> changed);
  ~DesktopTheme();
  DesktopTheme(const DesktopTheme&) = delete;
  DesktopTheme& operator=(const DesktopTheme&) = delete;

  // The desktop's scheme as last seen.
  Theme current() const;
  // A theme the program forces on its windows, or none to follow the desktop.
  void force(std::optional<Theme> theme);
  std::optional<Theme> forced() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vumo::shell
