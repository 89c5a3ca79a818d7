// The binding's one error type, the engine status table, the version check
// and the bridge that carries the engine's log lines into the application's
// log.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/log/log.h"

namespace vumo::engine {

struct Transcript;

// Texts from the engine: UTF-8 with every invalid sequence replaced by
// U+FFFD; null gives the empty string.
std::string lossy_utf8(const char* text);
std::string lossy_utf8(std::string_view bytes);

class EngineError {
 public:
  enum class Kind : std::uint8_t {
    InvalidArgument,
    NotImplemented,
    ModelFileNotFound,
    ModelLoad,
    OutOfMemory,
    Backend,
    Unsupported,
    BadStructSize,
    InputTooLong,
    Aborted,
    OutputTruncated,
    OutputRepetition,
    UnsupportedRole,
    InputTooShort,
    VersionMismatch,
    Nul,
    Busy,
    Other,
  };

  EngineError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  // The Nul variant: the offending bytes and the position of the first zero.
  static EngineError nul(std::string bytes, std::size_t position);

  // Class and message for a non-zero engine status.
  static EngineError from_status(std::uint32_t status, std::string_view operation);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // For Aborted, OutputTruncated and OutputRepetition: what the engine had
  // produced before it stopped, when the caller attached it.
  const Transcript* partial() const { return partial_.get(); }
  void set_partial(std::shared_ptr<const Transcript> partial) { partial_ = std::move(partial); }
  std::size_t nul_position() const { return nul_position_; }
  const std::string& nul_bytes() const { return nul_bytes_; }

  // The display text ("invalid argument: ...", "model busy: ...", ...).
  std::string to_string() const;
  // The debug form: the variant name with its data.
  std::string debug() const;

 private:
  Kind kind_;
  std::string message_;
  std::shared_ptr<const Transcript> partial_;
  std::string nul_bytes_;
  std::size_t nul_position_ = 0;
};

// The variant's name as written in debug forms ("InvalidArgument", ...).
std::string_view kind_name(EngineError::Kind kind);

// The engine's text for a status, or "status {n}" when it has none.
std::string engine_status_text(std::uint32_t status);

// The binding's own version; the engine's must share its base version.
inline constexpr std::string_view kBindingVersion = "0.4.2";

// The comparison itself: no message when the base versions match, else the
// mismatch message. engine_version is null when the engine gave none.
std::optional<std::string> compare_engine_version(const char* engine_version);

// The once-per-process check against the loaded engine (computed on first
// use, then kept).
const std::optional<std::string>& check_engine_version();

// How one engine log line reaches the log: level and text, or nothing when
// the line is dropped.
struct EngineLogRecord {
  vumo::log::Level level;
  std::string text;
};
std::optional<EngineLogRecord> engine_log_record(std::uint32_t level, const char* text);

inline constexpr std::string_view kEngineLogTarget = "transcribe_cpp";

// The function handed to transcribe_log_set (with a null user pointer).
extern "C" void engine_log_callback(std::uint32_t level, const char* text, void* user_data);

}  // namespace vumo::engine

template <>
struct fmt::formatter<vumo::engine::EngineError> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const vumo::engine::EngineError& e, Ctx& ctx) const {
    std::string text = e.to_string();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
