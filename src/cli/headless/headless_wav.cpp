#include "cli/headless/headless_wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "audio_toolkit/audio/utils.h"

namespace vumo::cli {
namespace {

std::uint16_t get_u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::string os_error(int code) { return std::system_category().message(code); }

// A read-only descriptor that closes itself.
class File {
 public:
  explicit File(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }
  bool stat(struct stat& st) const { return ::fstat(fd_, &st) == 0; }

  // Reads up to `len` bytes at `at`; the count read (short at the end of
  // the file), or -1 with errno set.
  ssize_t read_at(unsigned char* out, std::size_t len, std::uint64_t at) const {
    std::size_t done = 0;
    while (done < len) {
      ssize_t n = ::pread(fd_, out + done, len - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }

 private:
  int fd_;
};

}  // namespace

bool WavSpec::is_transcribable() const {
  return sample_rate == 16000 && channels == 1 && bits_per_sample == 16 && sample_format == WavSampleFormat::Int;
}

const char* sample_format_name(WavSampleFormat format) {
  return format == WavSampleFormat::Float ? "Float" : "Int";
}

std::expected<WavSpec, std::string> read_wav_spec(const std::filesystem::path& path) {
  File file(path);
  if (!file.is_open()) return std::unexpected(os_error(errno));
  auto header = audio::read_wav_header(file.descriptor());
  if (!header) return std::unexpected(header.error());

  WavSpec spec;
  if (header->format == audio::kWavFormatPcm) {
    spec.sample_format = WavSampleFormat::Int;
  } else if (header->format == audio::kWavFormatFloat) {
    spec.sample_format = WavSampleFormat::Float;
  } else {
    return std::unexpected("unsupported WAV format tag " + std::to_string(header->format));
  }
  spec.sample_rate = header->sample_rate;
  spec.channels = header->channels;
  spec.bits_per_sample = header->bits_per_sample;
  spec.data_offset = header->data_offset;
  spec.data_bytes = header->data_bytes;
  return spec;
}

std::expected<std::vector<float>, std::string> read_wav_samples(const std::filesystem::path& path,
                                                                const WavSpec& spec) {
  File file(path);
  if (!file.is_open()) return std::unexpected(os_error(errno));

  const std::uint64_t count = spec.data_bytes / 2;
  // The declared length is only a claim: never reserve beyond what the file
  // can hold.
  std::uint64_t available = count;
  struct stat st {};
  if (file.stat(st) && st.st_size >= 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    available = std::min(count, size > spec.data_offset ? (size - spec.data_offset) / 2 : 0);
  }
  std::vector<float> samples;
  samples.reserve(static_cast<std::size_t>(available));
  std::vector<unsigned char> block(64 * 1024);
  std::uint64_t at = spec.data_offset;
  std::uint64_t left = count * 2;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    const ssize_t got = file.read_at(block.data(), want, at);
    if (got < 0) return std::unexpected(os_error(errno));
    const std::size_t whole = static_cast<std::size_t>(got) & ~std::size_t{1};
    for (std::size_t i = 0; i < whole; i += 2) {
      const auto s = static_cast<std::int16_t>(get_u16(block.data() + i));
      samples.push_back(static_cast<float>(s) / 32767.0f);
    }
    if (static_cast<std::size_t>(got) < want) return std::unexpected(std::string("Failed to read enough bytes."));
    at += want;
    left -= want;
  }
  return samples;
}

}  // namespace vumo::cli
