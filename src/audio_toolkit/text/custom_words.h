// Correction of transcribed words to the user's custom words.
//
// A word, or a group of two or three adjacent words, is replaced by a custom
// word when their letters and digits are close enough to it (normalised edit
// distance, with a bonus for equal Soundex codes), keeping the punctuation
// around the group and adapting the custom word's capitalisation to the text.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vumo::audio_toolkit::text {

// The letters and digits of `s` in their full lower-case mapping; everything
// else is dropped ("Open-AI" -> "openai", "R&D" -> "rd").
std::string custom_word_key(std::string_view s);

// (key, index of the custom word) pairs in list order. Only keys of ASCII
// letters and digits take part; a word with "&" also gets the key with "and"
// in its place ("R&D" -> "rd", "randd").
std::vector<std::pair<std::string, std::size_t>> custom_word_keys(const std::vector<std::string>& custom_words);

// The characters before the first and after the last letter or digit of a
// word; a word without any gives the whole word for both.
std::pair<std::string_view, std::string_view> split_edge_punctuation(std::string_view word);

// The Soundex variant the comparison uses: the first character as it is,
// then the digits of the following ones with h and w dropped, equal
// neighbours collapsed and vowels removed; neither padded nor cut
// ("robert" -> "r163", "pfister" -> "p1236").
std::string soundex_code(std::string_view key);

// Edit distance (insertions, deletions, substitutions) over characters.
std::size_t levenshtein(std::u32string_view a, std::u32string_view b);

// The text with words corrected to `custom_words`, its words joined by
// single spaces. Only a score strictly below `threshold` replaces.
std::string correct_custom_words(std::string_view text, const std::vector<std::string>& custom_words,
                                 double threshold);

}  // namespace vumo::audio_toolkit::text
