/*
 * Finds the user's system languages, and turns language tags into comparable codes and English
 * names. The system's answer is read once into a process-wide cell, which the start-up log also
 * reads. Code helpers build on each other: `normalize_language_code` lower-cases and calls
 * `canonical_language_code`, and `language_display_name` looks the result up in the overrides and
 * then in the ISO 639 table.
 */
#include "system_languages/system_languages.h"

#include <array>
#include <utility>

#include "base/log/log.h"
#include "base/sync/once_cell.h"
#include "base/text/debug_format.h"
#include "system_languages/iso639_table.h"

namespace vumo::languages {
namespace {

constexpr std::string_view kLogTarget = "vumo_app_lib::system_languages";

struct Alias {
  std::string_view code;
  std::string_view canonical;
};
constexpr std::array<Alias, 4> kLanguageCodeAliases = {{
    {"no", "nb"}, {"tl", "fil"}, {"iw", "he"}, {"jw", "jv"},
}};

constexpr std::array<Alias, 6> kDisplayNameOverrides = {{
    {"el", "Greek"}, {"ht", "Haitian Creole"}, {"nb", "Norwegian"},
    {"pa", "Punjabi"}, {"ps", "Pashto"}, {"yue", "Cantonese"},
}};

// Slot of a code made only of lower-case ASCII letters, or -1.
long letter_slot(std::string_view code) {
  // Reads the code as a number in base 26 with "a" as 0: "nb" gives 13 * 26 + 1 = 339.
  long n = 0;
  for (char c : code) {
    if (c < 'a' || c > 'z') return -1;
    n = n * 26 + (c - 'a');
  }
  return n;
}

std::string debug_list(const std::vector<std::string>& tags) {
  text::DebugList out;
  for (const auto& tag : tags) out.entry(text::debug_str(tag));
  return out.finish();
}

OnceCell<SystemLanguages> g_system_languages;

}  // namespace

const Iso639Row* iso639_by_alpha3(std::string_view code) {
  // The length has to be checked before the slot is computed, because "a", "aa" and "aaa" all give
  // slot 0.
  if (code.size() != 3) return nullptr;
  long slot = letter_slot(code);
  if (slot < 0 || kIso639Index3[slot] == 0) return nullptr;
  // The index holds row number + 1, so that 0 can mean no row; the 1 comes off again here.
  return &kIso639Rows[kIso639Index3[slot] - 1];
}

const Iso639Row* iso639_by_alpha2(std::string_view code) {
  if (code.size() != 2) return nullptr;
  long slot = letter_slot(code);
  if (slot < 0 || kIso639Index2[slot] == 0) return nullptr;
  return &kIso639Rows[kIso639Index2[slot] - 1];
}

SystemLanguages system_languages(platform::SystemValues& system) {
  auto preferred = system.preferred_languages();
  // An empty list counts as no answer, just like an error, but the two get different notes below.
  if (preferred && !preferred->empty()) return {std::move(*preferred), std::nullopt};
  SystemLanguages out;
  out.tags = system.display_languages();
  if (!preferred)
    out.fallback_note = "Couldn't read the system's preferred languages (" + preferred.error() +
                        "); using the display languages";
  else
    out.fallback_note = "The system listed no preferred languages; using the display languages";
  return out;
}

SystemLanguagesCell SYSTEM_LANGUAGES;

const SystemLanguages& SystemLanguagesCell::get() {
  // The first call reads the system; later calls return the same object, so changes to the
  // environment after that are not seen.
  return g_system_languages.get_or_init([] { return system_languages(platform::system_values()); });
}

void log_system_languages() {
  const SystemLanguages& langs = SYSTEM_LANGUAGES.get();
  if (langs.fallback_note) log::warn(kLogTarget, "{}", *langs.fallback_note);
  // Asked first so that the list is not formatted when nobody will see it.
  if (log::enabled(log::Level::Info, kLogTarget))
    log::info(kLogTarget, "System languages: {}", debug_list(langs.tags));
}

std::string_view canonical_language_code(std::string_view tag) {
  // Without a separator `find_first_of` gives `npos`, and `substr` then takes the whole tag. The
  // result views either `tag` or a constant, so it must not outlive the caller's text.
  std::string_view primary = tag.substr(0, tag.find_first_of("-_"));
  for (const auto& alias : kLanguageCodeAliases)
    if (primary == alias.code) return alias.canonical;
  return primary;
}

std::string normalize_language_code(std::string_view tag) {
  std::string lower(tag);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Copied into a string because the view may point into `lower`, which ends with this function.
  return std::string(canonical_language_code(lower));
}

std::string language_display_name(std::string_view code) {
  std::string normalized = normalize_language_code(code);
  // Picks the table by the length after normalising: "tl" has become "fil" by now and is looked up
  // among the three-letter codes.
  if (normalized.size() == 2) {
    for (const auto& entry : kDisplayNameOverrides)
      if (normalized == entry.code) return std::string(entry.canonical);
    if (const Iso639Row* row = iso639_by_alpha2(normalized)) return row->name;
  } else if (normalized.size() == 3) {
    if (normalized == "yue") return "Cantonese";
    if (const Iso639Row* row = iso639_by_alpha3(normalized)) return row->name;
  }
  // Reached by codes of other lengths and by codes without a row, such as "qq".
  return normalized;
}

}  // namespace vumo::languages
