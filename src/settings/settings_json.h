// The settings record in JSON: reading (object and positional forms), the
// store form (a JSON value whose members sort by key) and the reply form
// (compact text in declaration order).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "settings/settings_environment.h"
#include "settings/settings_types.h"

namespace vumo::settings {

// Reads a record from an object (unknown keys skipped, missing keys take
// their missing-key values) or from an array of values in declaration order.
// Fails with the error text of the first value that does not read (the
// smallest failing key, for an object).
std::expected<AppSettings, std::string> settings_from_json_value(const nlohmann::json& value,
                                                                 SettingsEnvironment& env);
std::expected<AppSettings, std::string> settings_from_json_value(const nlohmann::json& value);

// The keys a record in the array form did not supply (those past its last
// value, in declaration order): they took their defaults without the file
// ever holding them. None for any other form.
std::vector<std::string> keys_missing_from_array_form(const nlohmann::json& value);

// The store form: an object with all 67 members (absent values as null).
nlohmann::json settings_to_json_value(const AppSettings& settings);

// The reply form of a command that answers with a record: compact JSON text,
// members in declaration order. A command that failed before producing a
// record passes its error through.
std::expected<std::string, std::string> serialize_app_settings(std::expected<AppSettings, std::string> outcome);

// Reply-form writers of the single records that other command replies carry.
void write_binding_json(std::string& out, const ShortcutBinding& binding);
void write_prompt_json(std::string& out, const LLMPrompt& prompt);

}  // namespace vumo::settings
