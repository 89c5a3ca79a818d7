// The user's system languages and the language-code helpers the whole
// program compares codes with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/system_values.h"

namespace vumo::languages {

struct SystemLanguages {
  // Language tags as the system gives them, most preferred first, not
  // normalised ("en-US", "zh-Hans-CN").
  std::vector<std::string> tags;
  // Why the display languages stand in for the preferred languages, if they do.
  std::optional<std::string> fallback_note;
};

// Reads the user's languages: the preferred languages, or the display
// languages with a note when the preferred ones cannot be read or are empty.
SystemLanguages system_languages(platform::SystemValues& system);

// The process's system languages, computed on first use and never changed.
class SystemLanguagesCell {
 public:
  const SystemLanguages& get();
};
extern SystemLanguagesCell SYSTEM_LANGUAGES;

// Writes the start-up lines: the fallback note (warn), then
// "System languages: [...]" (info).
void log_system_languages();

// The primary subtag of `tag` (text before the first "-" or "_"), with the
// legacy codes no, tl, iw and jw replaced by nb, fil, he and jv (exact,
// case-sensitive). Allocates nothing.
std::string_view canonical_language_code(std::string_view tag);

// `canonical_language_code` of the tag with its ASCII letters lower-cased.
std::string normalize_language_code(std::string_view tag);

// The English name of a language code or tag ("Norwegian", "Cantonese",
// "Modern Greek"), or the normalised code when no table knows it.
std::string language_display_name(std::string_view code);

}  // namespace vumo::languages
