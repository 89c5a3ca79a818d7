// Process-wide engine set-up: the log callback and the compute backends.
// Each is done once per process by whoever initialises the engine (the
// worker at start, or the application before in-process detectors).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine_binding/engine_error.h"

namespace vumo::engine {

// Hands engine_log_callback to the engine (null user pointer).
std::expected<void, EngineError> install_engine_log();

// transcribe_init_backends_default ("init_backends_default").
std::expected<void, EngineError> init_backends_default();
// transcribe_init_backends_ex with the given backend bits and no module
// directory ("init_backends_with").
std::expected<void, EngineError> init_backends_with(std::uint32_t allowed);
// The application's own engine set-up for the engines it runs in process
// (the voice-activity model, the language detector): the log hook, then the
// CPU backend alone (the selection a "--cpu-only" worker uses). Runs at most
// once per process, by its first caller; every caller gets the kept outcome,
// the failure's text when it failed. Concurrent first callers wait for the
// one that runs it.
const std::optional<std::string>& in_process_cpu_backend_failure();

// The engine's bit mask of backends that are up (0 without an engine).
std::uint32_t allowed_backends();

// Whether the engine library loads models of an architecture (a model file's
// general.architecture, a catalog family): false without an engine.
bool engine_runs_architecture(std::string_view architecture);

}  // namespace vumo::engine
