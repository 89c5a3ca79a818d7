/*
 * Each handler hands its device or manager work to run_blocking, which calls it on the caller's
 * own thread and turns an exception into an error text. joined then merges that outer failure with
 * the work's own error, so callers see one expected. The setters differ in order:
 * change_then_store asks the manager before the settings, store_then_apply writes the settings
 * before asking the manager, and set_selected_microphone leaves the writing to the manager when
 * there is one. A null manager is a valid argument for these setters and means that just the
 * setting is written.
 */
#include "commands/audio/audio_commands.h"

#include <exception>
#include <type_traits>
#include <utility>

#include "base/log/log.h"
#include "pello-recorder/src/backend/host_backend.h"
#include "settings/settings_store.h"

namespace vumo::commands {
namespace {

constexpr std::string_view kLogTarget = "vumo_app_lib::commands::audio";

// Runs the blocking part of a command: its result, or the failure of the
// task itself when the work ends by an exception instead of a result.
template <class F>
std::expected<std::invoke_result_t<F&>, std::string> run_blocking(F&& work) {
  // The work runs to its end inside this call, so lambdas passed in may capture the caller's
  // locals by reference.
  try {
    // in_place makes the returned object the outer value even when it is itself an expected that
    // holds an error. A refusal by the work thus stays apart from an exception.
    return std::expected<std::invoke_result_t<F&>, std::string>(std::in_place, work());
  } catch (const std::exception& e) {
    return std::unexpected(std::string("audio task join failed: ") + e.what());
  } catch (...) {
    // A thrown object that does not derive from std::exception carries no what(), hence the fixed
    // text.
    return std::unexpected(std::string("audio task join failed: the task ended without a result"));
  }
}

// A task's result with the task's own failure folded in.
template <class T>
std::expected<T, std::string> joined(std::expected<std::expected<T, std::string>, std::string> task) {
  // The outer error must be ruled out first, because dereferencing an expected that holds an error
  // is undefined.
  if (!task) return std::unexpected(std::move(task.error()));
  return std::move(*task);
}

// This is the entry that carries the default flag in both device lists; the real devices are added
// with false, even the system's default one.
AudioDevice default_entry() { return AudioDevice{"default", "Default", true}; }

// Folds ASCII letters without using the locale and trims nothing: "DeFaUlT" matches, while
// "default " has 8 characters instead of 7 and fails at the length test.
bool is_default_name(std::string_view name) {
  constexpr std::string_view kDefault = "default";
  // Equal lengths also keep the index into kDefault within range in the loop below.
  if (name.size() != kDefault.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDefault[i]) return false;
  }
  return true;
}

// The manager's change first, then (only on success) the setting.
std::expected<void, std::string> change_then_store(MicrophoneControl* manager, const SettingsUpdate& update,
                                                   std::string_view prefix,
                                                   const std::function<std::expected<void, std::string>()>& change,
                                                   const std::function<void(settings::AppSettings&)>& store) {
  if (manager) {
    auto task = run_blocking(change);
    // An exception's text goes out without the prefix; a refusal by the manager, checked next,
    // gets it.
    if (!task) return std::unexpected(std::move(task.error()));
    if (!*task) return std::unexpected(std::string(prefix) + task->error());
  }
  // Reached when the manager accepted the change or there is none, so a refused change is never
  // written.
  if (auto written = update(store); !written) return std::unexpected(std::string(prefix) + written.error());
  return {};
}

// The setting first, then the manager.
std::expected<void, std::string> store_then_apply(MicrophoneControl* manager, const SettingsUpdate& update,
                                                  std::string_view prefix,
                                                  const std::function<void(settings::AppSettings&)>& store,
                                                  const std::function<std::expected<void, std::string>()>& apply) {
  // A failed write returns before the manager is touched, which keeps its mode in step with the
  // stored one.
  if (auto written = update(store); !written) return std::unexpected(std::string(prefix) + written.error());
  if (!manager) return {};
  auto task = run_blocking(apply);
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task) return std::unexpected(std::string(prefix) + task->error());
  return {};
}

}  // namespace

InputDeviceLister process_input_device_lister() {
  return []() -> std::expected<std::vector<InputDeviceEntry>, std::string> {
    auto devices = recorder::list_input_devices();
    if (!devices) return std::unexpected(devices.error().message());
    std::vector<InputDeviceEntry> entries;
    entries.reserve(devices->size());
    // The listing is a local about to be dropped, so its strings are moved out instead of copied.
    for (auto& d : *devices) entries.push_back({std::move(d.id), std::move(d.name), d.is_default, d.channels});
    return entries;
  };
}

SettingsUpdate process_settings_update() {
  return [](const std::function<void(settings::AppSettings&)>& change) -> std::expected<void, std::string> {
    auto written = settings::update_settings(change);
    // Passes on the error text alone; on success the caller learns nothing beyond the fact that
    // the write worked.
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
  };
}

std::expected<std::uint16_t, std::string> get_microphone_channels(const InputDeviceLister& list,
                                                                  std::string_view device_name) {
  return joined(run_blocking([&]() -> std::expected<std::uint16_t, std::string> {
    auto devices = list();
    if (!devices) return std::unexpected("Failed to list audio devices: " + devices.error());
    // Decided once, since it selects the test used for the whole loop: the flag for "default", the
    // exact name otherwise.
    const bool wants_default = is_default_name(device_name);
    for (const auto& d : *devices) {
      // The first match wins, so of two devices named "Desk Mic" with 4 and 2 channels the name
      // answers 4. A match without a count ends the search too and answers 1.
      if (wants_default ? d.is_default : d.name == device_name) return d.channels.value_or(1);
    }
    // An unknown device is an answer and not an error; only a failed listing is reported as one.
    return std::uint16_t{1};
  }));
}

std::expected<void, std::string> set_selected_channel(MicrophoneControl* manager, const SettingsUpdate& update,
                                                      std::optional<std::uint16_t> channel) {
  // The first lambda dereferences manager, which is sound because change_then_store calls it only
  // for a non-null one. An empty channel is passed on and stored as such.
  return change_then_store(
      manager, update, "Failed to update channel selection: ",
      [&] { return manager->set_selected_channel(channel); },
      [&](settings::AppSettings& s) { s.selected_channel = channel; });
}

std::expected<void, std::string> change_airpods_mode_setting(MicrophoneControl* manager,
                                                             const SettingsUpdate& update, bool enabled) {
  return change_then_store(
      manager, update, "Failed to update AirPods mode: ", [&] { return manager->set_airpods_mode(enabled); },
      [&](settings::AppSettings& s) { s.airpods_mode = enabled; });
}

std::expected<std::vector<AudioDevice>, std::string> get_available_microphones(const InputDeviceLister& list) {
  return joined(run_blocking([&]() -> std::expected<std::vector<AudioDevice>, std::string> {
    auto devices = list();
    if (!devices) return std::unexpected("Failed to list audio devices: " + devices.error());
    std::vector<AudioDevice> answer{default_entry()};
    // The id serves as the index, which keeps two microphones of the same name apart.
    for (const auto& d : *devices) answer.push_back({d.id, d.name, false});
    return answer;
  }));
}

std::expected<std::vector<AudioDevice>, std::string> get_available_output_devices(platform::SoundOutput& output) {
  return joined(run_blocking([&]() -> std::expected<std::vector<AudioDevice>, std::string> {
    auto devices = output.list_output_devices();
    if (!devices) return std::unexpected("Failed to list output devices: " + devices.error());
    std::vector<AudioDevice> answer{default_entry()};
    std::size_t number = 0;
    for (const auto& d : *devices) {
      // The index is the position among the devices, not their id, and does not count the default
      // entry: the first device is "0" although it stands second in the answer.
      answer.push_back({std::to_string(number++), d.name.empty() ? "Unknown" : d.name, false});
    }
    return answer;
  }));
}

std::expected<void, std::string> set_selected_microphone(MicrophoneControl* manager, const SettingsUpdate& update,
                                                         std::string_view device_name) {
  constexpr std::string_view kPrefix = "Failed to update selected device: ";
  if (manager) {
    auto task = run_blocking([&] { return manager->set_selected_microphone(std::string(device_name)); });
    if (!task) return std::unexpected(std::move(task.error()));
    if (!*task) return std::unexpected(std::string(kPrefix) + task->error());
    // Returns without calling update, because the manager stores the choice itself once the stream
    // runs on it.
    return {};
  }
  std::optional<std::string> choice;
  // Exact comparison, unlike is_default_name: "default" leaves the choice empty, while "Default"
  // is stored as a device name.
  if (device_name != "default") choice = std::string(device_name);
  auto written = update([&](settings::AppSettings& s) { s.selected_microphone = choice; });
  if (!written) return std::unexpected(std::string(kPrefix) + written.error());
  return {};
}

std::expected<void, std::string> update_microphone_mode(MicrophoneControl* manager, const SettingsUpdate& update,
                                                        bool always_on) {
  return store_then_apply(
      manager, update, "Failed to update microphone mode: ",
      [&](settings::AppSettings& s) { s.always_on_microphone = always_on; },
      [&] { return manager->update_mode(!always_on); });
}

std::expected<void, std::string> play_test_sound(const audio_feedback::FeedbackContext& ctx,
                                                 std::string_view sound_type) {
  // Left unset here; both branches that go on assign it, and the third returns.
  audio_feedback::SoundType type;
  if (sound_type == "start") {
    type = audio_feedback::SoundType::Start;
  } else if (sound_type == "stop") {
    type = audio_feedback::SoundType::Stop;
  } else {
    log::warn(kLogTarget, "Unknown sound type: {}", sound_type);
    // An unknown type counts as success for the caller; the log line is its only trace.
    return {};
  }
  // Only the theme is taken from the settings here; the switch for the cues is not consulted.
  const auto s = ctx.get_settings();
  auto path = audio_feedback::resolve_sound_path(ctx, s.sound_theme, type);
  if (!path) {
    std::string text = "Failed to play sound: the folder of the sound files cannot be determined";
    log::error(kLogTarget, "{}", text);
    return std::unexpected(std::move(text));
  }
  // Blocks until playing ends. An exception and a playback error arrive in the same form and get
  // the same prefix below.
  auto played = joined(run_blocking([&] { return audio_feedback::play_sound_file(ctx, *path); }));
  if (!played) {
    std::string text = "Failed to play sound '" + path->string() + "': " + played.error();
    log::error(kLogTarget, "{}", text);
    return std::unexpected(std::move(text));
  }
  return {};
}

}  // namespace vumo::commands
