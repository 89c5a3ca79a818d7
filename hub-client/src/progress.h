// What the hub client tells about a transfer while it runs.
//
// The model manager hands one reporter to a download; the parallel transfer
// calls `update` from all of its chunk workers at once, so implementations
// must be thread-safe. None of the calls may block on anything but a short
// internal lock.
#pragma once

#include <cstdint>
#include <string_view>

namespace vumo::hub {

class HubProgressReporter {
 public:
  virtual ~HubProgressReporter() = default;
  // A file transfer of `size` bytes starts (again): the count restarts at 0.
  virtual void init(std::uint64_t size, std::string_view file_name) = 0;
  // `bytes` more bytes have been written (0 still counts as activity).
  virtual void update(std::uint64_t bytes) = 0;
  // The file is complete.
  virtual void finish() = 0;
};

}  // namespace vumo::hub
