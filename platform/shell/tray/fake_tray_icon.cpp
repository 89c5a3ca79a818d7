/*
 * Setters append to a history on success, and the queries read only its newest entry. While a
 * setter's failure text is set, it returns a copy of that text and records nothing. Events go
 * straight to the stored handler within the call, without looking the id up in the menu, and are
 * dropped when no handler is set.
 */
#include "platform/shell/tray/fake_tray_icon.h"

namespace vumo::shell::tray {
namespace {

void collect(const std::vector<MenuEntry>& entries, bool top_level_only, std::vector<std::string>& out) {
  for (const auto& entry : entries) {
    // A submenu is listed by its own id before its children: "open", a separator and "more"
    // holding "x" give "open", "-", "more", then "x" unless only the top level is wanted.
    out.push_back(entry.kind == MenuEntry::Kind::Separator ? "-" : entry.id);
    if (!top_level_only) collect(entry.children, false, out);
  }
}

// Separators never match, even on an equal id. With duplicate ids the first in depth-first order
// wins, a parent before its children.
const MenuEntry* find_in(const std::vector<MenuEntry>& entries, std::string_view id) {
  for (const auto& entry : entries) {
    if (entry.kind != MenuEntry::Kind::Separator && entry.id == id) return &entry;
    if (const MenuEntry* found = find_in(entry.children, id)) return found;
  }
  return nullptr;
}

}  // namespace

std::expected<void, std::string> FakeTrayIcon::set_icon(const Image& image) {
  if (fail_icon) return std::unexpected(*fail_icon);
  icons.push_back(image);
  return {};
}

std::expected<void, std::string> FakeTrayIcon::set_menu(const std::vector<MenuEntry>& menu) {
  if (fail_menu) return std::unexpected(*fail_menu);
  menus.push_back(menu);
  return {};
}

std::expected<void, std::string> FakeTrayIcon::set_visible(bool shown) {
  if (fail_visible) return std::unexpected(*fail_visible);
  visible = shown;
  return {};
}

std::expected<void, std::string> FakeTrayIcon::set_tooltip(std::string_view text) {
  if (fail_tooltip) return std::unexpected(*fail_tooltip);
  tooltips.emplace_back(text);
  return {};
}

void FakeTrayIcon::choose(std::string_view id) const {
  if (menu_handler_) menu_handler_(id);
}

void FakeTrayIcon::icon_event(const IconEvent& event) const {
  if (icon_handler_) icon_handler_(event);
}

std::vector<std::string> FakeTrayIcon::menu_ids(bool top_level_only) const {
  std::vector<std::string> out;
  if (!menus.empty()) collect(menus.back(), top_level_only, out);
  return out;
}

// The result points into the recorded copy in `menus`, so it must not outlive that entry.
const MenuEntry* FakeTrayIcon::find(std::string_view id) const {
  return menus.empty() ? nullptr : find_in(menus.back(), id);
}

}  // namespace vumo::shell::tray
