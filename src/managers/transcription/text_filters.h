// The clean-up of a finished transcript: the text that is delivered, stored
// and shown.
//
// In one call and in a fixed order it decides a language from the text when
// none is known, converts Chinese text to the chosen script, corrects words
// to the user's custom words, removes filler words, collapses words repeated
// three or more times and normalises whitespace. It never fails: when a step
// fails unexpectedly the caller gets the text exactly as it came in.
//
// Thread safety: may run on several threads at once.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_toolkit/text/text_language.h"
#include "language_detection/policy/resolved_language.h"
#include "settings/settings_types.h"

namespace vumo::transcription {

using language_detection::ResolvedLanguage;

inline constexpr std::string_view kTranscriptionLogTarget = "vumo_app_lib::managers::transcription";

// The identifier's languages (ISO 639-3) for the model's language codes:
// "zh" is Mandarin, other codes go through the ISO 639 table by their
// lower-cased primary subtag; codes that do not map are dropped.
std::vector<std::string> text_language_allowlist(const std::vector<std::string>& model_languages,
                                                 const audio_toolkit::text::TextLanguageIdentifier& identifier);

// The language code of the text ("zh" for Mandarin, else the ISO 639-1
// code) when the identifier is sure of it among the model's languages (all
// of its own when the model lists none); nothing otherwise.
std::optional<std::string> detect_text_language(std::string_view text,
                                                const std::vector<std::string>& model_languages,
                                                const audio_toolkit::text::TextLanguageIdentifier& identifier);

// The cleaned transcript. `vocabulary_sent`: the custom words already went to
// the engine, so they are not corrected here. `language` is the caller's; the
// clean-up works on its own copy.
std::string apply_text_filters(std::string_view text, const settings::AppSettings& settings, bool vocabulary_sent,
                               const ResolvedLanguage& language, const std::vector<std::string>& model_languages);

// The same with a chosen text-language identifier.
std::string apply_text_filters(std::string_view text, const settings::AppSettings& settings, bool vocabulary_sent,
                               const ResolvedLanguage& language, const std::vector<std::string>& model_languages,
                               const audio_toolkit::text::TextLanguageIdentifier& identifier);

// The message of a caught failure: its text when it carried one, else
// "unknown panic".
std::string failure_payload_message(const std::exception_ptr& failure);

}  // namespace vumo::transcription
