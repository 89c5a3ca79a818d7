/*
 * Makes test speech and scores what was recognised from it. Text goes through the shell to flite,
 * which leaves a WAV file; its data chunk is decoded to floats that can be padded with silence.
 * Reference and recognised text are each split into normalised words before the two lists are
 * compared. The functions share no state, so the only order is that a file is written before it is
 * read.
 */
#include "tests/support/speech.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace vumo::testing {

namespace fs = std::filesystem;

std::expected<void, std::string> speak_to_wav(std::string_view voice, std::string_view text, const fs::path& wav) {
  std::string command = "flite -voice ";
  command.append(voice).append(" -t '").append(text).append("' -o '").append(wav.string()).append("'");
  // A non-zero status covers both a shell that could not start and a flite run that failed.
  if (std::system(command.c_str()) != 0) return std::unexpected(command);
  return {};
}

std::vector<float> read_wav_samples(const fs::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out;
  std::size_t at = 12;  // past "RIFF", the size and "WAVE"
  while (at + 8 <= bytes.size()) {
    std::uint32_t size;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      // The chunk's stated size is capped by the bytes really there: a stated 1000 with 600 left
      // gives 300 samples. Halving also drops an odd last byte.
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
      out.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::int16_t s;
        std::memcpy(&s, bytes.data() + at + 8 + 2 * i, 2);
        // -32768 becomes exactly -1, and 32767 stays just below 1.
        out.push_back(float(s) / 32768.0f);
      }
      break;
    }
    // RIFF pads odd-sized chunks to an even length: a 5-byte chunk at 12 puts the next at 12 + 8 +
    // 5 + 1 = 26.
    at += 8 + std::size_t(size) + (size & 1);
  }
  return out;
}

std::vector<float> pad_with_silence(const std::vector<float>& samples, std::size_t each_side) {
  std::vector<float> padded(each_side, 0.0f);
  padded.insert(padded.end(), samples.begin(), samples.end());
  padded.insert(padded.end(), each_side, 0.0f);
  return padded;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string word;
  while (in >> word) {
    std::string clean;
    for (char c : word) {
      // The cast matters because isalnum and tolower are undefined for negative char values, such
      // as UTF-8 bytes where char is signed.
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
        clean += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    // A token of punctuation alone, such as "--", leaves nothing and is not counted as a word.
    if (!clean.empty()) out.push_back(std::move(clean));
  }
  return out;
}

std::size_t word_edit_distance(const std::vector<std::string>& reference, const std::vector<std::string>& heard) {
  // One row of the edit table is enough: after round i, row[j] is the distance from the first i
  // reference words to the first j heard ones. For {a, b} against {a, c} it goes 0 1 2, then 1 0
  // 1, then 2 1 1, so the answer is 1.
  std::vector<std::size_t> row(heard.size() + 1);
  for (std::size_t j = 0; j <= heard.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= reference.size(); ++i) {
    // Keeps the previous row's value at j - 1, which the loop has already overwritten by the time
    // a match or substitution needs it.
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= heard.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (reference[i - 1] == heard[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[heard.size()];
}

}  // namespace vumo::testing
