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

constexpr std::array<std::string_view, 5> kLevelNames = {"trace", "debug", "info", "warn", "error"};
constexpr std::string_view kLevelExpected = "a string or integer representing log level";

// `level` of `set_log_level`: a level name in any case, or 1 (trace) to 5 (error).
std::expected<settings::LogLevel, std::string> read_log_level(const ipc::Invocation& inv) {
  constexpr std::string_view key = "level";
  auto fail = [&](std::string reason) { return std::unexpected(ipc::invalid_args_text(key, inv.command, reason)); };
  if (inv.bytes_payload) return fail(ipc::bytes_payload_reason(inv.command, key));
  const json::Node* node = inv.args.kind() == json::Kind::Object ? inv.args.find(key) : nullptr;
  if (node == nullptr) return fail(ipc::missing_key_reason(inv.command, key));
  const json::Reader reader(json::Dialect::Value);
  if (node->kind() == json::Kind::String) {
    std::string lowered = node->as_string();
    for (char& ch : lowered)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    for (std::size_t i = 0; i < kLevelNames.size(); ++i)
      if (kLevelNames[i] == lowered) return static_cast<settings::LogLevel>(i);
    return fail(reader.unknown_variant(lowered, kLevelNames, {}).text());
  }
  if (node->kind() == json::Kind::UInt) {
    if (node->as_uint() >= 1 && node->as_uint() <= 5) return static_cast<settings::LogLevel>(node->as_uint() - 1);
    return fail(reader.invalid_value(*node, kLevelExpected).text());
  }
  return fail(reader.invalid_type(*node, kLevelExpected).text());
}

std::string path_text(const fs::path& p) { return p.string(); }

}  // namespace

void register_app_commands(ipc::CommandRegistry& registry, Deps deps) {
  // ---- Folders -----------------------------------------------------------------
  auto app_dir = [deps]() -> std::expected<fs::path, std::string> {
    auto dir = deps->app_data_dir ? deps->app_data_dir()
                                  : std::unexpected(std::string("the application data directory is not set up"));
    if (!dir) return std::unexpected("Failed to get app data directory: " + dir.error());
    return *dir;
  };
  auto log_dir = [deps]() -> std::expected<fs::path, std::string> {
    if (auto portable = deps->portable_data_dir ? deps->portable_data_dir() : std::nullopt) return *portable / "logs";
    auto dir = deps->log_dir ? deps->log_dir() : std::unexpected(std::string("the log directory is not set up"));
    if (!dir) return std::unexpected("Failed to get log directory: " + dir.error());
    return *dir;
  };
  // Opens the folder with the system's handler; the folder is not created first.
  auto open = [deps](std::expected<fs::path, std::string> dir, std::string_view failure) -> Done {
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
    if (deps->set_log_filter) deps->set_log_filter(static_cast<std::uint8_t>(5 - static_cast<int>(*level)));
    auto written = deps->settings.update_settings([&](settings::AppSettings& s) { s.log_level = *level; });
    if (!written) return inv.responder.reject(written.error());
    inv.responder.resolve_json("null");
  });
  registry.on<c::is_update_checks_locked>([](CommandContext&) { return update_checks_locked(); });
  registry.on<c::trigger_update_check>([deps](CommandContext&) -> Done {
    if (deps->settings.get_settings().update_checks_enabled && !update_checks_locked())
      deps->events.emit(kCheckForUpdatesEvent, "null");
    return {};
  });

  // ---- Windows and the dictation -----------------------------------------------------
  registry.on<c::show_main_window_command>([deps](CommandContext& ctx) -> Done {
    if (!deps->show_main_window)
      return std::unexpected(ipc::unavailable_text(ctx.command(), "the main window is not available"));
    deps->show_main_window();
    return {};
  });
  registry.on<c::dismiss_overlay_notice>([deps](CommandContext&) {
    if (deps->dismiss_overlay_notice) deps->dismiss_overlay_notice();
  });
  if (deps->cancel_current_operation) {
    registry.on<c::cancel_operation>([deps](CommandContext&) { deps->cancel_current_operation(); });
  }

  // ---- Features of other systems -------------------------------------------------------
  registry.on<c::get_secure_input_status>([](CommandContext&) { return ipc::SecureInputStatus{}; });
  registry.on<c::run_keyboard_diagnostic>(
      [](CommandContext&, std::optional<std::uint32_t>) -> std::expected<ipc::KeyboardDiagnosticReport, std::string> {
        return std::unexpected(std::string(kKeyboardDiagnosticRefusal));
      });
  registry.on<c::check_apple_intelligence_available>([](CommandContext&) { return false; });
  registry.on<c::reset_macos_permission>([](CommandContext&, ipc::MacPermission) -> Done { return {}; });

  // ---- Provider model list -------------------------------------------------------------
  registry.on<c::fetch_post_process_models>([deps](CommandContext&, std::string provider_id) {
    return fetch_provider_models(deps->settings.get_settings(), provider_id, deps->model_list_timeout);
  });
}

}  // namespace vumo::commands
