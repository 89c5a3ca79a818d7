// The graphics-loader policy: applied first thing in every process started
// from the executable.
//
// Vulkan implicit layers (overlays, capture tools, vendor helpers) are loaded
// into every process that opens the Vulkan loader, the speech engine's GPU
// backend included; they have crashed or slowed the engine. Unless the user
// already decided through VK_LOADER_LAYERS_DISABLE, or asks to keep them with
// VUMO_KEEP_VULKAN_IMPLICIT_LAYERS, the loader is told to skip them. The
// variable is set in the process environment, so the transcription worker
// that the application starts later inherits it.
#pragma once

#include <string_view>

#include "platform/system/system_values.h"

namespace vumo::entry {

inline constexpr std::string_view kLayersDisableVariable = "VK_LOADER_LAYERS_DISABLE";
inline constexpr std::string_view kKeepLayersVariable = "VUMO_KEEP_VULKAN_IMPLICIT_LAYERS";
inline constexpr std::string_view kDisableImplicitLayers = "~implicit~";

// Sets VK_LOADER_LAYERS_DISABLE to "~implicit~" when it is absent (a present
// but empty value counts as set and is kept) and the keep switch is off.
// Returns whether it set the variable. Call only while no other thread runs.
bool apply_graphics_loader_policy(platform::SystemValues& system);

}  // namespace vumo::entry
