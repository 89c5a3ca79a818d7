// Helpers the fuzz targets share: the input as a regular file the readers
// can open by path or descriptor, in a private folder.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/file/file.h"

namespace vumo::fuzz {

// The fuzzer's bytes as an anonymous in-memory regular file; `path()` names
// it for readers that open files by name.
class MemoryFile {
 public:
  MemoryFile(const std::uint8_t* data, std::size_t size) : fd_(::memfd_create("vumo-fuzz", MFD_CLOEXEC)) {
    if (fd_.get() >= 0 && size > 0) (void)file::write_all(fd_.get(), std::string_view(reinterpret_cast<const char*>(data), size));
  }
  int fd() const { return fd_.get(); }
  std::filesystem::path path() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

 private:
  file::FileDescriptor fd_;
};

}  // namespace vumo::fuzz
