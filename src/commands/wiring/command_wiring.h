// Makes the application's commands callable: registers the handlers of the
// model, history, notice, settings and setting commands with the invoke
// dispatcher, and puts the shared objects they fetch by parameter name into
// the managed state.
//
// The composition root, in this order:
//   ipc::CommandRegistry registry;  ipc::ManagedState state;
//   auto deps = std::make_shared<commands::SettingCommandDeps>(settings_store, events);
//   deps->effects = ...; deps->shortcuts = commands::shortcut_service(shortcut_app);
//   commands::register_application_commands(registry, {settings_store, events, deps});
//   commands::register_audio_commands(registry, {...});     // each further owner, from its own file
//   commands::register_shortcut_commands(registry, shortcut_app);
//   commands::register_input_simulator_command(registry, {exists, create});
//   ipc::Dispatcher dispatcher(registry, state, runtime, access);   // the shell's invoke handler
//   ... setup: commands::mount_typed_events(state); commands::manage_model_services(state, models);
//   commands::manage_transcription_manager(state, manager); state.manage(history); ...
//
// A command whose owner is not part of this build answers a text that names
// what is missing ("`is_recording` is not available: the microphone manager
// is not running"); an owner that registers its commands, before or after
// this function, replaces that answer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/events/event_sink.h"
#include "commands/history/history_commands.h"
#include "commands/mod/app_commands.h"
#include "commands/mod/setting_commands.h"
#include "commands/models/model_commands.h"
#include "ipc/dispatcher.h"
#include "ipc/typed_events.h"
#include "managers/history/history_manager.h"
#include "managers/model/download/download_flow.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/transcription_control.h"
#include "managers/transcription/transcription_manager.h"
#include "settings/settings_store.h"

namespace vumo::commands {

// The background transcription queue as the commands see it (the state
// fetched as `jobs`).
class JobsPort : public TranscriptionJobControl {
 public:
  // Queues the entry's transcription again.
  virtual void enqueue(std::int64_t history_id) = 0;
  // Decodes the file, stores it as a new entry and queues its transcription.
  virtual std::expected<history::HistoryEntry, std::string> import_file(std::string_view path) = 0;
};

// The model commands' view of the transcription manager.
class ManagerModelTranscription final : public ModelTranscription {
 public:
  explicit ManagerModelTranscription(transcription::TranscriptionManager manager)
      : manager_(manager), control_(std::move(manager)) {}

  bool is_file_busy() override { return control_.is_file_busy(); }
  bool try_begin_loading() override { return control_.try_begin_loading(); }
  void end_loading() override { control_.end_loading(); }
  std::expected<void, std::string> load_model(std::string_view model_id) override {
    return control_.load_model(model_id);
  }
  void raise_load_failed_notice(std::string_view model_name, std::string_view error) override {
    control_.raise_load_failed_notice(model_name, error);
  }
  std::optional<std::string> current_model() override { return manager_.get_current_model(); }
  std::expected<void, std::string> unload_model() override {
    manager_.unload_model();
    return {};
  }

 private:
  transcription::TranscriptionManager manager_;
  transcription::ManagerTranscriptionControl control_;
};

struct ApplicationCommandDeps {
  settings::SettingsStore& settings;
  EventSink& events;
  // The setting commands' store, events, effects and shortcut primitives.
  std::shared_ptr<const SettingCommandDeps> setting_commands;
  // The application commands' folders, opener, windows and cancel.
  std::shared_ptr<const AppCommandDeps> app_commands;
};

// The application commands' seams that this process fills itself: the data
// and log folders (portable mode included) and the log-level filter. The
// caller adds the shell's opener, the main window, the overlay and the
// dictation's cancel.
std::shared_ptr<AppCommandDeps> process_app_command_deps(settings::SettingsStore& store, EventSink& events);

// Registers every command this build has a handler for, and marks the
// commands whose owner is missing. `deps` and what it refers to live as long
// as the registry's handlers.
void register_application_commands(ipc::CommandRegistry& registry, const ApplicationCommandDeps& deps);

// The setting effects this process fills itself: the engine marks of the
// transcription manager found in `state` when the setting changes, and the
// debug-mode flag of the web-view log output. `state` outlives the handlers.
void connect_process_setting_effects(SettingEffects& effects, ipc::ManagedState& state);

// Setup's first step: the typed event registry, built from the command
// collection and the seven typed events, put into the managed state; or the
// description's programming error.
std::expected<std::shared_ptr<ipc::TypedEventRegistry>, std::string> mount_typed_events(ipc::ManagedState& state);

// The model manager and, beside it, the one `ModelDownloads` of the process.
void manage_model_services(ipc::ManagedState& state, std::shared_ptr<model::ModelManager> models,
                           model::ModelDownloadOptions options = {});

// The transcription manager, as fetched by `transcriptionManager`.
void manage_transcription_manager(ipc::ManagedState& state, transcription::TranscriptionManager manager);

}  // namespace vumo::commands
