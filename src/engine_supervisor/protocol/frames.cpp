/*
 * Builds and reads the two-section frames that carry requests and responses over a pipe. Writers
 * turn the message into JSON, check the size limits and leave the layout to encode. On the reading
 * side read_exact serves the other FrameReader methods from one buffer, and the sample section
 * must be read after the JSON before the next frame can start. The buffer may already hold bytes
 * of a later frame, so a descriptor needs the same FrameReader from frame to frame.
 */
#include "engine_supervisor/protocol/frames.h"

#include <cstring>

#include "base/file/file.h"
#include "base/file/os_error.h"
#include "base/text/unicode.h"

namespace vumo::engine_supervisor::protocol {
namespace {

// Lowest byte first, whatever the machine's byte order: 258 is 0x0102 and goes out as 02 01 00 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::string too_large(std::uint64_t n) { return "frame section too large: " + std::to_string(n); }

// The casts to 32 bits lose nothing because the callers have held both sections to 1 GiB. The 8
// reserved bytes are the two length fields.
std::vector<std::uint8_t> encode(const std::string& json, std::span<const float> samples) {
  std::vector<std::uint8_t> out;
  out.reserve(8 + json.size() + samples.size() * 4);
  put_u32(out, static_cast<std::uint32_t>(json.size()));
  out.insert(out.end(), json.begin(), json.end());
  put_u32(out, static_cast<std::uint32_t>(samples.size() * 4));
  // The machine is little-endian, as the frame is: the samples are copied
  // as they are.
  if (!samples.empty()) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
    out.insert(out.end(), bytes, bytes + samples.size() * 4);
  }
  return out;
}

// `message` cut to at most `limit` bytes with "…" at the end, never inside
// a UTF-8 sequence.
std::string cut_message(std::string message, std::size_t limit) {
  static constexpr std::string_view kEllipsis = "\u2026";
  if (message.size() <= limit) return message;
  // The ellipsis takes 3 bytes in UTF-8, so a limit of 16384 leaves 16381 for the text, or fewer
  // when the cut would split a character. A limit under 3 would wrap the subtraction.
  message.resize(text::utf8_cut_point(message, limit - kEllipsis.size()));
  message += kEllipsis;
  return message;
}

// The response as it is sent: long error messages cut.
Response bounded(const Response& response) {
  if (const auto* e = std::get_if<ErrorResponse>(&response); e && e->message.size() > kMaxErrorMessageBytes)
    return ErrorResponse{cut_message(e->message, kMaxErrorMessageBytes)};
  if (const auto* e = std::get_if<BackendErrorResponse>(&response); e && e->message.size() > kMaxErrorMessageBytes)
    return BackendErrorResponse{cut_message(e->message, kMaxErrorMessageBytes)};
  return response;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> write_request_frame(const Request& request,
                                                                          std::span<const float> samples) {
  auto json = request_json(request);
  if (!json) return std::unexpected(json.error());
  if (json->size() > kMaxFrameSectionBytes) return std::unexpected(too_large(json->size()));
  std::uint64_t pcm = std::uint64_t(samples.size()) * 4;
  if (pcm > kMaxFrameSectionBytes) {
    // 2048 * 1875 is 3,840,000 bytes, or 960,000 samples: one minute at 16,000 samples a second.
    // The 1 GiB limit gives 524288 / 1875 = 279 whole minutes, so the fixed figure in the text
    // must change with the section limit.
    return std::unexpected("audio too long for one transcription: " + std::to_string((pcm / 2048) / 1875) +
                           " minutes (limit 279 minutes)");
  }
  return encode(*json, samples);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_response_frame(const Response& response) {
  std::string json = response_json(bounded(response));
  if (json.size() > kMaxFrameSectionBytes) return std::unexpected(too_large(json.size()));
  return encode(json, {});
}

std::expected<void, std::string> write_response_frame(int fd, const Response& response) {
  auto frame = encode_response_frame(response);
  if (!frame) return std::unexpected(frame.error());
  auto written = file::write_all(fd, *frame);
  if (written) return {};
  if (written.error().ended_early()) return std::unexpected("failed to write whole buffer");
  return std::unexpected(file::os_error_text(written.error().code));
}

// Refills the buffer only when it is empty, so one call may span several reads and one read may
// serve several calls. With 3 bytes left and n = 4 it copies 3, refills, then copies 1.
std::expected<bool, std::string> FrameReader::read_exact(void* out, std::size_t n, std::size_t& got) {
  auto* dst = static_cast<unsigned char*>(out);
  got = 0;
  while (got < n) {
    if (pos_ == len_) {
      auto r = file::read_some(fd_, buf_);
      if (!r) return std::unexpected(file::os_error_text(r.error().code));
      if (*r == 0) return false;
      pos_ = 0;
      len_ = *r;
    }
    std::size_t take = std::min(n - got, len_ - pos_);
    std::memcpy(dst + got, buf_ + pos_, take);
    pos_ += take;
    got += take;
  }
  return true;
}

// The end of input is clean only before the first byte of a frame; after 2 of the 4 bytes, or in
// the second length field, it is an error. Callers that pass true must look at `clean_end` before
// using a returned 0, which is also a valid length.
std::expected<std::uint32_t, std::string> FrameReader::read_length(bool first_of_frame, bool& clean_end) {
  unsigned char b[4];
  std::size_t got = 0;
  auto ok = read_exact(b, 4, got);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) {
    if (first_of_frame && got == 0) {
      clean_end = true;
      return 0;
    }
    return std::unexpected(first_of_frame ? "unexpected end of file" : "failed to fill whole buffer");
  }
  // The casts come before the shifts because a byte promotes to int, where a top byte of 128 or
  // more shifted by 24 would reach the sign bit.
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

std::expected<void, std::string> FrameReader::read_section(std::uint32_t length, std::string& out) {
  if (length > kMaxFrameSectionBytes) return std::unexpected(too_large(length));
  // The buffer grows with what actually arrives, so a peer that announces a
  // large section and sends little costs little memory.
  out.clear();
  std::size_t done = 0;
  while (done < length) {
    std::size_t step = std::min<std::size_t>(length - done, 1 << 20);
    out.resize(done + step);
    std::size_t got = 0;
    auto ok = read_exact(out.data() + done, step, got);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return std::unexpected("failed to fill whole buffer");
    done += step;
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> FrameReader::read_json_section() {
  bool clean_end = false;
  auto length = read_length(true, clean_end);
  if (!length) return std::unexpected(length.error());
  if (clean_end) return std::optional<std::string>();
  std::string json;
  if (auto ok = read_section(*length, json); !ok) return std::unexpected(ok.error());
  return std::optional<std::string>(std::move(json));
}

std::expected<std::vector<float>, std::string> FrameReader::read_samples_section() {
  bool clean_end = false;
  auto length = read_length(false, clean_end);
  if (!length) return std::unexpected(length.error());
  std::string bytes;
  if (auto ok = read_section(*length, bytes); !ok) return std::unexpected(ok.error());
  if (bytes.size() % 4 != 0) return std::unexpected("PCM section is not a whole number of f32s");
  std::vector<float> samples(bytes.size() / 4);
  // Copied instead of cast, since a string's bytes are not float objects; the byte order is taken
  // as the machine's own, as in encode.
  if (!bytes.empty()) std::memcpy(samples.data(), bytes.data(), bytes.size());
  return samples;
}

std::expected<std::optional<RequestFrame>, std::string> read_request_frame(FrameReader& reader,
                                                                          std::size_t* frame_bytes) {
  auto json = reader.read_json_section();
  if (!json) return std::unexpected(json.error());
  if (!*json) return std::optional<RequestFrame>();
  // A parse failure returns with the sample section still unread, so the reader then stands in the
  // middle of a frame and must not be used for the next one.
  auto request = parse_request(**json);
  if (!request) return std::unexpected(request.error());
  auto samples = reader.read_samples_section();
  if (!samples) return std::unexpected(samples.error());
  // Set only for a whole frame: 100 bytes of JSON and 16000 samples give 8 + 100 + 64000 = 64108.
  if (frame_bytes) *frame_bytes = 8 + (*json)->size() + samples->size() * sizeof(float);
  return std::optional<RequestFrame>(RequestFrame{std::move(*request), std::move(*samples)});
}

std::expected<std::optional<Response>, std::string> read_response_frame(FrameReader& reader) {
  auto json = reader.read_json_section();
  if (!json) return std::unexpected(json.error());
  if (!*json) return std::optional<Response>();
  // The samples are read and dropped before the JSON is parsed, so a response that fails to parse
  // still leaves the reader at the next frame.
  auto samples = reader.read_samples_section();
  if (!samples) return std::unexpected(samples.error());
  auto response = parse_response(**json);
  if (!response) return std::unexpected(response.error());
  return std::optional<Response>(std::move(*response));
}

}  // namespace vumo::engine_supervisor::protocol
