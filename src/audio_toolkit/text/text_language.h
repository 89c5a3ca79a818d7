// Identification of the language of a text (not of speech).
//
// The clean-up asks it which language a transcript is in when nothing else
// says so; the answer only steers which filler words are removed and whether
// Chinese text is converted. Languages are named by their ISO 639-3 codes,
// with Mandarin Chinese as "cmn".
//
// Thread safety: `identify` and `knows` may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::audio_toolkit::text {

struct TextLanguageGuess {
  std::string iso639_3;
  bool reliable = false;
};

class TextLanguageIdentifier {
 public:
  virtual ~TextLanguageIdentifier() = default;
  // Whether the identifier can recognise the language.
  virtual bool knows(std::string_view iso639_3) const = 0;
  // The language of the text among `allowed` (every language it knows when
  // null), or nothing when it finds none.
  virtual std::optional<TextLanguageGuess> identify(std::string_view text,
                                                    const std::vector<std::string>* allowed) const = 0;
};

// Compact Language Detector 2 with its answer filtered to the allowed set: the
// allowed language with the largest share of the text, reliable when CLD2
// calls its result reliable and that language holds at least half the text.
const TextLanguageIdentifier& cld2_text_language_identifier();

}  // namespace vumo::audio_toolkit::text
