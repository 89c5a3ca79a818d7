// The tray menu built from a snapshot and the interface language's texts.
//
// Item ids are the vocabulary of the menu handler: fixed ids ("quit",
// "settings", ...) and the prefixed ids "model_select:<id>" and
// "language_select:<code>".
#pragma once

#include <string_view>
#include <vector>

#include "platform/shell/tray/tray_icon.h"
#include "tray/tray_snapshot.h"
#include "tray_i18n/tray_strings.h"

namespace vumo::tray {

// The version line, which is also the tooltip.
inline constexpr std::string_view kTrayVersionLabel = "Vumo v0.10.0";

inline constexpr std::string_view kModelSelectPrefix = "model_select:";
inline constexpr std::string_view kLanguageSelectPrefix = "language_select:";

// One language entry: id "language_select:<code>", checked when `code` is
// byte for byte `effective_language`.
shell::tray::MenuEntry build_language_check_item(std::string_view effective_language, std::string_view code,
                                                 std::string_view label, bool enabled);

// The "language_submenu": Auto, the preferred languages, and the others in
// the "language_others" submenu, with separators between the groups.
shell::tray::MenuEntry build_language_submenu(const TrayStrings& strings, const TrayLanguageMenu& language);

// The whole menu, with the same rows in every state: the notice line (the
// version line when there is no notice), Cancel (enabled while a dictation
// runs), the last transcript, the model, the language (when the model
// offers a choice) and the unload (disabled while a dictation runs),
// Settings and Quit. `update_checks_locked` leaves "check_updates" out.
std::vector<shell::tray::MenuEntry> build_tray_menu(const TrayMenuSnapshot& snapshot, const TrayStrings& strings,
                                                    bool update_checks_locked);

}  // namespace vumo::tray
