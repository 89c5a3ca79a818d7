/*
 * Binds each audio command name to its handler. A call fetches the recording manager from the
 * managed state, wraps it as a microphone control if it exists, and passes that with the settings
 * writer to the function that does the work. Device lists and the test sound need no manager and
 * use the shared dependencies instead.
 */
#include "commands/wiring/audio_command_wiring.h"

#include <memory>
#include <utility>

#include "base/log/log.h"
#include "commands/audio/manager_microphone_control.h"
#include "managers/audio/audio_recording_manager.h"

namespace vumo::commands {

namespace {

namespace c = ipc::commands;
constexpr std::string_view kLogTarget = "vumo_app_lib::commands::audio";
using ipc::CommandContext;

}  // namespace

void register_audio_commands(ipc::CommandRegistry& registry, AudioCommandDeps deps) {
  // The handlers outlive this function, so they share one constant copy of the dependencies, which
  // lives as long as any of them.
  auto shared = std::make_shared<const AudioCommandDeps>(std::move(deps));

  // The commands' view of the manager in the state, or none before start-up made it.
  auto control_of = [shared](CommandContext& ctx) -> std::unique_ptr<MicrophoneControl> {
    auto manager = ctx.find<audio::AudioRecordingManager>();
    if (!manager) return nullptr;
    // The control takes over the shared pointer, so the manager stays alive until the handler that
    // owns the control returns.
    return std::make_unique<ManagerMicrophoneControl>(std::move(manager));
  };

  registry.on<c::get_available_microphones>(
      [shared](CommandContext&) { return get_available_microphones(shared->list_input_devices); });
  registry.on<c::get_microphone_channels>([shared](CommandContext&, std::string device_name) {
    return get_microphone_channels(shared->list_input_devices, device_name);
  });
  registry.on<c::get_available_output_devices>(
      [shared](CommandContext&) -> std::expected<std::vector<ipc::AudioDevice>, std::string> {
        // The output can be absent, and it is dereferenced just below, so the page gets an error
        // instead of an empty list.
        if (!shared->feedback.output) return std::unexpected(std::string("Failed to list output devices: no sound output"));
        return get_available_output_devices(*shared->feedback.output);
      });

  registry.on<c::set_selected_microphone>([shared, control_of](CommandContext& ctx, std::string device_name) {
    // Held in a local for the length of the call, since only its raw pointer is passed on; that
    // pointer is null when there is no manager yet.
    auto control = control_of(ctx);
    return set_selected_microphone(control.get(), shared->update_settings, device_name);
  });
  registry.on<c::set_selected_channel>(
      [shared, control_of](CommandContext& ctx, std::optional<std::uint16_t> channel) {
        auto control = control_of(ctx);
        return set_selected_channel(control.get(), shared->update_settings, channel);
      });
  registry.on<c::change_airpods_mode_setting>([shared, control_of](CommandContext& ctx, bool enabled) {
    auto control = control_of(ctx);
    return change_airpods_mode_setting(control.get(), shared->update_settings, enabled);
  });
  registry.on<c::update_microphone_mode>([shared, control_of](CommandContext& ctx, bool always_on) {
    auto control = control_of(ctx);
    return update_microphone_mode(control.get(), shared->update_settings, always_on);
  });

  // A failure is logged where it happens; the page's answer is null either way.
  registry.on<c::play_test_sound>([shared](CommandContext&, std::string sound_type) {
    if (!shared->feedback.output) {
      log::error(kLogTarget, "Failed to play sound: no sound output");
      return;
    }
    (void)play_test_sound(shared->feedback, sound_type);
  });

  registry.on<c::is_recording>([](CommandContext& ctx) {
    auto manager = ctx.find<audio::AudioRecordingManager>();
    // A missing manager short-circuits to false, so the page gets a plain answer and no error.
    return manager && manager->is_recording();
  });
}

}  // namespace vumo::commands
