/*
 * Replaces runs of one to three words with the custom word whose key is nearest. Both sides are
 * reduced to keys first: those of the custom words carry the index of their word, while those of
 * the text's words are concatenated to form a window. At each position the window sizes compete
 * through their best score. The winner is written with edge punctuation and capitalisation taken
 * from the text, and the scan resumes behind it. No state outlives a call.
 */
#include "audio_toolkit/text/custom_words.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/text/unicode.h"

namespace vumo::audio_toolkit::text {

// Code points, classes and case mappings come from base's Unicode toolkit.
using namespace ::vumo::text;

namespace {

constexpr std::size_t kLargestWindow = 3;
constexpr std::size_t kLongestWindowKey = 50;
constexpr double kPhoneticFactor = 0.3;

// True for an empty string as well, so callers test for emptiness separately.
bool is_ascii_alnum(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

bool is_ascii_letters(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

bool is_capital(char32_t c) { return (c >= 'A' && c <= 'Z') || is_uppercase(c); }

// Expects lower case; capitals would fall into the default. '0' marks a separator that
// soundex_code removes later, whereas '\0' leaves no entry at all, so letters on both sides of an
// h or w become neighbours.
char soundex_digit(char c) {
  switch (c) {
    case 'b': case 'f': case 'p': case 'v': return '1';
    case 'c': case 'g': case 'j': case 'k': case 'q': case 's': case 'x': case 'z': return '2';
    case 'd': case 't': return '3';
    case 'l': return '4';
    case 'm': case 'n': return '5';
    case 'r': return '6';
    case 'h': case 'w': return '\0';  // dropped
    default: return '0';
  }
}

// The custom word with the capitalisation of the text's word: all capitals,
// a capital first letter, or as written.
std::string adapt_capitalisation(const std::string& custom_word, std::string_view text_word) {
  const std::u32string chars = decode_utf8(text_word);
  if (!chars.empty() && std::all_of(chars.begin(), chars.end(), is_capital)) {
    return to_upper_full(custom_word);
  }
  // Only the first letter changes and the rest stays as the custom word has it: "Ios" with "iOS"
  // gives "IOS".
  if (!chars.empty() && is_capital(chars.front())) {
    std::u32string word = decode_utf8(custom_word);
    if (word.empty()) return {};
    std::string first;
    append_utf8(first, word.front());
    const std::u32string upper = decode_utf8(to_upper_full(first));
    if (!upper.empty()) word.front() = upper.front();
    return encode_utf8(word);
  }
  return custom_word;
}

}  // namespace

std::string custom_word_key(std::string_view s) {
  std::string kept;
  for (char32_t c : decode_utf8(s)) {
    if (is_alphanumeric(c)) append_utf8(kept, c);
  }
  return to_lower_full(kept);
}

std::vector<std::pair<std::string, std::size_t>> custom_word_keys(const std::vector<std::string>& custom_words) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  for (std::size_t i = 0; i < custom_words.size(); ++i) {
    const std::string& word = custom_words[i];
    const std::string k1 = custom_word_key(word);
    // The index is stored because skipped words and second keys make positions in `keys` differ
    // from those in `custom_words`.
    if (!k1.empty() && is_ascii_alnum(k1)) keys.emplace_back(k1, i);
    if (word.find('&') != std::string::npos) {
      std::string spelled;
      for (char c : word) {
        if (c == '&') {
          // The spaces vanish again in custom_word_key, so "R&D" ends up as "randd", which is also
          // what the window "r and d" yields.
          spelled += " and ";
        } else {
          spelled += c;
        }
      }
      const std::string k2 = custom_word_key(spelled);
      if (!k2.empty() && is_ascii_alnum(k2) && k2 != k1) keys.emplace_back(k2, i);
    }
  }
  return keys;
}

std::pair<std::string_view, std::string_view> split_edge_punctuation(std::string_view word) {
  std::size_t first = std::string_view::npos;
  std::size_t last_end = 0;
  for (std::size_t i = 0; i < word.size();) {
    const std::size_t at = i;
    // next_code_point moves `i` past the character, so `at` is its first byte and `i` the byte
    // after it. In "«été»" this gives first = 2 and last_end = 7.
    if (is_alphanumeric(next_code_point(word, i))) {
      if (first == std::string_view::npos) first = at;
      last_end = i;
    }
  }
  if (first == std::string_view::npos) return {word, word};
  return {word.substr(0, first), word.substr(last_end)};
}

std::string soundex_code(std::string_view key) {
  if (key.empty()) return {};
  std::string entries(1, key.front());
  for (char c : key.substr(1)) {
    const char digit = soundex_digit(c);
    if (digit != '\0') entries += digit;
  }
  std::string collapsed;
  // Zeros must still be present here: they keep equal digits apart across a vowel. "dated" becomes
  // "d0303" and then "d33", while "ashcraft" becomes "a226013", "a26013" and finally "a2613".
  for (char c : entries) {
    if (collapsed.empty() || collapsed.back() != c) collapsed += c;
  }
  std::string code(1, collapsed.front());
  for (char c : std::string_view(collapsed).substr(1)) {
    if (c != '0') code += c;
  }
  return code;
}

// Keeps a single row of the distance table. While row `i` is filled, row[j] still holds the value
// of the previous row, row[j - 1] already the new one, and `diagonal` the previous row's value at
// j - 1, saved before it was overwritten.
std::size_t levenshtein(std::u32string_view a, std::u32string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string correct_custom_words(std::string_view text, const std::vector<std::string>& custom_words,
                                 double threshold) {
  const auto keys = custom_word_keys(custom_words);
  // Parallel to `keys`: the entry at k is the decoded key of keys[k].
  std::vector<std::u32string> key_chars;
  key_chars.reserve(keys.size());
  for (const auto& [key, index] : keys) key_chars.push_back(decode_utf8(key));

  const auto words = split_whitespace(text);
  std::vector<std::string> word_keys;
  word_keys.reserve(words.size());
  for (auto word : words) word_keys.push_back(custom_word_key(word));

  std::vector<std::string> out;
  for (std::size_t p = 0; p < words.size();) {
    struct Candidate {
      std::size_t index;
      std::size_t size;
      double score;
    };
    std::optional<Candidate> candidate;
    // Larger windows go first, and a later one must score strictly lower to displace the
    // candidate, so ties go to the larger window.
    for (std::size_t n = kLargestWindow; n >= 1; --n) {
      if (p + n > words.size()) continue;
      bool group_broken = false;
      for (std::size_t k = p; k + 1 < p + n; ++k) {
        // Trailing punctuation on any word but the last breaks the group. A word without letters
        // or digits counts too, since its second part is the whole word.
        if (!split_edge_punctuation(words[k]).second.empty()) group_broken = true;
      }
      if (group_broken) continue;
      std::string window_key;
      for (std::size_t k = p; k < p + n; ++k) window_key += word_keys[k];
      if (window_key.empty() || !is_ascii_alnum(window_key)) continue;
      const std::u32string window_chars = decode_utf8(window_key);
      if (window_chars.size() > kLongestWindowKey) continue;
      const bool window_letters = is_ascii_letters(window_key);
      const std::string window_soundex = window_letters ? soundex_code(window_key) : std::string();

      std::optional<std::size_t> best;
      double best_score = std::numeric_limits<double>::max();
      for (std::size_t k = 0; k < keys.size(); ++k) {
        const auto lw = static_cast<double>(window_chars.size());
        const auto lk = static_cast<double>(key_chars[k].size());
        const double longer = std::max(lw, lk);
        const double difference = lw > lk ? lw - lk : lk - lw;
        // Lengths may differ by 2 or a quarter of the longer, whichever is greater: 12 against 9
        // passes (3 is not above 3.0), 10 against 7 does not (3 is above 2.5).
        if (difference > std::max(2.0, 0.25 * longer)) continue;
        double score = longer == 0.0 ? 1.0 : static_cast<double>(levenshtein(window_chars, key_chars[k])) / longer;
        const std::string& key = keys[k].first;
        // "kubernetis" against "kubernetes" has one edit in ten characters, 0.1; both codes are
        // "k16532", so the score drops to 0.03.
        if (window_letters && !key.empty() && is_ascii_letters(key) && soundex_code(key) == window_soundex) {
          score *= kPhoneticFactor;
        }
        // Both comparisons are strict: a threshold of 0 replaces nothing, and among equal scores
        // the earlier key stays.
        if (score < threshold && score < best_score) {
          best = keys[k].second;
          best_score = score;
        }
      }
      if (best && (!candidate || best_score < candidate->score)) candidate = Candidate{*best, n, best_score};
    }
    if (!candidate) {
      out.emplace_back(words[p]);
      ++p;
      continue;
    }
    const std::string_view first_word = words[p];
    const std::string_view last_word = words[p + candidate->size - 1];
    // Only the outer edges survive; a leading part on a later word is lost, as in "chat (gpt)"
    // becoming "ChatGPT)".
    std::string replacement(split_edge_punctuation(first_word).first);
    replacement += adapt_capitalisation(custom_words[candidate->index], first_word);
    replacement += split_edge_punctuation(last_word).second;
    out.push_back(std::move(replacement));
    p += candidate->size;
  }
  return join_words(out);
}

}  // namespace vumo::audio_toolkit::text
