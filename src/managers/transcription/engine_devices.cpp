// Engine preparation and the compute devices the settings page offers.
#include <fmt/core.h>

#include "base/json/value.h"
#include "base/log/log.h"
#include "managers/transcription/text_filters.h"
#include "managers/transcription/transcription_manager.h"

namespace vumo::transcription {

namespace {

constexpr std::string_view kTarget = kTranscriptionLogTarget;
constexpr std::string_view kDevicesUnlisted = "compute devices could not be listed (see the log for why)";

}  // namespace

// The transcribe choices depend on the emulation flag alone, so "gpu" is offered even when no
// device was listed. The GPU list stays empty both when the listing failed and when it held no
// GPU.
AvailableAccelerators accelerators_for(bool x64_under_arm64_emulation,
                                       const std::optional<std::vector<engine::DeviceInfo>>& devices) {
  AvailableAccelerators out;
  out.transcribe = x64_under_arm64_emulation ? std::vector<std::string>{"cpu"}
                                             : std::vector<std::string>{"auto", "cpu", "gpu"};
  if (!devices) return out;
  for (const auto& d : *devices) {
    // Discrete and integrated GPUs pass; other device types, such as the CPU, are left out because
    // "cpu" is already one of the transcribe choices.
    if (d.device_type != engine::DeviceType::Gpu && d.device_type != engine::DeviceType::Igpu) continue;
    // Dividing by 1048576 (1024 * 1024) turns bytes into mebibytes: 8589934592 becomes 8192. A
    // device without a description is shown under its name.
    out.gpu_devices.push_back({d.key, d.description.empty() ? d.name : d.description, d.memory_total / 1048576});
  }
  return out;
}

std::string available_accelerators_json(const AvailableAccelerators& accelerators) {
  // Starting from an array means that "gpu_devices" holds an empty array, not a missing key, when
  // there is no GPU.
  json::OrderedValue devices = json::OrderedValue::array();
  for (const auto& d : accelerators.gpu_devices) {
    json::OrderedValue device = json::OrderedValue::object();
    device["id"] = d.id;
    device["name"] = d.name;
    device["total_vram_mb"] = d.total_vram_mb;
    devices.push_back(std::move(device));
  }
  json::OrderedValue out = json::OrderedValue::object();
  out["transcribe"] = accelerators.transcribe;
  out["gpu_devices"] = std::move(devices);
  return json::write(out);
}

// No value and an empty list are different answers: initialize_engine warns about the first and
// logs zero devices for the second.
std::optional<std::vector<engine::DeviceInfo>> TranscriptionManager::list_compute_devices() const {
  return supervisor_shared().list_compute_devices();
}

// Lists and logs, and changes no state here. The restriction to the CPU that the warning speaks of
// takes effect for the offered choices in accelerators_for.
void TranscriptionManager::initialize_engine() const {
  if (options().x64_under_arm64_emulation) {
    log::warn(kTarget,
              "Windows x64 build is running under emulation on an ARM64 host; disabling transcribe.cpp GPU "
              "acceleration and using CPU");
  }
  auto devices = list_compute_devices();
  if (!devices) {
    log::warn(kTarget, "transcribe-cpp compute devices are unavailable: {}", kDevicesUnlisted);
    return;
  }
  std::string listed;
  for (const auto& d : *devices) {
    if (!listed.empty()) listed += ", ";
    listed += fmt::format("{} ({})", d.name, d.kind);
  }
  log::info(kTarget, "transcribe-cpp initialized with {} compute device(s): [{}]", devices->size(), listed);
}

AvailableAccelerators TranscriptionManager::available_accelerators() const {
  return accelerators_for(options().x64_under_arm64_emulation, list_compute_devices());
}

void prepare_transcription_engine(const TranscriptionManager& manager) {
  manager.initialize_engine();
  (void)manager.available_accelerators();
}

}  // namespace vumo::transcription
