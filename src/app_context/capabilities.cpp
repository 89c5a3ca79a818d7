/*
 * Decides what each window may do: which plugin and application commands it may call, which files
 * it may read and which links it may open. build_table expands compact rows into a map from
 * command key to grants, and capability_table builds that once and shares it read-only. The checks
 * start from refusal and need a matching entry to pass; for paths and links a deny match overrides
 * an allow match. Window names, paths and links all go through the same glob matcher, which treats
 * "/" specially only for paths.
 */
#include "app_context/capabilities.h"

#include <algorithm>
#include <system_error>

namespace vumo::app_context {

namespace fs = std::filesystem;

// Gives the form under which grants are stored and looked up: "event" and "listen" become
// "plugin:event|listen".
std::string command_key(std::string_view plugin_namespace, std::string_view command) {
  std::string key = "plugin:";
  key.append(plugin_namespace).append("|").append(command);
  return key;
}

namespace {

bool glob_at(std::string_view p, std::string_view t, bool literal_sep) {
  while (!p.empty()) {
    // Has to come before the single star test, which would otherwise take "**" as two stars that
    // both stop at "/".
    if (p.starts_with("**")) {
      std::string_view rest = p.substr(2);
      // The bound includes t.size(), so a star can also take the entire remaining text, or nothing
      // when none is left.
      for (std::size_t i = 0; i <= t.size(); ++i) {
        if (glob_at(rest, t.substr(i), literal_sep)) return true;
      }
      return false;
    }
    if (p.front() == '*') {
      std::string_view rest = p.substr(1);
      for (std::size_t i = 0; i <= t.size(); ++i) {
        if (glob_at(rest, t.substr(i), literal_sep)) return true;
        if (i < t.size() && literal_sep && t[i] == '/') return false;
      }
      return false;
    }
    if (t.empty()) return false;
    if (p.front() == '?') {
      if (literal_sep && t.front() == '/') return false;
    } else if (p.front() != t.front()) {
      return false;
    }
    p.remove_prefix(1);
    t.remove_prefix(1);
  }
  // The pattern is used up, so leftover text means no match.
  return t.empty();
}

// The path below `base`, in generic form, when `path` lies strictly inside it.
std::optional<std::string> below(const fs::path& path, const fs::path& base) {
  // Compares whole components, not characters, so "/data/rec" is not taken as a parent of
  // "/data/recordings". With base "/data", the path "/data/recordings/a.wav" leaves
  // "recordings/a.wav".
  auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  if (b != base.end() || p == path.end()) return std::nullopt;
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  std::string text = rest.generic_string();
  // A trailing separator yields one empty last component, which passes the end test above although
  // the path names the base itself.
  if (text.empty()) return std::nullopt;
  return text;
}

// Resolves "." and "..", and the symbolic links of the part that exists, so a
// link or a ".." cannot lead a scoped path out of its folder.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  // The error_code overload reports a failure instead of throwing, and path_scope_allows turns an
  // unresolvable target into a refusal.
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return out.lexically_normal();
}

// Expects a path that resolved has already treated. An entry whose base folder is unknown, empty,
// relative or unresolvable is skipped and the next one is tried.
bool matches_any(const std::vector<PathScopeEntry>& entries, const fs::path& path,
                 const DirectoryResolver& dirs) {
  for (const PathScopeEntry& entry : entries) {
    auto base_dir = dirs(entry.base);
    if (!base_dir || base_dir->empty() || !base_dir->is_absolute()) continue;
    // The base gets the same treatment as the target. If the data folder were reached through a
    // symbolic link, the resolved target would otherwise not begin with it.
    auto base = resolved(*base_dir);
    if (!base) continue;
    auto rest = below(path, *base);
    if (rest && glob_match(entry.pattern, *rest, true)) return true;
  }
  return false;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text, bool separator_is_literal) {
  return glob_at(pattern, text, separator_is_literal);
}

CapabilityTable::CapabilityTable(std::map<std::string, std::vector<Grant>, std::less<>> grants,
                                 PathScope fs, UrlScope opener, std::vector<CommandGrant> commands)
    : grants_(std::move(grants)),
      fs_(std::move(fs)),
      opener_(std::move(opener)),
      commands_(std::move(commands)) {}

namespace {

// An unknown command and a window without a grant produce the same text, so the caller cannot tell
// the two apart.
std::string refusal(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

}  // namespace

std::expected<void, std::string> CapabilityTable::check(std::string_view key,
                                                        std::string_view window_label,
                                                        PageOrigin origin) const {
  // Pages of any other origin skip the lookup and are refused whatever grants exist.
  if (origin == PageOrigin::Local) {
    // The map's transparent comparator lets the string_view be looked up without building a
    // string.
    if (auto it = grants_.find(key); it != grants_.end()) {
      for (const Grant& grant : it->second) {
        for (const std::string& pattern : grant.windows) {
          if (glob_match(pattern, window_label, false)) return {};
        }
      }
    }
  }
  return std::unexpected(refusal(key));
}

std::expected<void, std::string> CapabilityTable::check_command(std::string_view command,
                                                                std::string_view window_label) const {
  // A row that fits the window but lacks the command does not end the search; a later row may
  // still allow it. Only the window is a pattern here, while command names must be equal.
  for (const CommandGrant& grant : commands_) {
    if (!glob_match(grant.window, window_label, false)) continue;
    if (grant.every_command ||
        std::find(grant.commands.begin(), grant.commands.end(), command) != grant.commands.end()) {
      return {};
    }
  }
  return std::unexpected(refusal(command));
}

bool path_scope_allows(const PathScope& scope, const fs::path& path,
                       const DirectoryResolver& dirs) {
  // A relative path would depend on the working directory of the process, so it is refused before
  // anything is resolved.
  if (!path.is_absolute()) return false;
  auto target = resolved(path);
  if (!target) return false;
  return matches_any(scope.allow, *target, dirs) && !matches_any(scope.deny, *target, dirs);
}

bool CapabilityTable::fs_allows(const fs::path& path, const DirectoryResolver& dirs) const {
  return path_scope_allows(fs_, path, dirs);
}

// The bytes are tested as unsigned char, so those above 0x7f, as in UTF-8 text, are not mistaken
// for negative control values. Patterns compare case too, so a scheme in capitals finds no match.
bool CapabilityTable::opener_allows(std::string_view url) const {
  // Control characters and spaces never belong in a link that is handed on.
  if (std::any_of(url.begin(), url.end(),
                  [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return false;
  }
  auto any = [&](const std::vector<std::string>& patterns) {
    // Passing false lets the star at the end of a pattern cover the rest of the link, slashes
    // included.
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return glob_match(p, url, false); });
  };
  return any(opener_.allow) && !any(opener_.deny);
}

// Counts grants, not commands: a key that carries two counts twice, and one grant naming both
// windows counts once.
std::size_t CapabilityTable::grant_count() const {
  std::size_t n = 0;
  for (const auto& [key, grants] : grants_) n += grants.size();
  return n;
}

namespace {

// The commands a window calls. The main window's grants are the framework
// defaults for the plugins the application uses; the overlay page only
// listens to events and asks for the locale, so that is all it may do.
struct GrantRow {
  std::string_view plugin_namespace;
  std::vector<std::string_view> commands;
  int grants;  // how many grants each command carries for the main window
};

// Full keys as command_key builds them. An entry only widens a grant made by a row in build_table;
// a key that no row produces would grant nothing.
constexpr std::string_view kOverlayCommands[] = {
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:os|locale",
};

CapabilityTable build_table() {
  const std::vector<GrantRow> shared = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "framework_version"},
       1},
      {"dialog", {"ask", "confirm", "message", "open", "save"}, 1},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, 1},
      // The groups "read-all" and "read-files" both grant these.
      {"fs",
       {"exists", "fstat", "lstat", "open", "read", "read_file", "read_text_file",
        "read_text_file_lines", "read_text_file_lines_next", "seek", "stat"},
       2},
      {"fs", {"read_dir", "unwatch", "watch"}, 1},
      {"global-shortcut", {"is_registered", "register", "unregister", "unregister_all"}, 1},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, 1},
      {"macos-permissions",
       {"check_accessibility_permission", "check_camera_permission",
        "check_full_disk_access_permission", "check_input_monitoring_permission",
        "check_microphone_permission", "check_screen_recording_permission",
        "request_accessibility_permission", "request_camera_permission",
        "request_full_disk_access_permission", "request_input_monitoring_permission",
        "request_microphone_permission", "request_screen_recording_permission"},
       1},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"},
       1},
      {"opener", {"open_url", "reveal_item_in_dir"}, 1},
      {"os", {"locale"}, 1},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       1},
      {"process", {"exit", "restart"}, 1},
      {"resources", {"close"}, 1},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load",
        "reload", "reset", "save", "set", "values"},
       1},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       1},
      {"updater", {"check", "download", "download_and_install", "install"}, 1},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, 1},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"},
       1},
  };
  // Granted to the main window after the rows above.
  const std::vector<GrantRow> main_only = {
      {"autostart", {"disable", "enable", "is_enabled"}, 3},
      {"updater", {"check", "download", "download_and_install", "install"}, 1},
  };

  std::map<std::string, std::vector<Grant>, std::less<>> grants;
  // Adds one row to the map. The overlay is matched by key, so the rows themselves need not say
  // which windows they serve.
  auto add = [&](const GrantRow& row) {
    for (std::string_view command : row.commands) {
      std::string key = command_key(row.plugin_namespace, command);
      const bool overlay = std::find(std::begin(kOverlayCommands), std::end(kOverlayCommands),
                                     key) != std::end(kOverlayCommands);
      // Creates the list on first use and appends afterwards, so a command named in two rows
      // collects the grants of both. The updater's "check" ends with two, one from each table.
      std::vector<Grant>& list = grants[key];
      // The copies are identical. check stops at the first one that fits, so their number shows in
      // grant_count but does not change a decision.
      for (int i = 0; i < row.grants; ++i) {
        list.push_back(overlay ? Grant{{std::string(kMainWindow), std::string(kOverlayWindow)}}
                               : Grant{{std::string(kMainWindow)}});
      }
    }
  };
  for (const GrantRow& row : shared) add(row);
  for (const GrantRow& row : main_only) add(row);

  // The pages read files only to play recordings back.
  PathScope fs{.allow = {{BaseDirectory::AppData, "recordings/**"}}, .deny = {}};
  // Each pattern fixes the scheme, so a link with any other scheme, or with none, matches nothing
  // and is refused.
  UrlScope opener{.allow = {"mailto:*", "tel:*", "http://*", "https://*"}, .deny = {}};
  // The overlay page cancels, dismisses its notice and reads the settings it
  // presents itself with; nothing else.
  std::vector<CommandGrant> commands = {
      {.window = std::string(kMainWindow), .every_command = true, .commands = {}},
      {.window = std::string(kOverlayWindow),
       .every_command = false,
       .commands = {"cancel_operation", "dismiss_overlay_notice", "get_appearance_settings"}},
  };
  return CapabilityTable(std::move(grants), std::move(fs), std::move(opener), std::move(commands));
}

}  // namespace

const CapabilityTable& capability_table() {
  // Built on the first call; the language makes that initialization happen once even when threads
  // race for it. The reference stays valid until the program exits, which the pointer in the
  // application context relies on.
  static const CapabilityTable table = build_table();
  return table;
}

}  // namespace vumo::app_context
