// The program's entry among the user's applications, so that menus, task
// bars and task switchers show its name and icon for its windows.
//
// Writes "<data home>/applications/<id>.desktop" and the icon as
// "<data home>/icons/hicolor/<N>x<N>/apps/<id>.png" for each size. The
// entry names the window class the program's windows carry
// (StartupWMClass), which is how desktops match a window to its entry.
// Files that already hold the same bytes are left alone; others are
// replaced atomically.
//
// Any thread (files only).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vumo::shell {

struct DesktopEntryIcon {
  int size = 0;                     // width and height in pixels
  std::vector<std::uint8_t> rgba;   // size x size x 4 bytes, rows from the top
};

struct DesktopEntry {
  std::string id;          // file and icon name ("com.vumo.dictation")
  std::string name;        // "Vumo"
  std::string comment;
  std::string executable;  // absolute path, started without arguments
  std::string window_class;
  std::vector<DesktopEntryIcon> icons;
};

// The entry's text.
std::string desktop_entry_text(const DesktopEntry& entry);

std::expected<void, std::string> install_desktop_entry(const std::filesystem::path& data_home,
                                                       const DesktopEntry& entry);

}  // namespace vumo::shell
