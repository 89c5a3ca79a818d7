/*
 * Wraps the engine's process-wide calls. Each wrapper first asks engine_api() for the function
 * table and answers a null table with a Backend error, a zero mask or false; a non-zero status
 * becomes an EngineError naming the step. in_process_cpu_backend_failure chains the log hook and
 * the CPU-only start and keeps the outcome in function statics for later callers.
 */
#include "engine_binding/engine_process.h"

#include <cstring>
#include <mutex>
#include <string>

#include "engine_binding/engine_api.h"

namespace vumo::engine {

std::expected<void, EngineError> install_engine_log() {
  const EngineApi* api = engine_api();
  if (!api) return std::unexpected(EngineError(EngineError::Kind::Backend, engine_api_error()));
  api->transcribe_log_set(&engine_log_callback, nullptr);
  return {};
}

std::expected<void, EngineError> init_backends_default() {
  const EngineApi* api = engine_api();
  if (!api) return std::unexpected(EngineError(EngineError::Kind::Backend, engine_api_error()));
  if (auto status = api->transcribe_init_backends_default(); status != 0) {
    return std::unexpected(EngineError::from_status(status, "init_backends_default"));
  }
  return {};
}

std::expected<void, EngineError> init_backends_with(std::uint32_t allowed) {
  const EngineApi* api = engine_api();
  if (!api) return std::unexpected(EngineError(EngineError::Kind::Backend, engine_api_error()));
  transcribe_backend_init_params params;
  // Zero, then the engine's init, then our fields: setting them before either step could lose
  // them.
  zero_record(params);
  api->transcribe_backend_init_params_init(&params);
  params.module_dir = nullptr;
  params.allowed = allowed;
  if (auto status = api->transcribe_init_backends_ex(&params); status != 0) {
    return std::unexpected(EngineError::from_status(status, "init_backends_with"));
  }
  return {};
}

const std::optional<std::string>& in_process_cpu_backend_failure() {
  static std::once_flag once;
  static std::optional<std::string> failure;
  // A failure uses up the flag too, because the lambda returns normally, so it is kept and not
  // tried again.
  std::call_once(once, [] {
    if (auto r = install_engine_log(); !r) {
      failure = r.error().to_string();
      return;
    }
    if (auto r = init_backends_with(TRANSCRIBE_BACKEND_BIT_CPU); !r) failure = r.error().to_string();
  });
  return failure;
}

std::uint32_t allowed_backends() {
  const EngineApi* api = engine_api();
  return api ? api->transcribe_allowed_backends() : 0;
}

bool engine_runs_architecture(std::string_view architecture) {
  const EngineApi* api = engine_api();
  // A string_view need not end in a NUL; the temporary string supplies one and lives until the
  // call returns.
  return api && api->transcribe_arch_supported(std::string(architecture).c_str());
}

}  // namespace vumo::engine
