/*
 * Runs a transcript through a chain of text steps inside a catch-all that falls back to the input.
 * A language found from the text early in the chain steers both the Chinese conversion and the
 * choice of filler words. Codes are mapped in both directions for this: the model's codes become
 * three-letter ones to limit the identifier, and its guess becomes a short code again.
 */
#include "managers/transcription/text_filters.h"

#include <algorithm>

#include "audio_toolkit/text/custom_words.h"
#include "audio_toolkit/text/filler_words.h"
#include "base/log/log.h"
#include "base/text/unicode.h"
#include "chinese_script/chinese_script.h"
#include "system_languages/iso639_table.h"

namespace vumo::transcription {
namespace {

namespace text = audio_toolkit::text;

constexpr std::string_view kMandarin = "cmn";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// Only the part before the first "-" or "_" counts, so "EN_gb" is looked up as "en" and gives
// "eng". A primary part that has neither two nor three letters, such as "english", finds no row
// and is dropped.
std::optional<std::string> identifier_language_of(std::string_view code,
                                                  const text::TextLanguageIdentifier& identifier) {
  code = vumo::text::trim_whitespace(code);
  const std::string primary = ascii_lower(code.substr(0, code.find_first_of("-_")));
  if (primary == "zh") return std::string(kMandarin);
  const languages::Iso639Row* row = nullptr;
  if (primary.size() == 2) row = languages::iso639_by_alpha2(primary);
  if (primary.size() == 3) row = languages::iso639_by_alpha3(primary);
  if (row == nullptr || !identifier.knows(row->alpha3)) return std::nullopt;
  return std::string(row->alpha3);
}

std::string filter_text(std::string_view raw, const settings::AppSettings& settings, bool vocabulary_sent,
                        ResolvedLanguage language, const std::vector<std::string>& model_languages,
                        const text::TextLanguageIdentifier& identifier) {
  std::string current(raw);

  // The check runs only when its answer can change the built-in filler list. An own list switches
  // it off even when that list is empty.
  if (language.is_unknown() && settings.filler_word_removal_enabled && !settings.custom_filler_words) {
    if (auto code = detect_text_language(raw, model_languages, identifier)) {
      log::debug(kTranscriptionLogTarget, "Text-based language detection resolved '{}'", *code);
      language = ResolvedLanguage::text_detected(std::move(*code));
    }
  }

  // This step also runs for an unknown language, and it sees the language found just above.
  if (auto variant = chinese_script::chinese_conversion_variant(current, language)) {
    current = chinese_script::convert(current, settings.chinese_script, *variant);
  }

  // Must come before filler removal: with the custom word "UhmBop", "uhm bop" is merged first,
  // while the other order would lose "uhm".
  if (!vocabulary_sent && !settings.custom_words.empty()) {
    current = text::correct_custom_words(current, settings.custom_words, settings.word_correction_threshold);
  }

  if (settings.filler_word_removal_enabled) {
    current = text::remove_filler_words(current,
                                        text::filler_words_for(settings.custom_filler_words, language.language_code()));
  }

  // Comes after filler removal, because that can bring repeats together: "no uh no no" becomes "no
  // no no" and then "no".
  current = text::collapse_repeated_words(current);
  current = text::collapse_whitespace_runs(current);
  current = std::string(vumo::text::trim_whitespace(current));
  // Text with no letter or digit left, such as "...", counts as empty.
  if (!text::has_alphanumeric(current)) current.clear();
  return current;
}

}  // namespace

std::vector<std::string> text_language_allowlist(const std::vector<std::string>& model_languages,
                                                 const text::TextLanguageIdentifier& identifier) {
  std::vector<std::string> allowed;
  for (const auto& code : model_languages) {
    auto language = identifier_language_of(code, identifier);
    if (language && std::find(allowed.begin(), allowed.end(), *language) == allowed.end()) {
      allowed.push_back(std::move(*language));
    }
  }
  return allowed;
}

std::optional<std::string> detect_text_language(std::string_view text,
                                                const std::vector<std::string>& model_languages,
                                                const text::TextLanguageIdentifier& identifier) {
  const auto allowed = text_language_allowlist(model_languages, identifier);
  // A model that lists languages of which none maps gets no answer; a model that lists none passes
  // a null pointer, which means no limit.
  if (!model_languages.empty() && allowed.empty()) return std::nullopt;
  const auto guess = identifier.identify(text, model_languages.empty() ? nullptr : &allowed);
  if (!guess || !guess->reliable) return std::nullopt;
  // Mandarin is handled before the table lookup because "cmn" has no two-letter code of its own.
  if (guess->iso639_3 == kMandarin) return std::string("zh");
  const auto* row = languages::iso639_by_alpha3(guess->iso639_3);
  if (row == nullptr || row->alpha2[0] == '\0') return std::nullopt;
  return std::string(row->alpha2);
}

std::string apply_text_filters(std::string_view text, const settings::AppSettings& settings, bool vocabulary_sent,
                               const ResolvedLanguage& language, const std::vector<std::string>& model_languages) {
  return apply_text_filters(text, settings, vocabulary_sent, language, model_languages,
                            text::cld2_text_language_identifier());
}

std::string apply_text_filters(std::string_view text, const settings::AppSettings& settings, bool vocabulary_sent,
                               const ResolvedLanguage& language, const std::vector<std::string>& model_languages,
                               const text::TextLanguageIdentifier& identifier) {
  try {
    return filter_text(text, settings, vocabulary_sent, language, model_languages, identifier);
  } catch (...) {
    log::error(kTranscriptionLogTarget,
               "Optional transcription text post-processing panicked: {}; using the raw transcription",
               failure_payload_message(std::current_exception()));
    // `filter_text` works on a copy, so `text` is still exactly what came in.
    return std::string(text);
  }
}

std::string failure_payload_message(const std::exception_ptr& failure) {
  try {
    // A null pointer is not rethrown and ends in the fallback message, as does a thrown value that
    // is not a `std::exception`.
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown panic";
}

}  // namespace vumo::transcription
