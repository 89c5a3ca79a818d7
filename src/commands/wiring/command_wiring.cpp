/*
 * Connects the command names the web view calls to the managers and stores that answer them.
 * register_application_commands runs the group registrars and then marks commands that still have
 * no handler as unavailable, so owners such as the audio wiring must register before it. Most
 * handlers look their manager up in the managed state at each call, while the settings queries use
 * the store directly. The functions at the end fill that state and supply the process-wide effects
 * the commands rely on.
 */
#include "commands/wiring/command_wiring.h"

#include <utility>

#include "app_env/app_data_dir.h"
#include "app_env/portable_mode.h"
#include "base/log/log.h"
#include "base/log/log_setup.h"
#include "commands/models/language_status_command.h"
#include "commands/models/model_query_commands.h"
#include "managers/history/stored_history_settings.h"
#include "notices/notices.h"
#include "settings/defaults.h"

namespace vumo::commands {

namespace {

namespace c = ipc::commands;
using ipc::CommandContext;
using ipc::need;
using ipc::RawJson;
using Done = std::expected<void, std::string>;

// Each name goes with a type in need<T>. `store` means the notice store; the settings store is not
// looked up by name but captured by pointer.
constexpr std::string_view kModelManager = "modelManager";
constexpr std::string_view kTranscriptionManager = "transcriptionManager";
constexpr std::string_view kHistoryManager = "historyManager";
constexpr std::string_view kJobs = "jobs";
constexpr std::string_view kStore = "store";

// Marks `Cmd` as missing its owner, unless the owner already registered it.
template <class Cmd>
void missing(ipc::CommandRegistry& registry, std::string_view reason) {
  // The check by name is what lets a real handler win: a command registered earlier keeps it, and
  // only one without a handler gets the reason as its answer.
  if (!registry.is_registered(Cmd::name)) registry.unavailable<Cmd>(std::string(reason));
}

// Calls `missing` once for each listed command, with the same reason for all.
template <class... Cmd>
void missing_all(ipc::CommandRegistry& registry, std::string_view reason) {
  (missing<Cmd>(registry, reason), ...);
}

// Every type a handler reads with ctx.get is also named in the need list after it. A type that may
// be absent is read with ctx.find and tested instead. Keep the two in step when a handler starts
// using another manager.
void register_model_commands(ipc::CommandRegistry& registry) {
  const auto models = need<model::ModelManager>(kModelManager);
  const auto transcription = need<transcription::TranscriptionManager>(kTranscriptionManager);

  registry.on<c::get_available_models>(
      [](CommandContext& ctx) -> std::expected<RawJson, std::string> {
        // The function returns finished JSON text, and RawJson marks it as such, unlike the
        // ordinary string results further down.
        return RawJson{get_available_models(ctx.get<model::ModelManager>())};
      },
      {models});
  registry.on<c::get_model_info>(
      [](CommandContext& ctx, std::string id) -> std::expected<RawJson, std::string> {
        return RawJson{get_model_info(ctx.get<model::ModelManager>(), id)};
      },
      {models});
  registry.on<c::get_language_status>(
      [](CommandContext& ctx, std::string id) {
        return RawJson{get_language_status(ctx.get<model::ModelManager>(), id)};
      },
      {models});
  registry.on<c::is_language_detector_downloaded>(
      [](CommandContext& ctx) { return ctx.get<model::ModelManager>().language_detector_path().has_value(); }, {models});
  registry.on<c::get_retired_models>(
      [](CommandContext& ctx) { return retired_model_listing(ctx.get<model::ModelManager>()); }, {models});
  registry.on<c::delete_retired_model>(
      [](CommandContext& ctx, std::string id) { return delete_retired_model(ctx.get<model::ModelManager>(), id); },
      {models});
  registry.on<c::rescan_local_models>(
      [](CommandContext& ctx) { return rescan_local_models(ctx.get<model::ModelManager>()); }, {models});

  // Downloads go through the one `ModelDownloads` beside the manager.
  auto downloads_of = [](CommandContext& ctx) -> std::expected<model::ModelDownloads*, std::string> {
    auto downloads = ctx.find<model::ModelDownloads>();
    if (!downloads) return std::unexpected(ipc::unavailable_text(ctx.command(), "model downloads are not set up"));
    return downloads.get();
  };
  registry.on<c::download_model>(
      [downloads_of](CommandContext& ctx, std::string id) -> Done {
        // The result holds either an error or a pointer, hence the two stars below: the first
        // opens the result, the second follows the pointer.
        auto d = downloads_of(ctx);
        if (!d) return std::unexpected(d.error());
        return download_model(**d, id);
      },
      {models});
  registry.on<c::download_language_detector>(
      [downloads_of](CommandContext& ctx) -> Done {
        auto d = downloads_of(ctx);
        if (!d) return std::unexpected(d.error());
        return download_language_detector(**d);
      },
      {models});
  registry.on<c::cancel_download>(
      [downloads_of](CommandContext& ctx, std::string id) -> Done {
        auto d = downloads_of(ctx);
        if (!d) return std::unexpected(d.error());
        // Cancelling returns nothing, so the command reports success even if no download with that
        // id is running.
        cancel_download(**d, id);
        return {};
      },
      {models});

  registry.on<c::set_active_model>(
      [](CommandContext& ctx, std::string id) {
        // The adapter presents the transcription manager through the interface the model commands
        // expect. It is made for each call and must not be kept after it.
        ManagerModelTranscription adapter(ctx.get<transcription::TranscriptionManager>());
        return set_active_model(ctx.get<model::ModelManager>(), adapter, id);
      },
      {models, transcription});
  registry.on<c::delete_model>(
      [](CommandContext& ctx, std::string id) {
        ManagerModelTranscription adapter(ctx.get<transcription::TranscriptionManager>());
        return delete_model(ctx.get<model::ModelManager>(), adapter, id);
      },
      {models, transcription});
  registry.on<c::get_transcription_model_status>(
      [](CommandContext& ctx) -> std::expected<RawJson, std::string> {
        ManagerModelTranscription adapter(ctx.get<transcription::TranscriptionManager>());
        return RawJson{get_transcription_model_status(adapter)};
      },
      {transcription});
  registry.on<c::is_model_loading>(
      [](CommandContext& ctx) -> std::expected<bool, std::string> {
        ManagerModelTranscription adapter(ctx.get<transcription::TranscriptionManager>());
        return is_model_loading(adapter);
      },
      {transcription});
  registry.on<c::get_model_load_status>(
      [](CommandContext& ctx) -> std::expected<ipc::ModelLoadStatus, std::string> {
        const auto& manager = ctx.get<transcription::TranscriptionManager>();
        // Two reads under two locks: a load ending between them may pair old and new.
        const bool loaded = manager.loaded_info().has_value();
        // For example, a model unloaded between the two reads gives `loaded` true together with no
        // current model.
        return ipc::ModelLoadStatus{loaded, manager.get_current_model()};
      },
      {transcription});
  registry.on<c::unload_model_manually>(
      [](CommandContext& ctx) -> Done {
        const auto& manager = ctx.get<transcription::TranscriptionManager>();
        // Checked first, so a file job keeps its model; delete_model refuses with the same text.
        if (manager.is_file_job_busy())
          return std::unexpected(std::string("The model can't change while a file is transcribing"));
        // The engine thread carries the unload out; nobody waits for its acknowledgement.
        (void)manager.unload_model_inner();
        return {};
      },
      {transcription});
  // Has no need list, because the page must get an offer even before the manager exists. In that
  // case the offer is worked out from fixed arguments instead of the manager.
  registry.on<c::get_available_accelerators>([](CommandContext& ctx) {
    auto manager = ctx.find<transcription::TranscriptionManager>();
    const auto offer = manager ? manager->available_accelerators()
                               : transcription::accelerators_for(false, std::nullopt);
    ipc::AvailableAccelerators out;
    out.transcribe = offer.transcribe;
    // Copies each device into the type sent to the page, so the transcription types stay out of
    // the message format.
    for (const auto& d : offer.gpu_devices) out.gpu_devices.push_back({d.id, d.name, d.total_vram_mb});
    return out;
  });
  registry.on<c::is_laptop>([](CommandContext&) -> std::expected<bool, std::string> { return false; });
}

// Reading commands need only the history manager. Those that touch queued work need the jobs port
// as well or instead, and the two retention commands also write to the stored settings.
void register_history_commands(ipc::CommandRegistry& registry, const ApplicationCommandDeps& deps) {
  const auto history = need<history::HistoryManager>(kHistoryManager);
  const auto jobs = need<JobsPort>(kJobs);
  // Shared by the two handlers that change retention, and owned by them, since both run long after
  // this function has returned.
  auto retention = std::make_shared<history::StoredHistorySettings>(deps.settings);

  registry.on<c::get_history_entries>(
      [](CommandContext& ctx, std::optional<std::int64_t> cursor, std::optional<std::size_t> limit) {
        std::optional<std::uint64_t> wanted;
        // An absent limit stays absent, so get_history_entries can tell "no limit given" from a
        // limit of 0.
        if (limit) wanted = *limit;
        return get_history_entries(ctx.get<history::HistoryManager>(), cursor, wanted);
      },
      {history});
  registry.on<c::toggle_history_entry_saved>(
      [](CommandContext& ctx, std::int64_t id) { return toggle_history_entry_saved(ctx.get<history::HistoryManager>(), id); },
      {history});
  registry.on<c::get_audio_file_path>(
      [](CommandContext& ctx, std::string name) { return get_audio_file_path(ctx.get<history::HistoryManager>(), name); },
      {history});
  registry.on<c::delete_history_entry>(
      [](CommandContext& ctx, std::int64_t id) {
        // Deleting takes the jobs port too, so the command is tied to both objects and lists both
        // as needs.
        return delete_history_entry(ctx.get<history::HistoryManager>(), ctx.get<JobsPort>(), id);
      },
      {history, jobs});
  registry.on<c::update_history_limit>(
      [retention](CommandContext& ctx, std::size_t limit) {
        return update_history_limit(ctx.get<history::HistoryManager>(), *retention, limit);
      },
      {history});
  registry.on<c::update_recording_retention_period>(
      [retention](CommandContext& ctx, std::string period) {
        return update_recording_retention_period(ctx.get<history::HistoryManager>(), *retention, period);
      },
      {history});
  registry.on<c::transcribe_file>(
      [](CommandContext& ctx, std::string path) {
        JobsPort& queue = ctx.get<JobsPort>();
        // transcribe_file takes a function instead of the port. The lambda holds the port by
        // reference, so it is good only for the length of this call.
        return transcribe_file([&queue](std::string_view p) { return queue.import_file(p); }, path);
      },
      {jobs});
  // Retry and cancel only pass the id to the jobs port and return nothing; the page's answer says
  // nothing about how the transcription ends.
  registry.on<c::retry_history_entry_transcription>(
      [](CommandContext& ctx, std::int64_t id) { ctx.get<JobsPort>().enqueue(id); }, {jobs});
  registry.on<c::cancel_history_entry_transcription>(
      [](CommandContext& ctx, std::int64_t id) { ctx.get<JobsPort>().cancel_entry(id); }, {jobs});
}

void register_notice_commands(ipc::CommandRegistry& registry) {
  registry.on<c::get_active_notices>(
      [](CommandContext& ctx) { return ctx.get<notices::NoticeStore>().active(); },
      {need<notices::NoticeStore>(kStore)});
  registry.on<c::dismiss_notice>([](CommandContext& ctx, notices::NoticeSource source, notices::NoticeCode code) {
    // With no store there is nothing to clear, so the call succeeds and does nothing, whereas
    // listing the notices requires the store.
    if (auto store = ctx.find<notices::NoticeStore>()) store->clear_notice(source, code);
  });
}

void register_settings_queries(ipc::CommandRegistry& registry, const ApplicationCommandDeps& deps) {
  // `deps.settings` refers to a store owned elsewhere, so this pointer stays good after `deps` is
  // gone. The store itself must outlive the registry, whose handlers keep the pointer.
  settings::SettingsStore* store = &deps.settings;
  registry.on<c::get_app_settings>(
      [store](CommandContext&) -> std::expected<settings::AppSettings, std::string> { return store->get_settings(); });
  registry.on<c::get_appearance_settings>(
      [store](CommandContext&) -> std::expected<ipc::AppearanceSettings, std::string> {
        // All three fields come from one snapshot; separate reads could mix values from before and
        // after a change.
        const settings::AppSettings s = store->get_settings();
        return ipc::AppearanceSettings{
            .app_language = s.app_language, .theme = s.theme, .overlay_position = s.overlay_position};
      });
  registry.on<c::get_default_settings>(
      [](CommandContext&) -> std::expected<settings::AppSettings, std::string> { return settings::get_default_settings(); });
  registry.on<c::get_current_model>([store](CommandContext&) -> std::expected<std::string, std::string> {
    // Reads the selection from the settings, so it works without a model manager and may name a
    // model that is not loaded.
    return store->get_settings().selected_model;
  });
  registry.on<c::complete_onboarding>([store](CommandContext&) -> Done {
    auto written = store->update_settings([](settings::AppSettings& s) { s.onboarding_completed = true; });
    // A failed write goes back to the page here, unlike the unload timeout below, where it is only
    // logged.
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
  });
  registry.on<c::set_model_unload_timeout>([store](CommandContext&, settings::ModelUnloadTimeout timeout) {
    // Only stores the value; this handler does not tell the transcription manager about the
    // change.
    auto written = store->update_settings([&](settings::AppSettings& s) { s.model_unload_timeout = timeout; });
    if (!written) log::error(kSettingsLogTarget, "Failed to store the model unload timeout: {}", written.error());
  });
}

}  // namespace

// The fallbacks come last on purpose. Run earlier, they would find no handlers and mark commands
// as unavailable that the registrars are about to provide.
void register_application_commands(ipc::CommandRegistry& registry, const ApplicationCommandDeps& deps) {
  register_model_commands(registry);
  register_history_commands(registry, deps);
  register_notice_commands(registry);
  register_settings_queries(registry, deps);
  register_setting_commands(registry, deps.setting_commands);
  // The application commands are optional: with a null pointer this group is passed over.
  if (deps.app_commands) register_app_commands(registry, deps.app_commands);

  // Some of these have handlers by now. If the audio wiring ran first, is_recording already has
  // one and is skipped; if not, calling it gives this reason.
  missing_all<c::get_available_microphones, c::set_selected_microphone, c::get_selected_microphone,
              c::get_available_output_devices, c::set_selected_output_device, c::get_selected_output_device,
              c::play_test_sound, c::check_custom_sounds, c::set_clamshell_microphone, c::get_clamshell_microphone,
              c::is_recording, c::get_microphone_channels, c::set_selected_channel, c::change_airpods_mode_setting,
              c::update_microphone_mode, c::get_microphone_mode, c::get_windows_microphone_permission_status,
              c::open_microphone_privacy_settings>(registry, "the microphone manager is not running");
  missing_all<c::initialize_shortcuts, c::start_pello_keys_recording, c::stop_pello_keys_recording>(
      registry, "the shortcut service is not running");
  missing_all<c::cancel_operation>(registry, "the transcription coordinator is not running");
  missing_all<c::initialize_input_simulator>(registry, "input simulation is not set up");
}

// Fills in two of the effects that setting commands trigger. The first keeps a reference to
// `state`, so the state must outlive `effects`.
void connect_process_setting_effects(SettingEffects& effects, ipc::ManagedState& state) {
  effects.engine_settings_changed = [&state](std::string_view reason) {
    auto manager = state.find<transcription::TranscriptionManager>();
    // Before the manager exists there is no engine to reload, so the change needs nothing more
    // than its stored setting.
    if (!manager) return;
    manager->request_reload();
    manager->supervisor_shared().clear_gpu_unavailable(reason);
  };
  // Sets a process-wide flag, so it needs neither the state nor a manager.
  effects.set_debug_mode = [](bool on) { log::WEBVIEW_LOGGING_ENABLED.store(on); };
}

// The folders are given as functions, so each is worked out when a command asks for it and a
// failure reaches that command instead of stopping start-up.
std::shared_ptr<AppCommandDeps> process_app_command_deps(settings::SettingsStore& store, EventSink& events) {
  auto deps = std::make_shared<AppCommandDeps>(store, events);
  deps->app_data_dir = [] { return app::resolve_app_data_dir(); };
  // The application's own log folder is "logs" in its data folder.
  deps->log_dir = []() -> AppCommandDeps::PathResult {
    auto data = app::resolve_app_data_dir();
    // Passes the data folder's error on unchanged. On success a data folder of /x gives /x/logs;
    // the folder is not created here.
    if (!data) return std::unexpected(data.error());
    return *data / "logs";
  };
  deps->portable_data_dir = [] { return app::portable_data_dir(); };
  deps->set_log_filter = [](std::uint8_t level) { log::RUNTIME_LOG_LEVEL.store(level); };
  return deps;
}

// Mounts the event surface on the registry already in the state, or on a new one, and returns that
// registry. Reusing the existing object keeps pointers that others hold to it valid.
std::expected<std::shared_ptr<ipc::TypedEventRegistry>, std::string> mount_typed_events(ipc::ManagedState& state) {
  auto existing = state.find<ipc::TypedEventRegistry>();
  auto built = ipc::build_surface();
  // Leaves before anything is changed: an existing registry is not mounted and no new one enters
  // the state.
  if (!built) return std::unexpected(std::move(built.error()));
  auto registry = existing ? existing : std::make_shared<ipc::TypedEventRegistry>();
  registry->mount(*built);
  // A new registry enters the state only once it is mounted, so nobody can find it half ready.
  if (!existing) state.manage(registry);
  return registry;
}

void manage_model_services(ipc::ManagedState& state, std::shared_ptr<model::ModelManager> models,
                           model::ModelDownloadOptions options) {
  // The downloads take a copy of the manager's pointer, so this must come before the move below,
  // which leaves `models` empty. Both then work on the same manager.
  state.manage(std::make_shared<model::ModelDownloads>(models, std::move(options)));
  state.manage(std::move(models));
}

void manage_transcription_manager(ipc::ManagedState& state, transcription::TranscriptionManager manager) {
  // The manager arrives by value and is moved into a shared object, so each handler that looks it
  // up reaches this one instance.
  state.manage(std::make_shared<transcription::TranscriptionManager>(std::move(manager)));
}

}  // namespace vumo::commands
