/*
 * Reduces a list of transcripts to one text and at most one language. The language is the first
 * transcript's, kept if all the others carry an equal one. The text grows piece by piece in list
 * order, and the two characters that meet at a seam decide, through one shared character set,
 * whether a space goes between them.
 */
#include "managers/transcription/chunked/join_transcripts.h"

#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include "base/text/unicode.h"

namespace vumo::transcription {
namespace {

// Built on the first call; the language makes this initialisation safe between threads, and
// freezing the set lets several threads read it afterwards. It is not deleted, so it stays valid
// during static destruction.
const icu::UnicodeSet& cjk_char_class() {
  static const icu::UnicodeSet* set = [] {
    UErrorCode status = U_ZERO_ERROR;
    auto* s = new icu::UnicodeSet(
        icu::UnicodeString(
            u"[\\p{Han}\\p{Hiragana}\\p{Katakana}\\p{Bopomofo}\\p{Thai}\\p{Lao}\\p{Khmer}\\p{Myanmar}"
            u"\\u3000-\\u303f\\uff00-\\uffef]"),
        status);
    if (U_FAILURE(status)) s->clear();  // the class is a constant; ICU without its data is the only way here
    s->freeze();
    return s;
  }();
  return *set;
}

char32_t last_char(std::string_view s) {
  // Without this guard, size() - 1 would wrap round on an empty view.
  if (s.empty()) return 0;
  std::size_t i = vumo::text::utf8_cut_point(s, s.size() - 1);
  return vumo::text::next_code_point(s, i);
}

char32_t first_char(std::string_view s) {
  std::size_t i = 0;
  return vumo::text::next_code_point(s, i);
}

}  // namespace

bool is_cjk_char(char32_t c) { return cjk_char_class().contains(static_cast<UChar32>(c)); }

JoinedTranscript join_transcripts(const std::vector<engine::Transcript>& transcripts) {
  JoinedTranscript out;
  if (!transcripts.empty() && transcripts.front().language) {
    const auto& first = *transcripts.front().language;
    bool same = true;
    for (const auto& t : transcripts) same = same && t.language && *t.language == first;
    if (same) out.language = first;
  }
  if (transcripts.size() == 1) {
    out.text = transcripts.front().text;
    return out;
  }
  for (const auto& t : transcripts) {
    const auto piece = vumo::text::trim_whitespace(t.text);
    if (piece.empty()) continue;
    // With "ok" and "。次" the last character 'k' is outside the class but '。' (U+3002) is inside,
    // so no space is added. The test for an empty out.text keeps blank leading transcripts from
    // causing a leading space.
    if (!out.text.empty() && !is_cjk_char(last_char(out.text)) && !is_cjk_char(first_char(piece))) out.text += ' ';
    out.text += piece;
  }
  return out;
}

}  // namespace vumo::transcription
