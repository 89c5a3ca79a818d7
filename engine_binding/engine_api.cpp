#include "engine_api.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>

namespace vumo::engine {
namespace {

struct Loaded {
  EngineApi api;
  bool ok = false;
  std::string error;
};

std::string executable_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

Loaded load() {
  Loaded out;
  void* handle = nullptr;
  std::string beside = executable_dir();
  if (!beside.empty()) handle = ::dlopen((beside + "/" + kEngineLibraryName).c_str(), RTLD_NOW | RTLD_LOCAL);
#ifdef VUMO_ENGINE_BUILD_DIR
  if (!handle) handle = ::dlopen(VUMO_ENGINE_BUILD_DIR "/libtranscribe.so", RTLD_NOW | RTLD_LOCAL);
#endif
  if (!handle) handle = ::dlopen(kEngineLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    out.error = std::string("cannot load ") + kEngineLibraryName + ": " + (why ? why : "unknown error");
    return out;
  }
  // The library stays loaded for the life of the process.
#define VUMO_RESOLVE_CALL(name)                                                         \
  out.api.name = reinterpret_cast<decltype(out.api.name)>(::dlsym(handle, #name));       \
  if (!out.api.name) {                                                                   \
    out.error = std::string(kEngineLibraryName) + " lacks the function " + #name;        \
    return out;                                                                          \
  }
  VUMO_TRANSCRIBE_CALLS(VUMO_RESOLVE_CALL)
#undef VUMO_RESOLVE_CALL
  out.ok = true;
  return out;
}

const Loaded& loaded() {
  static const Loaded instance = load();
  return instance;
}

}  // namespace

const EngineApi* engine_api() { return loaded().ok ? &loaded().api : nullptr; }

const std::string& engine_api_error() { return loaded().error; }

}  // namespace vumo::engine
