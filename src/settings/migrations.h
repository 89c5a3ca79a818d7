// The one-time migrations that carry stored records of older versions
// forward. Internal to the settings store.
#pragma once

#include <nlohmann/json.hpp>

#include "settings/settings_environment.h"
#include "settings/settings_types.h"

namespace vumo::settings {

// Applies the migrations to `settings` (the loaded record), testing the
// stored value `stored` (nullptr when nothing was stored). Returns whether the
// record must be written back.
bool apply_settings_migrations(AppSettings& settings, const nlohmann::json* stored, SettingsEnvironment& env);

// The spoken languages to seed an onboarded record with: up to three catalog
// languages from the selected language, a Chinese hint, the interface
// language and the system languages, then "en".
std::vector<std::string> seed_spoken_languages(const AppSettings& settings, bool chinese_hint,
                                               SettingsEnvironment& env);

}  // namespace vumo::settings
