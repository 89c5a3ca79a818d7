/*
 * Reads and writes a JSON file that maps each input device to a model name and a list of numbers.
 * Loading checks in layers: first the file and its "devices" map, then the device's entry, its
 * model, and last the numbers. A missing file, device or matching model quietly gives nothing,
 * while damage is logged. Saving goes through the same reader, changes one entry and replaces the
 * whole file, so both directions share one idea of a sound file.
 */
#include "managers/transcription/cepstral_mean_file.h"

#include <cerrno>
#include <cmath>

#include "base/file/file.h"
#include "base/json/value.h"
#include "base/log/log.h"
#include "managers/transcription/text_filters.h"

namespace vumo::transcription {
namespace {

constexpr std::string_view kTarget = kTranscriptionLogTarget;
// More values than any model's cepstra: a longer list is not a mean.
constexpr std::size_t kMaxMeanSize = 64;

// The file's devices, or none when it is missing or damaged (logged).
std::optional<json::Value> read_devices(const std::filesystem::path& file) {
  auto text = file::read_whole_file(file);
  if (!text) {
    // A missing file is the normal state before the first save, so it is not logged; any other
    // read error is.
    if (text.error().code != ENOENT) {
      log::warn(kTarget, "Kept cepstral means not read: {}", text.error().text());
    }
    return std::nullopt;
  }
  // With exceptions switched off, malformed text gives a discarded value instead of a throw. The
  // checks below run from the outside in, since a key may be looked up only in an object.
  json::Value root = json::Value::parse(*text, nullptr, false);
  if (root.is_discarded() || !root.is_object() || !root.contains("devices") || !root["devices"].is_object()) {
    log::warn(kTarget, "Kept cepstral means in {} are damaged; ignoring them", file.string());
    return std::nullopt;
  }
  return std::move(root["devices"]);
}

// The model a device's entry was learnt on, when it names one.
std::optional<std::string> entry_model(const json::Value& entry) {
  if (!entry.is_object() || !entry.contains("model") || !entry["model"].is_string()) return std::nullopt;
  return entry["model"].get<std::string>();
}

// The mean of one device's entry when it is well formed.
std::optional<std::vector<float>> entry_mean(const json::Value& entry) {
  // An entry without a model name is refused as well, as nobody could tell which model its mean
  // fits.
  if (!entry_model(entry) || !entry.contains("mean")) return std::nullopt;
  const json::Value& list = entry["mean"];
  if (!list.is_array() || list.empty() || list.size() > kMaxMeanSize) return std::nullopt;
  std::vector<float> mean;
  mean.reserve(list.size());
  for (const json::Value& v : list) {
    if (!v.is_number()) return std::nullopt;
    const auto x = v.get<double>();
    // The bound is checked on the double, before the narrowing: 1e300 would not fit a float.
    if (!std::isfinite(x) || std::fabs(x) > 1e6) return std::nullopt;
    mean.push_back(static_cast<float>(x));
  }
  return mean;
}

}  // namespace

std::optional<std::vector<float>> load_cepstral_mean(const std::filesystem::path& file, std::string_view device,
                                                     std::string_view model_id) {
  auto devices = read_devices(file);
  if (!devices) return std::nullopt;
  auto it = devices->find(std::string(device));
  if (it == devices->end()) return std::nullopt;
  // A different model is no damage and gives nothing without a log line. An entry naming no model
  // passes here and is then refused and logged through `entry_mean`.
  if (auto model = entry_model(*it); model && *model != model_id) return std::nullopt;  // learnt on another model
  auto mean = entry_mean(*it);
  if (!mean) {
    log::warn(kTarget, "Kept cepstral mean of input device '{}' in {} is damaged; ignoring it", device,
              file.string());
  }
  return mean;
}

std::expected<void, std::string> save_cepstral_mean(const std::filesystem::path& file, std::string_view device,
                                                    std::string_view model_id, std::span<const float> mean) {
  // Starts from the devices already kept, so theirs survive the rewrite; a missing or damaged file
  // starts from an empty map.
  json::Value devices = read_devices(file).value_or(json::Value::object());
  json::Value list = json::Value::array();
  for (float x : mean) list.push_back(json::f32_value(x));
  devices[std::string(device)] = json::Value{{"model", std::string(model_id)}, {"mean", std::move(list)}};
  json::Value root = json::Value::object();
  root["devices"] = std::move(devices);
  // Mode 0600 lets only the file's owner read and write it.
  if (auto written = file::replace_file(file, json::write(root), 0600); !written) {
    return std::unexpected(written.error().text());
  }
  return {};
}

}  // namespace vumo::transcription
