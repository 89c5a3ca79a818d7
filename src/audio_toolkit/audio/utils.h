// Recordings on disk: 16 kHz mono 16-bit PCM WAV files.
//
// Every recording the application keeps (a dictation's samples, an imported
// file's decoded samples) is written by `save_wav_file` in one canonical
// layout: a 44-byte RIFF/WAVE header ("fmt " chunk of 16 bytes, integer PCM,
// one channel, 16000 Hz, 16 bits) followed directly by the samples. Every
// reader of recordings relies on that layout.
//
// Samples are the application's form: mono 32-bit float at 16 000 Hz,
// nominally in [-1, 1]. Each one becomes trunc(clamp(x * 32767, -32768,
// 32767)); NaN becomes 0.
//
// Thread safety: plain blocking functions without shared state. Calls on
// different paths may run concurrently; two writers on one path are not
// coordinated.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace vumo::audio {

// The most samples the two 32-bit size fields of the header can describe:
// 36 + 2 x samples must fit in an unsigned 32-bit number.
inline constexpr std::uint64_t kMaxWavSamples = 2'147'483'629;

// Writes `samples` to `path`, creating the file or truncating and replacing
// an existing one. Input longer than `kMaxWavSamples` is refused before the
// file is touched. A write failure part-way leaves the partial file on disk
// (with best-effort sizes) for the caller to delete or keep. Failures are
// returned, never logged; success logs "Saved WAV file: " at debug level.
std::expected<void, std::string> save_wav_file(const std::filesystem::path& path,
                                               std::span<const float> samples);

// Writes `samples` to a new file named `stem` + ".wav" in `folder`, never
// replacing an existing file: on a clash the name gets a suffix ("stem-1.wav",
// "stem-2.wav", ...). Returns the path that was written. Used for recordings
// named after the time, where two recordings in the same second must both
// survive. On a write failure the new file is removed.
std::expected<std::filesystem::path, std::string> save_new_wav_file(
    const std::filesystem::path& folder, std::string_view stem, std::span<const float> samples);

// Reads the header of the WAV file at `path` and checks that it declares
// exactly `expected_samples` samples. Errors: the reader's own texts, or
// "WAV sample count mismatch: expected N, got M".
std::expected<void, std::string> verify_wav_file(const std::filesystem::path& path,
                                                 std::uint64_t expected_samples);

inline constexpr std::uint16_t kWavFormatPcm = 1;
inline constexpr std::uint16_t kWavFormatFloat = 3;
inline constexpr std::uint16_t kWavFormatExtensible = 0xFFFE;

// What the header of a WAV file declares.
struct WavHeader {
  // 1 = integer PCM, 3 = float; for the extensible layout, the format tag of
  // its subformat.
  std::uint16_t format = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint32_t data_bytes = 0;
  std::uint64_t data_offset = 0;  // byte offset of the first sample
  // Sample frames the data chunk holds.
  std::uint64_t sample_count() const;
};

// Parses the RIFF/WAVE header of `path` (any chunk order, unknown chunks
// skipped) without reading the sample data.
std::expected<WavHeader, std::string> read_wav_header(const std::filesystem::path& path);
// The same for a file the caller has opened (read with pread: the file
// offset is left as it was).
std::expected<WavHeader, std::string> read_wav_header(int fd);

}  // namespace vumo::audio
