#include "settings/value_readers.h"

#include <array>
#include <span>

#include <fmt/core.h>

#include "core/text/debug_format.h"

namespace vumo::settings {
namespace {

// Whether `value` is an integer (either nlohmann integer kind) that is not
// negative, and its value.
std::optional<std::uint64_t> non_negative_integer(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

bool negative_integer(const json& value) {
  return value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
}

std::string unknown_variant(std::string_view text, std::span<const std::string_view> expected) {
  std::string out = fmt::format("unknown variant `{}`, expected ", text);
  if (expected.size() == 1) return out + fmt::format("`{}`", expected[0]);
  out += "one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", expected[i]);
  return out;
}

// Matches a spelling against the table spellings plus the type's extra
// spellings (listed in the error at their place in the table).
template <class E>
struct Spellings {
  static std::vector<std::string_view> listed() {
    const auto& s = EnumNames<E>::spellings;
    return {s.begin(), s.end()};
  }
  static std::optional<E> match(std::string_view text) {
    const auto& s = EnumNames<E>::spellings;
    for (std::size_t i = 0; i < s.size(); ++i)
      if (s[i] == text) return static_cast<E>(i);
    return std::nullopt;
  }
};

template <>
struct Spellings<OverlayPosition> {
  static std::vector<std::string_view> listed() { return {"top", "bottom", "none"}; }
  static std::optional<OverlayPosition> match(std::string_view text) {
    if (text == "top") return OverlayPosition::Top;
    if (text == "bottom" || text == "none") return OverlayPosition::Bottom;
    return std::nullopt;
  }
};

template <>
struct Spellings<ChineseScript> {
  static std::vector<std::string_view> listed() {
    return {"as_transcribed", "simplified", "traditional", "traditional_tw", "traditional_hk"};
  }
  static std::optional<ChineseScript> match(std::string_view text) {
    if (text == "traditional") return ChineseScript::TraditionalTw;
    const auto& s = EnumNames<ChineseScript>::spellings;
    for (std::size_t i = 0; i < s.size(); ++i)
      if (s[i] == text) return static_cast<ChineseScript>(i);
    return std::nullopt;
  }
};

template <class E>
ReadResult<E> match_spelling(std::string_view text) {
  if (auto v = Spellings<E>::match(text)) return *v;
  auto listed = Spellings<E>::listed();
  return std::unexpected(unknown_variant(text, listed));
}

// Reads a sub-record given as an object or as an array of its members in
// member order. `Member` readers fill the record; `required` members count
// from the front.
template <class T>
struct MemberTable {
  std::string_view name;
  ReadResult<bool> (*read)(T& out, const json& value);  // returns true
};

template <class T, std::size_t N>
ReadResult<T> read_record(const json& value, std::string_view type_name, const std::array<MemberTable<T>, N>& members,
                          std::size_t required, T defaults) {
  T out = std::move(defaults);
  if (value.is_object()) {
    std::array<bool, N> seen{};
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < N; ++i) {
        if (it.key() != members[i].name) continue;
        if (auto read = members[i].read(out, it.value()); !read) return std::unexpected(read.error());
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < required; ++i)
      if (!seen[i]) return std::unexpected(missing_field(members[i].name));
    return out;
  }
  if (value.is_array()) {
    if (value.size() < required)
      return std::unexpected(
          invalid_length(value.size(), fmt::format("struct {} with {} elements", type_name, N)));
    for (std::size_t i = 0; i < value.size() && i < N; ++i)
      if (auto read = members[i].read(out, value[i]); !read) return std::unexpected(read.error());
    if (value.size() > N) return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
    return out;
  }
  return std::unexpected(invalid_type(value, fmt::format("struct {}", type_name)));
}

template <class T, class F>
ReadResult<bool> assign(T& field, F&& reader, const json& value) {
  auto read = reader(value);
  if (!read) return std::unexpected(read.error());
  field = std::move(*read);
  return true;
}

}  // namespace

std::string describe_json(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_float: {
      std::string text = text::display_f64(value.get<double>());
      if (text.find_first_of(".eEiN") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case json::value_t::string: return "string " + text::debug_str(value.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "unit";
  }
}

std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(value), expected);
}
std::string invalid_value(const json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json(value), expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

template <class E>
ReadResult<E> read_enum(const json& value) {
  if (value.is_string()) return match_spelling<E>(value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (value.size() != 1) return std::unexpected(invalid_value(value, "map with a single key"));
    auto member = value.begin();
    auto matched = match_spelling<E>(member.key());
    if (!matched) return matched;
    if (!member.value().is_null()) return std::unexpected(invalid_type(member.value(), "unit"));
    return matched;
  }
  return std::unexpected(invalid_type(value, "string or map"));
}

template ReadResult<ShortcutActivation> read_enum<ShortcutActivation>(const json&);
template ReadResult<SoundTheme> read_enum<SoundTheme>(const json&);
template ReadResult<Theme> read_enum<Theme>(const json&);
template ReadResult<OverlayPosition> read_enum<OverlayPosition>(const json&);
template ReadResult<OverlayStyle> read_enum<OverlayStyle>(const json&);
template ReadResult<ModelUnloadTimeout> read_enum<ModelUnloadTimeout>(const json&);
template ReadResult<RecordingRetentionPeriod> read_enum<RecordingRetentionPeriod>(const json&);
template ReadResult<PasteMethod> read_enum<PasteMethod>(const json&);
template ReadResult<ClipboardHandling> read_enum<ClipboardHandling>(const json&);
template ReadResult<AutoSubmitKey> read_enum<AutoSubmitKey>(const json&);
template ReadResult<PostProcessApiFormat> read_enum<PostProcessApiFormat>(const json&);
template ReadResult<KeyboardImplementation> read_enum<KeyboardImplementation>(const json&);
template ReadResult<TypingTool> read_enum<TypingTool>(const json&);
template ReadResult<ChineseScript> read_enum<ChineseScript>(const json&);
template ReadResult<TranscribeAcceleratorSetting> read_enum<TranscribeAcceleratorSetting>(const json&);
template ReadResult<VadBackend> read_enum<VadBackend>(const json&);
template ReadResult<LanguageDetectionMode> read_enum<LanguageDetectionMode>(const json&);

ReadResult<LogLevel> deserialize_log_level(std::string_view text) {
  // Only ASCII letters can lower-case into these names, so ASCII lower-casing
  // decides exactly as full Unicode lower-casing would.
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (auto v = Spellings<LogLevel>::match(lower)) return *v;
  auto listed = Spellings<LogLevel>::listed();
  return std::unexpected(unknown_variant(text, listed));
}

template <>
ReadResult<LogLevel> read_enum<LogLevel>(const json& value) {
  if (value.is_string()) return deserialize_log_level(value.get_ref<const std::string&>());
  if (auto n = non_negative_integer(value)) {
    if (*n >= 1 && *n <= 5) return static_cast<LogLevel>(*n - 1);
    return std::unexpected(invalid_value(value, "1-5"));
  }
  return std::unexpected(invalid_type(value, "a string or integer representing log level"));
}

ReadResult<ChineseScript> deserialize_chinese_script(std::string_view text) {
  return match_spelling<ChineseScript>(text);
}

ReadResult<ModelUnloadTimeout> deserialize_model_unload_timeout(std::string_view text) {
  return match_spelling<ModelUnloadTimeout>(text);
}

ReadResult<std::optional<std::string>> deserialize_transcribe_gpu_device(const json& value) {
  if (value.is_null() || value.is_number()) return std::optional<std::string>();
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  return std::unexpected(std::string("transcribe GPU device must be a string, integer, or null"));
}

ReadResult<bool> read_bool(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::unexpected(invalid_type(value, "a boolean"));
}

ReadResult<std::string> read_string(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::unexpected(invalid_type(value, "a string"));
}

ReadResult<std::optional<std::string>> read_optional_string(const json& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto s = read_string(value);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

ReadResult<std::optional<std::uint16_t>> read_optional_u16(const json& value) {
  if (value.is_null()) return std::optional<std::uint16_t>();
  if (auto n = non_negative_integer(value)) {
    if (*n <= 0xFFFF) return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*n));
    return std::unexpected(invalid_value(value, "u16"));
  }
  if (negative_integer(value)) return std::unexpected(invalid_value(value, "u16"));
  return std::unexpected(invalid_type(value, "u16"));
}

ReadResult<std::uint32_t> read_u32(const json& value) {
  if (auto n = non_negative_integer(value)) {
    if (*n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(*n);
    return std::unexpected(invalid_value(value, "u32"));
  }
  if (negative_integer(value)) return std::unexpected(invalid_value(value, "u32"));
  return std::unexpected(invalid_type(value, "u32"));
}

ReadResult<std::uint64_t> read_u64(const json& value, std::string_view type_name) {
  if (auto n = non_negative_integer(value)) return *n;
  if (negative_integer(value)) return std::unexpected(invalid_value(value, type_name));
  return std::unexpected(invalid_type(value, type_name));
}

ReadResult<float> read_f32(const json& value) {
  if (value.is_number()) return static_cast<float>(value.get<double>());
  return std::unexpected(invalid_type(value, "f32"));
}

ReadResult<double> read_f64(const json& value) {
  if (value.is_number()) return value.get<double>();
  return std::unexpected(invalid_type(value, "f64"));
}

ReadResult<std::vector<std::string>> read_string_list(const json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto s = read_string(element);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

ReadResult<std::optional<std::vector<std::string>>> read_optional_string_list(const json& value) {
  if (value.is_null()) return std::optional<std::vector<std::string>>();
  auto list = read_string_list(value);
  if (!list) return std::unexpected(list.error());
  return std::optional<std::vector<std::string>>(std::move(*list));
}

ReadResult<std::map<std::string, std::string>> read_text_map(const json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  std::map<std::string, std::string> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto s = read_string(it.value());
    if (!s) return std::unexpected(s.error());
    out.emplace(it.key(), std::move(*s));
  }
  return out;
}

ReadResult<ShortcutBinding> read_shortcut_binding(const json& value) {
  using T = ShortcutBinding;
  static const std::array<MemberTable<T>, 5> members = {{
      {"id", [](T& o, const json& v) { return assign(o.id, read_string, v); }},
      {"name", [](T& o, const json& v) { return assign(o.name, read_string, v); }},
      {"description", [](T& o, const json& v) { return assign(o.description, read_string, v); }},
      {"default_binding", [](T& o, const json& v) { return assign(o.default_binding, read_string, v); }},
      {"current_binding", [](T& o, const json& v) { return assign(o.current_binding, read_string, v); }},
  }};
  return read_record<T>(value, "ShortcutBinding", members, 5, T{});
}

ReadResult<LLMPrompt> read_llm_prompt(const json& value) {
  using T = LLMPrompt;
  static const std::array<MemberTable<T>, 3> members = {{
      {"id", [](T& o, const json& v) { return assign(o.id, read_string, v); }},
      {"name", [](T& o, const json& v) { return assign(o.name, read_string, v); }},
      {"prompt", [](T& o, const json& v) { return assign(o.prompt, read_string, v); }},
  }};
  return read_record<T>(value, "LLMPrompt", members, 3, T{});
}

ReadResult<PostProcessProvider> read_post_process_provider(const json& value) {
  using T = PostProcessProvider;
  static const std::array<MemberTable<T>, 7> members = {{
      {"id", [](T& o, const json& v) { return assign(o.id, read_string, v); }},
      {"label", [](T& o, const json& v) { return assign(o.label, read_string, v); }},
      {"base_url", [](T& o, const json& v) { return assign(o.base_url, read_string, v); }},
      {"allow_base_url_edit", [](T& o, const json& v) { return assign(o.allow_base_url_edit, read_bool, v); }},
      {"models_endpoint", [](T& o, const json& v) { return assign(o.models_endpoint, read_optional_string, v); }},
      {"supports_structured_output",
       [](T& o, const json& v) { return assign(o.supports_structured_output, read_bool, v); }},
      {"api_format",
       [](T& o, const json& v) { return assign(o.api_format, read_enum<PostProcessApiFormat>, v); }},
  }};
  return read_record<T>(value, "PostProcessProvider", members, 3, T{});
}

ReadResult<std::map<std::string, ShortcutBinding>> read_bindings(const json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  std::map<std::string, ShortcutBinding> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto binding = read_shortcut_binding(it.value());
    if (!binding) return std::unexpected(binding.error());
    out.emplace(it.key(), std::move(*binding));
  }
  return out;
}

template <class T, class F>
ReadResult<std::vector<T>> read_list(const json& value, F&& read_element) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto read = read_element(element);
    if (!read) return std::unexpected(read.error());
    out.push_back(std::move(*read));
  }
  return out;
}

ReadResult<std::vector<PostProcessProvider>> read_providers(const json& value) {
  return read_list<PostProcessProvider>(value, read_post_process_provider);
}

ReadResult<std::vector<LLMPrompt>> read_prompts(const json& value) {
  return read_list<LLMPrompt>(value, read_llm_prompt);
}

}  // namespace vumo::settings
