// Frames on the worker's pipes: a 32-bit little-endian JSON length, the
// JSON text, a 32-bit little-endian byte length, that many bytes of
// little-endian 32-bit float samples. Each section holds at most 1 GiB.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine_supervisor/protocol/request.h"
#include "engine_supervisor/protocol/response.h"

namespace vumo::engine_supervisor::protocol {

inline constexpr std::uint32_t kMaxFrameSectionBytes = 1u << 30;

// A complete request frame, or "frame section too large: {}" / "audio too
// long for one transcription: {} minutes (limit {} minutes)" / the JSON
// writer's error.
std::expected<std::vector<std::uint8_t>, std::string> write_request_frame(const Request& request,
                                                                          std::span<const float> samples = {});

// The longest error message a response carries. An error can quote its
// request (a model path of any length), so longer messages are cut, on a
// character boundary, and end with "…": the answer always fits a frame and
// stays readable in a log.
inline constexpr std::size_t kMaxErrorMessageBytes = 16 * 1024;

// Builds a response frame (empty sample section); error messages are cut to
// `kMaxErrorMessageBytes`.
std::expected<std::vector<std::uint8_t>, std::string> encode_response_frame(const Response& response);

// Writes a response frame to fd with one write-all.
std::expected<void, std::string> write_response_frame(int fd, const Response& response);

// Reads frames from a file descriptor through an 8 KiB buffer.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}

  // The JSON section of the next frame; nullopt when the input ended cleanly
  // before the frame's first byte.
  std::expected<std::optional<std::string>, std::string> read_json_section();
  // The sample section that follows (checked to hold whole floats).
  std::expected<std::vector<float>, std::string> read_samples_section();

 private:
  // Reads exactly n bytes; false at the end of input. got tells how many
  // bytes arrived before it ended.
  std::expected<bool, std::string> read_exact(void* out, std::size_t n, std::size_t& got);
  std::expected<std::uint32_t, std::string> read_length(bool first_of_frame, bool& clean_end);
  std::expected<void, std::string> read_section(std::uint32_t length, std::string& out);

  int fd_;
  unsigned char buf_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// One request with its samples.
using RequestFrame = std::pair<Request, std::vector<float>>;

// The worker's reading of the next request frame: nullopt at a clean end of
// input, else the request (JSON parsed before the sample section is read)
// or the failure text.
// `frame_bytes`, when given, receives the frame's size on the pipe.
std::expected<std::optional<RequestFrame>, std::string> read_request_frame(FrameReader& reader,
                                                                          std::size_t* frame_bytes = nullptr);

// The supervisor's reading of the next response frame.
std::expected<std::optional<Response>, std::string> read_response_frame(FrameReader& reader);

}  // namespace vumo::engine_supervisor::protocol
