// Which commands a page may invoke, and from which window.
//
// The table is built into the program: a map from the plugin command key
// ("plugin:<namespace>|<command>") to its grants, each naming the windows (by
// label pattern) it covers, and beside it the application's own commands each
// window may call. The main window calls every application command; the
// overlay only those its page sends, so a page in it can neither read the API
// keys nor change a setting. Two scopes narrow what an allowed plugin command
// may touch: the file commands reach only the recordings folder, and links
// open only with the mail, telephone, HTTP and HTTPS schemes.
//
// Everything here is constant after construction; any thread may ask.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::app_context {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kOverlayWindow = "recording_overlay";

// Where the calling page came from: the application's own pages are served
// from the embedded asset table; anything else matches no grant.
enum class PageOrigin { Local, Remote };

struct Grant {
  std::vector<std::string> windows;  // glob patterns over window labels
};

// The application commands that windows matching `window` (a glob over labels)
// may call, by exact name; `every_command` grants all of them.
struct CommandGrant {
  std::string window;
  bool every_command = false;
  std::vector<std::string> commands;
};

// Per-user directories that scope entries are written against.
enum class BaseDirectory { AppData, Resource };

struct PathScopeEntry {
  BaseDirectory base;
  std::string pattern;  // glob below the base: "*" stays within one folder, "**" crosses them
};

struct PathScope {
  std::vector<PathScopeEntry> allow;
  std::vector<PathScopeEntry> deny;
};

struct UrlScope {
  std::vector<std::string> allow;  // globs over the whole URL; "*" matches anything
  std::vector<std::string> deny;
};

// Resolves a base directory to its absolute path on this machine.
using DirectoryResolver = std::function<std::optional<std::filesystem::path>(BaseDirectory)>;

// Whether an absolute path is inside a path scope: with its symbolic links and
// "." and ".." resolved, it must match an allow entry and no deny entry.
bool path_scope_allows(const PathScope& scope, const std::filesystem::path& path,
                       const DirectoryResolver& dirs);

// "plugin:" + namespace + "|" + command.
std::string command_key(std::string_view plugin_namespace, std::string_view command);

class CapabilityTable {
 public:
  CapabilityTable(std::map<std::string, std::vector<Grant>, std::less<>> grants, PathScope fs,
                  UrlScope opener, std::vector<CommandGrant> commands);

  // The access decision for one plugin command that a page invokes. Refused
  // calls fail with "Command <key> not allowed by ACL".
  std::expected<void, std::string> check(std::string_view key, std::string_view window_label,
                                         PageOrigin origin) const;

  // The access decision for one application command (by its name) that a
  // page of the window `window_label` invokes; the same refusal text.
  std::expected<void, std::string> check_command(std::string_view command,
                                                 std::string_view window_label) const;

  // The file commands' scope (see path_scope_allows).
  bool fs_allows(const std::filesystem::path& path, const DirectoryResolver& dirs) const;

  // The link opener's scope.
  bool opener_allows(std::string_view url) const;

  const std::map<std::string, std::vector<Grant>, std::less<>>& grants() const { return grants_; }
  std::size_t grant_count() const;

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> grants_;
  PathScope fs_;
  UrlScope opener_;
  std::vector<CommandGrant> commands_;
};

// The table of this application's two windows.
const CapabilityTable& capability_table();

// Glob matching as the scopes use it: "?" one character, "*" any run of
// characters (not "/" when `separator_is_literal`), "**" any run including "/".
bool glob_match(std::string_view pattern, std::string_view text, bool separator_is_literal);

}  // namespace vumo::app_context
