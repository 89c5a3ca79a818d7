/*
 * Turns JSON nodes into typed settings values. For an enumeration the reader looks a name up in a
 * list and answers with its position, which `Spellings` then maps to a variant. For a record,
 * `read_record` starts from a default value and hands each member to a callback by its position in
 * the field table. Lists and maps run one of these readers on their entries. They share the reader
 * from `settings_reader`, and an error inside a nested value is passed outward in place of a
 * partly filled result.
 */
#include "settings/value_readers.h"

#include <array>
#include <span>

namespace vumo::settings {
namespace {

using json::Node;

// The names an enumeration is read by, in the order an unknown-variant
// error lists them (extra spellings at their own place), and the variant
// each name gives.
template <class E>
struct Spellings {
  // The spelling table is in variant order, so a name's position is also the enumerator's value.
  // Reordering one without the other would make names read as the wrong variants.
  static std::span<const std::string_view> names() { return EnumNames<E>::spellings; }
  static E variant(std::size_t index) { return static_cast<E>(index); }
};

// One more name is accepted than the enumeration has variants. The general cast would turn "none",
// at index 2, into a value with no enumerator, and `spelling` would then index past its two
// entries.
template <>
struct Spellings<OverlayPosition> {
  static std::span<const std::string_view> names() {
    static constexpr std::string_view kNames[] = {"top", "bottom", "none"};
    return kNames;
  }
  static OverlayPosition variant(std::size_t index) {
    // Index 0 is Top; "bottom" (1) and "none" (2) both become Bottom.
    return index == 0 ? OverlayPosition::Top : OverlayPosition::Bottom;
  }
};

// Five names are accepted for four spellings. The additional "traditional" stands in the middle of
// the list, so a position cannot simply be cast to a variant.
template <>
struct Spellings<ChineseScript> {
  static std::span<const std::string_view> names() {
    static constexpr std::string_view kNames[] = {"as_transcribed", "simplified", "traditional", "traditional_tw",
                                                  "traditional_hk"};
    return kNames;
  }
  static ChineseScript variant(std::size_t index) {
    // Entry i belongs to name i above, so the two tables must change together. Indexes 2 and 3
    // share a variant: a value read from "traditional" is spelled "traditional_tw" from then on.
    static constexpr ChineseScript kVariants[] = {ChineseScript::AsTranscribed, ChineseScript::Simplified,
                                                  ChineseScript::TraditionalTw, ChineseScript::TraditionalTw,
                                                  ChineseScript::TraditionalHk};
    return kVariants[index];
  }
};

// Wraps the text in a string node so that it takes the same lookup as `read_enum` and fails with
// the same wording. Only the message survives, because the callers return a plain string as their
// error.
template <class E>
std::expected<E, std::string> match_spelling(std::string_view text) {
  auto index = settings_reader().unit_variant(Node::string(std::string(text)), Spellings<E>::names());
  if (!index) return std::unexpected(index.error().message());
  return Spellings<E>::variant(*index);
}

ReadResult<std::string> read_string(const Node& v) { return settings_reader().string(v); }
ReadResult<bool> read_bool(const Node& v) { return settings_reader().boolean(v); }
ReadResult<std::optional<std::string>> read_optional_string(const Node& v) {
  return settings_reader().optional(v, read_string);
}

// `out` comes in holding the defaults and is filled in place, so an optional member that is absent
// keeps its default. If the record fails, `out` is dropped along with the fields already stored in
// it.
template <class T, std::size_t N, class F>
ReadResult<T> read_record(const Node& value, const json::RecordSpec& spec, T out, F&& read_field) {
  auto status = settings_reader().record(value, spec, [&](std::size_t field, const Node& v) {
    return read_field(out, field, v);
  });
  if (!status) return std::unexpected(std::move(status.error()));
  return out;
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference may be held. The
// language makes this first initialization happen once even when threads race for it.
const json::Reader& settings_reader() {
  static const json::Reader reader(json::Dialect::Value);
  return reader;
}

// The node is passed on unconverted, which lets the object form through as well as the string, and
// the reader's error is kept whole rather than cut down to its message.
template <class E>
ReadResult<E> read_enum(const Node& value) {
  auto index = settings_reader().unit_variant(value, Spellings<E>::names());
  if (!index) return std::unexpected(std::move(index.error()));
  return Spellings<E>::variant(*index);
}

// The template's body is visible only in this source file, so other files can link only to the
// types listed here. A new setting enumeration needs its own line; LogLevel has a full
// specialization instead.
template ReadResult<ShortcutActivation> read_enum<ShortcutActivation>(const Node&);
template ReadResult<SoundTheme> read_enum<SoundTheme>(const Node&);
template ReadResult<Theme> read_enum<Theme>(const Node&);
template ReadResult<OverlayPosition> read_enum<OverlayPosition>(const Node&);
template ReadResult<OverlayStyle> read_enum<OverlayStyle>(const Node&);
template ReadResult<ModelUnloadTimeout> read_enum<ModelUnloadTimeout>(const Node&);
template ReadResult<RecordingRetentionPeriod> read_enum<RecordingRetentionPeriod>(const Node&);
template ReadResult<PasteMethod> read_enum<PasteMethod>(const Node&);
template ReadResult<ClipboardHandling> read_enum<ClipboardHandling>(const Node&);
template ReadResult<AutoSubmitKey> read_enum<AutoSubmitKey>(const Node&);
template ReadResult<PostProcessApiFormat> read_enum<PostProcessApiFormat>(const Node&);
template ReadResult<KeyboardImplementation> read_enum<KeyboardImplementation>(const Node&);
template ReadResult<TypingTool> read_enum<TypingTool>(const Node&);
template ReadResult<ChineseScript> read_enum<ChineseScript>(const Node&);
template ReadResult<TranscribeAcceleratorSetting> read_enum<TranscribeAcceleratorSetting>(const Node&);
template ReadResult<VadBackend> read_enum<VadBackend>(const Node&);
template ReadResult<LanguageDetectionMode> read_enum<LanguageDetectionMode>(const Node&);

// Compares a lower-cased copy with the spellings and uses the position as the variant: "WARN"
// becomes "warn", found at index 3, which is Warn. Surrounding spaces are not trimmed, so " warn"
// is unknown.
std::expected<LogLevel, std::string> deserialize_log_level(std::string_view text) {
  // Only ASCII letters can lower-case into these names, so ASCII lower-casing
  // decides exactly as full Unicode lower-casing would.
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto& names = EnumNames<LogLevel>::spellings;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == lower) return static_cast<LogLevel>(i);
  // The error quotes the text as given, not lower-cased.
  return std::unexpected(settings_reader().unknown_variant(text, names, {}).message());
}

// Handles log levels without `unit_variant`, so the one-member object form that the other
// enumerations accept is a type error here.
template <>
ReadResult<LogLevel> read_enum<LogLevel>(const Node& value) {
  const json::Reader& r = settings_reader();
  if (value.kind() == json::Kind::String) {
    auto level = deserialize_log_level(value.as_string());
    if (!level) return std::unexpected(json::Error(level.error()));
    return *level;
  }
  if (value.kind() == json::Kind::UInt) {
    // Numbers count from 1 and variants from 0: 1 gives Trace, 5 gives Error. The range check has
    // to precede the cast, or 0 and 6 would become values without an enumerator.
    if (value.as_uint() >= 1 && value.as_uint() <= 5) return static_cast<LogLevel>(value.as_uint() - 1);
    return std::unexpected(r.invalid_value(value, "1-5"));
  }
  // Negative integers end up here too, since they are not of kind UInt: -1 is reported as a wrong
  // type, while 0 and 6 are reported as out of range.
  return std::unexpected(r.invalid_type(value, "a string or integer representing log level"));
}

// Letter case matters here, unlike for log levels: "Simplified" is refused.
std::expected<ChineseScript, std::string> deserialize_chinese_script(std::string_view text) {
  return match_spelling<ChineseScript>(text);
}

std::expected<ModelUnloadTimeout, std::string> deserialize_model_unload_timeout(std::string_view text) {
  return match_spelling<ModelUnloadTimeout>(text);
}

// An empty string is kept as a present value, distinct from none. Booleans, lists and objects are
// errors.
ReadResult<std::optional<std::string>> deserialize_transcribe_gpu_device(const Node& value) {
  // Older versions stored a device position; any number now means none.
  if (value.is_null() || value.is_number()) return std::optional<std::string>();
  if (value.kind() == json::Kind::String) return std::optional<std::string>(value.as_string());
  return std::unexpected(settings_reader().custom("transcribe GPU device must be a string, integer, or null", value));
}

// One element that is not a string, null included, fails the whole list.
ReadResult<std::vector<std::string>> read_string_list(const Node& value) {
  return settings_reader().sequence(value, read_string);
}

// A null value is an error, not an empty text, and fails the whole map.
ReadResult<std::map<std::string, std::string>> read_text_map(const Node& value) {
  std::map<std::string, std::string> out;
  auto status = settings_reader().map(value, [&](std::string_view key, const Node& v) -> json::Status {
    auto s = read_string(v);
    if (!s) return std::unexpected(std::move(s.error()));
    out.insert_or_assign(std::string(key), std::move(*s));
    return {};
  });
  if (!status) return std::unexpected(std::move(status.error()));
  return out;
}

ReadResult<ShortcutBinding> read_shortcut_binding(const Node& value) {
  // The order of this table fixes both the `field` number given to the callback and the element
  // order of the array form. The `members` list below must follow it: field 3 is `default_binding`
  // in both.
  static constexpr json::FieldSpec kFields[] = {
      {"id", true}, {"name", true}, {"description", true}, {"default_binding", true}, {"current_binding", true}};
  static constexpr json::RecordSpec kSpec{"struct ShortcutBinding", kFields};
  return read_record<ShortcutBinding, 5>(value, kSpec, ShortcutBinding{},
                                         [](ShortcutBinding& o, std::size_t field, const Node& v) -> json::Status {
                                           std::string* members[] = {&o.id, &o.name, &o.description,
                                                                     &o.default_binding, &o.current_binding};
                                           return json::store(read_string(v), *members[field]);
                                         });
}

ReadResult<LLMPrompt> read_llm_prompt(const Node& value) {
  // Same order as `members` below; all three are required.
  static constexpr json::FieldSpec kFields[] = {{"id", true}, {"name", true}, {"prompt", true}};
  static constexpr json::RecordSpec kSpec{"struct LLMPrompt", kFields};
  return read_record<LLMPrompt, 3>(value, kSpec, LLMPrompt{},
                                   [](LLMPrompt& o, std::size_t field, const Node& v) -> json::Status {
                                     std::string* members[] = {&o.id, &o.name, &o.prompt};
                                     return json::store(read_string(v), *members[field]);
                                   });
}

// Only the first three fields are required. The rest keep the defaults of `PostProcessProvider{}`,
// so the array ["a", "b", "c"] gives a provider with no models endpoint and the OpenAi format.
ReadResult<PostProcessProvider> read_post_process_provider(const Node& value) {
  static constexpr json::FieldSpec kFields[] = {
      {"id", true},          {"label", true},
      {"base_url", true},    {"allow_base_url_edit", false},
      {"models_endpoint", false}, {"supports_structured_output", false},
      {"api_format", false},
  };
  static constexpr json::RecordSpec kSpec{"struct PostProcessProvider", kFields};
  return read_record<PostProcessProvider, 7>(
      value, kSpec, PostProcessProvider{}, [](PostProcessProvider& o, std::size_t field, const Node& v) -> json::Status {
        // Case numbers are positions in `kFields`, so moving a row there means renumbering here.
        switch (field) {
          case 0: return json::store(read_string(v), o.id);
          case 1: return json::store(read_string(v), o.label);
          case 2: return json::store(read_string(v), o.base_url);
          case 3: return json::store(read_bool(v), o.allow_base_url_edit);
          // An explicit null gives the same empty value as leaving the member out.
          case 4: return json::store(read_optional_string(v), o.models_endpoint);
          case 5: return json::store(read_bool(v), o.supports_structured_output);
          // Stands for field 6. A field added to the table needs its own case, or it would be read
          // as an API format.
          default: return json::store(read_enum<PostProcessApiFormat>(v), o.api_format);
        }
      });
}

// The map key and the binding's own `id` are not compared, so they may differ. A single bad
// binding fails the whole map.
ReadResult<std::map<std::string, ShortcutBinding>> read_bindings(const Node& value) {
  std::map<std::string, ShortcutBinding> out;
  auto status = settings_reader().map(value, [&](std::string_view key, const Node& v) -> json::Status {
    auto binding = read_shortcut_binding(v);
    if (!binding) return std::unexpected(std::move(binding.error()));
    out.insert_or_assign(std::string(key), std::move(*binding));
    return {};
  });
  if (!status) return std::unexpected(std::move(status.error()));
  return out;
}

// A provider that does not read fails the list; it is not skipped.
ReadResult<std::vector<PostProcessProvider>> read_providers(const Node& value) {
  return settings_reader().sequence(value, read_post_process_provider);
}

ReadResult<std::vector<LLMPrompt>> read_prompts(const Node& value) {
  return settings_reader().sequence(value, read_llm_prompt);
}

}  // namespace vumo::settings
