// The shell's plugins: the "plugin:<namespace>|<command>" commands the pages
// call, each only as large as the pages use it, plus the native helpers
// behind them.
//
//   PluginOptions options{...};
//   auto plugins = vumo::shell::install_plugins(shell, std::move(options));
//
// app (name, version, identifier), window (theme, is_visible, is_focused),
// webview (get_all_webviews), dialog (message, ask, confirm, open, save: GTK
// dialogs), log (page lines into the program's log), fs (reads confined to
// the file scope), process (exit, restart), os (locale, arch, platform),
// opener (links checked against the link scope, folders; xdg-open),
// autostart (an XDG autostart entry), updater (check, download_and_install
// with progress on a channel), macos-permissions (answers as a system
// without those permissions does), resources (close), and seams for the
// clipboard and global shortcuts, which their own layers fill in.
//
// Commands run on the main thread (where the bridge delivers them); slow
// ones answer from a worker thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/autostart/autostart.h"
#include "platform/shell/core/shell.h"
#include "platform/shell/updater/updater.h"

namespace vumo::shell {

// The clipboard's commands, provided by the clipboard layer.
struct ClipboardSeam {
  std::function<std::expected<std::string, std::string>()> read_text;
  std::function<std::expected<void, std::string>(const std::string&)> write_text;
};

// Global shortcuts, provided by the keyboard layer.
struct GlobalShortcutSeam {
  std::function<std::expected<void, std::string>(const std::string& accelerator)> register_shortcut;
  std::function<std::expected<void, std::string>(const std::string& accelerator)> unregister_shortcut;
  std::function<bool(const std::string& accelerator)> is_registered;
};

// Starts a program without waiting for it (argv[0] is looked up on PATH).
using Launcher = std::function<std::expected<void, std::string>(const std::vector<std::string>& argv)>;
Launcher spawn_detached();

struct PluginOptions {
  std::string product_name;
  std::string version;
  std::string identifier;
  // Whether the file commands may read this absolute path.
  std::function<bool(const std::filesystem::path&)> fs_allows = [](const std::filesystem::path&) {
    return false;
  };
  // Whether the opener may open this link.
  std::function<bool(std::string_view)> url_allowed = [](std::string_view) { return false; };
  std::optional<Autostart> autostart;
  // Without an endpoint every check fails with "update endpoint not configured".
  UpdaterConfig updater;
  ClipboardSeam clipboard;
  GlobalShortcutSeam shortcuts;
  Launcher launch = spawn_detached();
  // The command line a restart starts again; the program itself when empty.
  std::vector<std::string> restart_argv;
};

// What the pages ask of a file dialog ("plugin:dialog|open" and "|save"):
// the options nested under "options", in the shape of ui/shared/dialog.ts
// (`OpenDialogOptions`), which every page sends through.
struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};
struct FileDialogOptions {
  std::string title;
  bool multiple = false;
  bool directory = false;
  std::optional<std::string> default_path;
  std::vector<FileDialogFilter> filters;
};
// Reads the call's arguments; fields of the wrong type are left at their
// defaults, extensions that are not plain names ("*", "a/b") are dropped.
FileDialogOptions file_dialog_options(const json::Value& args);

// The file dialog behind "plugin:dialog|open" and "|save": modal over the
// active window, and kept within the work area of the monitor it opens on.
// The chosen path (a list of them when `multiple`), or null when the user
// cancelled. Main thread; returns once the dialog closed.
json::Value run_file_dialog(const FileDialogOptions& options, bool save);

// A table of native objects the pages hold by id ("rid").
class Resources {
 public:
  std::uint32_t add(std::shared_ptr<void> object);
  template <class T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    return std::static_pointer_cast<T>(get_any(rid));
  }
  bool close(std::uint32_t rid);

 private:
  std::shared_ptr<void> get_any(std::uint32_t rid) const;
  mutable std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, std::shared_ptr<void>> objects_;
};

struct Plugins {
  std::shared_ptr<Resources> resources;
};

Plugins install_plugins(Shell& shell, PluginOptions options);

// The system locale as a BCP 47 tag ("de-DE"), from LC_ALL, LC_MESSAGES or
// LANG; none for "C", "POSIX" or when unset.
std::optional<std::string> system_locale();

// The processor architecture as the pages name it ("x86_64", "aarch64").
std::string machine_arch();

// The opener's page script: an unhandled primary click (without Meta or Alt)
// on a link whose target is "_blank", or with Ctrl or Shift held, and whose
// scheme is http, https, mailto or tel, opens the link with the system's
// handler through "plugin:opener|open_url" instead of navigating. Goes into
// ShellConfig::init_scripts.
std::string opener_link_script();

// Opens a folder in the file manager.
std::expected<void, std::string> open_folder(const Launcher& launch, const std::filesystem::path& dir);

}  // namespace vumo::shell
