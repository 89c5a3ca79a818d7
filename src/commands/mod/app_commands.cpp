/*
 * Registers the application commands on the registry and holds the small conversions they need.
 * Each handler that needs outside help captures the shared deps, or a helper lambda built on them,
 * by value, so these live as long as the handlers do. Folder commands go through app_dir and
 * log_dir to find a path and through open to show it; setting changes go through the settings
 * store. Most seams are tested for emptiness when a command runs, but cancel_current_operation and
 * is_recording are tested at registration. The store and the event sink are plain references and
 * must outlive the handlers.
 */
#include "commands/mod/app_commands.h"

#include <array>

#include "commands/mod/setting_commands.h"

namespace vumo::commands {

namespace {

namespace c = ipc::commands;
using ipc::CommandContext;
using Done = std::expected<void, std::string>;
using Deps = std::shared_ptr<const AppCommandDeps>;
namespace fs = std::filesystem;

// The index of a name is cast straight to settings::LogLevel, so this order must match the enum's.
constexpr std::array<std::string_view, 5> kLevelNames = {"trace", "debug", "info", "warn", "error"};
constexpr std::string_view kLevelExpected = "a string or integer representing log level";

// `level` of `set_log_level`: a level name in any case, or 1 (trace) to 5 (error).
std::expected<settings::LogLevel, std::string> read_log_level(const ipc::Invocation& inv) {
  constexpr std::string_view key = "level";
  // Each refusal goes through here, so that it names the argument and the command in the same
  // form.
  auto fail = [&](std::string reason) { return std::unexpected(ipc::invalid_args_text(key, inv.command, reason)); };
  // A bytes payload has no keys to look up, so it gets its own reason before the arguments are
  // searched.
  if (inv.bytes_payload) return fail(ipc::bytes_payload_reason(inv.command, key));
  // Arguments that are not an object are reported as a missing key, just like an object without
  // "level".
  const json::Node* node = inv.args.kind() == json::Kind::Object ? inv.args.find(key) : nullptr;
  if (node == nullptr) return fail(ipc::missing_key_reason(inv.command, key));
  const json::Reader reader(json::Dialect::Value);
  if (node->kind() == json::Kind::String) {
    std::string lowered = node->as_string();
    // Folds ASCII letters only, independent of the locale: "WARN" becomes "warn". The refusal
    // below therefore quotes the lowered text, not the caller's spelling.
    for (char& ch : lowered)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    for (std::size_t i = 0; i < kLevelNames.size(); ++i)
      if (kLevelNames[i] == lowered) return static_cast<settings::LogLevel>(i);
    return fail(reader.unknown_variant(lowered, kLevelNames, {}).text());
  }
  if (node->kind() == json::Kind::UInt) {
    // Numbers count from 1 and the enum from 0: 1 gives trace (0) and 5 gives error (4), while 0
    // and 6 are invalid values. Without the range check, 0 would wrap around in the subtraction.
    if (node->as_uint() >= 1 && node->as_uint() <= 5) return static_cast<settings::LogLevel>(node->as_uint() - 1);
    return fail(reader.invalid_value(*node, kLevelExpected).text());
  }
  // Any other kind of node is a wrong type rather than a wrong value.
  return fail(reader.invalid_type(*node, kLevelExpected).text());
}

std::string path_text(const fs::path& p) { return p.string(); }

// A missing value and an unrecognised text both give Unknown, so only an explicit "deny" or
// "allow", in any case, decides anything.
ipc::PermissionAccess consent(const std::optional<std::string>& value) {
  if (!value) return ipc::PermissionAccess::Unknown;
  std::string lowered = *value;
  for (char& ch : lowered)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (lowered == "deny") return ipc::PermissionAccess::Denied;
  if (lowered == "allow") return ipc::PermissionAccess::Allowed;
  return ipc::PermissionAccess::Unknown;
}

// A device field of the settings: "default" stands for no choice.
std::string device_or_default(const std::optional<std::string>& device) { return device.value_or("default"); }
// The inverse of device_or_default: "default" clears the stored choice, and any other name is
// stored as given without checking that such a device exists.
std::optional<std::string> device_choice(std::string name) {
  if (name == "default") return std::nullopt;
  return name;
}

}  // namespace

ipc::WindowsMicrophonePermissionStatus microphone_permission_status(const std::optional<std::string>& device,
                                                                    const std::optional<std::string>& app,
                                                                    const std::optional<std::string>& desktop_app) {
  using A = ipc::PermissionAccess;
  ipc::WindowsMicrophonePermissionStatus s;
  s.supported = true;
  s.device_access = consent(device);
  s.app_access = consent(app);
  s.desktop_app_access = consent(desktop_app);
  // The order of the branches decides. With device "allow", per-user apps "deny" and desktop apps
  // "allow", the result is Allowed, because the desktop value is looked at before the per-user
  // one. With no values at all, the chain falls through to Unknown.
  if (s.device_access == A::Denied) s.overall_access = A::Denied;
  else if (s.desktop_app_access != A::Unknown) s.overall_access = s.desktop_app_access;
  else if (s.app_access == A::Denied) s.overall_access = A::Denied;
  else if (s.device_access == A::Unknown || s.app_access == A::Unknown) s.overall_access = A::Unknown;
  else s.overall_access = A::Allowed;
  return s;
}

// Turns the enum's order round: trace (0) gives 5, info (2) gives 3 and error (4) gives 1. A new
// level in the enum would shift these numbers.
std::uint8_t log_filter_for(settings::LogLevel level) {
  // Trace is the first level of the setting and the widest filter.
  return static_cast<std::uint8_t>(5 - static_cast<int>(level));
}

void register_app_commands(ipc::CommandRegistry& registry, Deps deps) {
  // ---- Folders -----------------------------------------------------------------
  auto app_dir = [deps]() -> std::expected<fs::path, std::string> {
    // Calling an empty std::function throws, so an unset seam is turned into an error text here,
    // and gets the same prefix as a failed lookup.
    auto dir = deps->app_data_dir ? deps->app_data_dir()
                                  : std::unexpected(std::string("the application data directory is not set up"));
    if (!dir) return std::unexpected("Failed to get app data directory: " + dir.error());
    return *dir;
  };
  auto log_dir = [deps]() -> std::expected<fs::path, std::string> {
    // Portable mode wins: the logs then lie in "logs" under the portable directory, and
    // deps->log_dir is not asked.
    if (auto portable = deps->portable_data_dir ? deps->portable_data_dir() : std::nullopt) return *portable / "logs";
    auto dir = deps->log_dir ? deps->log_dir() : std::unexpected(std::string("the log directory is not set up"));
    if (!dir) return std::unexpected("Failed to get log directory: " + dir.error());
    return *dir;
  };
  // Opens the folder with the system's handler; the folder is not created first.
  auto open = [deps](std::expected<fs::path, std::string> dir, std::string_view failure) -> Done {
    // A failed lookup already carries its own prefix, so it is passed on as it is; the failure
    // prefix is for the opener's errors only.
    if (!dir) return std::unexpected(dir.error());
    auto opened = deps->open_path ? deps->open_path(path_text(*dir))
                                  : std::unexpected(std::string("the opener is not available"));
    if (!opened) return std::unexpected(std::string(failure) + opened.error());
    return {};
  };

  registry.on<c::get_app_dir_path>([app_dir](CommandContext&) -> std::expected<std::string, std::string> {
    auto dir = app_dir();
    if (!dir) return std::unexpected(dir.error());
    return path_text(*dir);
  });
  registry.on<c::get_log_dir_path>([log_dir](CommandContext&) -> std::expected<std::string, std::string> {
    auto dir = log_dir();
    if (!dir) return std::unexpected(dir.error());
    return path_text(*dir);
  });
  registry.on<c::open_app_data_dir>(
      [app_dir, open](CommandContext&) { return open(app_dir(), "Failed to open app data directory: "); });
  registry.on<c::open_log_dir>(
      [log_dir, open](CommandContext&) { return open(log_dir(), "Failed to open log directory: "); });
  registry.on<c::open_recordings_folder>([app_dir, open](CommandContext&) {
    auto dir = app_dir();
    // Appended only when the lookup succeeded; otherwise the error travels on into open, which
    // returns it.
    if (dir) *dir /= "recordings";
    return open(std::move(dir), "Failed to open recordings folder: ");
  });
  registry.on<c::is_portable>([deps](CommandContext&) {
    return deps->portable_data_dir && deps->portable_data_dir().has_value();
  });

  // ---- Log level, updates ----------------------------------------------------------
  registry.on_invocation<c::set_log_level>([deps](CommandContext&, const ipc::Invocation& inv) {
    auto level = read_log_level(inv);
    if (!level) return inv.responder.reject(level.error());
    // The filter first, so that the write's own log lines follow the new level.
    if (deps->set_log_filter) deps->set_log_filter(log_filter_for(*level));
    // The change captures the level by reference, so it has to run before update_settings returns.
    auto written = deps->settings.update_settings([&](settings::AppSettings& s) { s.log_level = *level; });
    if (!written) return inv.responder.reject(written.error());
    inv.responder.resolve_json("null");
  });
  registry.on<c::is_update_checks_locked>([](CommandContext&) { return update_checks_locked(); });
  registry.on<c::trigger_update_check>([deps](CommandContext&) -> Done {
    // The event is sent only if the user's setting allows checks and they are not locked. The
    // command reports success either way, so the caller cannot tell from the answer whether a
    // check was requested.
    if (deps->settings.get_settings().update_checks_enabled && !update_checks_locked())
      deps->events.emit(kCheckForUpdatesEvent, "null");
    return {};
  });

  // ---- Windows and the dictation -----------------------------------------------------
  registry.on<c::show_main_window_command>([deps](CommandContext& ctx) -> Done {
    // Without the seam this command is refused, whereas dismiss_overlay_notice below just does
    // nothing, since there is then no notice to hide.
    if (!deps->show_main_window)
      return std::unexpected(ipc::unavailable_text(ctx.command(), "the main window is not available"));
    deps->show_main_window();
    return {};
  });
  registry.on<c::dismiss_overlay_notice>([deps](CommandContext&) {
    if (deps->dismiss_overlay_notice) deps->dismiss_overlay_notice();
  });
  // Decided once, during registration: the seam must be set before register_app_commands is
  // called, because filling it later does not add the command. The same holds for is_recording
  // further down.
  if (deps->cancel_current_operation) {
    registry.on<c::cancel_operation>([deps](CommandContext&) { deps->cancel_current_operation(); });
  }

  // ---- Features of other systems -------------------------------------------------------
  registry.on<c::get_secure_input_status>([](CommandContext&) { return ipc::SecureInputStatus{}; });
  // The optional number is accepted but ignored; the refusal is the same for each call.
  registry.on<c::run_keyboard_diagnostic>(
      [](CommandContext&, std::optional<std::uint32_t>) -> std::expected<ipc::KeyboardDiagnosticReport, std::string> {
        return std::unexpected(std::string(kKeyboardDiagnosticRefusal));
      });
  registry.on<c::check_apple_intelligence_available>([](CommandContext&) { return false; });
  // Succeeds without doing anything, whichever permission is named.
  registry.on<c::reset_macos_permission>([](CommandContext&, ipc::MacPermission) -> Done { return {}; });

  // ---- Microphone and sound devices --------------------------------------------------
  auto update = [deps](const std::function<void(settings::AppSettings&)>& change) -> Done {
    auto written = deps->settings.update_settings(change);
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
  };
  registry.on<c::get_microphone_mode>([deps](CommandContext&) -> std::expected<bool, std::string> {
    return deps->settings.get_settings().always_on_microphone;
  });
  registry.on<c::get_selected_microphone>([deps](CommandContext&) -> std::expected<std::string, std::string> {
    return device_or_default(deps->settings.get_settings().selected_microphone);
  });
  registry.on<c::get_selected_output_device>([deps](CommandContext&) -> std::expected<std::string, std::string> {
    return device_or_default(deps->settings.get_settings().selected_output_device);
  });
  registry.on<c::get_clamshell_microphone>([deps](CommandContext&) -> std::expected<std::string, std::string> {
    return device_or_default(deps->settings.get_settings().clamshell_microphone);
  });
  registry.on<c::set_selected_output_device>([update](CommandContext&, std::string name) {
    return update([&](settings::AppSettings& s) { s.selected_output_device = device_choice(name); });
  });
  registry.on<c::set_clamshell_microphone>([update](CommandContext&, std::string name) {
    return update([&](settings::AppSettings& s) { s.clamshell_microphone = device_choice(name); });
  });
  registry.on<c::check_custom_sounds>([app_dir](CommandContext&) {
    ipc::CustomSounds sounds;
    // If the directory cannot be found, the sounds are returned as constructed and no error is
    // reported. The error_code overload keeps fs::exists from throwing on a file system error; it
    // returns false instead.
    if (auto dir = app_dir()) {
      std::error_code ec;
      sounds.start = fs::exists(*dir / "custom_start.wav", ec);
      sounds.stop = fs::exists(*dir / "custom_stop.wav", ec);
    }
    return sounds;
  });
  registry.on<c::get_windows_microphone_permission_status>([deps](CommandContext&) {
    // Stores are numbered 0 for the device, 1 for per-user apps and 2 for desktop apps, in the
    // parameter order of microphone_permission_status. Without a reader, all three are missing and
    // the overall access is Unknown.
    auto read = [&](int store) { return deps->read_microphone_consent ? deps->read_microphone_consent(store) : std::nullopt; };
    return microphone_permission_status(read(0), read(1), read(2));
  });
  registry.on<c::open_microphone_privacy_settings>([](CommandContext&) -> Done {
    return std::unexpected(
        std::string("Failed to open Windows microphone privacy settings: this system has no microphone privacy settings"));
  });
  if (deps->is_recording) {
    registry.on<c::is_recording>([deps](CommandContext&) { return deps->is_recording(); });
  }

  // ---- Provider model list -------------------------------------------------------------
  registry.on<c::fetch_post_process_models>([deps](CommandContext&, std::string provider_id) {
    // Settings are read anew for each request, so a provider changed since registration is picked
    // up.
    return fetch_provider_models(deps->settings.get_settings(), provider_id, deps->model_list_timeout);
  });
}

}  // namespace vumo::commands
