// How a transcription's language was chosen: decided by the language policy,
// stored with every history entry. The texts are the same in JSON and in the
// history database's column `language_source`. Header-only so that the
// history can store it without linking the policy.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vumo::language_detection {

enum class LanguageSource : std::uint8_t {
  Selected,  // "selected": the person picked it, or it is their only language the model has
  Model,     // "model": the model decided (its own detection or its only language)
  Detected,  // "detected": the application's own language detector picked it
  Fallback,  // "fallback": picked without detecting
};

constexpr std::string_view to_string(LanguageSource source) {
  switch (source) {
    case LanguageSource::Selected: return "selected";
    case LanguageSource::Model: return "model";
    case LanguageSource::Detected: return "detected";
    case LanguageSource::Fallback: return "fallback";
  }
  return "fallback";
}

// Exact, case-sensitive match of the four texts; anything else is absent.
constexpr std::optional<LanguageSource> parse_language_source(std::string_view text) {
  if (text == "selected") return LanguageSource::Selected;
  if (text == "model") return LanguageSource::Model;
  if (text == "detected") return LanguageSource::Detected;
  if (text == "fallback") return LanguageSource::Fallback;
  return std::nullopt;
}

}  // namespace vumo::language_detection
