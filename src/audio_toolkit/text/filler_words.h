// Filler-word removal, repeated-word collapse and the final whitespace
// clean-up of a transcript.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::audio_toolkit::text {

// Removed from every transcript unless the user keeps a list of their own.
inline constexpr std::array<std::string_view, 13> kBuiltinFillerWords = {
    "uh", "uhm", "umm", "uhh", "uhhh", "ehh", "ehm", "ahm", "hmm", "hm", "mmm", "хм", "ммм"};

// The extra filler words of a language, by its primary subtag compared byte
// for byte ("en-GB" gets the English ones, "EN" none).
std::span<const std::string_view> extra_filler_words(std::optional<std::string_view> language_code);

// The words to remove: the user's own list when there is one (nothing added),
// else the built-in words followed by the language's extra words.
struct FillerWords {
  std::vector<std::string> words;
  bool user_list = false;
};
FillerWords filler_words_for(const std::optional<std::vector<std::string>>& custom_filler_words,
                             std::optional<std::string_view> language_code);

// The regular expression of one filler word: the word (metacharacters
// escaped) as a whole word in any letter case, with one comma or full stop
// right after it.
std::string filler_pattern(std::string_view word);

// Removes every filler word, one pattern after the other. A removed word that
// starts a sentence (upper-case, at the start or after ".", "!", "?" or "…")
// passes its capital to the next letter or digit. A user's word whose
// pattern does not compile is skipped; a built-in one throws.
std::string remove_filler_words(std::string_view text, const FillerWords& fillers);

// A word repeated three or more times in a row (compared in lower case) is
// kept once; words with a character that is not a letter never collapse.
// The words come back joined by single spaces.
std::string collapse_repeated_words(std::string_view text);

// Every run of two or more whitespace characters becomes one space.
std::string collapse_whitespace_runs(std::string_view text);

// True when the text holds at least one letter or digit.
bool has_alphanumeric(std::string_view text);

}  // namespace vumo::audio_toolkit::text
