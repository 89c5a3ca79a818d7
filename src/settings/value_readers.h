// Readers of the settings' value types: each turns one JSON value into the
// typed value or fails with an error text in the usual form of the JSON
// layer ("invalid type: integer `5`, expected a boolean"). Readers are pure:
// they keep no state, log nothing and never substitute a default for a bad
// value (defaults exist only for absent members).
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/settings_types.h"

namespace vumo::settings {

using nlohmann::json;
template <class T>
using ReadResult = std::expected<T, std::string>;

// Error texts.
std::string describe_json(const json& value);  // "integer `5`", "string \"x\"", "null", "map", ...
std::string invalid_type(const json& value, std::string_view expected);
std::string invalid_value(const json& value, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);

// Spelling matchers; also used by commands that take these types as arguments.
ReadResult<LogLevel> deserialize_log_level(std::string_view text);
ReadResult<ChineseScript> deserialize_chinese_script(std::string_view text);
ReadResult<ModelUnloadTimeout> deserialize_model_unload_timeout(std::string_view text);
ReadResult<std::optional<std::string>> deserialize_transcribe_gpu_device(const json& value);

// Every enumeration but LogLevel: a string, or a one-member object whose
// member value is null.
template <class E>
ReadResult<E> read_enum(const json& value);
template <>
ReadResult<LogLevel> read_enum<LogLevel>(const json& value);

ReadResult<bool> read_bool(const json& value);
ReadResult<std::string> read_string(const json& value);
ReadResult<std::optional<std::string>> read_optional_string(const json& value);
ReadResult<std::optional<std::uint16_t>> read_optional_u16(const json& value);
ReadResult<std::uint32_t> read_u32(const json& value);
ReadResult<std::uint64_t> read_u64(const json& value, std::string_view type_name = "u64");
ReadResult<float> read_f32(const json& value);
ReadResult<double> read_f64(const json& value);
ReadResult<std::vector<std::string>> read_string_list(const json& value);
ReadResult<std::optional<std::vector<std::string>>> read_optional_string_list(const json& value);
ReadResult<std::map<std::string, std::string>> read_text_map(const json& value);
ReadResult<ShortcutBinding> read_shortcut_binding(const json& value);
ReadResult<LLMPrompt> read_llm_prompt(const json& value);
ReadResult<PostProcessProvider> read_post_process_provider(const json& value);
ReadResult<std::map<std::string, ShortcutBinding>> read_bindings(const json& value);
ReadResult<std::vector<PostProcessProvider>> read_providers(const json& value);
ReadResult<std::vector<LLMPrompt>> read_prompts(const json& value);

}  // namespace vumo::settings
