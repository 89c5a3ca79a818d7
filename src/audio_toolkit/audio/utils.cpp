#include "audio_toolkit/audio/utils.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "base/log/log.h"
#include "base/text/debug_format.h"
#include "base/text/os_error.h"

namespace vumo::audio {
namespace {

constexpr std::string_view kLogTarget = "vumo_app_lib::audio_toolkit::audio::utils";
constexpr std::size_t kHeaderBytes = 44;
constexpr std::size_t kBufferBytes = 8 * 1024;

void put_u16(unsigned char* at, std::uint16_t v) {
  at[0] = static_cast<unsigned char>(v);
  at[1] = static_cast<unsigned char>(v >> 8);
}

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

std::int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  float y = x * 32767.0f;
  if (y < -32768.0f) y = -32768.0f;
  if (y > 32767.0f) y = 32767.0f;
  return static_cast<std::int16_t>(y);  // truncation toward zero
}

// Writes all of `data`, retrying short writes and interruptions.
std::expected<void, std::string> write_all(int fd, const unsigned char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(text::os_error_text(errno));
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> write_at(int fd, off_t offset, std::uint32_t value) {
  unsigned char bytes[4];
  put_u32(bytes, value);
  std::size_t done = 0;
  while (done < 4) {
    ssize_t n = ::pwrite(fd, bytes + done, 4 - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(text::os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> patch_sizes(int fd, std::uint32_t data_bytes) {
  if (auto r = write_at(fd, 4, data_bytes + 36); !r) return r;
  return write_at(fd, 40, data_bytes);
}

std::string too_long(std::size_t count) {
  return fmt::format("recording too long for a WAV file: {} samples (at most {})", count,
                     kMaxWavSamples);
}

// Writes header and samples into the open file `fd` and closes it.
std::expected<void, std::string> write_and_close(int fd, std::span<const float> samples) {
  std::array<unsigned char, kBufferBytes> buffer;
  const auto header = blank_header();
  std::memcpy(buffer.data(), header.data(), kHeaderBytes);
  std::size_t used = kHeaderBytes;
  std::uint32_t data_bytes = 0;

  for (float x : samples) {
    if (used + 2 > buffer.size()) {
      if (auto r = write_all(fd, buffer.data(), used); !r) {
        (void)patch_sizes(fd, data_bytes);
        ::close(fd);
        return r;
      }
      used = 0;
    }
    put_u16(&buffer[used], static_cast<std::uint16_t>(to_pcm16(x)));
    used += 2;
    data_bytes += 2;
  }

  auto finished = write_all(fd, buffer.data(), used);
  if (finished) finished = patch_sizes(fd, data_bytes);
  if (::close(fd) != 0 && finished) finished = std::unexpected(text::os_error_text(errno));
  return finished;
}

}  // namespace

std::expected<void, std::string> save_wav_file(const std::filesystem::path& path,
                                               std::span<const float> samples) {
  // A longer recording would wrap the 32-bit size fields and leave a file
  // that every reader misreads; refuse it before anything is created.
  if (samples.size() > kMaxWavSamples) return std::unexpected(too_long(samples.size()));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(text::os_error_text(errno));
  if (auto r = write_and_close(fd, samples); !r) return r;
  log::debug(kLogTarget, "Saved WAV file: {}", text::debug_str(path.string()));
  return {};
}

std::expected<std::filesystem::path, std::string> save_new_wav_file(
    const std::filesystem::path& folder, std::string_view stem, std::span<const float> samples) {
  if (samples.size() > kMaxWavSamples) return std::unexpected(too_long(samples.size()));
  for (unsigned suffix = 0;; ++suffix) {
    std::string name = suffix == 0 ? fmt::format("{}.wav", stem)
                                   : fmt::format("{}-{}.wav", stem, suffix);
    std::filesystem::path path = folder / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST && suffix < 10000) continue;
      return std::unexpected(text::os_error_text(errno));
    }
    if (auto r = write_and_close(fd, samples); !r) {
      ::unlink(path.c_str());
      return std::unexpected(r.error());
    }
    log::debug(kLogTarget, "Saved WAV file: {}", text::debug_str(path.string()));
    return path;
  }
}

std::uint64_t WavHeader::sample_count() const {
  const std::uint64_t frame = static_cast<std::uint64_t>(channels) * ((bits_per_sample + 7) / 8);
  return frame == 0 ? 0 : data_bytes / frame;
}

std::expected<WavHeader, std::string> read_wav_header(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(text::os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return read_wav_header(fd);
}

std::expected<WavHeader, std::string> read_wav_header(int fd) {
  auto read_exact = [&](unsigned char* out, std::size_t len, off_t at) -> bool {
    std::size_t done = 0;
    while (done < len) {
      ssize_t n = ::pread(fd, out + done, len - done, at + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };

  unsigned char riff[12];
  if (!read_exact(riff, 12, 0)) return std::unexpected(std::string("WAV file too short"));
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
    return std::unexpected(std::string("not a RIFF/WAVE file"));

  WavHeader header;
  bool have_fmt = false;
  off_t at = 12;
  for (;;) {
    unsigned char chunk[8];
    if (!read_exact(chunk, 8, at)) return std::unexpected(std::string("WAV file has no data chunk"));
    const std::uint32_t size = get_u32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) return std::unexpected(std::string("WAV format chunk too short"));
      // The extensible layout names its real format tag at bytes 24..25.
      unsigned char fmt_bytes[26] = {};
      const std::size_t want = std::min<std::size_t>(size, sizeof fmt_bytes);
      if (!read_exact(fmt_bytes, want, at + 8))
        return std::unexpected(std::string("WAV format chunk too short"));
      header.format = get_u16(fmt_bytes);
      if (header.format == kWavFormatExtensible) {
        if (want < sizeof fmt_bytes)
          return std::unexpected(std::string("WAV extensible format chunk too short"));
        header.format = get_u16(fmt_bytes + 24);
      }
      header.channels = get_u16(fmt_bytes + 2);
      header.sample_rate = get_u32(fmt_bytes + 4);
      header.bits_per_sample = get_u16(fmt_bytes + 14);
      have_fmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt) return std::unexpected(std::string("WAV data chunk before format chunk"));
      if (header.channels == 0 || header.bits_per_sample == 0)
        return std::unexpected(std::string("WAV format declares no channels or sample width"));
      header.data_bytes = size;
      header.data_offset = static_cast<std::uint64_t>(at) + 8;
      return header;
    }
    // Chunks are padded to an even length.
    at += 8 + static_cast<off_t>(size) + static_cast<off_t>(size & 1);
  }
}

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
