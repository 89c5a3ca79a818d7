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
#include <memory>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file/file.h"

namespace vumo::audio {

// The most samples the two 32-bit size fields of the header can describe:
// 36 + 2 x samples must fit in an unsigned 32-bit number.
inline constexpr std::uint64_t kMaxWavSamples = 2'147'483'629;

// A recording written as its samples arrive, in the canonical layout: the
// header first with both size fields 0, the samples through an 8 KiB buffer,
// the two sizes set by `finish`. It holds nothing but that buffer, whatever
// the length of the recording, so a long import never sits in memory whole.
//
//   auto writer = WavWriter::start(std::move(fd));
//   writer->append(block);   // as often as blocks come
//   writer->finish();        // sizes set, file closed
//
// A failed `append` leaves the file with best-effort sizes for the caller to
// delete or keep; the writer is done then.
class WavWriter {
 public:
  // Takes an empty file opened for writing and puts the header in the buffer.
  static WavWriter start(file::FileDescriptor fd);

  // Appends samples. Refuses a sample beyond `kMaxWavSamples` with
  // "recording too long for a WAV file: ..." (nothing of that block is kept).
  std::expected<void, std::string> append(std::span<const float> samples);
  // Writes out the buffer, sets both sizes and closes the file.
  std::expected<void, std::string> finish();
  std::uint64_t samples() const { return data_bytes_ / 2; }

 private:
  explicit WavWriter(file::FileDescriptor fd);
  std::expected<void, std::string> flush();

  file::FileDescriptor fd_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t used_ = 0;
  std::uint64_t data_bytes_ = 0;
};

// Reads a recording's samples in order, a block at a time, so that a long
// recording never sits in memory whole: 16-bit PCM, each sample divided by
// 32767 (the inverse of the writer's scale). The count is the header's data
// size over 2; channels and rate are not checked (recordings are mono
// 16 kHz).
class WavSampleReader {
 public:
  // Opens `path` and reads its header; the reader's or the system's text.
  static std::expected<WavSampleReader, std::string> open(const std::filesystem::path& path);
  std::uint64_t total() const { return total_; }
  std::uint64_t left() const { return total_ - read_; }
  // The next `count` samples, fewer only at the end; a file shorter than its
  // header says fails with the system's text.
  std::expected<std::vector<float>, std::string> read(std::size_t count);

 private:
  WavSampleReader(file::FileDescriptor fd, std::uint64_t data_offset, std::uint64_t total)
      : fd_(std::move(fd)), data_offset_(data_offset), total_(total) {}
  file::FileDescriptor fd_;
  std::uint64_t data_offset_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t read_ = 0;
};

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
