// The settings a fresh install starts with, and the built values that the
// reader puts in place of missing keys.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "settings/settings_environment.h"
#include "settings/settings_types.h"

namespace vumo::settings {

// The complete fresh-install record. Never fails; builds a new record on
// every call.
AppSettings get_default_settings();
AppSettings get_default_settings(SettingsEnvironment& env);

// The three built-in bindings "transcribe", "transcribe_with_post_process"
// and "cancel", keyed by their ids.
std::map<std::string, ShortcutBinding> default_bindings();

// The built-in prompt list (one prompt, "default_improve_transcriptions").
std::vector<LLMPrompt> default_llm_prompt();

// The user's first preferred interface language with "_" turned into "-",
// or "en" when the system names none.
std::string default_app_language(SettingsEnvironment& env);

// The Chinese script the first Chinese system language implies, else
// as_transcribed.
ChineseScript default_chinese_script(SettingsEnvironment& env);

// The built-in post-processing providers, in table order, and the key and
// model maps with an empty entry for each of them.
std::vector<PostProcessProvider> default_post_process_providers();
SecretMap default_post_process_api_keys();
std::map<std::string, std::string> default_post_process_models();

// Brings a record's providers and key and model maps in line with the
// built-in table: adds missing providers and map entries, and updates the
// built-ins' structured-output flag and request format. True when it
// changed anything.
bool ensure_post_process_providers(AppSettings& settings);

}  // namespace vumo::settings
