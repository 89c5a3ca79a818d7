/*
 * Wraps the CLD2 detector so that it answers in ISO 639-3 codes. A table from CLD2's language
 * numbers to those codes is built once in the constructor; `knows` searches it and `identify` uses
 * it to translate CLD2's top three languages before picking one. The table does not change after
 * construction, so one shared instance serves all callers.
 */
#include "audio_toolkit/text/text_language.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>

#include "system_languages/iso639_table.h"
#include "system_languages/system_languages.h"

// Declared in CLD2's internal lang_script.h, which does not install cleanly.
namespace CLD2 {
const char* LanguageCode(Language lang);
}

namespace vumo::audio_toolkit::text {
namespace {

// In percent of the text; a share of exactly 50 passes.
constexpr int kMinimumReliableShare = 50;

// The ISO 639-3 code of a CLD2 language, or "" for the ones no table names
// (CLD2's pseudo-languages, scripts and regional forms it cannot map).
std::string iso639_3_of(CLD2::Language language) {
  const char* raw = CLD2::LanguageCode(language);
  if (raw == nullptr) return {};
  const std::string_view code(raw);
  // Both written forms of Chinese are settled here, before the table lookup, so they share one
  // code.
  if (code == "zh" || code == "zh-Hant") return "cmn";
  // CLD2 keeps the withdrawn codes of Hebrew and Javanese, and its Norwegian
  // is the written standard Bokmål.
  std::string_view base = code;
  if (base == "iw") base = "he";
  if (base == "jw") base = "jv";
  if (base == "no") base = "nb";
  const languages::Iso639Row* row = nullptr;
  // Codes of any other length leave the row null and give an empty string, which the constructor
  // leaves out of its table.
  if (base.size() == 2) {
    row = languages::iso639_by_alpha2(base);
  } else if (base.size() == 3) {
    row = languages::iso639_by_alpha3(base);
  }
  return row == nullptr ? std::string() : std::string(row->alpha3);
}

class Cld2Identifier final : public TextLanguageIdentifier {
 public:
  Cld2Identifier() {
    for (int i = 0; i < CLD2::NUM_LANGUAGES; ++i) {
      const auto language = static_cast<CLD2::Language>(i);
      if (language == CLD2::UNKNOWN_LANGUAGE) continue;
      std::string code = iso639_3_of(language);
      if (!code.empty()) codes_.emplace(i, std::move(code));
    }
  }

  bool knows(std::string_view iso639_3) const override {
    // The table is keyed by CLD2 number, so finding a code means scanning the values.
    return std::any_of(codes_.begin(), codes_.end(), [&](const auto& entry) { return entry.second == iso639_3; });
  }

  std::optional<TextLanguageGuess> identify(std::string_view text,
                                            const std::vector<std::string>* allowed) const override {
    // Slots that CLD2 leaves unfilled stay unknown with a share of zero, and the loop below skips
    // them.
    CLD2::Language language3[3] = {CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE};
    int percent3[3] = {0, 0, 0};
    double normalized_score3[3] = {0, 0, 0};
    int text_bytes = 0;
    bool is_reliable = false;
    int valid_prefix_bytes = 0;
    CLD2::ExtDetectLanguageSummaryCheckUTF8(text.data(), static_cast<int>(text.size()), true, nullptr,
                                            CLD2::kCLDFlagBestEffort, language3, percent3, normalized_score3,
                                            nullptr, &text_bytes, &is_reliable, &valid_prefix_bytes);
    std::optional<TextLanguageGuess> best;
    int best_share = 0;
    for (int k = 0; k < 3; ++k) {
      const auto found = codes_.find(static_cast<int>(language3[k]));
      if (found == codes_.end() || percent3[k] <= 0) continue;
      if (allowed != nullptr && std::find(allowed->begin(), allowed->end(), found->second) == allowed->end()) {
        continue;
      }
      // The comparison is strict, so on equal shares the earlier slot wins.
      if (!best || percent3[k] > best_share) {
        best = TextLanguageGuess{found->second, false};
        best_share = percent3[k];
      }
    }
    // CLD2's flag covers its whole result, not the language chosen here. If English has 60 percent
    // but only German with 30 is allowed, German is returned as not reliable.
    if (best) best->reliable = is_reliable && best_share >= kMinimumReliableShare;
    return best;
  }

 private:
  std::unordered_map<int, std::string> codes_;
};

}  // namespace

const TextLanguageIdentifier& cld2_text_language_identifier() {
  // Built on the first call; C++ guarantees that concurrent first calls construct it only once.
  static const Cld2Identifier identifier;
  return identifier;
}

}  // namespace vumo::audio_toolkit::text
