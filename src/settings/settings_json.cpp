/*
 * Converts the settings record to and from JSON, driven by one list of keys and member pointers.
 * Reading goes through a table of per-field readers built from that list, notes which keys were
 * seen, and then computes the values of certain missing keys. Writing walks the same list and has
 * two forms: a JSON value for the store, and text for replies that is appended straight to a
 * string. The type of each member selects its reader and writers at compile time.
 */
#include "settings/settings_json.h"

#include <cmath>
#include <functional>
#include <type_traits>
#include <unordered_map>

#include <fmt/core.h>

#include "base/json/number_format.h"
#include "settings/defaults.h"
#include "base/json/value.h"
#include "settings/value_readers.h"

namespace vumo::settings {
namespace {

using Value = json::Value;

// Calls `v(key, member pointer)` for every field, in declaration order.
template <class V>
void for_each_field(V&& v) {
  using S = AppSettings;
  // This list must agree with the count 67 of the reader, spec and seen arrays: a 68th call would
  // write past the ends of the table's arrays, and a member left out here is neither read nor
  // written. The order fixes the key order of the reply text and the positions of the array form,
  // so a field inserted in the middle shifts the ones after it.
  v("settings_schema_version", &S::settings_schema_version);
  v("bindings", &S::bindings);
  v("shortcut_activation", &S::shortcut_activation);
  v("hold_threshold_ms", &S::hold_threshold_ms);
  v("audio_feedback", &S::audio_feedback);
  v("audio_feedback_volume", &S::audio_feedback_volume);
  v("sound_theme", &S::sound_theme);
  v("start_hidden", &S::start_hidden);
  v("autostart_enabled", &S::autostart_enabled);
  v("update_checks_enabled", &S::update_checks_enabled);
  v("show_whats_new_on_update", &S::show_whats_new_on_update);
  v("whats_new_last_seen_version", &S::whats_new_last_seen_version);
  v("selected_model", &S::selected_model);
  v("onboarding_completed", &S::onboarding_completed);
  v("always_on_microphone", &S::always_on_microphone);
  v("selected_microphone", &S::selected_microphone);
  v("selected_channel", &S::selected_channel);
  v("clamshell_microphone", &S::clamshell_microphone);
  v("selected_output_device", &S::selected_output_device);
  v("translate_to_english", &S::translate_to_english);
  v("selected_language", &S::selected_language);
  v("spoken_languages", &S::spoken_languages);
  v("overlay_position", &S::overlay_position);
  v("debug_mode", &S::debug_mode);
  v("log_level", &S::log_level);
  v("custom_words", &S::custom_words);
  v("model_unload_timeout", &S::model_unload_timeout);
  v("word_correction_threshold", &S::word_correction_threshold);
  v("history_limit", &S::history_limit);
  v("recording_retention_period", &S::recording_retention_period);
  v("paste_method", &S::paste_method);
  v("clipboard_handling", &S::clipboard_handling);
  v("auto_submit", &S::auto_submit);
  v("auto_submit_key", &S::auto_submit_key);
  v("post_process_enabled", &S::post_process_enabled);
  v("post_process_provider_id", &S::post_process_provider_id);
  v("post_process_providers", &S::post_process_providers);
  v("post_process_api_keys", &S::post_process_api_keys);
  v("post_process_models", &S::post_process_models);
  v("post_process_prompts", &S::post_process_prompts);
  v("post_process_selected_prompt_id", &S::post_process_selected_prompt_id);
  v("mute_while_recording", &S::mute_while_recording);
  v("append_trailing_space", &S::append_trailing_space);
  v("app_language", &S::app_language);
  v("theme", &S::theme);
  v("experimental_enabled", &S::experimental_enabled);
  v("lazy_stream_close", &S::lazy_stream_close);
  v("airpods_mode", &S::airpods_mode);
  v("keyboard_implementation", &S::keyboard_implementation);
  v("show_tray_icon", &S::show_tray_icon);
  v("paste_delay_ms", &S::paste_delay_ms);
  v("paste_delay_after_ms", &S::paste_delay_after_ms);
  v("reliable_paste", &S::reliable_paste);
  v("typing_tool", &S::typing_tool);
  v("external_script_path", &S::external_script_path);
  v("filler_word_removal_enabled", &S::filler_word_removal_enabled);
  v("custom_filler_words", &S::custom_filler_words);
  v("chinese_script", &S::chinese_script);
  v("transcribe_accelerator", &S::transcribe_accelerator);
  v("transcribe_gpu_device", &S::transcribe_gpu_device);
  v("extra_recording_buffer_ms", &S::extra_recording_buffer_ms);
  v("vad_enabled", &S::vad_enabled);
  v("vad_backend", &S::vad_backend);
  v("long_form_chunking", &S::long_form_chunking);
  v("language_detection", &S::language_detection);
  v("language_detection_window_secs", &S::language_detection_window_secs);
  v("overlay_style", &S::overlay_style);
}

// ---- Reading ------------------------------------------------------------------

template <class T>
ReadResult<T> read_field(std::string_view key, const json::Node& v) {
  const json::Reader& r = settings_reader();
  auto string = [&r](const json::Node& n) { return r.string(n); };
  // The member type alone picks the reader, except in two cases where the key matters:
  // "transcribe_gpu_device" has its own reader among the optional strings, and "history_limit"
  // passes "usize" instead of "u64". A field of a new type stops the build at the last branch,
  // because its assertion depends on T and fires when that branch is instantiated.
  if constexpr (std::is_same_v<T, bool>) return r.boolean(v);
  else if constexpr (std::is_same_v<T, std::string>) return r.string(v);
  else if constexpr (std::is_same_v<T, std::optional<std::string>>)
    return key == "transcribe_gpu_device" ? deserialize_transcribe_gpu_device(v) : r.optional(v, string);
  else if constexpr (std::is_same_v<T, std::optional<std::uint16_t>>)
    return r.optional(v, [&r](const json::Node& n) { return r.integer<std::uint16_t>(n); });
  else if constexpr (std::is_same_v<T, std::uint32_t>) return r.integer<std::uint32_t>(v);
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return r.integer<std::uint64_t>(v, key == "history_limit" ? "usize" : "u64");
  else if constexpr (std::is_same_v<T, float>) return r.f32(v);
  else if constexpr (std::is_same_v<T, double>) return r.f64(v);
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return read_string_list(v);
  else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) return r.optional(v, read_string_list);
  else if constexpr (std::is_same_v<T, std::map<std::string, ShortcutBinding>>) return read_bindings(v);
  else if constexpr (std::is_same_v<T, std::vector<PostProcessProvider>>) return read_providers(v);
  else if constexpr (std::is_same_v<T, std::vector<LLMPrompt>>) return read_prompts(v);
  else if constexpr (std::is_same_v<T, SecretMap>) {
    // A secret map is read as a plain text map first and then filled from it, so both kinds accept
    // the same JSON and give the same errors.
    auto map = read_text_map(v);
    if (!map) return std::unexpected(std::move(map.error()));
    SecretMap out;
    out.insert(map->begin(), map->end());
    return out;
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) return read_text_map(v);
  else if constexpr (std::is_enum_v<T>) return read_enum<T>(v);
  else static_assert(sizeof(T) == 0, "no reader for this field type");
}

using FieldReader = std::function<json::Status(AppSettings&, const json::Node&)>;

// Position i means the same field in both arrays and in `index`, and it is also the field number
// the record reader passes to its callback. The keys are views of string literals, so they stay
// valid.
struct FieldTable {
  std::array<FieldReader, 67> readers;
  std::array<json::FieldSpec, 67> fields;
  std::unordered_map<std::string_view, std::size_t> index;
};

const FieldTable& field_table() {
  static const FieldTable table = [] {
    FieldTable t;
    std::size_t i = 0;
    for_each_field([&](std::string_view key, auto member) {
      // Key and member are captured by value because the reader outlives this call; references to
      // them would dangle.
      t.readers[i] = [key, member](AppSettings& s, const json::Node& v) -> json::Status {
        using T = std::remove_cvref_t<decltype(s.*member)>;
        return json::store(read_field<T>(key, v), s.*member);
      };
      t.fields[i] = json::FieldSpec{key, false};
      t.index.emplace(key, i);
      ++i;
    });
    return t;
  }();
  return table;
}

// Keys whose missing-key value is built rather than constant.
void fill_built_missing(AppSettings& s, const std::array<bool, 67>& seen, SettingsEnvironment& env) {
  // A key that is present is left alone even when its value is empty: a stored empty provider list
  // stays empty here, while an absent one gets the built-in providers. Missing keys not named
  // below keep the values AppSettings starts with.
  const auto& idx = field_table().index;
  // `at` throws for a key that is not in the list, so a misspelt name here fails at once.
  auto missing = [&](std::string_view key) { return !seen[idx.at(key)]; };
  if (missing("post_process_providers")) s.post_process_providers = default_post_process_providers();
  if (missing("post_process_api_keys")) s.post_process_api_keys = default_post_process_api_keys();
  if (missing("post_process_models")) s.post_process_models = default_post_process_models();
  if (missing("post_process_prompts")) s.post_process_prompts = default_llm_prompt();
  if (missing("app_language")) s.app_language = default_app_language(env);
}

// ---- Reply form -----------------------------------------------------------------

void write_string(std::string& out, std::string_view s) { out += json::quote(s); }

// Writes the braces and hands `members` a function that writes a key, its colon and, from the
// second key on, the comma before it. The caller must append exactly one value after each key: a
// and b with 1 and 2 give {"a":1,"b":2}, and no key at all gives {}.
template <class F>
void write_object(std::string& out, F&& members) {
  out += '{';
  bool first = true;
  members([&](std::string_view key) {
    if (!first) out += ',';
    first = false;
    write_string(out, key);
    out += ':';
  });
  out += '}';
}


// Appends a value as compact JSON; the order of the branches matters. Bool comes before the
// integers because it is an integral type too and would come out as 1 or 0. Strings come before
// the containers, or they would be written as arrays of characters. An infinite or NaN number has
// no JSON form and becomes null.
template <class T>
void write_reply(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
  else if constexpr (std::is_same_v<T, std::string>) write_string(out, v);
  else if constexpr (std::is_same_v<T, float>) out += std::isfinite(v) ? json::format_f32(v) : "null";
  else if constexpr (std::is_same_v<T, double>) out += std::isfinite(v) ? json::format_f64(v) : "null";
  else if constexpr (std::is_integral_v<T>) out += std::to_string(v);
  else if constexpr (std::is_enum_v<T>) write_string(out, spelling(v));
  else if constexpr (std::is_same_v<T, ShortcutBinding>) write_binding_json(out, v);
  else if constexpr (std::is_same_v<T, LLMPrompt>) write_prompt_json(out, v);
  else if constexpr (std::is_same_v<T, PostProcessProvider>) {
    write_object(out, [&](auto key) {
      key("id"); write_string(out, v.id);
      key("label"); write_string(out, v.label);
      key("base_url"); write_string(out, v.base_url);
      key("allow_base_url_edit"); write_reply(out, v.allow_base_url_edit);
      key("models_endpoint"); write_reply(out, v.models_endpoint);
      key("supports_structured_output"); write_reply(out, v.supports_structured_output);
      key("api_format"); write_reply(out, v.api_format);
    });
  } else if constexpr (requires { v.has_value(); *v; }) {
    if (v) write_reply(out, *v);
    else out += "null";
  } else if constexpr (requires { v.begin()->first; }) {
    // The branch is chosen by the element type, not the content, so an empty map gives {} and an
    // empty list gives [].
    write_object(out, [&](auto key) {
      for (const auto& [k, item] : v) {
        key(k);
        write_reply(out, item);
      }
    });
  } else {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      write_reply(out, item);
    }
    out += ']';
  }
}

// ---- Store form -----------------------------------------------------------------

template <class T>
Value to_store(const T& v) {
  // A float is widened to double here, so 0.1f goes into the store as 0.10000000149011612, whereas
  // `write_reply` formats it as a float. Infinite and NaN values become null, as they do there.
  if constexpr (std::is_same_v<T, float>) return std::isfinite(v) ? Value(static_cast<double>(v)) : Value(nullptr);
  else if constexpr (std::is_same_v<T, double>) return std::isfinite(v) ? Value(v) : Value(nullptr);
  else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_same_v<T, std::string>) return Value(v);
  else if constexpr (std::is_enum_v<T>) return Value(std::string(spelling(v)));
  else if constexpr (std::is_same_v<T, ShortcutBinding>)
    return Value{{"id", v.id}, {"name", v.name}, {"description", v.description},
                {"default_binding", v.default_binding}, {"current_binding", v.current_binding}};
  else if constexpr (std::is_same_v<T, LLMPrompt>) return Value{{"id", v.id}, {"name", v.name}, {"prompt", v.prompt}};
  else if constexpr (std::is_same_v<T, PostProcessProvider>)
    return Value{{"id", v.id},
                {"label", v.label},
                {"base_url", v.base_url},
                {"allow_base_url_edit", v.allow_base_url_edit},
                {"models_endpoint", to_store(v.models_endpoint)},
                {"supports_structured_output", v.supports_structured_output},
                {"api_format", to_store(v.api_format)}};
  else if constexpr (requires { v.has_value(); *v; }) return v ? to_store(*v) : Value(nullptr);
  else if constexpr (requires { v.begin()->first; }) {
    Value out = Value::object();
    for (const auto& [k, item] : v) out[k] = to_store(item);
    return out;
  } else {
    Value out = Value::array();
    for (const auto& item : v) out.push_back(to_store(item));
    return out;
  }
}

}  // namespace

std::expected<AppSettings, std::string> settings_from_json_value(const json::Value& value, SettingsEnvironment& env) {
  const FieldTable& table = field_table();
  static const json::RecordSpec kSpec{"struct AppSettings", table.fields};
  // Object members come in ascending key order, so the first failing value
  // is that of the smallest failing key.
  const json::Node node = json::from_value(value);
  // Holds the values for missing keys from the start; the readers overwrite the keys that are met.
  // If a value fails, the half-filled record is dropped and the error text alone goes back.
  AppSettings s;
  // The braces matter: without them the flags would be indeterminate, and a missing key could pass
  // as seen.
  std::array<bool, 67> seen{};
  auto status = settings_reader().record(node, kSpec, [&](std::size_t field, const json::Node& v) {
    seen[field] = true;
    return table.readers[field](s, v);
  });
  if (!status) return std::unexpected(status.error().text());
  fill_built_missing(s, seen, env);
  return s;
}

std::expected<AppSettings, std::string> settings_from_json_value(const json::Value& value) {
  return settings_from_json_value(value, process_settings_environment());
}

// Element i of an array belongs to field i, so a short array lacks the last fields: 65 elements
// give "language_detection_window_secs" and "overlay_style", the fields at 65 and 66. An object,
// or an array of 67 elements or more, gives an empty list.
std::vector<std::string> keys_missing_from_array_form(const json::Value& value) {
  std::vector<std::string> keys;
  if (!value.is_array()) return keys;
  const auto& fields = field_table().fields;
  for (std::size_t i = value.size(); i < fields.size(); ++i) keys.emplace_back(fields[i].name);
  return keys;
}

Value settings_to_json_value(const AppSettings& settings) {
  // Each listed key is written, empty optionals as null, so a record stored in this form has no
  // missing keys when it is read back.
  Value out = Value::object();
  for_each_field([&](std::string_view key, auto member) { out[std::string(key)] = to_store(settings.*member); });
  return out;
}

// Appends to `out` without clearing it, which lets `write_reply` use it for a binding nested in
// the record.
void write_binding_json(std::string& out, const ShortcutBinding& b) {
  write_object(out, [&](auto key) {
    key("id"); write_string(out, b.id);
    key("name"); write_string(out, b.name);
    key("description"); write_string(out, b.description);
    key("default_binding"); write_string(out, b.default_binding);
    key("current_binding"); write_string(out, b.current_binding);
  });
}

void write_prompt_json(std::string& out, const LLMPrompt& p) {
  write_object(out, [&](auto key) {
    key("id"); write_string(out, p.id);
    key("name"); write_string(out, p.name);
    key("prompt"); write_string(out, p.prompt);
  });
}

// Takes the outcome of a load directly: an error passes through unchanged, and a record is written
// in the order of the field list.
std::expected<std::string, std::string> serialize_app_settings(std::expected<AppSettings, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  std::string out;
  // A starting capacity to save regrowth, not a limit; a longer record grows the string.
  out.reserve(4096);
  write_object(out, [&](auto key) {
    for_each_field([&](std::string_view name, auto member) {
      key(name);
      write_reply(out, (*outcome).*member);
    });
  });
  return out;
}

}  // namespace vumo::settings
