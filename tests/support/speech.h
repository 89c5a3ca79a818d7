// Speech for recognition tests: sentences spoken by flite's voices into WAV
// files, read back as samples, and scored word by word against the text.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::testing {

// Speaks `text` with flite's `voice` (such as "slt", "rms" or "awb") into a
// 16 kHz, 16-bit mono WAV file at `wav`. On failure, the command that failed.
// `text` must not hold a single quote.
std::expected<void, std::string> speak_to_wav(std::string_view voice, std::string_view text,
                                              const std::filesystem::path& wav);

// The samples of a 16-bit mono PCM WAV file as floats in [-1, 1): the chunks
// are walked to the "data" chunk. Empty when the file cannot be read or has
// no data chunk.
std::vector<float> read_wav_samples(const std::filesystem::path& wav);

// `samples` with `each_side` samples of digital silence before and after
// (8000 = half a second at 16 kHz, as a dictation would have).
std::vector<float> pad_with_silence(const std::vector<float>& samples, std::size_t each_side = 8000);

// The words of `text` in lower case, keeping only letters, digits and
// apostrophes, so that punctuation and capitals do not count as errors.
std::vector<std::string> words_of(std::string_view text);

// Word-level edit distance: the substitutions, insertions and deletions that
// turn `reference` into `heard`.
std::size_t word_edit_distance(const std::vector<std::string>& reference, const std::vector<std::string>& heard);

}  // namespace vumo::testing
