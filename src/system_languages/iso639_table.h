// The ISO 639 name table, generated at build time from Debian's iso-codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vumo::languages {

struct Iso639Row {
  const char* alpha3;  // ISO 639-3 code
  const char* alpha2;  // ISO 639-1 code, or "" when the standard assigns none
  const char* name;    // English reference name without parenthesised qualifiers
};

extern const Iso639Row kIso639Rows[];
extern const std::size_t kIso639RowCount;
extern const std::size_t kIso639Alpha2Count;
// One slot per possible code of lower-case letters: row number + 1, or 0.
extern const std::uint16_t kIso639Index3[26 * 26 * 26];
extern const std::uint16_t kIso639Index2[26 * 26];

// The row of a code of exactly three (or two) lower-case ASCII letters.
const Iso639Row* iso639_by_alpha3(std::string_view code);
const Iso639Row* iso639_by_alpha2(std::string_view code);

}  // namespace vumo::languages
