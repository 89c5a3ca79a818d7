// The WAV input of the headless file transcription: the header check and
// the sample reading, with the texts that follow the colon in the command
// line's error lines.
//
// Only 16 kHz mono 16-bit integer PCM is transcribed; other layouts are
// described (rate, channels, width, Int or Float) so the caller can say what
// it got.
//
// Thread safety: plain blocking functions without shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vumo::cli {

enum class WavSampleFormat : std::uint8_t { Int, Float };

struct WavSpec {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;
  WavSampleFormat sample_format = WavSampleFormat::Int;
  std::uint64_t data_offset = 0;  // byte offset of the first sample
  std::uint32_t data_bytes = 0;   // as the data chunk declares

  // 16000 Hz, one channel, 16-bit integers.
  bool is_transcribable() const;
};

// "Int" or "Float".
const char* sample_format_name(WavSampleFormat format);

// Opens `path` and reads its RIFF/WAVE header (format tags 1 integer PCM,
// 3 float and 0xFFFE extensible with either subformat; chunks in any order,
// unknown chunks skipped). The error is the system's text when the file
// cannot be opened, else what is wrong with the header.
std::expected<WavSpec, std::string> read_wav_spec(const std::filesystem::path& path);

// Reads the 16-bit samples that `spec` declares from `path` (opened anew),
// each as s / 32767. A data chunk that ends before its declared length gives
// "Failed to read enough bytes.".
std::expected<std::vector<float>, std::string> read_wav_samples(const std::filesystem::path& path,
                                                                const WavSpec& spec);

}  // namespace vumo::cli
