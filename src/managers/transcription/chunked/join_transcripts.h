// Joining the transcripts of several engine runs (the chunks of one long
// recording) into one text and one language.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine_binding/records.h"

namespace vumo::transcription {

struct JoinedTranscript {
  std::string text;
  // The language every transcript reported, when they all reported the same.
  std::optional<std::string> language;
  bool operator==(const JoinedTranscript&) const = default;
};

// One transcript is taken as it is. Several are trimmed, empty ones skipped,
// and the rest joined with one space, or with none where either side is a
// character of a script written without spaces (Chinese, Japanese kana,
// Thai, ...).
JoinedTranscript join_transcripts(const std::vector<engine::Transcript>& transcripts);

// Whether the character belongs to a script written without spaces between
// words: Han, Hiragana, Katakana, Bopomofo, Thai, Lao, Khmer, Myanmar, CJK
// symbols and punctuation, half- and full-width forms.
bool is_cjk_char(char32_t c);

}  // namespace vumo::transcription
