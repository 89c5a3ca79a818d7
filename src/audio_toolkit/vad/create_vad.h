// Building the detectors the application uses, by the `vad_backend`
// setting.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "audio_toolkit/vad/vad.h"
#include "settings/settings_types.h"

namespace vumo::vad {

// Resolves a path relative to the application's resource directory.
using ResourceResolver =
    std::function<std::expected<std::filesystem::path, std::string>(std::string_view relative)>;

// The resource directory of an installed or built application: the folder
// of the running executable.
std::expected<std::filesystem::path, std::string> resolve_beside_executable(std::string_view relative);

// A raw detector for `backend`. "earshot" needs no file; "silero" resolves
// its model file through `resolve` ("Failed to resolve VAD path: " + the
// resolver's error when that fails).
std::expected<std::unique_ptr<ProbabilityVad>, std::string> create_vad(
    settings::VadBackend backend, const ResourceResolver& resolve = resolve_beside_executable);

// `create_vad` wrapped in a `SmoothedVad`; errors pass through unchanged.
std::expected<std::unique_ptr<SmoothedVad>, std::string> create_smoothed_vad(
    settings::VadBackend backend, const ResourceResolver& resolve = resolve_beside_executable);

}  // namespace vumo::vad
