// SharedLibrary over the dynamic loader (dlopen, dlsym, dlerror; glibc keeps
// the error text per thread).
#include "platform/dynlib/shared_library.h"

#include <dlfcn.h>

namespace vumo::dynlib {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const std::string& path_or_name) {
  ::dlerror();  // clears an earlier error of this thread
  void* handle = ::dlopen(path_or_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected(std::string(why ? why : "unknown error"));
  }
  return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace vumo::dynlib
