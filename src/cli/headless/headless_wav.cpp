/*
 * Turns a WAV file into float samples in two passes, each opening the file for itself. The first
 * maps the parsed header to a spec; the second starts at the spec's data offset and decodes block
 * by block. The second pass takes every two bytes as one signed sample without looking at rate,
 * channels or width, so a caller has to check is_transcribable() on the spec first. Failures come
 * back as text and no partial result is returned.
 */
#include "cli/headless/headless_wav.h"

#include <algorithm>
#include <system_error>

#include "audio_toolkit/audio/utils.h"
#include "base/file/file.h"

namespace vumo::cli {
namespace {

// WAV stores the low byte first; putting the value together by shifts gives the same result on any
// host: bytes 00 80 make 0x8000.
std::uint16_t get_u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::string os_error(int code) { return std::system_category().message(code); }

// Why a WAV file could not be opened, in the words the command line prints.
std::string open_error(const file::Error& e) { return e.not_regular() ? "not a regular file" : os_error(e.code); }

}  // namespace

bool WavSpec::is_transcribable() const {
  return sample_rate == 16000 && channels == 1 && bits_per_sample == 16 && sample_format == WavSampleFormat::Int;
}

const char* sample_format_name(WavSampleFormat format) {
  return format == WavSampleFormat::Float ? "Float" : "Int";
}

std::expected<WavSpec, std::string> read_wav_spec(const std::filesystem::path& path) {
  auto opened = file::open(path, file::OpenFor::Read);
  if (!opened) return std::unexpected(open_error(opened.error()));
  auto header = audio::read_wav_header(opened->get());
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
  auto opened = file::open(path, file::OpenFor::Read);
  if (!opened) return std::unexpected(open_error(opened.error()));

  // Halving drops an odd last byte: 7 declared bytes give 3 samples, and 6 bytes are read.
  const std::uint64_t count = spec.data_bytes / 2;
  // The declared length is only a claim: never reserve beyond what the file
  // can hold.
  std::uint64_t available = count;
  if (auto size = file::size(opened->get())) {
    // With the offset at 44, a 1044-byte file declaring 4000 bytes reserves 500 samples, not 2000.
    // An offset at or past the end gives 0, as the unsigned subtraction would wrap.
    available = std::min(count, *size > spec.data_offset ? (*size - spec.data_offset) / 2 : 0);
  }
  std::vector<float> samples;
  samples.reserve(static_cast<std::size_t>(available));
  std::vector<unsigned char> block(64 * 1024);
  std::uint64_t at = spec.data_offset;
  std::uint64_t left = count * 2;
  while (left > 0) {
    // Both `left` and the block size are even, so no sample is split between two blocks.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    if (auto got = file::read_exact_at(opened->get(), std::span(block.data(), want), at); !got) {
      if (got.error().ended_early()) return std::unexpected(std::string("Failed to read enough bytes."));
      return std::unexpected(os_error(got.error().code));
    }
    for (std::size_t i = 0; i + 1 < want; i += 2) {
      // The cast brings the sign back: 0x8000 becomes -32768.
      const auto s = static_cast<std::int16_t>(get_u16(block.data() + i));
      samples.push_back(static_cast<float>(s) / 32767.0f);
    }
    at += want;
    left -= want;
  }
  return samples;
}

}  // namespace vumo::cli
