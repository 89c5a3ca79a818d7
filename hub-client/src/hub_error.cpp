/*
 * Builds, copies and prints the hub client's errors. A named factory sets the kind and fills just
 * the fields that kind uses; display() and debug() later switch on the kind and read the same
 * fields back. A field that does not belong to the kind keeps its default, so kind() has to be
 * looked at before the other accessors mean anything. TooManyRetries owns another error, which
 * makes copying, printing and the disk-full test recursive.
 */
#include "hub-client/src/hub_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "base/http/client.h"
#include "base/text/debug_format.h"

namespace vumo::hub {
namespace {

// Gives the name that debug() prints for an errno. It is for text alone: EDQUOT comes out as
// "Uncategorized" here, and out_of_space() works from the number instead.
std::string errno_kind(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EINTR: return "Interrupted";
    case ENOSPC: return "StorageFull";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case EROFS: return "ReadOnlyFilesystem";
    case EINVAL: return "InvalidInput";
    default: return "Uncategorized";
  }
}

}  // namespace


// Written by hand because unique_ptr cannot be copied. The inner error is cloned through this same
// constructor, so a whole chain is duplicated and the two objects share nothing.
HubError::HubError(const HubError& o)
    : kind_(o.kind_), text_(o.text_), detail_(o.detail_), status_(o.status_), closed_(o.closed_),
      expected_(o.expected_), received_(o.received_), io_(o.io_),
      inner_(o.inner_ ? std::make_unique<HubError>(*o.inner_) : nullptr) {}

HubError& HubError::operator=(const HubError& o) {
  // The temporary is a full copy and is then moved in, which selects the move assignment and so
  // does not recurse. If copying throws, the target is unchanged. It also makes assigning an
  // error's own inner error work, as the copy exists before the old one is freed.
  if (this != &o) *this = HubError(o);
  return *this;
}

HubError HubError::missing_header(std::string name) {
  HubError e(Kind::MissingHeader);
  e.text_ = std::move(name);
  return e;
}
HubError HubError::invalid_header(std::string name) {
  HubError e(Kind::InvalidHeader);
  e.text_ = std::move(name);
  return e;
}
HubError HubError::invalid_header_value() { return HubError(Kind::InvalidHeaderValue); }
HubError HubError::to_str() { return HubError(Kind::ToStr); }
HubError HubError::request_error(std::string message, std::string kind) {
  HubError e(Kind::RequestError);
  e.text_ = std::move(message);
  e.detail_ = std::move(kind);
  return e;
}
HubError HubError::parse_int(std::string reason) {
  HubError e(Kind::ParseIntError);
  // The reason goes into detail_ and shows up in debug() only; display() prints a fixed text.
  e.detail_ = std::move(reason);
  return e;
}
HubError HubError::io(Io io) {
  HubError e(Kind::IoError);
  e.io_ = std::move(io);
  return e;
}
// The message is copied into a string at once, since a later strerror call may overwrite its
// buffer.
HubError HubError::io_errno(int code) { return io(Io{code, errno_kind(code), std::strerror(code)}); }
HubError HubError::io_custom(std::string kind, std::string message) {
  // Code 0 marks a failure without an errno, and both text forms branch on it.
  return io(Io{0, std::move(kind), std::move(message)});
}
HubError HubError::too_many_retries(HubError inner) {
  HubError e(Kind::TooManyRetries);
  // Takes over the last error, so its kind and texts stay reachable through inner().
  e.inner_ = std::make_unique<HubError>(std::move(inner));
  return e;
}
HubError HubError::try_acquire(bool closed) {
  HubError e(Kind::TryAcquireError);
  e.closed_ = closed;
  return e;
}
HubError HubError::acquire() { return HubError(Kind::AcquireError); }
HubError HubError::join(std::string message) {
  HubError e(Kind::Join);
  e.text_ = std::move(message);
  return e;
}
HubError HubError::lock_acquisition(std::string path) {
  HubError e(Kind::LockAcquisition);
  e.text_ = std::move(path);
  return e;
}
HubError HubError::cancelled() { return HubError(Kind::Cancelled); }
HubError HubError::range_not_supported(int status) {
  HubError e(Kind::RangeNotSupported);
  e.status_ = status;
  return e;
}
HubError HubError::size_mismatch(std::uint64_t expected, std::uint64_t received) {
  HubError e(Kind::SizeMismatch);
  e.expected_ = expected;
  e.received_ = received;
  return e;
}

// Follows TooManyRetries down to its cause, so a full disk is still recognised after retries were
// used up. A custom I/O error is tested with code 0.
bool HubError::out_of_space() const {
  if (kind_ == Kind::IoError) return file::is_out_of_space(io_.code);
  // inner_ is null in an error that has been moved from, hence the check before the call.
  return kind_ == Kind::TooManyRetries && inner_ && inner_->out_of_space();
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new kind that lacks a text.
std::string HubError::display() const {
  switch (kind_) {
    case Kind::MissingHeader: return fmt::format("Header {} is missing", text_);
    case Kind::InvalidHeader: return fmt::format("Header {} is invalid", text_);
    case Kind::InvalidHeaderValue: return "Invalid header value failed to parse header value";
    case Kind::ToStr: return "header value is not a string";
    case Kind::RequestError: return fmt::format("request error: {}", text_);
    case Kind::ParseIntError: return "Cannot parse int";
    case Kind::IoError:
      // With an errno the text is made afresh from the code and ends in "(os error 2)" or the
      // like; the stored message is used just for code 0.
      return io_.code ? fmt::format("I/O error {}", os_error_text(io_.code)) : fmt::format("I/O error {}", io_.message);
    case Kind::TooManyRetries: return fmt::format("Too many retries: {}", inner_ ? inner_->display() : "");
    case Kind::TryAcquireError:
      return fmt::format("Try acquire: {}", closed_ ? "semaphore closed" : "no permits available");
    case Kind::AcquireError: return "Acquire: semaphore closed";
    case Kind::Join: return fmt::format("Join: {}", text_);
    case Kind::LockAcquisition: return fmt::format("Lock acquisition failed: {}", text_);
    case Kind::Cancelled: return "Download cancelled";
    case Kind::RangeNotSupported:
      // The status is shown with its reason phrase, as in "200 OK", whereas debug() prints the
      // bare number.
      return fmt::format("Server ignored Range request (status {})", http::status_text(status_));
    case Kind::SizeMismatch: return fmt::format("Expected {} bytes, received {}", expected_, received_);
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return {};
}

// Free text passes through debug_str, which quotes and escapes it, while kind names of I/O and
// parse errors are printed bare. Doubled braces in the formats are fmt's escape for one literal
// brace.
std::string HubError::debug() const {
  switch (kind_) {
    case Kind::MissingHeader: return fmt::format("MissingHeader({})", text::debug_str(text_));
    case Kind::InvalidHeader: return fmt::format("InvalidHeader({})", text::debug_str(text_));
    case Kind::InvalidHeaderValue: return "InvalidHeaderValue(InvalidHeaderValue { _priv: () })";
    case Kind::ToStr: return "ToStr(ToStrError { _priv: () })";
    case Kind::RequestError:
      return fmt::format("RequestError(Error {{ kind: {}, message: {} }})", text::debug_str(detail_), text::debug_str(text_));
    case Kind::ParseIntError: return fmt::format("ParseIntError(ParseIntError {{ kind: {} }})", detail_);
    case Kind::IoError:
      // Prints the stored message without the "(os error N)" ending, because the code has its own
      // field in this form.
      if (io_.code)
        return fmt::format("IoError(Os {{ code: {}, kind: {}, message: {} }})", io_.code, io_.kind,
                           text::debug_str(io_.message));
      return fmt::format("IoError(Custom {{ kind: {}, error: {} }})", io_.kind, text::debug_str(io_.message));
    case Kind::TooManyRetries: return fmt::format("TooManyRetries({})", inner_ ? inner_->debug() : "");
    case Kind::TryAcquireError: return fmt::format("TryAcquireError({})", closed_ ? "Closed" : "NoPermits");
    case Kind::AcquireError: return "AcquireError(AcquireError(()))";
    case Kind::Join: return fmt::format("Join(JoinError::Panic({}))", text::debug_str(text_));
    case Kind::LockAcquisition: return fmt::format("LockAcquisition({})", text::debug_str(text_));
    case Kind::Cancelled: return "Cancelled";
    case Kind::RangeNotSupported: return fmt::format("RangeNotSupported({})", status_);
    case Kind::SizeMismatch:
      return fmt::format("SizeMismatch {{ expected: {}, received: {} }}", expected_, received_);
  }
  return {};
}

}  // namespace vumo::hub
