/*
 * Converts float recordings to 16-bit WAV files and reads them back. Both save functions check the
 * length, open the file and hand it to a WavWriter, which queues a header with zero sizes,
 * converts samples into a small buffer and flushes it when full; finishing flushes the rest and
 * then patches the two size fields in place. On the way back, the header parser walks the chunks
 * to find the format and the data offset, and the sample reader uses that offset for positioned
 * block reads. Failures travel up as text in std::expected.
 */
#include "audio_toolkit/audio/utils.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/core.h>

#include "base/file/file.h"
#include "base/file/os_error.h"
#include "base/log/log.h"
#include "base/text/debug_format.h"

namespace vumo::audio {
namespace {

constexpr std::string_view kLogTarget = "vumo_app_lib::audio_toolkit::audio::utils";
// 12 bytes of RIFF preamble, 8 + 16 for the format chunk and 8 for the data chunk's own header.
constexpr std::size_t kHeaderBytes = 44;
// The first fill shares this space with the header, so it takes (8192 - 44) / 2 = 4074 samples;
// later fills take 4096. The size must stay even and larger than the header.
constexpr std::size_t kBufferBytes = 8 * 1024;

void put_u16(unsigned char* at, std::uint16_t v) {
  at[0] = static_cast<unsigned char>(v);
  at[1] = static_cast<unsigned char>(v >> 8);
}

// Shifting out the bytes fixes the order as little-endian whatever the host's own order is, as WAV
// requires.
void put_u32(unsigned char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint16_t get_u16(const unsigned char* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

std::uint32_t get_u32(const unsigned char* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

// The canonical header with both size fields still 0.
std::array<unsigned char, kHeaderBytes> blank_header() {
  // Value-initialised, so the size fields at offsets 4 and 40 stay 0 until patch_sizes fills them.
  // The byte rate follows from the rest: 16000 samples x 1 channel x 2 bytes = 32000.
  std::array<unsigned char, kHeaderBytes> h{};
  std::memcpy(&h[0], "RIFF", 4);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put_u32(&h[16], 16);
  put_u16(&h[20], 1);
  put_u16(&h[22], 1);
  put_u32(&h[24], 16000);
  put_u32(&h[28], 32000);
  put_u16(&h[32], 2);
  put_u16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  return h;
}

// Scales by 32767, so 1.0 gives 32767 and -1.0 gives -32767; -32768 comes only from clamping
// louder input. NaN needs its own test because it fails both comparisons, and casting NaN or an
// out-of-range float to an integer is undefined.
std::int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  float y = x * 32767.0f;
  if (y < -32768.0f) y = -32768.0f;
  if (y > 32767.0f) y = 32767.0f;
  return static_cast<std::int16_t>(y);  // truncation toward zero
}

std::string os_error(const file::Error& e) {
  return e.not_regular() ? "not a regular file" : file::os_error_text(e.code);
}

std::expected<void, std::string> write_at(int fd, std::uint64_t offset, std::uint32_t value) {
  unsigned char bytes[4];
  put_u32(bytes, value);
  if (auto r = file::write_all_at(fd, bytes, offset); !r) return std::unexpected(os_error(r.error()));
  return {};
}

// The RIFF size counts everything after its own field, that is 44 + data - 8 = data + 36. Three
// samples are 6 data bytes, so offset 4 gets 42 and offset 40 gets 6.
std::expected<void, std::string> patch_sizes(int fd, std::uint32_t data_bytes) {
  if (auto r = write_at(fd, 4, data_bytes + 36); !r) return r;
  return write_at(fd, 40, data_bytes);
}

std::string too_long(std::uint64_t count) {
  return fmt::format("recording too long for a WAV file: {} samples (at most {})", count,
                     kMaxWavSamples);
}

// Writes the samples into the open file and closes it.
std::expected<void, std::string> write_and_close(file::FileDescriptor out, std::span<const float> samples) {
  WavWriter writer = WavWriter::start(std::move(out));
  // A failed append has already closed the file, so finish is skipped and the append error is what
  // the caller sees.
  if (auto r = writer.append(samples); !r) return r;
  return writer.finish();
}

}  // namespace

std::expected<void, std::string> save_wav_file(const std::filesystem::path& path,
                                               std::span<const float> samples) {
  // A longer recording would wrap the 32-bit size fields and leave a file
  // that every reader misreads; refuse it before anything is created.
  if (samples.size() > kMaxWavSamples) return std::unexpected(too_long(samples.size()));
  auto opened = file::open(path, file::OpenFor::Replace, 0644);
  if (!opened) return std::unexpected(os_error(opened.error()));
  if (auto r = write_and_close(std::move(*opened), samples); !r) return r;
  log::debug(kLogTarget, "Saved WAV file: {}", text::debug_str(path.string()));
  return {};
}

std::expected<std::filesystem::path, std::string> save_new_wav_file(
    const std::filesystem::path& folder, std::string_view stem, std::span<const float> samples) {
  // Checked before the loop so that a refused recording creates no file under any name.
  if (samples.size() > kMaxWavSamples) return std::unexpected(too_long(samples.size()));
  for (unsigned suffix = 0;; ++suffix) {
    std::string name = suffix == 0 ? fmt::format("{}.wav", stem)
                                   : fmt::format("{}-{}.wav", stem, suffix);
    std::filesystem::path path = folder / name;
    // CreateNew fails on an existing name, so the open itself is the existence test and no gap
    // opens between checking and creating.
    auto opened = file::open(path, file::OpenFor::CreateNew, 0644);
    if (!opened) {
      // Only a name clash leads to the next suffix; other errors, such as a missing folder, would
      // repeat for each name. The limit ends the search after suffix 10000 and then returns the
      // clash itself.
      if (opened.error().code == EEXIST && suffix < 10000) continue;
      return std::unexpected(os_error(opened.error()));
    }
    // The file was created by this call, so removing it cannot take an earlier recording with it.
    // The result of the removal is dropped in favour of the write error.
    if (auto r = write_and_close(std::move(*opened), samples); !r) {
      (void)file::remove_file(path);
      return std::unexpected(r.error());
    }
    log::debug(kLogTarget, "Saved WAV file: {}", text::debug_str(path.string()));
    return path;
  }
}

// The header goes through the same buffer as the samples, so nothing reaches the disk before the
// first flush. It counts in used_ but not in data_bytes_, which covers samples alone.
WavWriter::WavWriter(file::FileDescriptor fd)
    : fd_(std::move(fd)), buffer_(std::make_unique<unsigned char[]>(kBufferBytes)) {
  const auto header = blank_header();
  std::memcpy(buffer_.get(), header.data(), kHeaderBytes);
  used_ = kHeaderBytes;
}

WavWriter WavWriter::start(file::FileDescriptor fd) { return WavWriter(std::move(fd)); }

// Empties the buffer only after a complete write. Both callers close the file when this fails, so
// the same bytes are not written a second time.
std::expected<void, std::string> WavWriter::flush() {
  if (auto r = file::write_all(fd_.get(), std::span<const unsigned char>(buffer_.get(), used_)); !r) {
    return std::unexpected(os_error(r.error()));
  }
  used_ = 0;
  return {};
}

std::expected<void, std::string> WavWriter::append(std::span<const float> samples) {
  if (!fd_) return std::unexpected(std::string("the WAV file is already closed"));
  // Subtracting from the limit avoids an overflowing sum, and cannot go below zero because each
  // earlier append passed this same check. With room for 10 more samples, a block of 11 is refused
  // whole.
  if (samples.size() > kMaxWavSamples - this->samples()) {
    const std::uint64_t total = this->samples() + samples.size();
    (void)patch_sizes(fd_.get(), static_cast<std::uint32_t>(data_bytes_));
    // Closing ends the writer: a later append or finish meets the empty descriptor and reports
    // that the file is already closed.
    fd_.reset();
    return std::unexpected(too_long(total));
  }
  for (float x : samples) {
    // Header, samples and buffer all have even sizes, so this first holds when the buffer is
    // exactly full and no sample is split across two flushes.
    if (used_ + 2 > kBufferBytes) {
      if (auto r = flush(); !r) {
        (void)patch_sizes(fd_.get(), static_cast<std::uint32_t>(data_bytes_));
        fd_.reset();
        return r;
      }
    }
    // The unsigned cast keeps the two's complement bits: -1 is stored as FF FF.
    put_u16(&buffer_[used_], static_cast<std::uint16_t>(to_pcm16(x)));
    used_ += 2;
    data_bytes_ += 2;
  }
  return {};
}

std::expected<void, std::string> WavWriter::finish() {
  if (!fd_) return std::unexpected(std::string("the WAV file is already closed"));
  // The flush must come before the patch. In a short recording the header is still in the buffer
  // with zero sizes, and writing it afterwards would overwrite the patched fields.
  std::expected<void, std::string> finished = flush();
  if (finished) finished = patch_sizes(fd_.get(), static_cast<std::uint32_t>(data_bytes_));
  // The close runs even after a failure, and its own error is reported only if nothing failed
  // earlier, so the first cause wins.
  if (auto closed = fd_.close(); !closed && finished) finished = std::unexpected(os_error(closed.error()));
  return finished;
}

std::expected<WavSampleReader, std::string> WavSampleReader::open(const std::filesystem::path& path) {
  auto opened = file::open(path, file::OpenFor::Read);
  if (!opened) return std::unexpected(opened.error().text());
  auto header = read_wav_header(opened->get());
  if (!header) return std::unexpected(header.error());
  // The data offset comes from the parsed header, so files with extra chunks before the data also
  // work. An odd last byte is dropped by the division.
  return WavSampleReader(std::move(*opened), header->data_offset, header->data_bytes / 2);
}

std::expected<std::vector<float>, std::string> WavSampleReader::read(std::size_t count) {
  // The minimum is taken in 64 bits before narrowing, so the result fits size_t because it never
  // exceeds count.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, left()));
  std::vector<float> samples(n);
  // Holds 32768 samples; a request for 33333 is served as 32768 and then 565.
  std::array<unsigned char, 64 * 1024> block;
  for (std::size_t done = 0; done < n;) {
    const std::size_t take = std::min(n - done, block.size() / 2);
    const auto bytes = std::span(block.data(), take * 2);
    // The position is computed from read_ and done, not from the descriptor's offset. Since read_
    // moves only after the whole request succeeds, a failed read leaves the reader where it was.
    if (auto r = file::read_exact_at(fd_.get(), bytes, data_offset_ + 2 * (read_ + done)); !r) {
      return std::unexpected(r.error().text());
    }
    for (std::size_t i = 0; i < take; ++i) {
      // The cast to signed must come before the division, or negative samples would turn into
      // large positive ones. A stored -32768 comes back slightly below -1.
      samples[done + i] = static_cast<float>(static_cast<std::int16_t>(get_u16(&block[2 * i]))) / 32767.0f;
    }
    done += take;
  }
  read_ += n;
  return samples;
}

// Bit widths round up to whole bytes: 12 bits take 2 bytes. Stereo at 24 bits has frames of 2 x 3
// = 6 bytes, so 600 data bytes are 100 frames. A default header has frame size 0 and counts as
// empty.
std::uint64_t WavHeader::sample_count() const {
  const std::uint64_t frame = static_cast<std::uint64_t>(channels) * ((bits_per_sample + 7) / 8);
  return frame == 0 ? 0 : data_bytes / frame;
}

std::expected<WavHeader, std::string> read_wav_header(const std::filesystem::path& path) {
  auto opened = file::open(path, file::OpenFor::Read);
  if (!opened) return std::unexpected(os_error(opened.error()));
  return read_wav_header(opened->get());
}

std::expected<WavHeader, std::string> read_wav_header(int fd) {
  auto read_exact = [fd](unsigned char* out, std::size_t len, std::uint64_t at) -> bool {
    return file::read_exact_at(fd, std::span(out, len), at).has_value();
  };

  unsigned char riff[12];
  if (!read_exact(riff, 12, 0)) return std::unexpected(std::string("WAV file too short"));
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
    return std::unexpected(std::string("not a RIFF/WAVE file"));

  WavHeader header;
  bool have_fmt = false;
  std::uint64_t at = 12;
  // Each round reads one 8-byte chunk header and skips past its body, so the position grows by at
  // least 8 and the walk ends at the data chunk or at the end of the file. A 5-byte chunk advances
  // it by 8 + 5 + 1 = 14.
  for (;;) {
    unsigned char chunk[8];
    if (!read_exact(chunk, 8, at)) return std::unexpected(std::string("WAV file has no data chunk"));
    const std::uint32_t size = get_u32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) return std::unexpected(std::string("WAV format chunk too short"));
      // The extensible layout names its real format tag at bytes 24..25.
      unsigned char fmt_bytes[26] = {};
      // Reads no more than the chunk declares; a plain 16-byte format chunk leaves the rest of the
      // array zero.
      const std::size_t want = std::min<std::size_t>(size, sizeof fmt_bytes);
      if (!read_exact(fmt_bytes, want, at + 8))
        return std::unexpected(std::string("WAV format chunk too short"));
      header.format = get_u16(fmt_bytes);
      if (header.format == kWavFormatExtensible) {
        // Without this check a short chunk would yield a tag taken from the zero fill.
        if (want < sizeof fmt_bytes)
          return std::unexpected(std::string("WAV extensible format chunk too short"));
        header.format = get_u16(fmt_bytes + 24);
      }
      header.channels = get_u16(fmt_bytes + 2);
      header.sample_rate = get_u32(fmt_bytes + 4);
      header.bits_per_sample = get_u16(fmt_bytes + 14);
      have_fmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // The walk stops at the data chunk, so a format chunk placed after it would never be seen.
      if (!have_fmt) return std::unexpected(std::string("WAV data chunk before format chunk"));
      if (header.channels == 0 || header.bits_per_sample == 0)
        return std::unexpected(std::string("WAV format declares no channels or sample width"));
      header.data_bytes = size;
      header.data_offset = at + 8;
      return header;
    }
    // Chunks are padded to an even length.
    at += 8 + std::uint64_t{size} + (size & 1);
  }
}

// Compares frames, not single values, so a stereo file counts each left and right pair once. The
// count comes from the header's declared size, not from the length of the file.
std::expected<void, std::string> verify_wav_file(const std::filesystem::path& path,
                                                 std::uint64_t expected_samples) {
  auto header = read_wav_header(path);
  if (!header) return std::unexpected(header.error());
  const std::uint64_t got = header->sample_count();
  if (got != expected_samples)
    return std::unexpected(
        fmt::format("WAV sample count mismatch: expected {}, got {}", expected_samples, got));
  return {};
}

}  // namespace vumo::audio
