#include "tray/tray_menu.h"

#include <string>

#include "system_languages/system_languages.h"

namespace vumo::tray {

using shell::tray::MenuEntry;
using Kind = shell::tray::MenuEntry::Kind;

namespace {

MenuEntry item(std::string_view id, std::string_view label, bool enabled = true,
               std::optional<std::string> accelerator = std::nullopt) {
  return MenuEntry{.kind = Kind::Item,
                   .id = std::string(id),
                   .label = std::string(label),
                   .enabled = enabled,
                   .accelerator = std::move(accelerator)};
}

MenuEntry submenu(std::string_view id, std::string_view label, bool enabled) {
  return MenuEntry{.kind = Kind::Submenu, .id = std::string(id), .label = std::string(label), .enabled = enabled};
}

MenuEntry build_model_submenu(const TrayMenuSnapshot& snapshot, const TrayStrings& strings) {
  std::string_view label = strings.model;
  for (const auto& model : snapshot.models) {
    if (model.id == snapshot.current_model_id) {
      label = model.name;
      break;
    }
  }
  MenuEntry menu = submenu("model_submenu", label, !snapshot.file_transcription_active);
  for (const auto& model : snapshot.models) {
    menu.children.push_back(MenuEntry{.kind = Kind::Check,
                                      .id = std::string(kModelSelectPrefix) + model.id,
                                      .label = model.name,
                                      .checked = model.id == snapshot.current_model_id});
  }
  return menu;
}

}  // namespace

MenuEntry build_language_check_item(std::string_view effective_language, std::string_view code,
                                    std::string_view label, bool enabled) {
  return MenuEntry{.kind = Kind::Check,
                   .id = std::string(kLanguageSelectPrefix) + std::string(code),
                   .label = std::string(label),
                   .enabled = enabled,
                   .checked = code == effective_language};
}

MenuEntry build_language_submenu(const TrayStrings& strings, const TrayLanguageMenu& language) {
  const std::string current = language.effective_language == "auto"
                                  ? strings.auto_language
                                  : languages::language_display_name(language.effective_language);
  MenuEntry menu = submenu("language_submenu", strings.language + " (" + current + ")", true);
  menu.children.push_back(
      build_language_check_item(language.effective_language, "auto", strings.auto_language, language.auto_available));
  if (!language.preferred.empty()) {
    menu.children.push_back(shell::tray::separator());
    for (const auto& entry : language.preferred) {
      menu.children.push_back(build_language_check_item(language.effective_language, entry.code, entry.name, true));
    }
  }
  if (!language.others.empty()) {
    menu.children.push_back(shell::tray::separator());
    MenuEntry others = submenu("language_others", strings.other_languages, true);
    for (const auto& entry : language.others) {
      others.children.push_back(build_language_check_item(language.effective_language, entry.code, entry.name, true));
    }
    menu.children.push_back(std::move(others));
  }
  return menu;
}

std::vector<MenuEntry> build_tray_menu(const TrayMenuSnapshot& snapshot, const TrayStrings& strings,
                                       bool update_checks_locked) {
  // The menu has the same rows whatever a dictation does, and a notice takes
  // the version line's row: a menu the user holds open while a typing stops
  // (a notice comes, the dictation ends) changes only labels and enabled
  // states in place. A panel's menu keeps the size it opened with, so a row
  // added would be cut off at its foot, and a row added above the pointer
  // would put another item under it (the notice under a click meant for
  // Cancel).
  std::vector<MenuEntry> menu;
  if (snapshot.notice) {
    menu.push_back(item("notice", notice_title(strings, *snapshot.notice)));
  } else {
    menu.push_back(item("version", kTrayVersionLabel, false));
  }
  menu.push_back(shell::tray::separator());
  menu.push_back(item("cancel", strings.cancel, snapshot.busy));
  menu.push_back(shell::tray::separator());
  menu.push_back(item("copy_last_transcript", strings.copy_last_transcript));
  menu.push_back(shell::tray::separator());
  // The model and the language stay while a dictation runs, as it uses them.
  MenuEntry models = build_model_submenu(snapshot, strings);
  models.enabled = models.enabled && !snapshot.busy;
  menu.push_back(std::move(models));
  if (snapshot.language) {
    MenuEntry language = build_language_submenu(strings, *snapshot.language);
    language.enabled = !snapshot.busy;
    menu.push_back(std::move(language));
  }
  menu.push_back(item("unload_model", strings.unload_model,
                      !snapshot.busy && !snapshot.file_transcription_active && snapshot.model_loaded));
  menu.push_back(shell::tray::separator());
  menu.push_back(item("settings", strings.settings, true, "Ctrl+,"));
  if (!update_checks_locked) menu.push_back(item("check_updates", strings.check_updates, snapshot.update_checks_enabled));
  menu.push_back(shell::tray::separator());
  menu.push_back(item("quit", strings.quit, true, "Ctrl+Q"));
  return menu;
}

}  // namespace vumo::tray
