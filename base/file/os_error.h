// The one form of an operating-system error in this program's texts: the
// system's message followed by the error number, e.g.
// "No such file or directory (os error 2)".
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace vumo::file {

inline std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// The same for an error code; codes that are not operating-system errors
// give their message alone.
inline std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

// Whether errno `code` says the disk is full or the user's quota is used up:
// a write that failed so cannot be continued by writing more.
inline bool is_out_of_space(int code) { return code == ENOSPC || code == EDQUOT; }

}  // namespace vumo::file
