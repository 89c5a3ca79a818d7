// Shared libraries loaded at run time.
//
//   auto lib = vumo::dynlib::SharedLibrary::open("/opt/x/libfoo.so");
//   if (!lib) report(lib.error());
//   auto* f = reinterpret_cast<int (*)(int)>(lib->symbol("foo"));
//
// A name without a slash is searched the dynamic loader's way; a name with
// a slash is that file. Every symbol is resolved when the library opens and
// stays local to it. A library once opened stays loaded until the process
// ends: code and data from it may be in use anywhere until then, so handles
// are plain values and never unload it.
//
// Thread safety: every call may be made from any thread.
#pragma once

#include <expected>
#include <string>

namespace vumo::dynlib {

class SharedLibrary {
 public:
  // Loads the library; on failure, the loader's description of why.
  static std::expected<SharedLibrary, std::string> open(const std::string& path_or_name);

  // The address of the exported symbol `name`, or nullptr when the library
  // exports no such symbol.
  void* symbol(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace vumo::dynlib
