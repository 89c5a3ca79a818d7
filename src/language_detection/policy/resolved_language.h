// How the language of one transcript was decided.
//
// The transcription manager decides it for every transcript; it steers the
// clean-up of the text (Chinese script, filler words) and is logged; it is
// never stored. Header-only so that the text modules can take it without
// linking the language policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text/debug_format.h"

namespace vumo::language_detection {

class ResolvedLanguage {
 public:
  // Variant order matters only for the debug form; the first five carry a code.
  enum class Kind {
    UserSelected,
    ModelConstrained,
    ModelDetected,
    Detected,
    TextDetected,  // only inside the clean-up's text-based language check
    TranslatedToEnglish,
    Unknown,
  };

  static ResolvedLanguage user_selected(std::string code) { return {Kind::UserSelected, std::move(code)}; }
  static ResolvedLanguage model_constrained(std::string code) { return {Kind::ModelConstrained, std::move(code)}; }
  static ResolvedLanguage model_detected(std::string code) { return {Kind::ModelDetected, std::move(code)}; }
  static ResolvedLanguage detected(std::string code) { return {Kind::Detected, std::move(code)}; }
  static ResolvedLanguage text_detected(std::string code) { return {Kind::TextDetected, std::move(code)}; }
  static ResolvedLanguage translated_to_english() { return {Kind::TranslatedToEnglish, {}}; }
  static ResolvedLanguage unknown() { return {Kind::Unknown, {}}; }

  Kind kind() const { return kind_; }
  bool is_unknown() const { return kind_ == Kind::Unknown; }

  // The code the text is in: the carried code, "en" for a translation, none
  // when unknown.
  std::optional<std::string_view> language_code() const {
    switch (kind_) {
      case Kind::TranslatedToEnglish: return std::string_view("en");
      case Kind::Unknown: return std::nullopt;
      default: return std::string_view(code_);
    }
  }

  // `UserSelected("en")`, `TranslatedToEnglish`, `Unknown`.
  std::string fmt_debug() const {
    static constexpr std::string_view kNames[] = {"UserSelected", "ModelConstrained", "ModelDetected",
                                                  "Detected",     "TextDetected",     "TranslatedToEnglish",
                                                  "Unknown"};
    std::string out(kNames[static_cast<int>(kind_)]);
    if (kind_ != Kind::TranslatedToEnglish && kind_ != Kind::Unknown) {
      out += '(';
      out += text::debug_str(code_);
      out += ')';
    }
    return out;
  }

  bool operator==(const ResolvedLanguage&) const = default;

 private:
  ResolvedLanguage(Kind kind, std::string code) : kind_(kind), code_(std::move(code)) {}
  Kind kind_;
  std::string code_;
};

}  // namespace vumo::language_detection
