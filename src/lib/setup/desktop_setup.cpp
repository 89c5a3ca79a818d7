#include "lib/setup/desktop_setup.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/ranges.h>

#include "actions/dictation.h"
#include "actions/dictation_storage.h"
#include "actions/manager_microphone.h"
#include "actions/manager_transcriber.h"
#include "actions/pipeline.h"
#include "actions/transcribe_action.h"
#include "app_context/app_context.h"
#include "app_env/app_data_dir.h"
#include "app_env/portable_mode.h"
#include "app_env/startup_cells.h"
#include "audio_feedback/audio_feedback.h"
#include "audio_toolkit/vad/create_vad.h"
#include "base/json/value.h"
#include "base/log/log.h"
#include "base/log/log_setup.h"
#include "base/sync/clock.h"
#include "base/sync/echo_ledger.h"
#include "base/sync/thread.h"
#include "base/sync/thread_pool.h"
#include "clipboard/paste.h"
#include "clipboard/prepared_paste.h"
#include "commands/mod/app_commands.h"
#include "commands/mod/setting_commands.h"
#include "commands/mod/shortcut_commands.h"
#include "commands/models/model_commands.h"
#include "commands/wiring/audio_command_wiring.h"
#include "commands/wiring/command_wiring.h"
#include "commands/wiring/shortcut_command_wiring.h"
#include "ipc/dispatcher.h"
#include "ipc/shell_invoke.h"
#include "lib/setup/context_thread.h"
#include "lib/setup/notice_at_next_start.h"
#include "lib/setup/setup_log.h"
#include "lib/setup/startup_notices.h"
#include "lib/setup/system_languages_script.h"
#include "managers/audio/audio_recording_manager.h"
#include "managers/history/history_manager.h"
#include "managers/history/stored_history_settings.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/cepstral_mean_file.h"
#include "managers/transcription/job/transcription_job.h"
#include "managers/transcription/live/live_transcription.h"
#include "managers/transcription/modules/long_form_decoder.h"
#include "managers/transcription/modules/speech_language_detection.h"
#include "managers/transcription/transcription_manager.h"
#include "managers/transcription_jobs/transcription_jobs.h"
#include "notices/notices.h"
#include "overlay/overlay.h"
#include "overlay/overlay_window.h"
#include "paste_input/input.h"
#include "paste_tx/reliable_paste.h"
#include "platform/clipboard/clipboard.h"
#include "platform/input/keyboard.h"
#include "platform/process/process.h"
#include "platform/process/termination.h"
#include "platform/shell/autostart/autostart.h"
#include "platform/shell/core/shell.h"
#include "platform/shell/desktop_entry/desktop_entry.h"
#include "platform/shell/plugins/global_shortcut/global_shortcut.h"
#include "platform/shell/plugins/plugins.h"
#include "platform/shell/single_instance/single_instance.h"
#include "platform/shell/tray/appindicator_tray.h"
#include "platform/shell/tray/tray_host_watch.h"
#include "platform/sound_output/sound_output.h"
#include "platform/system/system_values.h"
#include "settings/settings_environment.h"
#include "settings/settings_store.h"
#include "shortcut/app.h"
#include "shortcut/handler.h"
#include "shortcut/pello_keys.h"
#include "shortcut/registration.h"
#include "signal_handle/signal_handle.h"
#include "system_languages/system_languages.h"
#include "transcription_coordinator/coordinator.h"
#include "tray/tray.h"
#include "tray/tray_actions.h"
#include "tray/tray_live_sources.h"
#include "tray/tray_snapshot.h"
#include "ui/native/ui_assets.h"
#include "window_helpers/window_helpers.h"

namespace vumo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "vumo_app_lib";
constexpr std::string_view kMainLabel = "main";
constexpr std::string_view kIdentifier = "com.vumo.dictation";
// How long the engine thread has to stop its worker at exit, and how long a
// termination signal waits for the main loop before ending the process.
constexpr auto kWorkerStopLimit = std::chrono::seconds(2);
// How long the exit waits for dictations in flight to store their recording
// and row; one that takes longer (a database locked by another program)
// leaves its recording, which the next start gives a row.
constexpr auto kStoreAtExitLimit = std::chrono::seconds(2);
// How long the exit waits for a keyboard operation in flight (a chord's
// 100 ms hold) before it lets go of the keys.
constexpr auto kKeysAtExitLimit = std::chrono::milliseconds(1000);
// The file that says this program muted the output while recording.
constexpr std::string_view kMuteMarker = "output_muted_by_vumo";
// The keyboard's record of the spare keys it has bound: a start after a
// crash lets go of what the crashed process left bound.
constexpr std::string_view kSpareKeysRecord = "spare_keys_bound";
constexpr std::string_view kTypedKeysRecord = "typed_keys_down";
constexpr auto kShutdownLimit = std::chrono::seconds(5);
// How long the exit waits for a paste a stopped typing ends (it hands its
// rest to the clipboard manager within the hand-over limit).
constexpr auto kPastesAtExitLimit = std::chrono::milliseconds(2000);
// Ready-to-use models among the resources, placed in the models folder at
// start-up so that a fresh installation dictates without a download.
const std::vector<std::string> kShippedModels{"pocketsphinx-en-us.gguf"};

// Events to the pages through the shell, and to the application's own
// listeners, which run on the emitting thread after the pages got the event.
class ShellEvents final : public EventSink {
 public:
  explicit ShellEvents(shell::Shell& shell) : shell_(shell) {}
  // The payload goes to the pages as its writer wrote it (members in their
  // declared order).
  void emit(std::string_view name, std::string payload_json) override {
    if (!json::Value::accept(payload_json)) {
      log::warn(kLogTarget, "Failed to emit {}: the payload is not JSON", name);
      return;
    }
    shell_.emit_json(name, std::move(payload_json));
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard lock(listeners_mutex_);
      for (const auto& [event, listener] : listeners_) {
        if (event == name) listeners.push_back(listener);
      }
    }
    for (const auto& listener : listeners) listener();
  }
  // Adds a listener of `name` that ignores the payload.
  void listen(std::string name, std::function<void()> listener) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.emplace_back(std::move(name), std::move(listener));
  }
  void emit_to(std::string_view label, std::string_view name, std::string payload_json) {
    if (!json::Value::accept(payload_json)) {
      log::warn(kLogTarget, "Failed to emit {}: the payload is not JSON", name);
      return;
    }
    shell_.emit_json_to(shell::EventTarget::window(std::string(label)), name, std::move(payload_json));
  }

 private:
  shell::Shell& shell_;
  std::mutex listeners_mutex_;
  std::vector<std::pair<std::string, std::function<void()>>> listeners_;
};

// The coordinator's view of the bindings' actions (the shortcut layer's
// action table, the same objects the shortcut handler runs) and the
// microphone.
class ActionHost final : public transcription_coordinator::CoordinatorHost {
 public:
  const std::map<std::string, std::shared_ptr<shortcut::BindingAction>>* actions = nullptr;
  std::function<bool()> recording;
  std::function<std::uint64_t()> cancel_counter;

  std::uint64_t cancel_generation() override { return cancel_counter(); }
  bool start_action(const std::string& binding_id, const std::string& shortcut,
                    std::uint64_t cancel_generation) override {
    auto it = actions->find(binding_id);
    if (it == actions->end()) return false;
    it->second->start_dictation(binding_id, shortcut, cancel_generation);
    return true;
  }
  bool stop_action(const std::string& binding_id, const std::string& shortcut) override {
    auto it = actions->find(binding_id);
    const bool found = it != actions->end();
    if (found) it->second->stop(binding_id, shortcut);
    // A dictation's stop took the delivery made ready for it; whatever is
    // left (an action that delivers nothing) is dropped.
    give_back_delivery();
    return found;
  }
  bool start_ahead(const std::string& binding_id, const std::string& shortcut,
                   std::uint64_t cancel_generation) override {
    auto it = actions->find(binding_id);
    return it != actions->end() && it->second->start_ahead(binding_id, shortcut, cancel_generation);
  }
  bool take_over_ahead(const std::string& binding_id, const std::string& shortcut) override {
    auto it = actions->find(binding_id);
    return it != actions->end() && it->second->take_over_ahead(binding_id, shortcut);
  }
  void stop_ahead(const std::string& binding_id, const std::string& shortcut) override {
    if (auto it = actions->find(binding_id); it != actions->end()) it->second->stop_ahead(binding_id, shortcut);
  }
  void drop_press(const std::string& binding_id, const std::string&, std::chrono::nanoseconds age) override {
    if (auto it = actions->find(binding_id); it != actions->end()) it->second->drop_press(binding_id, age);
  }
  bool is_recording() override { return recording && recording(); }
  void prepare_delivery() override {
    if (paste_preparer) paste_preparer->prepare();
  }
  void give_back_delivery() override {
    if (paste_preparer) paste_preparer->give_back();
  }
  void full_cancel() override {
    if (dictation) actions::cancel_current_operation_now(*dictation);
  }

  // The clipboard paste made ready at a release (none without a clipboard).
  clipboard::PastePreparer* paste_preparer = nullptr;
  // What a full cancel the coordinator held abandons.
  const actions::DictationContext* dictation = nullptr;
};

// The background queue as the commands see it.
class QueuePort final : public commands::JobsPort {
 public:
  explicit QueuePort(std::shared_ptr<transcription_jobs::TranscriptionJobs> jobs) : jobs_(std::move(jobs)) {}
  void cancel_entry(std::int64_t id) override { jobs_->cancel_entry(id); }
  void enqueue(std::int64_t id) override { jobs_->enqueue(id, true); }
  std::expected<history::HistoryEntry, std::string> import_file(std::string_view path) override {
    return transcription_jobs::queue_file_transcription(*jobs_, fs::path(path));
  }

 private:
  std::shared_ptr<transcription_jobs::TranscriptionJobs> jobs_;
};

// Runs `task` once after `delay` on a short-lived thread.
void run_later(std::chrono::milliseconds delay, std::function<void()> task) {
  std::thread([delay, task = std::move(task)] {
    set_current_thread_name("run-later");
    std::this_thread::sleep_for(delay);
    task();
  }).detach();
}

// Everything the running application keeps for the life of the process.
struct Desktop {
  std::shared_ptr<app_context::AppContext> context;
  std::unique_ptr<shell::Shell> shell;
  std::unique_ptr<shell::SingleInstance> single_instance;
  std::shared_ptr<ShellEvents> events;
  ipc::CommandRegistry registry;
  ipc::ManagedState state;
  ipc::ThreadPerTaskRuntime runtime;
  std::unique_ptr<ipc::Dispatcher> dispatcher;
  std::shared_ptr<notices::NoticeStore> notices;
  std::unique_ptr<StartupNotices> startup_notices;
  std::unique_ptr<overlay::Overlay> overlay;
  std::unique_ptr<overlay::MicLevelFeed> level_feed;
  std::optional<shell::Autostart> autostart;

  std::shared_ptr<model::ModelManager> models;
  std::optional<transcription::TranscriptionManager> transcription;
  std::shared_ptr<audio::AudioRecordingManager> microphone;
  std::shared_ptr<history::HistoryManager> history;
  std::shared_ptr<transcription_jobs::TranscriptionJobs> jobs;
  std::optional<std::jthread> jobs_thread;

  std::unique_ptr<ThreadPool> tasks;
  std::unique_ptr<ThreadPool> blocking;
  actions::DictationFlags flags;
  actions::DictationContext dictation;
  std::optional<transcription_coordinator::TranscriptionCoordinator> coordinator;
  std::shared_ptr<ActionHost> host;

  // The shortcut layer: its services, the shell's global-shortcut service
  // and the coordinator's input as the layer sees it.
  std::unique_ptr<shell::GlobalShortcuts> global_shortcuts;
  std::unique_ptr<shortcut::DictationInputSink> coordinator_input;
  std::shared_ptr<shortcut::ShortcutApp> shortcuts;

  // The tray: its state and requests, what it reads, what its menu does and
  // the StatusNotifier item.
  std::unique_ptr<tray::LiveTraySources> tray_sources;
  std::unique_ptr<tray::Tray> tray;
  // The tray once it exists, for the notice store's callers on any thread.
  std::atomic<tray::Tray*> tray_ready{nullptr};
  std::unique_ptr<tray::TrayActionPorts> tray_ports;
  std::unique_ptr<tray::TrayActions> tray_actions;
  std::unique_ptr<shell::tray::AppIndicatorTray> tray_icon;
  // Whether a panel is there to show the item (and so its Quit).
  std::unique_ptr<shell::tray::TrayHostWatch> tray_host;

  paste_input::InputSimulator input;
  std::atomic<bool> keyboard_installed{false};
  // The keys the keyboard simulator sends, which the keyboard listeners
  // pass over: a paste chord is never the user's shortcut.
  std::shared_ptr<EchoLedger> own_keys = std::make_shared<EchoLedger>();
  std::unique_ptr<platform::Clipboard> clipboard;
  // The PRIMARY selection, which the chords terminals take paste from.
  std::unique_ptr<platform::Clipboard> primary;
  // Before the reliable paste, whose settling leaves texts through it up
  // to its end.
  clipboard::LeftOnClipboard left_on_clipboard;
  std::unique_ptr<paste_tx::ReliablePaste> reliable_paste;
  clipboard::PasteLock paste_lock;
  clipboard::PasteServices paste;
  // The paste threads that have not ended, and whether the application ends.
  actions::PipelinesInFlight pastes;
  std::atomic<bool> ending{false};
  std::unique_ptr<clipboard::PastePreparer> paste_preparer;
  audio_feedback::FeedbackContext feedback;
};

window_helpers::WindowOps window_ops(shell::Shell& shell) { return window_helpers::for_shell(shell); }

// The tray's ports over the running application.
class DesktopTrayPorts final : public tray::TrayActionPorts {
 public:
  explicit DesktopTrayPorts(Desktop& d) : d_(d) {}

  void quit(int exit_code) override { d_.shell->quit(exit_code); }
  void show_main_window() override { window_helpers::show_main_window(window_ops(*d_.shell)); }
  void cancel_current_operation() override { actions::cancel_current_operation(d_.dictation); }
  bool model_loaded() override { return d_.transcription->loaded_info().has_value(); }
  bool file_transcription_active() override { return d_.transcription->is_file_job_busy(); }
  void unload_model() override { (void)d_.transcription->unload_model_inner(); }
  bool update_checks_enabled() override { return settings::get_settings().update_checks_enabled; }
  bool update_checks_locked() override { return commands::update_checks_locked(); }
  void emit(std::string_view event, std::string payload_json) override { d_.events->emit(event, std::move(payload_json)); }
  std::string selected_model() override { return settings::get_settings().selected_model; }
  std::expected<void, std::string> set_active_model(const std::string& model_id) override {
    commands::ManagerModelTranscription transcription(*d_.transcription);
    return commands::set_active_model(*d_.models, transcription, model_id);
  }
  void start_thread(std::function<void()> task) override {
    std::thread([task = std::move(task)] {
      set_current_thread_name("tray-task");
      task();
    }).detach();
  }
  std::expected<void, std::string> store_selected_language(const std::string& code) override {
    auto updated = settings::update_settings([&code](settings::AppSettings& s) { s.selected_language = code; });
    if (!updated) return std::unexpected(updated.error());
    return {};
  }
  std::expected<std::optional<tray::LastTranscript>, std::string> latest_completed_entry() override {
    // Newest first, page by page: the first dictation with a transcript.
    std::optional<std::int64_t> cursor;
    for (;;) {
      auto page = d_.history->get_history_entries(cursor, 100);
      if (!page) return std::unexpected(page.error());
      for (const history::HistoryEntry& e : page->entries) {
        if (!e.source_name && !e.transcription_text.empty())
          return std::optional(tray::LastTranscript{e.transcription_text, e.post_processed_text});
      }
      if (!page->has_more || page->entries.empty()) return std::optional<tray::LastTranscript>();
      cursor = page->entries.back().id;
    }
  }
  std::expected<void, std::string> write_clipboard(const std::string& text) override {
    if (!d_.clipboard) return std::unexpected(std::string("the clipboard is not available"));
    auto written = d_.clipboard->write_text(text);
    if (!written) return std::unexpected(written.error());
    return {};
  }

 private:
  Desktop& d_;
};

// The coordinator's input as the shortcut layer sends it.
class CoordinatorInput final : public shortcut::DictationInputSink {
 public:
  explicit CoordinatorInput(Desktop& d) : d_(d) {}
  void send_input(shortcut::DictationInput in) override {
    if (!d_.coordinator) return;
    d_.coordinator->send_input(std::move(in.binding_id), std::move(in.shortcut), in.is_pressed, in.activation,
                               in.hold_threshold, in.from_cli, in.key_time, in.keys_read_reported);
  }
  std::chrono::milliseconds release_wait() const override { return transcription_coordinator::kReleaseDeferral; }
  void keys_read(std::uint32_t until, std::uint64_t reading) override {
    if (d_.coordinator) d_.coordinator->send(transcription_coordinator::KeysRead{until, reading});
  }
  void cancel_key(std::function<void(bool)> decide) override {
    if (d_.coordinator) d_.coordinator->send(transcription_coordinator::CancelKey{std::move(decide)});
  }

 private:
  Desktop& d_;
};

tray::TrayIconState tray_state_of(actions::TrayIconState state) {
  switch (state) {
    case actions::TrayIconState::Recording: return tray::TrayIconState::Recording;
    case actions::TrayIconState::Transcribing: return tray::TrayIconState::Transcribing;
    case actions::TrayIconState::Idle: break;
  }
  return tray::TrayIconState::Idle;
}

// Whether the panel that shows the tray is light, so that the tray takes the
// dark icon set: what the panel shows, from the desktop and its scheme.
bool light_taskbar(const shell::Shell& shell) {
  const auto desktop = platform::system_values().env("XDG_CURRENT_DESKTOP");
  return tray::panel_is_light(desktop.value_or(""), shell.desktop_theme() == shell::Theme::Light);
}

// Forces the windows' theme ("system" follows the desktop again); the pages
// show it through their colour-scheme media query.
void apply_main_window_theme(shell::Shell& shell, settings::Theme theme) {
  if (!shell.has_window(kMainLabel)) return;
  std::optional<shell::Theme> forced;
  if (theme == settings::Theme::Light) forced = shell::Theme::Light;
  if (theme == settings::Theme::Dark) forced = shell::Theme::Dark;
  if (auto set = shell.set_theme(kMainLabel, forced); !set)
    log::warn("vumo_app_lib::shortcut", "Failed to apply window theme: {}", set.error());
}

// Sets the pages' stored copy of the theme (ui/shared/theme.ts) to the
// setting's, before any of the page's own scripts run.
std::string stored_theme_script(settings::Theme theme) {
  const char* name = theme == settings::Theme::Dark ? "dark" : theme == settings::Theme::Light ? "light" : "system";
  return std::string("try { localStorage.setItem(\"vumo.theme\", \"") + name + "\"); } catch (e) {}";
}

// What the main page needs to draw its first frame without asking: whether
// the first-run guide is done (onboarding's frame, else the shell's), and
// the interface language, whose texts it loads before that frame.
std::string start_state_script(bool onboarding_completed, const std::string& app_language) {
  return std::string("window.__VUMO_START__ = Object.freeze({ onboardingCompleted: ") +
         (onboarding_completed ? "true" : "false") + ", language: " + json::quote(app_language) + " });";
}

// The application's icon in the sizes windows and the desktop entry offer.
std::vector<shell::IconImage> app_icons(const app_context::AppContext& context) {
  std::vector<shell::IconImage> icons;
  const auto& small = context.default_window_icon;
  icons.push_back({app_context::kIconSize, app_context::kIconSize, {small.begin(), small.end()}});
  icons.push_back({128, 128, app_context::render_app_icon(128)});
  return icons;
}

// The entry that lets menus and task switchers show the windows as Vumo's.
// A portable copy leaves the user's home alone.
void register_desktop_entry(const app_context::AppContext& context) {
  if (portable_data_dir()) return;
  auto exe = process::current_executable();
  auto home = platform::system_values().user_data_home();
  if (!exe || !home) return;
  shell::DesktopEntry entry;
  entry.id = context.identity.identifier;
  entry.name = context.identity.product_name;
  entry.comment = context.identity.description;
  entry.executable = *exe;
  entry.window_class = context.identity.product_name;
  for (const shell::IconImage& icon : app_icons(context)) entry.icons.push_back({icon.width, icon.rgba});
  if (auto installed = shell::install_desktop_entry(*home, entry); !installed)
    log::warn(kLogTarget, "Failed to install the desktop entry: {}", installed.error());
}

overlay::OverlayWindow overlay_window(Desktop& d) {
  shell::Shell& shell = *d.shell;
  const std::string label(overlay::kOverlayLabel);
  overlay::OverlayWindow w;
  w.exists = [&shell, label] { return shell.has_window(label); };
  w.show = [&shell, label] { (void)shell.show(label); };
  w.hide = [&shell, label] { (void)shell.hide(label); };
  w.set_bounds = [&shell, label](const overlay::Bounds& b) -> std::expected<void, std::string> {
    if (auto moved = shell.set_position(label, b.x, b.y); !moved) return moved;
    return shell.set_size(label, b.width, b.height);
  };
  w.monitor_with_cursor = [&shell]() -> std::optional<overlay::Monitor> {
    std::vector<overlay::Monitor> monitors;
    std::size_t primary = 0;
    for (const shell::MonitorInfo& m : shell.monitors()) {
      if (m.primary) primary = monitors.size();
      // The shell's coordinates are logical already: sizes need no monitor scale.
      monitors.push_back({m.x, m.y, m.width, m.height, 1.0});
    }
    std::optional<std::pair<int, int>> pointer;
    if (auto p = shell.pointer_position()) pointer = std::pair{p->x, p->y};
    return overlay::monitor_for_point(monitors, primary, pointer);
  };
  w.text_scale = [] { return platform::system_values().text_scale_factor(); };
  w.emit_all = [events = d.events](std::string_view e, std::string p) { events->emit(e, std::move(p)); };
  w.emit_overlay = [events = d.events, label](std::string_view e, std::string p) { events->emit_to(label, e, std::move(p)); };
  w.run_on_main = [&shell](std::function<void()> task) { shell.run_on_main(std::move(task)); };
  w.run_later = run_later;
  return w;
}

// The hidden overlay window: above everything, never focused, outside the
// task bar and the pager.
void create_recording_overlay(Desktop& d) {
  if (d.shell->monitors().empty()) {
    log::debug(overlay::kLogTarget, "Failed to determine overlay position, not creating overlay window");
    return;
  }
  const shell::WindowOptions o = overlay::overlay_window_options();
  if (auto created = d.shell->create_window(o); !created) {
    log::debug(overlay::kLogTarget, "Failed to create recording overlay window: {}", created.error());
    return;
  }
  log::debug(overlay::kLogTarget, "Recording overlay window created successfully (hidden)");
}

std::function<void(notices::Notice)> raise_notice_fn(Desktop& d) {
  return [&d](notices::Notice n) {
    d.overlay->raise_notice(n, [&d](notices::Notice stored) { d.notices->store_notice(std::move(stored)); });
  };
}

// `tell`, after keeping the notice for the next start when it is one told
// at the end (a typing the end stopped), which the process takes with it
// before anything draws it. The paste thread writes it before it ends, and
// the exit waits for the paste threads (`stop_workers`).
std::function<void(notices::Notice)> kept_for_next_start(std::function<void(notices::Notice)> tell) {
  auto data = resolve_app_data_dir();
  if (!data) return tell;
  return [file = *data / kNoticeAtNextStartFile, tell = std::move(tell)](notices::Notice n) {
    keep_for_next_start(file, n);
    tell(std::move(n));
  };
}

fs::path executable_dir() {
  auto exe = process::current_executable();
  return exe ? fs::path(*exe).parent_path() : fs::current_path();
}

// The tray's state and requests; the icon comes later.
void create_tray_state(Desktop& d) {
  tray::TrayLiveParts parts;
  parts.settings = &settings::process_settings_store();
  parts.models = d.models.get();
  parts.notices = d.notices.get();
  parts.model_loaded = [&d] { return d.transcription->loaded_info().has_value(); };
  parts.file_transcription_active = [&d] { return d.transcription->is_file_job_busy(); };
  parts.light_taskbar = [&d] { return light_taskbar(*d.shell); };
  d.tray_sources = std::make_unique<tray::LiveTraySources>(std::move(parts));

  tray::TrayEnvironment env;
  env.main_thread = d.shell.get();
  env.on_main_thread = [&d] { return d.shell->on_main_thread(); };
  env.load_icon = [](std::string_view icon_path) {
    return shell::tray::load_image_file((executable_dir() / icon_path).string());
  };
  env.update_checks_locked = commands::update_checks_locked;
  d.tray = std::make_unique<tray::Tray>(*d.tray_sources, std::move(env));
  d.tray_ready.store(d.tray.get());
  d.tray_ports = std::make_unique<DesktopTrayPorts>(d);
  d.tray_actions = std::make_unique<tray::TrayActions>(*d.tray, *d.tray_ports);
}

// The StatusNotifier item with the first icon, its menu's handler, a first
// sync, the icon hidden when the settings say so, and the refresh on model
// events: a rescan ("models-updated") can bring a model back and select it.
void create_tray_icon(Desktop& d, const FatalError& fatal) {
  const std::string_view first = tray::tray_icon_path(tray::TrayIconState::Idle, false, light_taskbar(*d.shell));
  auto image = shell::tray::load_image_file((executable_dir() / first).string());
  if (!image) fatal("Failed to load the tray icon", image.error());
  auto icon = shell::tray::AppIndicatorTray::create("vumo", *image);
  if (!icon) fatal("Failed to create the tray icon", icon.error());
  d.tray_icon = std::move(*icon);
  d.tray_host = std::make_unique<shell::tray::TrayHostWatch>();
  d.tray_icon->set_menu_handler([&d](std::string_view id) { d.tray_actions->handle_tray_menu_event(id); });
  d.tray_icon->set_icon_event_handler(
      [&d](const shell::tray::IconEvent& event) { d.tray_actions->handle_tray_icon_event(event); });
  d.tray->set_tray_icon(d.tray_icon.get());
  d.tray->sync_tray();
  if (!settings::get_settings().show_tray_icon) d.tray->set_tray_visible(false);
  for (const char* event : {"model-state-changed", "model-download-complete", "model-deleted", "models-updated"}) {
    d.events->listen(event, [&d] { d.tray_actions->on_model_event(); });
  }
}

// A model selected again (put back from the Models page, or chosen while
// the unload policy loads nothing) answers the notice that none was: it
// leaves the toast, the footer and the tray at once, not only when the next
// dictation loads the model.
void clear_no_model_notice_once_selected(Desktop& d) {
  for (const char* event : {"models-updated", "model-state-changed"}) {
    d.events->listen(event, [&d] {
      if (settings::get_settings().selected_model.empty()) return;
      d.notices->clear_notice(notices::NoticeSource::Dictation, notices::NoticeCode::NoModelSelected);
    });
  }
}

// Gives the recordings that no history row names (dictations an earlier
// run could not store: a crash, a signal) their rows, on a thread of its
// own: finding them reads every row and lists the whole recordings folder,
// which would make the start wait longer the longer the history. The
// entries reach an open History page as they are added.
void adopt_unlisted_recordings_later(Desktop& d) {
  std::thread([history = d.history] {
    set_current_thread_name("history-adopt");
    if (auto adopted = history->adopt_unlisted_recordings(); !adopted)
      log::warn(kLogTarget, "Failed to give the recordings without a history entry their entries: {}", adopted.error());
  }).detach();
}

// Managers, the job thread, the dictation's seams and the tray icon.
void init_core(Desktop& d, const FatalError& fatal) {
  const fs::path resources_root = executable_dir();
  model::ModelManagerOptions mo;
  mo.resolve_resource = [resources_root](std::string_view rel) { return std::optional(resources_root / rel); };
  mo.shipped_models = kShippedModels;
  mo.events = d.events.get();
  auto models = model::ModelManager::create(std::move(mo));
  if (!models) fatal("Failed to initialize model manager", models.error());
  d.models = *models;

  transcription::TranscriptionManagerOptions to;
  to.events = d.events.get();
  to.models = d.models;
  to.notices = d.notices.get();
  to.raise_notice = raise_notice_fn(d);
  to.overlay_active = [&d] { return d.overlay->active(); };
  to.is_recording = [&d] { return d.microphone && d.microphone->is_recording(); };
  to.language_detection = transcription::make_speech_language_detection();
  to.long_form_decoder = transcription::make_long_form_decoder();
  to.live_worker = transcription::live::make_live_worker();
  to.chunk_detectors = transcription::make_chunk_detectors();
  if (auto data = resolve_app_data_dir()) to.cepstral_means_file = *data / transcription::kCepstralMeanFileName;
  try {
    auto created = transcription::TranscriptionManager::create(std::move(to));
    if (!created) fatal("Failed to initialize transcription manager", created.error());
    d.transcription.emplace(std::move(*created));
  } catch (const std::exception& e) {
    fatal("Failed to initialize transcription manager", e.what());
  }

  // The microphone. A machine without a microphone or sound server still
  // starts: the always-on stream's failure becomes a notice.
  audio::AudioManagerEnvironment env = audio::default_audio_environment();
  if (auto data = resolve_app_data_dir()) env.mute_marker = *data / kMuteMarker;
  env.emit_to_all_windows = [events = d.events](std::string_view name, std::string payload) {
    events->emit(name, std::move(payload));
  };
  env.raise_notice = raise_notice_fn(d);
  env.announce_ready = [&d] { d.overlay->recording_ready(); };
  env.play_start_sound = [&d] { audio_feedback::play_start_sound(d.feedback); };
  env.recording_failed = [&d](const std::string& binding_id, const audio::AudioError&) {
    actions::end_recording_on_microphone_failure(d.dictation, binding_id);
  };
  d.microphone = audio::AudioRecordingManager::create(
      std::move(env), [&d](std::vector<float> levels) { (*d.level_feed)(std::move(levels)); },
      d.transcription->live_feed_listener());

  history::HistoryManager::Dependencies hd;
  hd.events = d.events;
  hd.settings = std::make_shared<history::StoredHistorySettings>(settings::process_settings_store());
  // Damage found while the application runs: the user learns of it at once.
  hd.on_database_reset = [&d](const history::DatabaseReset& reset) {
    raise_notice_fn(d)(history_replaced_notice(reset.kept, reset.nothing_lost));
  };
  // Once the window is up (adopt_unlisted_recordings_later).
  hd.adopt_later = true;
  auto history = history::HistoryManager::create(std::move(hd));
  if (!history) fatal("Failed to initialize history manager", history.error());
  d.history = *history;
  // One notice of the history at a time: a damaged file, which matters more,
  // comes last and stands.
  d.startup_notices->recordings_not_removed(d.history->recordings_not_removed());
  if (const auto& reset = d.history->database_reset())
    d.startup_notices->history_file_kept(reset->kept, reset->nothing_lost);

  create_tray_state(d);
  // What the background jobs' post-processing reads of the dictation's
  // context, in place before the job thread starts.
  d.dictation.get_settings = [] { return settings::get_settings(); };
  d.dictation.clock = &SystemClock::instance();

  commands::manage_model_services(d.state, d.models);
  commands::manage_transcription_manager(d.state, *d.transcription);
  d.state.manage(d.history);
  d.state.manage(d.microphone);

  transcription_jobs::JobsDependencies jd;
  jd.manager = *d.transcription;
  jd.history = d.history;
  jd.events = d.events.get();
  jd.notices = d.notices.get();
  jd.raise_notice = raise_notice_fn(d);
  // The tray's state tells whether a dictation records or is transcribed,
  // whatever the overlay shows (with the overlay style none it shows
  // nothing): the jobs give way and keep the model while it is not idle.
  jd.dictation_active = [&d] { return d.tray->icon_state() != tray::TrayIconState::Idle; };
  jd.sync_tray = [&d] { d.tray->sync_tray(); };
  // The dictation's LLM step with its time-out.
  jd.post_process = [&d](const std::string& text, bool requested) {
    actions::PostProcessResult r = actions::post_process_with_timeout(d.dictation, text, requested);
    return transcription::job::PostProcessed{std::move(r.processed_text), std::move(r.prompt), r.failed};
  };
  d.jobs = transcription_jobs::TranscriptionJobs::create(std::move(jd));
  auto jobs_thread = transcription_jobs::start_transcription_jobs(d.jobs);
  if (!jobs_thread) fatal("Failed to start the transcription job thread", jobs_thread.error());
  d.jobs_thread.emplace(std::move(*jobs_thread));
  d.state.manage(std::static_pointer_cast<commands::JobsPort>(std::make_shared<QueuePort>(d.jobs)));

  create_tray_icon(d, fatal);
  clear_no_model_notice_once_selected(d);

  const settings::AppSettings now = settings::get_settings();
  if (d.autostart) window_helpers::apply_autostart_setting(*d.autostart, now.autostart_enabled);
}

// A time limit in milliseconds from the environment variable `name`, for
// tests of the running application that cannot wait as long as a user
// would: `standard` when it is not set or holds no such number.
std::chrono::milliseconds milliseconds_from_env(const char* name, std::chrono::milliseconds standard,
                                                std::string_view what) {
  const auto text = platform::system_values().env(name);
  if (!text) return standard;
  char* end = nullptr;
  const long long ms = std::strtoll(text->c_str(), &end, 10);
  if (end == text->c_str() || *end != '\0' || ms < 0) return standard;
  log::info(kLogTarget, "{} {} ms ({})", what, ms, name);
  return std::chrono::milliseconds(ms);
}

// The dictation: its seams, the paste step, the actions and the coordinator.
// Opens the keyboard simulator that types and pastes and installs it.
std::expected<void, std::string> install_keyboard(Desktop& d) {
  platform::X11KeyboardOptions options;
  if (auto data = resolve_app_data_dir()) {
    options.spare_record = *data / kSpareKeysRecord;
    options.key_record = *data / kTypedKeysRecord;
  }
  // Shortened by VUMO_SPARE_KEEP_MS for tests of the running application
  // that follow a spare key past its keep time.
  options.spare_keep_limit =
      milliseconds_from_env("VUMO_SPARE_KEEP_MS", options.spare_keep_limit, "Spare keys are kept for");
  // Keys an earlier run kept for a window that cannot show what it read,
  // which that window has not read by the end of their time: the text they
  // typed may lack characters there, and only History has it now.
  options.unread_before_start = [&d] {
    log::warn(kLogTarget, "A text typed before Vumo last ended may not have arrived whole; History keeps it");
    if (d.notices)
      d.notices->store_notice({notices::NoticeCode::TypingBeforeEndMayNotHaveArrived, notices::NoticeLevel::Warning,
                               notices::NoticeSource::Delivery, std::nullopt});
  };
  auto keyboard = platform::open_x11_keyboard(nullptr, d.own_keys, options);
  if (!keyboard) return std::unexpected("Failed to open the keyboard simulator: " + keyboard.error());
  // Keys left down on the XTest device that the core keyboard has let go of
  // (this application killed while it held Ctrl for the user, who let go
  // since) would take the modifier from every other program's synthetic
  // shortcut until the next paste. Keys the core keyboard shows down are
  // someone's and stay.
  if (const auto left = (*keyboard)->let_go_of_keys_left_down(); !left.empty())
    log::info(kLogTarget, "Let go of {} left down on the XTest device and up on the core keyboard",
              fmt::join(left, ", "));
  d.input.install(std::move(*keyboard));
  d.keyboard_installed.store(true);
  return {};
}

// The dictation's notion of an answer long overdue, shortened by
// VUMO_OVERDUE_ANSWER_MS (milliseconds) for tests of the running
// application that cannot wait half a minute for a hung worker.
std::chrono::nanoseconds overdue_answer_limit(std::chrono::nanoseconds standard) {
  return milliseconds_from_env("VUMO_OVERDUE_ANSWER_MS", std::chrono::duration_cast<std::chrono::milliseconds>(standard),
                               "An answer counts as long overdue after");
}

void init_dictation(Desktop& d) {
  if (auto installed = install_keyboard(d); !installed) log::warn(kLogTarget, "{}", installed.error());
  if (auto clip = platform::open_x11_clipboard({}); clip) {
    d.clipboard = std::move(*clip);
    if (auto primary = platform::open_x11_clipboard({.selection = platform::X11Selection::Primary}); primary) {
      d.primary = std::move(*primary);
    } else {
      log::warn(kLogTarget, "Failed to open the primary selection: {}", primary.error());
    }
    d.reliable_paste = std::make_unique<paste_tx::ReliablePaste>(*d.clipboard, d.input, SystemClock::instance(),
                                                                 paste_tx::PasteTxTiming{}, d.primary.get(),
                                                                 &d.left_on_clipboard);
  } else {
    log::warn(kLogTarget, "Failed to open the clipboard: {}", clip.error());
  }

  d.tasks = std::make_unique<ThreadPool>("dictation", 2);
  d.blocking = std::make_unique<ThreadPool>("dictation-io", 2);

  d.paste.get_settings = [] { return settings::get_settings(); };
  d.paste.cancel_counter = [&d] { return d.microphone->stop_generation(); };
  d.paste.dictation_epoch = [&d] { return d.flags.dictation_epoch.load(); };
  d.paste.followed_at_cancel = [&d](std::uint64_t cancel_snapshot, std::uint64_t epoch) {
    return d.flags.followed_at_cancel(cancel_snapshot, epoch);
  };
  d.paste.clipboard = d.clipboard.get();
  d.paste.primary = d.primary.get();
  d.paste.input = &d.input;
  d.paste.main_thread = d.shell.get();
  d.paste.reliable_paste = d.reliable_paste.get();
  d.paste.clock = &SystemClock::instance();
  d.paste.events = d.events.get();
  d.paste.paste_lock = &d.paste_lock;
  d.paste.left_on_clipboard = &d.left_on_clipboard;
  d.paste.hide_overlay = [&d] { d.overlay->hide_overlay(); };
  d.paste.raise_notice = kept_for_next_start(raise_notice_fn(d));
  d.paste.store_notice = kept_for_next_start([&d](notices::Notice n) { d.notices->store_notice(std::move(n)); });
  d.paste.clear_dictation_notices = [&d] {
    d.notices->clear_notice(notices::NoticeSource::Dictation, notices::kAnyNoticeCode);
  };
  d.paste.clear_notice = [&d](notices::NoticeSource source, notices::NoticeCode code) {
    d.notices->clear_notice(source, code);
  };
  d.paste.set_tray_idle = [&d] { d.tray->set_tray_icon_state(tray::TrayIconState::Idle); };
  d.paste.recording = [&d] { return d.microphone && d.microphone->is_recording(); };
  d.paste.own_keys = d.own_keys.get();
  d.paste.show_waiting_for_keys = [&d] { d.overlay->request_overlay_state("waiting_for_keys"); };
  d.paste.show_waiting_for_paste = [&d] { d.overlay->request_overlay_state("waiting_for_paste"); };
  d.paste.show_waiting_for_keyboard = [&d] { d.overlay->request_overlay_state("waiting_for_keyboard"); };
  d.paste.show_waiting_for_release = [&d](bool waiting) { d.overlay->show_waiting_for_release(waiting); };
  d.paste.ending = [&d] { return d.ending.load(); };

  actions::DictationContext& c = d.dictation;
  c.microphone = std::make_shared<actions::ManagerMicrophone>(d.microphone);
  c.transcriber = std::make_shared<actions::ManagerTranscriber>(
      *d.transcription, [manager = *d.transcription] { manager.start_stream(); });
  c.history = d.history;
  c.app_data_dir = [] { return resolve_app_data_dir(); };
  c.coordinator = [&d] { return d.coordinator; };
  c.tasks = d.tasks.get();
  c.blocking = d.blocking.get();
  c.flags = &d.flags;
  c.events = d.events.get();
  c.set_tray_icon_state = [&d](actions::TrayIconState state) { d.tray->set_tray_icon_state(tray_state_of(state)); };
  c.request_overlay_state = [&d](std::string_view state) { d.overlay->request_overlay_state(std::string(state)); };
  c.hide_overlay = [&d] { d.overlay->hide_overlay(); };
  c.overlay_active = [&d] { return d.overlay->active(); };
  c.raise_notice = raise_notice_fn(d);
  c.store_notice = [&d](notices::Notice n) { d.notices->store_notice(std::move(n)); };
  c.play_stop_sound = [&d](settings::SoundTheme) { audio_feedback::play_stop_sound(d.feedback); };
  // The dictation's wish goes to the shortcut layer as it stands when the
  // task is scheduled: the last schedule carries the last wish.
  c.schedule_cancel_shortcut = [&d] {
    shortcut::set_cancel_shortcut_wanted(*d.shortcuts, d.flags.cancel_shortcut_wanted.load());
  };
  c.start_paste_thread = actions::paste_thread_starter(d.paste, &d.pastes);
  if (d.clipboard) d.paste_preparer = std::make_unique<clipboard::PastePreparer>(d.paste);
  c.take_prepared_paste = [&d] {
    return d.paste_preparer ? d.paste_preparer->take() : std::shared_ptr<clipboard::PreparedPaste>();
  };
  c.limits.overdue_answer = overdue_answer_limit(c.limits.overdue_answer);
  // Read at once, also while a text is typed into a slow window.
  c.focused_window = [&d] { return d.input.focused_window(); };
  c.read_keys_to_present = [&d] { return shortcut::read_keys_to_present(*d.shortcuts); };

  d.host = std::make_shared<ActionHost>();
  d.host->actions = &d.shortcuts->action_map();
  d.host->recording = [&d] { return d.microphone && d.microphone->is_recording(); };
  d.host->cancel_counter = [&d] { return d.microphone ? d.microphone->stop_generation() : std::uint64_t{0}; };
  d.host->paste_preparer = d.paste_preparer.get();
  d.host->dictation = &d.dictation;
}

void start_coordinator(Desktop& d) {
  auto [handle, thread] = transcription_coordinator::start_coordinator(
      d.host, std::shared_ptr<EventSink>(d.events.get(), [](EventSink*) {}), SystemClock::instance());
  d.coordinator = handle;
  d.state.manage(std::make_shared<transcription_coordinator::TranscriptionCoordinator>(handle));
  thread.detach();
}

// The shortcut layer with its action table: the two dictation actions over
// the dictation's context (filled later, before any shortcut exists), the
// cancel and the test action. No binding is registered here: the page asks
// for that once it has started.
void create_shortcut_layer(Desktop& d) {
  if (auto opened = shell::open_x11_global_shortcuts(nullptr, d.own_keys); opened) {
    d.global_shortcuts = std::move(*opened);
  } else {
    log::warn(kLogTarget, "Failed to open the global shortcut service: {}", opened.error());
  }
  d.coordinator_input = std::make_unique<CoordinatorInput>(d);

  shortcut::ShortcutServices services;
  shortcut::use_process_settings(services);
  services.coordinator = [&d]() -> shortcut::DictationInputSink* {
    return d.coordinator ? d.coordinator_input.get() : nullptr;
  };
  services.is_recording = [&d]() -> std::optional<bool> {
    if (!d.microphone) return std::nullopt;
    return d.microphone->is_recording();
  };
  services.cancel_recording_dictation = [&d] { actions::cancel_recording_dictation(d.dictation); };
  services.spawn_task = [&d](std::function<void()> task) { d.runtime.spawn(std::move(task)); };
  services.events = d.events.get();
  services.global_shortcuts = d.global_shortcuts.get();
  services.start_hotkey_manager = [own_keys = d.own_keys] { return shortcut::start_pello_keys_hotkey_manager(own_keys); };
  services.start_key_listener = [own_keys = d.own_keys] { return shortcut::start_pello_keys_listener(own_keys); };
  // Shortcuts another program holds: the notice names them, and the General
  // page marks their rows.
  const auto store_held = [&d](const std::vector<std::string>& held) {
    std::string names;
    for (const auto& text : held) names += (names.empty() ? "" : ", ") + text;
    d.notices->store_notice(
        {notices::NoticeCode::ShortcutUnavailable, notices::NoticeLevel::Warning, notices::NoticeSource::Shortcut, names});
  };
  services.held_shortcuts_changed = [&d, store_held](std::vector<std::string> held) {
    if (held.empty()) {
      d.notices->clear_notice(notices::NoticeSource::Shortcut, notices::NoticeCode::ShortcutUnavailable);
      return;
    }
    store_held(held);
  };
  // The conflict lasts: a warning the user closed comes back.
  services.held_shortcuts_remain = [&d, store_held](std::vector<std::string> held) {
    const auto active = d.notices->active();
    const bool shown = std::ranges::any_of(active, [](const notices::Notice& n) {
      return n.source == notices::NoticeSource::Shortcut && n.code == notices::NoticeCode::ShortcutUnavailable;
    });
    if (!shown) store_held(held);
  };
  services.dictation_actions[std::string(shortcut::kTranscribe)] =
      std::make_shared<actions::TranscribeAction>(d.dictation, false);
  services.dictation_actions[std::string(shortcut::kTranscribeWithPostProcess)] =
      std::make_shared<actions::TranscribeAction>(d.dictation, true);
  d.shortcuts = std::make_shared<shortcut::ShortcutApp>(std::move(services));
}

void register_commands(Desktop& d) {
  settings::SettingsStore& store = settings::process_settings_store();
  auto setting_deps = std::make_shared<commands::SettingCommandDeps>(store, *d.events);
  commands::SettingEffects& fx = setting_deps->effects;
  fx.apply_main_window_theme = [&d](settings::Theme t) { apply_main_window_theme(*d.shell, t); };
  fx.apply_autostart = [&d](bool on) {
    if (d.autostart) window_helpers::apply_autostart_setting(*d.autostart, on);
  };
  fx.set_overlay_enabled = [&d](bool on) { d.overlay->enabled.store(on); };
  fx.apply_overlay_placement = [&d] { d.shell->run_on_main([&d] { d.overlay->reposition(); }); };
  fx.sync_tray = [&d] {
    if (d.tray) d.tray->sync_tray();
  };
  fx.set_tray_visible = [&d](bool visible) {
    if (d.tray) d.tray->set_tray_visible(visible);
  };
  fx.switch_vad_backend = [&d](settings::VadBackend backend) -> std::expected<void, std::string> {
    if (!d.microphone) return std::unexpected("the microphone manager is not available");
    if (auto switched = d.microphone->change_vad_backend(backend); !switched)
      return std::unexpected(switched.error().text());
    return {};
  };
  commands::connect_process_setting_effects(fx, d.state);
  setting_deps->shortcuts = commands::shortcut_service(d.shortcuts);

  auto app_deps = commands::process_app_command_deps(store, *d.events);
  app_deps->open_path = [](const fs::path& path) {
    return shell::open_folder(shell::spawn_detached(), path);
  };
  app_deps->show_main_window = [&d] { window_helpers::show_main_window(window_ops(*d.shell)); };
  app_deps->dismiss_overlay_notice = [&d] { d.overlay->dismiss_overlay_notice(); };
  app_deps->cancel_current_operation = [&d] { actions::cancel_current_operation(d.dictation); };
  app_deps->is_recording = [&d] { return d.microphone && d.microphone->is_recording(); };
  commands::register_application_commands(d.registry, {store, *d.events, setting_deps, app_deps});
  commands::register_audio_commands(d.registry, {.feedback = d.feedback});
  commands::register_shortcut_commands(d.registry, d.shortcuts);
  commands::register_input_simulator_command(
      d.registry, {[&d] { return d.keyboard_installed.load(); }, [&d] { return install_keyboard(d); }});
  // What the pages may call: a command runs only when the calling window's
  // capabilities grant it (the main window calls every command, the overlay
  // only the few its page sends); a refusal is the reply.
  const app_context::CapabilityTable& capabilities = *d.context->capabilities;
  d.dispatcher = std::make_unique<ipc::Dispatcher>(
      d.registry, d.state, d.runtime, [&capabilities](std::string_view command, std::string_view window) {
        return capabilities.check_command(command, window);
      });
  d.shell->set_invoke_handler(ipc::shell_invoke_handler(*d.dispatcher));
}

// Lets go of every key the keyboard simulator pressed or left down for the
// user: once the process is gone nothing would, and a Ctrl left down turns
// every key the user types into Ctrl+key. Every exit passes here; a paste
// still settling (a chord sent again) finds no keyboard afterwards.
void release_keys(Desktop& d) {
  if (d.keyboard_installed.load() && !d.input.close(kKeysAtExitLimit))
    log::warn(kLogTarget, "The keyboard simulator stayed busy at exit; keys it holds may stay down");
}

// What Vumo still owns on the clipboard at its end (a text the user was
// told is there, or the user's own copy given back) would go with it: it
// goes to the clipboard manager. Without one, what the user was told is on
// the clipboard is only in History from here on, which the log says; the
// notice that said it is on the clipboard goes with Vumo.
void hand_over_clipboard(Desktop& d) {
  if (!d.clipboard) return;
  using HandOver = platform::Clipboard::HandOver;
  switch (d.clipboard->hand_over(d.paste.hand_over_limit)) {
    case HandOver::Kept: log::info(kLogTarget, "The clipboard manager keeps the clipboard's content"); break;
    case HandOver::NotOwner: break;
    case HandOver::NoManager:
      log::info(kLogTarget, "No clipboard manager runs: the clipboard's content goes with Vumo; texts are in History");
      break;
    case HandOver::Refused:
    case HandOver::TimedOut:
      log::warn(kLogTarget, "The clipboard manager did not keep the clipboard's content; texts are in History");
      break;
  }
}

// Ends the worker processes before the process goes: the live stream's
// worker, the engine request in flight (its worker is killed) and the engine
// worker itself, waiting a bounded time for the engine thread's answer. A
// recording that still runs is kept first (written and given a row, to be
// transcribed later); then the microphone goes and a dictation's output
// mute is put back. Dictations whose transcription the exit ended store
// what they have within a limit. Last, the keys are let go of.
void stop_workers(Desktop& d) {
  d.ending.store(true);
  if (d.dictation.microphone && d.dictation.history && d.dictation.blocking) (void)actions::keep_recording_at_exit(d.dictation);
  if (d.microphone) d.microphone->shutdown();
  if (d.transcription) {
    d.transcription->stop_stream_worker();
    d.transcription->supervisor_shared().cancel_running_request();
    if (auto ack = d.transcription->unload_model_inner()) {
      if (!ack->recv_for(kWorkerStopLimit)) log::warn(kLogTarget, "The transcription engine did not stop in time");
    }
    if (!d.flags.pipelines.wait_until_none(kStoreAtExitLimit))
      log::warn(kLogTarget, "A dictation was still being stored at exit; its recording gets a row at the next start");
  }
  release_keys(d);
  // A typing the end stopped leaves its rest on the clipboard (and hands
  // it over itself); the clipboard is handed over once that is done.
  if (!d.pastes.wait_until_none(kPastesAtExitLimit))
    log::warn(kLogTarget, "A paste was still running at exit; what it leaves on the clipboard goes with Vumo");
  hand_over_clipboard(d);
}

// A termination signal ends the main loop, after which the workers are
// stopped and `run_desktop` returns. When the main loop has not ended within
// the limit, or on a second signal, the process ends from here after the
// same worker stop.
void watch_termination(Desktop& d, FatalError fatal) {
  static std::atomic<bool> received{false};
  auto end_now = [&d, fatal](const std::string& why) {
    stop_workers(d);
    fatal("Failed to shut down in time", why);
  };
  auto watched = process::watch_termination_signals([&d, end_now](int signal) {
    const std::string name = process::termination_signal_name(signal);
    if (received.exchange(true)) {
      log::warn(kLogTarget, "Received {} again while shutting down", name);
      end_now(name + " received twice");
      return;
    }
    log::info(kLogTarget, "Received {}, shutting down", name);
    d.shell->run_on_main([&d] { d.shell->quit(0); });
    std::thread([end_now, name] {
      set_current_thread_name("shutdown-watch");
      std::this_thread::sleep_for(kShutdownLimit);
      end_now("the main loop did not end after " + name);
    }).detach();
  });
  if (!watched) log::warn(kLogTarget, "Failed to watch the termination signals: {}", watched.error());
}

}  // namespace

int run_desktop(cli::CliArgs args, std::vector<std::string> argv, const FatalError& fatal) {
  static Desktop d;

  // A second launch hands its arguments to the running instance and ends.
  static signal_handle::SecondInstanceHooks hooks;
  hooks.show_main_window = [] { window_helpers::show_main_window(window_ops(*d.shell)); };
  hooks.cancel_current_operation = [] { actions::cancel_current_operation(d.dictation); };
  hooks.send_toggle = [](const signal_handle::ToggleInput& t) {
    if (!d.coordinator) {
      log::warn(kLogTarget, "TranscriptionCoordinator not initialized");
      return false;
    }
    const settings::AppSettings s = settings::get_settings();
    (void)s;
    d.coordinator->send_input(t.binding_id, t.shortcut_text, t.pressed, settings::ShortcutActivation::Toggle,
                              t.hold_threshold, t.from_command_line);
    return true;
  };

  // Single instance before anything else: a second launch hands over and
  // ends here, without a display (a script or a key binding may have none).
  if (auto socket = shell::default_socket_path(std::string(kIdentifier)); socket) {
    std::error_code no_cwd;  // a launch from a removed folder hands over no folder
    auto claim = shell::claim_single_instance(*socket, {argv, fs::current_path(no_cwd).string()});
    if (!claim) {
      log::warn(kLogTarget, "Failed to start the single-instance service: {}", claim.error());
    } else if (claim->handed_over) {
      return 0;
    } else {
      d.single_instance = std::move(claim->instance);
    }
  }

  if (!shell::Shell::init()) fatal("Failed to start the desktop", "no display can be opened (is DISPLAY set?)");

  build_context_on_thread(
      [] { d.context = std::make_shared<app_context::AppContext>(app_context::make_app_context(ui_assets::embedded())); },
      fatal);

  const app_context::AppContext* ctx = d.context.get();
  shell::ShellConfig config;
  config.assets = [ctx](std::string_view path) -> std::optional<shell::AssetResponse> {
    auto served = ctx->serve(path);
    if (!served) return std::nullopt;
    return shell::AssetResponse{served->mime_type, std::move(served->bytes)};
  };
  config.content_security_policy = ctx->security.content_security_policy;
  config.access = [ctx](std::string_view key, std::string_view label, shell::Origin origin) {
    return ctx->capabilities->check(
        key, label, origin == shell::Origin::Local ? app_context::PageOrigin::Local : app_context::PageOrigin::Remote);
  };
  config.arch = shell::machine_arch();
  if (auto portable = portable_data_dir()) config.web_data_dir = *portable / "webview";
  config.window_icons = app_icons(*ctx);
  config.init_scripts.push_back(shell::opener_link_script());
  config.init_scripts.push_back(system_languages_script(
      languages::SYSTEM_LANGUAGES.get().tags, [](std::string_view code) { return settings::is_catalog_language(code); }));
  d.shell = std::make_unique<shell::Shell>(std::move(config));

  if (d.single_instance) {
    d.single_instance->serve(
        [](shell::SecondLaunch launch) { signal_handle::handle_second_instance(launch.args, launch.cwd, hooks); },
        d.shell.get());
  }

  log_setup_facts(platform::system_values());
  register_desktop_entry(*ctx);
  watch_termination(d, fatal);
  d.events = std::make_shared<ShellEvents>(*d.shell);
  // The Debug page's live log: the records the level and debug mode let
  // through, as "log://log" to every page that listens.
  log::set_webview_hook([](std::string payload) {
    d.shell->emit_json(log::kWebviewEvent, std::move(payload));
  });
  // Every change of the notices reaches the tray (warning icon, notice
  // line); a notice raised before the tray exists is read by its first sync.
  d.notices = std::make_shared<notices::NoticeStore>(*d.events, [] {
    if (tray::Tray* tray = d.tray_ready.load()) tray->sync_tray();
  });
  d.startup_notices = std::make_unique<StartupNotices>(*d.notices);
  d.state.manage(d.notices);
  d.state.manage(std::make_shared<cli::CliArgs>(args));
  if (auto mounted = commands::mount_typed_events(d.state); !mounted) fatal("Failed to describe the events", mounted.error());
  d.overlay = std::make_unique<overlay::Overlay>(overlay_window(d), [] { return settings::get_settings(); });
  d.shell->on_page_listen([](std::string_view window, std::string_view event) {
    if (window == overlay::kOverlayLabel) d.overlay->page_listening(event);
    if (window == kMainLabel) d.startup_notices->main_page_listening(event);
  });
  d.level_feed = std::make_unique<overlay::MicLevelFeed>(d.overlay->enabled, [](std::string payload) {
    d.events->emit_to(overlay::kOverlayLabel, "mic-level", std::move(payload));
  });
  d.feedback.get_settings = [] { return settings::get_settings(); };
  d.feedback.resource_dir = []() -> std::expected<fs::path, std::string> { return executable_dir(); };
  d.feedback.app_data_dir = [] { return resolve_app_data_dir(); };
  d.feedback.output = std::shared_ptr<platform::SoundOutput>(platform::make_pulse_sound_output());
  if (auto exe = process::current_executable(); exe) {
    if (auto a = shell::Autostart::for_user("Vumo", *exe); a) d.autostart.emplace(std::move(*a));
  }

  shell::PluginOptions plugins;
  plugins.product_name = ctx->identity.product_name;
  plugins.version = ctx->identity.version;
  plugins.identifier = ctx->identity.identifier;
  plugins.url_allowed = [ctx](std::string_view url) { return ctx->capabilities->opener_allows(url); };
  plugins.fs_allows = [ctx](const fs::path& path) {
    return ctx->capabilities->fs_allows(path, [](app_context::BaseDirectory base) -> std::optional<fs::path> {
      if (base == app_context::BaseDirectory::AppData) {
        auto dir = resolve_app_data_dir();
        return dir ? std::optional(*dir) : std::nullopt;
      }
      return executable_dir();
    });
  };
  plugins.autostart = d.autostart;
  shell::install_plugins(*d.shell, std::move(plugins));
  d.shell->set_window_event_handler([](const shell::WindowEvent& event) {
    window_helpers::handle_window_event(
        window_ops(*d.shell), event,
        {.sync_tray = [] { if (d.tray) d.tray->sync_tray(); },
         // Wherever the tray's Quit is not on screen, closing the main
         // window is the way out, and it ends Vumo as that item does. Until
         // the tray is built the window has not been shown.
         .tray_host_present = [] { return !d.tray_host || d.tray_host->present(); },
         .tray_icon_on = [] { return !d.tray || d.tray->tray_shown(); },
         .quit = [] { d.tray_actions->handle_tray_menu_event("quit"); }});
  });

  if (auto opened = settings::process_settings_store().open(); !opened) {
    fatal("Failed to initialize store", opened.error());
  }
  if (auto kept = settings::process_settings_store().unreadable_file_kept()) d.startup_notices->settings_file_kept(*kept);
  // The first load repairs a record that does not read whole (and says so).
  (void)settings::get_settings();
  if (auto repair = settings::process_settings_store().repair_report()) {
    if (repair->fallen_back.empty()) {
      if (repair->kept) d.startup_notices->settings_file_kept(*repair->kept);
    } else {
      d.startup_notices->settings_repaired(repair->fallen_back, repair->kept);
    }
  }
  if (auto data = resolve_app_data_dir()) {
    if (auto left = take_notice_left_at_end(*data / kNoticeAtNextStartFile)) d.startup_notices->left_at_last_end(*left);
  }
  create_shortcut_layer(d);
  register_commands(d);

  // The main window, hidden until the visibility rule below.
  settings::AppSettings loaded = settings::get_settings();
  shell::WindowOptions main_window;
  main_window.label = std::string(kMainLabel);
  main_window.url = "/";
  main_window.title = "Vumo";
  main_window.width = 720;
  main_window.height = 600;
  main_window.min_width = 720;
  main_window.min_height = 600;
  main_window.visible = false;
  // Until its page has drawn, the window shows the page's own background.
  const bool dark = loaded.theme == settings::Theme::Dark ||
                    (loaded.theme == settings::Theme::System && d.shell->desktop_theme() == shell::Theme::Dark);
  main_window.background = dark ? ctx->assets.background.dark : ctx->assets.background.light;
  // The page's first render takes its theme from its stored copy (until the
  // setting arrives): that copy is the setting's, so a dark page never
  // starts light.
  main_window.init_scripts.push_back(stored_theme_script(loaded.theme));
  main_window.init_scripts.push_back(start_state_script(loaded.onboarding_completed, loaded.app_language));
  // Files dropped on the window go to the History page's import.
  main_window.file_drop = true;
  if (auto created = d.shell->create_window(main_window); !created) fatal("Failed to create the main window", created.error());
  apply_main_window_theme(*d.shell, loaded.theme);
  // The logging the settings ask for; --debug widens it for this run only
  // (the store keeps its values).
  if (args.debug) {
    loaded.debug_mode = true;
    loaded.log_level = settings::LogLevel::Trace;
  }
  log::RUNTIME_LOG_LEVEL.store(commands::log_filter_for(loaded.log_level));
  log::WEBVIEW_LOGGING_ENABLED.store(loaded.debug_mode);
  // The overlay's page loads in the web process while the managers are
  // built below, so that it is ready sooner for the first dictation.
  create_recording_overlay(d);

  // The dictation's actions hold the managers, so they follow them; the
  // coordinator starts once its actions exist.
  init_core(d, fatal);
  init_dictation(d);
  start_coordinator(d);
  d.overlay->enabled.store(loaded.overlay_style != settings::OverlayStyle::None);
  std::thread([manager = *d.transcription] {
    set_current_thread_name("engine-start");
    manager.initialize_engine();
  }).detach();

  if (args.no_tray) d.tray->set_tray_visible(false);

  const bool start_hidden = args.start_hidden || loaded.start_hidden;
  // Without a tray there is no other way back to the window.
  if (!start_hidden || args.no_tray || !loaded.show_tray_icon) {
    window_helpers::show_main_window(window_ops(*d.shell));
  }
  adopt_unlisted_recordings_later(d);
  // The coordinator and the microphone exist: a returning user's shortcuts
  // work from here on, without waiting for the page.
  (void)commands::initialize_shortcuts_at_start(*d.shortcuts);
  log::info(kLogTarget, "Desktop application started");
  const int code = d.shell->run();
  log::info(kLogTarget, "Desktop application ending");
  log::set_webview_hook({});
  stop_workers(d);
  // The process ends without destructors: the tray item leaves the panel and
  // its icon folder under the runtime directory goes now.
  if (d.tray) d.tray->set_tray_icon(nullptr);
  d.tray_icon.reset();
  return code;
}

}  // namespace vumo::app
