/*
 * Loads the engine library and fills a table with its functions, or keeps the reason why that
 * failed. Both public functions go through loaded(), whose first call runs load(); the outcome is
 * kept, so a failure is not retried. The table is handed out only when every name was found, so a
 * caller with a non-null pointer need not test single entries.
 */
#include "engine_api.h"

#include <cstdlib>
#include <expected>
#include <string>

#include "platform/dynlib/shared_library.h"
#include "platform/process/process.h"

namespace vumo::engine {
namespace {

// While `ok` is false, `api` may be partly filled and must not be used.
struct Loaded {
  EngineApi api;
  bool ok = false;
  std::string error;
};

using Opened = std::expected<dynlib::SharedLibrary, std::string>;

// The folder of the running program, or empty when it cannot be told.
std::string executable_dir() {
  auto exe = process::current_executable();
  if (!exe) return {};
  auto slash = exe->rfind('/');
  return slash == std::string::npos ? std::string() : exe->substr(0, slash);
}

// The library named by kEngineLibraryVariable, else the usual places in turn.
Opened open_library(std::string& label) {
  // A variable that is set but empty counts as unset.
  if (const char* chosen = std::getenv(kEngineLibraryVariable); chosen && *chosen) {
    label = chosen;
    return dynlib::SharedLibrary::open(chosen);
  }
  label = kEngineLibraryName;
  // Starts as a failure so that the attempts below run until one succeeds; if none does, the error
  // kept is that of the last.
  Opened lib = std::unexpected(std::string());
  std::string beside = executable_dir();
  if (!beside.empty()) lib = dynlib::SharedLibrary::open(beside + "/" + kEngineLibraryName);
#ifdef VUMO_ENGINE_BUILD_DIR
  if (!lib) lib = dynlib::SharedLibrary::open(VUMO_ENGINE_BUILD_DIR "/libtranscribe.so");
#endif
  if (!lib) lib = dynlib::SharedLibrary::open(kEngineLibraryName);
  return lib;
}

Loaded load() {
  Loaded out;
  std::string label;
  Opened lib = open_library(label);
  if (!lib) {
    out.error = "cannot load " + label + ": " + lib.error();
    return out;
  }
  // The library stays loaded for the life of the process.
#define VUMO_RESOLVE_CALL(name)                                                     \
  out.api.name = reinterpret_cast<decltype(out.api.name)>(lib->symbol(#name));      \
  if (!out.api.name) {                                                              \
    out.error = std::string(kEngineLibraryName) + " lacks the function " + #name;   \
    return out;                                                                     \
  }
  // One lookup per name, which serves both as the exported symbol and as the table's field; the
  // first one missing ends the load.
  VUMO_TRANSCRIBE_CALLS(VUMO_RESOLVE_CALL)
#undef VUMO_RESOLVE_CALL
  out.ok = true;
  return out;
}

const Loaded& loaded() {
  // Initialising a local static is thread-safe: callers that arrive during the load wait for it.
  static const Loaded instance = load();
  return instance;
}

}  // namespace

const EngineApi* engine_api() { return loaded().ok ? &loaded().api : nullptr; }

const std::string& engine_api_error() { return loaded().error; }

}  // namespace vumo::engine
