/*
 * Cleans up a transcript in separate passes over UTF-8 text: filler removal, collapse of repeated
 * words and collapse of whitespace runs. For fillers, the word list comes from the user or from
 * the language, each word becomes a regular expression, and each expression runs over what the one
 * before it left. That work happens in ICU's UTF-16 strings, with one conversion on the way in and
 * one on the way out. Removing a word leaves the spaces around it, so the whitespace pass has to
 * come later to close the gaps.
 */
#include "audio_toolkit/text/filler_words.h"

#include <cctype>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/text/unicode.h"

namespace vumo::audio_toolkit::text {

// Code points, classes and case mappings come from base's Unicode toolkit.
using namespace ::vumo::text;

namespace {

constexpr std::array<std::string_view, 3> kEnglishExtras = {"um", "ah", "eh"};
constexpr std::array<std::string_view, 2> kGermanExtras = {"äh", "ähm"};
constexpr std::array<std::string_view, 1> kFrenchExtras = {"euh"};

// Malformed UTF-8 becomes U+FFFD instead of failing. ICU lengths are 32-bit, so the text must stay
// below 2 GiB.
icu::UnicodeString to_unicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

bool is_upper_letter(UChar32 c) { return (c >= 'A' && c <= 'Z') || u_isUUppercase(c); }

bool is_alnum(UChar32 c) {
  return is_alphanumeric(static_cast<char32_t>(c));
}

// Whether a capital of a removed word moves on: the output so far is empty or
// blank, or ends (before trailing whitespace) with a sentence end.
bool at_sentence_start(const icu::UnicodeString& out) {
  // Steps back by code point, not by UTF-16 unit, so a character stored as a surrogate pair is
  // read and skipped whole.
  std::int32_t end = out.length();
  while (end > 0) {
    const UChar32 c = out.char32At(end - 1);
    if (!u_isUWhiteSpace(c)) break;
    end = out.moveIndex32(end, -1);
  }
  if (end == 0) return true;
  const UChar32 last = out.char32At(end - 1);
  return last == '.' || last == '!' || last == '?' || last == 0x2026;
}

// Appends a segment; with a pending capital, its first letter or digit takes
// its full upper-case mapping and the request is served.
void append_capitalised(icu::UnicodeString& out, const icu::UnicodeString& segment, bool& capitalise) {
  if (!capitalise) {
    out.append(segment);
    return;
  }
  // Punctuation and spaces before the first letter or digit are passed over and copied unchanged:
  // " hello" becomes " Hello".
  for (std::int32_t i = 0; i < segment.length(); i = segment.moveIndex32(i, 1)) {
    const UChar32 c = segment.char32At(i);
    if (!is_alnum(c)) continue;
    const std::int32_t next = segment.moveIndex32(i, 1);
    out.append(segment, 0, i);
    icu::UnicodeString one;
    one.append(c);
    // The string form of the mapping can grow ("ß" gives "SS"), which is why the segment is put
    // together from three pieces. The root locale keeps the result independent of the machine's
    // language settings.
    out.append(one.toUpper(icu::Locale::getRoot()));
    out.append(segment, next, segment.length() - next);
    capitalise = false;
    return;
  }
  // Nothing here could take the capital, so the request stays pending for the next segment.
  out.append(segment);
}

// Copies the text between matches into a new string and drops the matches. For "uh" on "Uh,
// hello.", the match covers units 0 to 3 and the output is still empty, so a capital is pending
// and the tail " hello." is appended as " Hello.". The matcher reads `text` in place, so `text`
// must stay alive and unchanged until the end.
icu::UnicodeString remove_one_pattern(const icu::UnicodeString& text, icu::RegexPattern& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
  if (U_FAILURE(status)) throw std::runtime_error(std::string("regex matcher: ") + u_errorName(status));
  icu::UnicodeString out;
  bool capitalise = false;
  std::int32_t previous_end = 0;
  while (matcher->find(status) && U_SUCCESS(status)) {
    const std::int32_t start = matcher->start(status);
    const std::int32_t end = matcher->end(status);
    append_capitalised(out, icu::UnicodeString(text, previous_end, start - previous_end), capitalise);
    const bool starts_upper = end > start && is_upper_letter(text.char32At(start));
    // Must follow the append above, because the sentence test looks at the output up to this
    // match. A capital already pending survives a lower-case match: "Uh, uh, so" gives "  So".
    capitalise = capitalise || (starts_upper && at_sentence_start(out));
    previous_end = end;
  }
  // The search also stops on an error, so the status tells a failure apart from the last match.
  if (U_FAILURE(status)) throw std::runtime_error(std::string("regex search: ") + u_errorName(status));
  append_capitalised(out, icu::UnicodeString(text, previous_end), capitalise);
  return out;
}

// On failure the status is set and the pointer may be null, so callers check before use.
std::unique_ptr<icu::RegexPattern> compile(std::string_view pattern, UErrorCode& status) {
  UParseError parse_error;
  return std::unique_ptr<icu::RegexPattern>(icu::RegexPattern::compile(to_unicode(pattern), 0, parse_error, status));
}

}  // namespace

std::span<const std::string_view> extra_filler_words(std::optional<std::string_view> language_code) {
  if (!language_code) return {};
  // Without a separator the search gives npos and substr keeps the whole code.
  const std::string_view primary = language_code->substr(0, language_code->find_first_of("-_"));
  if (primary == "en") return kEnglishExtras;
  if (primary == "de") return kGermanExtras;
  if (primary == "fr") return kFrenchExtras;
  return {};
}

FillerWords filler_words_for(const std::optional<std::vector<std::string>>& custom_filler_words,
                             std::optional<std::string_view> language_code) {
  FillerWords list;
  // A list that is present but empty still counts as the user's own, so nothing is removed.
  if (custom_filler_words) {
    list.words = *custom_filler_words;
    list.user_list = true;
    return list;
  }
  for (auto word : kBuiltinFillerWords) list.words.emplace_back(word);
  for (auto word : extra_filler_words(language_code)) list.words.emplace_back(word);
  return list;
}

// Builds the expression byte by byte: "a.b*" gives (?i)\ba\.b\*\b[,.]?. Letters and digits stay
// bare because a backslash would give many of them a special meaning, and bytes from 0x80 up stay
// bare so that UTF-8 sequences are not split.
std::string filler_pattern(std::string_view word) {
  std::string pattern = "(?i)\\b";
  for (char ch : word) {
    const auto byte = static_cast<unsigned char>(ch);
    // Every ASCII character other than a letter, digit or space is escaped,
    // which covers all of the regular expression's metacharacters.
    if (byte < 0x80 && !std::isalnum(byte) && ch != ' ') pattern += '\\';
    pattern += ch;
  }
  // At most one mark goes with the word, so "Hmm..." leaves "..".
  pattern += "\\b[,.]?";
  return pattern;
}

std::string remove_filler_words(std::string_view text, const FillerWords& fillers) {
  icu::UnicodeString current = to_unicode(text);
  for (const auto& word : fillers.words) {
    // A blank word would match at every word boundary and eat the text's
    // punctuation and spaces; it names no filler, so it is skipped.
    if (fillers.user_list && trim_whitespace(word).empty()) continue;
    UErrorCode status = U_ZERO_ERROR;
    auto pattern = compile(filler_pattern(word), status);
    if (U_FAILURE(status) || !pattern) {
      if (fillers.user_list) continue;
      throw std::runtime_error(std::string("built-in filler pattern failed to compile: ") + u_errorName(status));
    }
    current = remove_one_pattern(current, *pattern);
  }
  return to_utf8(current);
}

std::string collapse_repeated_words(std::string_view text) {
  const auto words = split_whitespace(text);
  // Blank text comes back as it was, not as an empty string.
  if (words.empty()) return std::string(text);
  std::vector<std::string> lower;
  lower.reserve(words.size());
  // Kept index for index beside the words: comparisons use the lower-case form, output uses the
  // original spelling.
  for (auto word : words) lower.push_back(to_lower_full(word));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size();) {
    bool letters_only = true;
    for (char32_t c : decode_utf8(lower[i])) {
      if (!is_alphabetic(c)) {
        letters_only = false;
        break;
      }
    }
    std::size_t run = 1;
    if (letters_only) {
      while (i + run < words.size() && lower[i + run] == lower[i]) ++run;
    }
    out.emplace_back(words[i]);
    // A run of two advances by one, so the second copy is written on the next turn. "a a a a b"
    // has a run of four, writes one "a" and jumps to index 4.
    i += run >= 3 ? run : 1;
  }
  return join_words(out);
}

std::string collapse_whitespace_runs(std::string_view text) {
  static std::once_flag once;
  static std::unique_ptr<icu::RegexPattern> pattern;
  // Compiled once and then shared by all threads, while each call makes its own matcher. A null
  // pattern records a failed compile, so every later call throws too.
  std::call_once(once, [] {
    UErrorCode status = U_ZERO_ERROR;
    pattern = compile("\\p{White_Space}{2,}", status);
    if (U_FAILURE(status)) pattern.reset();
  });
  if (!pattern) throw std::runtime_error("whitespace pattern failed to compile");
  UErrorCode status = U_ZERO_ERROR;
  // The matcher reads the input in place: it must outlive the matcher.
  const icu::UnicodeString input = to_unicode(text);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
  if (U_FAILURE(status)) throw std::runtime_error(std::string("regex matcher: ") + u_errorName(status));
  const icu::UnicodeString replaced = matcher->replaceAll(icu::UnicodeString(u" "), status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("regex replace: ") + u_errorName(status));
  return to_utf8(replaced);
}

bool has_alphanumeric(std::string_view text) {
  for (char32_t c : decode_utf8(text)) {
    if (is_alphanumeric(c)) return true;
  }
  return false;
}

}  // namespace vumo::audio_toolkit::text
