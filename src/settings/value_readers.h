// Readers of the settings' value types over the project's strict JSON
// reader (value dialect: the settings come from a JSON value in memory, so
// errors carry no position): each turns one node into the typed value or
// fails with the reader's error ("invalid type: integer `5`, expected a
// boolean"). Readers are pure: they keep no state, log nothing and never
// substitute a default for a bad value (defaults exist only for absent
// members).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/strict_reader.h"
#include "settings/settings_types.h"

namespace vumo::settings {

template <class T>
using ReadResult = json::Result<T>;

// The reader every settings value is read with.
const json::Reader& settings_reader();

// Spelling matchers; also used by commands that take these types as
// arguments. The error is the unknown-variant text.
std::expected<LogLevel, std::string> deserialize_log_level(std::string_view text);
std::expected<ChineseScript, std::string> deserialize_chinese_script(std::string_view text);
std::expected<ModelUnloadTimeout, std::string> deserialize_model_unload_timeout(std::string_view text);
ReadResult<std::optional<std::string>> deserialize_transcribe_gpu_device(const json::Node& value);

// Every enumeration but LogLevel: a string, or a one-member object whose
// member value is null. LogLevel: a name in any letter case, or 1 to 5.
template <class E>
ReadResult<E> read_enum(const json::Node& value);
template <>
ReadResult<LogLevel> read_enum<LogLevel>(const json::Node& value);

ReadResult<std::vector<std::string>> read_string_list(const json::Node& value);
ReadResult<std::map<std::string, std::string>> read_text_map(const json::Node& value);
ReadResult<ShortcutBinding> read_shortcut_binding(const json::Node& value);
ReadResult<LLMPrompt> read_llm_prompt(const json::Node& value);
ReadResult<PostProcessProvider> read_post_process_provider(const json::Node& value);
ReadResult<std::map<std::string, ShortcutBinding>> read_bindings(const json::Node& value);
ReadResult<std::vector<PostProcessProvider>> read_providers(const json::Node& value);
ReadResult<std::vector<LLMPrompt>> read_prompts(const json::Node& value);

}  // namespace vumo::settings
