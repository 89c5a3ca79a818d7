// The one error type of the hub client.
//
// Every hub-client step returns its result or a `HubError`; the caller (the
// model manager) decides about retries and the words shown to the user. The
// variants keep a fixed order (their numeric tag) and fixed Display texts;
// `debug()` is the form the model manager records for a failed attempt.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include "base/file/os_error.h"

namespace vumo::hub {

class HubError {
 public:
  enum class Kind : std::uint8_t {
    MissingHeader = 0,
    InvalidHeader = 1,
    InvalidHeaderValue = 2,
    ToStr = 3,
    RequestError = 4,
    ParseIntError = 5,
    IoError = 6,
    TooManyRetries = 7,
    TryAcquireError = 8,
    AcquireError = 9,
    Join = 10,
    LockAcquisition = 11,
    Cancelled = 12,
    RangeNotSupported = 13,
    SizeMismatch = 14,
  };

  // What an I/O failure was about, in the words of its debug form.
  struct Io {
    int code = 0;               // errno, or 0 for a failure of our own
    std::string kind;           // "NotFound", "InvalidData", "WriteZero", ...
    std::string message;        // the system's text, or our own
  };

  static HubError missing_header(std::string name);
  static HubError invalid_header(std::string name);
  static HubError invalid_header_value();
  static HubError to_str();
  // `message` is the HTTP client's own text; `kind` its kind's name.
  static HubError request_error(std::string message, std::string kind = "other");
  static HubError parse_int(std::string reason = "InvalidDigit");
  static HubError io(Io io);
  static HubError io_errno(int code);  // the system's text for errno `code`
  static HubError io_custom(std::string kind, std::string message);
  static HubError too_many_retries(HubError inner);
  static HubError try_acquire(bool closed);
  static HubError acquire();
  static HubError join(std::string message);
  static HubError lock_acquisition(std::string path);
  static HubError cancelled();
  static HubError range_not_supported(int status);
  static HubError size_mismatch(std::uint64_t expected, std::uint64_t received);

  Kind kind() const { return kind_; }
  // Header name, path, HTTP client or join text, depending on the kind.
  const std::string& text() const { return text_; }
  int status() const { return status_; }
  std::uint64_t expected() const { return expected_; }
  std::uint64_t received() const { return received_; }
  const Io& io_detail() const { return io_; }
  const HubError* inner() const { return inner_.get(); }
  // An I/O failure because the disk or the quota is full, also as the cause
  // of `TooManyRetries`.
  bool out_of_space() const;

  // The Display text, e.g. "Expected 100 bytes, received 50".
  std::string display() const;
  // The debug form, e.g. "SizeMismatch { expected: 100, received: 50 }".
  std::string debug() const;

  HubError(const HubError& other);
  HubError& operator=(const HubError& other);
  HubError(HubError&&) noexcept = default;
  HubError& operator=(HubError&&) noexcept = default;
  ~HubError() = default;

 private:
  explicit HubError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  std::string detail_;  // request error kind, parse reason
  int status_ = 0;
  bool closed_ = false;
  std::uint64_t expected_ = 0, received_ = 0;
  Io io_;
  std::unique_ptr<HubError> inner_;
};

// The text of errno `code` as the hub client shows it:
// "No such file or directory (os error 2)".
using file::os_error_text;

}  // namespace vumo::hub
