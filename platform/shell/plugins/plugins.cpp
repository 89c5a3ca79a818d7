/*
 * Registers with a Shell the commands pages call by names such as "plugin:fs|read", and holds the
 * GTK dialogs, process starting and system queries behind them. install_plugins moves the options
 * into a shared object that the handlers capture; a handler checks the call's JSON arguments, does
 * its work and answers through resolve or reject. Whole-file reads, ranged reads and update work
 * run on detached threads that carry their own copy of the call. Objects that must outlast one
 * call, open files and offered updates, sit in a shared Resources table under numeric ids, so a
 * page opens or checks first and then passes the "rid" it was given.
 */
#include "platform/shell/plugins/plugins.h"

#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/utsname.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/file/file.h"
#include "base/log/log.h"

namespace vumo::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "vumo_shell::plugins";

// Gives nullopt alike for arguments that are no object, a missing key and a value of another type,
// so callers have one case to handle. The key is tested first because the const operator[] may
// only be used with a key that exists.
std::optional<std::string> string_arg(const Call& call, const char* name) {
  const json::Value& a = call.args();
  if (!a.is_object() || !a.contains(name) || !a[name].is_string()) return std::nullopt;
  return a[name].get<std::string>();
}

void reject_args(const Call& call, const char* what) {
  call.reject("invalid args for command " + call.command() + ": " + what);
}

// Page log levels: 1 trace, 2 debug, 3 info, 4 warn, 5 error.
log::Level page_level(int level) {
  switch (level) {
    case 1: return log::Level::Trace;
    case 2: return log::Level::Debug;
    case 4: return log::Level::Warn;
    case 5: return log::Level::Error;
    // Level 3 lands here, and so does a number outside 1 to 5: a page sending 9 is logged as info
    // rather than dropped.
    default: return log::Level::Info;
  }
}

std::expected<std::string, std::string> read_whole(const fs::path& path) {
  auto read = file::read_whole_file(path);
  if (read) return std::move(*read);
  // Tested before the failed operation, so that a folder or device gets its own message whichever
  // step turned it down.
  if (read.error().not_regular()) return std::unexpected("not a regular file: " + path.string());
  if (read.error().operation == file::Operation::Open)
    return std::unexpected("failed to open file at path: " + path.string());
  return std::unexpected("failed to read file at path: " + path.string());
}

GtkWindow* active_window() {
  // GTK hands over the list but not the windows in it, so only the list is freed below. The result
  // is null when no window of this process is active, for example while another program has the
  // focus; the dialogs then open without a parent.
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    if (gtk_window_is_active(GTK_WINDOW(l->data))) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

// The part of each dimension of the work area a dialog may take: the rest
// leaves room for the frame the window manager adds and a little desktop
// around it.
constexpr int kDialogSharePercent = 90;

// Keeps a dialog within the work area (the monitor less the panels) of the
// monitor it opens on, its parent's or else the primary one: a size GTK
// restored from a larger screen, or the file chooser's own, would otherwise
// put its buttons below the screen's edge. GTK settles a chooser's size
// only as it shows it, so the work area bounds the size GTK may give it
// (a maximum the window manager keeps too), rather than a first size.
void fit_to_work_area(GtkWindow* dialog, GtkWindow* parent) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(dialog));
  GdkMonitor* monitor = nullptr;
  // A widget has a GdkWindow only once it is realized; a parent that has none yet cannot tell its
  // monitor, and the primary one is used.
  if (parent && gtk_widget_get_window(GTK_WIDGET(parent)))
    monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(parent)));
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  // A display may name no primary monitor, so the first one stands in. With no monitor at all the
  // dialog keeps its size unbounded.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  GdkGeometry bound{};
  // Multiplied before dividing, as whole numbers would otherwise lose the share: a work area of
  // 1920 by 1040 gives at most 1728 by 936, while 90 / 100 alone would be 0.
  bound.max_width = area.width * kDialogSharePercent / 100;
  bound.max_height = area.height * kDialogSharePercent / 100;
  // Only the maximum is flagged as set, so the zeros in the other fields of the geometry are
  // ignored.
  gtk_window_set_geometry_hints(dialog, nullptr, &bound, GDK_HINT_MAX_SIZE);
}

// A modal message dialog; true when the user chose the affirmative button.
bool run_message_dialog(const std::string& title, const std::string& message, const std::string& kind,
                        bool question) {
  // Later tests win: an unknown kind stays info, and a question shows the question icon even when
  // the kind is "warning" or "error".
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (kind == "warning") type = GTK_MESSAGE_WARNING;
  if (kind == "error") type = GTK_MESSAGE_ERROR;
  if (question) type = GTK_MESSAGE_QUESTION;
  GtkWindow* parent = active_window();
  // The message is passed as an argument to "%s", not as the format itself, so a percent sign in a
  // page's text is shown as it is.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type,
                                             question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK,
                                             "%s", message.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  fit_to_work_area(GTK_WINDOW(dialog), parent);
  // Runs a nested main loop until the user answers, so other events of the process are still
  // handled meanwhile. Closing the window or pressing Escape gives another response code, which
  // counts as a no below.
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  // gtk_dialog_run leaves the dialog in place when it returns, so it has to be destroyed here.
  gtk_widget_destroy(dialog);
  return response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
}

// Whether GTK would show the desktop's own file chooser (the portal) for a
// native dialog: asked for, or inside a Flatpak sandbox. That chooser is
// another program's window, which sizes itself.
bool desktop_file_chooser() {
  const char* asked = g_getenv("GTK_USE_PORTAL");
  return (asked && asked[0] == '1') || g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS);
}

}  // namespace

// Blocks until the chooser is closed. Answers null when the user cancels, an array of paths when
// several may be chosen (even if only one was), and otherwise a single path as a string. Exactly
// one of native and dialog is set, and the steps between creating and running it go through the
// GtkFileChooser interface both share.
json::Value run_file_dialog(const FileDialogOptions& o, bool save) {
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
  // A dialog without a title would be named after the program ("vumo"): a
  // page that gives none gets GTK's own, in the desktop's language.
  const std::string title = !o.title.empty() ? o.title
                            : save           ? g_dgettext("gtk30", "Save File")
                            : o.directory    ? g_dgettext("gtk30", "Select a Folder")
                                             : g_dgettext("gtk30", "Select a File");
  GtkWindow* parent = active_window();
  // GTK's own chooser is a dialog of this process, which is kept to the
  // screen; the desktop's is reached through a native dialog.
  GtkFileChooserNative* native = nullptr;
  GtkWidget* dialog = nullptr;
  if (desktop_file_chooser()) {
    // Null labels leave the button texts to GTK.
    native = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
  } else {
    const char* accept = save ? g_dgettext("gtk30", "_Save")
                         : o.directory ? g_dgettext("gtk30", "_Select")
                                       : g_dgettext("gtk30", "_Open");
    dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action, g_dgettext("gtk30", "_Cancel"),
                                         GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    // Makes Enter press the accept button.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  }
  GtkFileChooser* fc = native ? GTK_FILE_CHOOSER(native) : GTK_FILE_CHOOSER(dialog);
  // GTK does not allow choosing several files in save mode, so the page's wish is dropped there.
  // The same flag later decides whether the answer is an array.
  const bool multiple = o.multiple && !save;
  gtk_file_chooser_set_select_multiple(fc, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  // Saving uses only the last part of the path, as the suggested name: "/tmp/a/notes.txt" offers
  // "notes.txt". Opening takes the whole path as the folder to start in.
  if (o.default_path) {
    if (save) gtk_file_chooser_set_current_name(fc, fs::path(*o.default_path).filename().c_str());
    else gtk_file_chooser_set_current_folder(fc, o.default_path->c_str());
  }
  for (const FileDialogFilter& f : o.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      // File names match whatever the letter case of their extension.
      std::string pattern = "*.";
      for (char c : ext) {
        const char lower = static_cast<char>(g_ascii_tolower(c));
        const char upper = static_cast<char>(g_ascii_toupper(c));
        // Letters become a bracket pair and characters without case stay as they are, so "mp3"
        // gives "*.[mM][pP]3". This relies on extensions holding no glob characters, which
        // file_dialog_options sees to.
        pattern += lower == upper ? std::string(1, c) : std::string{'[', lower, upper, ']'};
      }
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    // The chooser takes over the new filter's floating reference, so it is not released here.
    gtk_file_chooser_add_filter(fc, filter);
  }
  gint response = GTK_RESPONSE_CANCEL;
  if (native) {
    response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(native));
  } else {
    // Only GTK's own dialog is a GtkWindow that can be given a size bound, and it must have it
    // before it is shown.
    fit_to_work_area(GTK_WINDOW(dialog), parent);
    response = gtk_dialog_run(GTK_DIALOG(dialog));
  }
  json::Value result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    // Both the list and the strings in it belong to the caller. Each path is copied into the JSON
    // array before its string is freed, and the list itself goes last.
    GSList* files = gtk_file_chooser_get_filenames(fc);
    json::Value list = json::Value::array();
    for (GSList* l = files; l; l = l->next) {
      list.push_back(static_cast<const char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(files);
    if (!list.empty()) result = multiple ? list : list[0];
  }
  // A native dialog is a plain object released by dropping its reference, while a dialog window is
  // held by GTK itself until it is destroyed.
  if (native) g_object_unref(native);
  if (dialog) gtk_widget_destroy(dialog);
  return result;
}

namespace {

// The most one ranged read returns.
constexpr std::uint64_t kMaxRangeRead = 1 << 20;

// The files pages have open for ranged reads, kept in the plugins' resource
// table; only the newest few stay open.
class OpenFiles {
 public:
  // Handed out as a shared pointer, so a read already running keeps its file alive when the page
  // closes the id or a newer file pushes it out.
  struct File {
    std::mutex mutex;  // one read or seek at a time
    // The descriptor carries the file position that plugin:fs|read and plugin:fs|seek both move,
    // hence the mutex beside it.
    file::FileDescriptor fd;
  };
  explicit OpenFiles(std::shared_ptr<Resources> resources) : resources_(std::move(resources)) {}

  // Takes over the descriptor and returns the id the page will use. Calls into the resource table
  // are made with this class's lock held; the table never calls back here, so the two locks are
  // not taken in the opposite order.
  std::uint32_t add(file::FileDescriptor fd) {
    auto f = std::make_shared<File>();
    f->fd = std::move(fd);
    const std::uint32_t rid = resources_->add(f);
    std::lock_guard lock(mutex_);
    // Closing goes through the table and does not tell this class, so ids that are gone are
    // dropped first. Otherwise they would count towards the limit and push out files still in use.
    std::erase_if(rids_, [&](std::uint32_t r) { return !resources_->get<File>(r); });  // closed by the page
    rids_.push_back(rid);
    // The front is the oldest: with eight files open, a ninth closes the first one, whose id is
    // then refused by get.
    while (rids_.size() > kMaxOpen) {
      resources_->close(rids_.front());
      rids_.pop_front();
    }
    return rid;
  }

  // The open file named by the call's "rid", if it is one of ours.
  std::shared_ptr<File> get(const json::Value& args) const {
    if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_unsigned()) return nullptr;
    const auto rid = args["rid"].get<std::uint32_t>();
    std::lock_guard lock(mutex_);
    // The table also holds updates and stores objects as shared_ptr<void>, which carries no type.
    // An id must therefore be found in this list before its object may be treated as a File.
    if (std::find(rids_.begin(), rids_.end(), rid) == rids_.end()) return nullptr;
    return resources_->get<File>(rid);
  }

 private:
  static constexpr std::size_t kMaxOpen = 8;
  std::shared_ptr<Resources> resources_;
  mutable std::mutex mutex_;
  // Ids in the order the files were opened, oldest first; guarded by mutex_.
  std::deque<std::uint32_t> rids_;
};

}  // namespace

// Reads the page's "options" leniently: a missing member or one of the wrong type counts as not
// given, and nothing is rejected. Without an options object the defaults come back.
FileDialogOptions file_dialog_options(const json::Value& args) {
  FileDialogOptions o;
  if (!args.is_object() || !args.contains("options") || !args["options"].is_object()) return o;
  const json::Value& a = args["options"];
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!a.contains(key) || !a[key].is_string()) return std::nullopt;
    return a[key].get<std::string>();
  };
  auto flag = [&](const char* key) { return a.contains(key) && a[key].is_boolean() && a[key].get<bool>(); };
  o.title = text("title").value_or("");
  o.multiple = flag("multiple");
  o.directory = flag("directory");
  o.default_path = text("defaultPath");
  if (a.contains("filters") && a["filters"].is_array()) {
    for (const auto& f : a["filters"]) {
      if (!f.is_object()) continue;
      FileDialogFilter filter;
      if (f.contains("name") && f["name"].is_string()) filter.name = f["name"].get<std::string>();
      if (f.contains("extensions") && f["extensions"].is_array()) {
        for (const auto& ext : f["extensions"]) {
          if (!ext.is_string()) continue;
          const std::string e = ext.get<std::string>();
          // The extension ends up inside a glob pattern in run_file_dialog, so one with any other
          // character is left out: "mp3" passes, "*.mp3" does not. The unsigned char parameter
          // matters because isalnum is undefined for negative values.
          const bool plain = !e.empty() && std::all_of(e.begin(), e.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '_' || c == '-';
          });
          if (plain) filter.extensions.push_back(e);
        }
      }
      o.filters.push_back(std::move(filter));
    }
  }
  return o;
}

// The launcher returned reports only whether the program could be started; how it ends is not
// seen. No shell is involved, so an argument with spaces or quotes reaches the program as one
// piece.
Launcher spawn_detached() {
  return [](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
    if (argv.empty()) return std::unexpected("nothing to start");
    std::vector<gchar*> args;
    // These pointers borrow from argv, which outlives the spawn call. GLib's signature wants
    // non-const strings, hence the cast, and the array must end with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<gchar*>(a.c_str()));
    args.push_back(nullptr);
    GError* error = nullptr;
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                G_SPAWN_STDERR_TO_DEV_NULL);
    // The child is left to run on; GLib reaps it (no G_SPAWN_DO_NOT_REAP_CHILD).
    if (!g_spawn_async(nullptr, args.data(), nullptr, flags, nullptr, nullptr, nullptr, &error)) {
      // The message belongs to the GError, so it is copied before the error is freed.
      std::string text = error ? error->message : "unknown error";
      g_clear_error(&error);
      return std::unexpected("cannot start " + argv[0] + ": " + text);
    }
    return {};
  };
}

std::uint32_t Resources::add(std::shared_ptr<void> object) {
  std::lock_guard lock(mutex_);
  // Ids count up and are not handed out again after a close (short of the counter wrapping), so an
  // old id held by a page does not come to name a newer object.
  const std::uint32_t rid = next_++;
  objects_[rid] = std::move(object);
  return rid;
}

// Returns a shared pointer copied under the lock, so the object stays valid for the caller even if
// another thread closes the id right after. An unknown id gives null.
std::shared_ptr<void> Resources::get_any(std::uint32_t rid) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(rid);
  return it == objects_.end() ? nullptr : it->second;
}

bool Resources::close(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  // Drops only the table's reference; the object lives on while someone else holds it. Closing the
  // same id twice gives false the second time.
  return objects_.erase(rid) > 0;
}

// Turns the POSIX locale into a language tag: "de_DE.UTF-8" is cut at the dot to "de_DE" and
// becomes "de-DE". The first variable that is set and not empty decides, in the order POSIX gives
// them.
std::optional<std::string> system_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = ::getenv(name);
    if (!value || !*value) continue;
    std::string tag(value);
    tag = tag.substr(0, tag.find_first_of(".@"));
    // This ends the search instead of trying the next variable: with LC_ALL set to "C.UTF-8" the
    // answer is none, even if LANG names a language.
    if (tag.empty() || tag == "C" || tag == "POSIX") return std::nullopt;
    for (char& c : tag) {
      if (c == '_') c = '-';
    }
    return tag;
  }
  return std::nullopt;
}

std::string machine_arch() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  std::string m = u.machine;
  // Two names for one architecture are brought to a single one; others, such as "x86_64", pass
  // unchanged.
  if (m == "arm64") return "aarch64";
  return m;
}

// Script for a page that hands link clicks to plugin:opener|open_url. It acts on a main-button
// click on a link with target "_blank", or on any link with Ctrl or Shift held; other clicks stay
// with the page. Searching the composed path finds the link when the click hits an element inside
// it. The default action is stopped only after the scheme has passed, so links of other schemes
// behave as usual.
std::string opener_link_script() {
  return R"JS(
(function () {
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((el) => el instanceof Element && el.tagName === "A" && el.href);
    if (!link) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let scheme;
    try { scheme = new URL(link.href).protocol; } catch (e) { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(scheme)) return;
    event.preventDefault();
    window.__VUMO_BRIDGE__.invoke("plugin:opener|open_url", { url: link.href });
  });
})();
)JS";
}

std::expected<void, std::string> open_folder(const Launcher& launch, const fs::path& dir) {
  std::error_code ec;
  // An absolute path starts with a slash, so xdg-open cannot mistake it for an option or a URL.
  // The error_code overload makes an unreadable path count as no folder instead of throwing.
  if (!dir.is_absolute() || !fs::is_directory(dir, ec)) {
    return std::unexpected("not a folder: " + dir.string());
  }
  return launch({"xdg-open", dir.string()});
}

// Call once the options are complete: which clipboard and shortcut commands exist is decided here.
// The handlers keep a plain pointer to the shell, which must therefore outlive them, while options
// and resources are shared and live as long as a handler holds them.
Plugins install_plugins(Shell& shell, PluginOptions options) {
  auto opts = std::make_shared<PluginOptions>(std::move(options));
  auto resources = std::make_shared<Resources>();
  Shell* s = &shell;

  // app
  shell.add_command("plugin:app|name", [opts](Call c) { c.resolve(opts->product_name); });
  shell.add_command("plugin:app|version", [opts](Call c) { c.resolve(opts->version); });
  shell.add_command("plugin:app|identifier", [opts](Call c) { c.resolve(opts->identifier); });

  // window: the calling window, or the one named by "label".
  auto label_of = [](const Call& c) {
    auto l = string_arg(c, "label");
    return l ? *l : c.window_label();
  };
  shell.add_command("plugin:window|theme", [s, label_of](Call c) {
    auto theme = s->theme(label_of(c));
    // An empty theme means that no window has this label.
    if (!theme) return c.reject("window not found");
    c.resolve(*theme == Theme::Dark ? "dark" : "light");
  });
  shell.add_command("plugin:window|is_visible",
                    [s, label_of](Call c) { c.resolve(s->is_visible(label_of(c))); });
  shell.add_command("plugin:webview|get_all_webviews", [s](Call c) {
    json::Value list = json::Value::array();
    for (const auto& label : s->window_labels()) {
      // A window is reported as holding one webview under the window's own label.
      list.push_back({{"label", label}, {"windowLabel", label}});
    }
    c.resolve(list);
  });

  // dialog
  shell.add_command("plugin:dialog|message", [](Call c) {
    const json::Value& a = c.args();
    run_message_dialog(a.value("title", std::string()), a.value("message", std::string()),
                       a.value("kind", std::string("info")), false);
    // Answered only after the dialog has closed, so a page that waits for the call waits for the
    // user.
    c.resolve(nullptr);
  });
  // Both names open the same OK and Cancel dialog and answer with true or false.
  for (const char* key : {"plugin:dialog|ask", "plugin:dialog|confirm"}) {
    shell.add_command(key, [](Call c) {
      const json::Value& a = c.args();
      c.resolve(run_message_dialog(a.value("title", std::string()), a.value("message", std::string()),
                                   a.value("kind", std::string("info")), true));
    });
  }
  shell.add_command("plugin:dialog|open",
                    [](Call c) { c.resolve(run_file_dialog(file_dialog_options(c.args()), false)); });
  shell.add_command("plugin:dialog|save",
                    [](Call c) { c.resolve(run_file_dialog(file_dialog_options(c.args()), true)); });

  // log
  shell.add_command("plugin:log|log", [](Call c) {
    const json::Value& a = c.args();
    const int level = a.value("level", 3);
    std::string target = "webview";
    // The location is appended to the target, so "app.js:10" is logged under "webview:app.js:10".
    if (a.contains("location") && a["location"].is_string()) target += ":" + a["location"].get<std::string>();
    log::write(page_level(level), target, a.value("message", std::string()));
    c.resolve(nullptr);
  });

  // fs: reads only, inside the scope.
  auto scoped_path = [opts](const Call& c) -> std::optional<fs::path> {
    auto p = string_arg(c, "path");
    if (!p) return std::nullopt;
    fs::path path(*p);
    if (!path.is_absolute() || !opts->fs_allows(path)) return std::nullopt;
    return path;
  };
  auto forbidden = [](const Call& c) {
    c.reject("forbidden path: " + string_arg(c, "path").value_or(""));
  };
  shell.add_command("plugin:fs|exists", [scoped_path, forbidden](Call c) {
    auto p = scoped_path(c);
    if (!p) return forbidden(c);
    // With an error_code a failed lookup answers false rather than throwing out of the handler.
    std::error_code ec;
    c.resolve(fs::exists(*p, ec));
  });
  for (const char* key : {"plugin:fs|read_file", "plugin:fs|read_text_file"}) {
    // Settled while registering, so the two commands share one handler that differs only in the
    // form of its answer.
    const bool text = std::string_view(key).ends_with("text_file");
    shell.add_command(key, [scoped_path, forbidden, text](Call c) {
      auto p = scoped_path(c);
      if (!p) return forbidden(c);
      // Off the main thread: a recording can be large.
      std::thread([c, path = *p, text] {
        auto bytes = read_whole(path);
        if (!bytes) return c.reject(bytes.error());
        if (text) return c.resolve(json::Value(*bytes));
        // Bytes go out as a JSON array of numbers; the unsigned type keeps them within 0 to 255,
        // where a plain char could turn 0xFF into -1.
        c.resolve(json::Value(std::vector<std::uint8_t>(bytes->begin(), bytes->end())));
      }).detach();
    });
  }
  // Files opened for reading in ranges, so that a page can stream a large
  // file (a long recording) instead of taking it whole: open gives a
  // resource id, read takes up to `len` bytes at the current position
  // (base64; "" at the end), seek moves the position, fstat tells the size,
  // resources|close ends it. A page that never closes its files (a reload)
  // loses the oldest once a few are open.
  auto files = std::make_shared<OpenFiles>(resources);
  shell.add_command("plugin:fs|open", [scoped_path, forbidden, files](Call c) {
    auto p = scoped_path(c);
    if (!p) return forbidden(c);
    const json::Value& a = c.args();
    if (a.contains("options") && a["options"].is_object()) {
      for (const char* key : {"write", "append", "truncate", "create", "createNew"}) {
        // A writing mode is refused outright, so a page does not learn only at its first write
        // that the file is read-only.
        if (a["options"].value(key, false)) return c.reject("files can only be opened for reading");
      }
    }
    auto fd = file::open(*p, file::OpenFor::Read);
    if (!fd) return c.reject("failed to open file at path: " + p->string());
    // The descriptor moves into the table and the page receives nothing but its id.
    c.resolve(files->add(std::move(*fd)));
  });
  shell.add_command("plugin:fs|read", [files](Call c) {
    const json::Value& a = c.args();
    auto f = files->get(a);
    if (!f) return reject_args(c, "rid of an open file is required");
    if (!a.contains("len") || !a["len"].is_number_unsigned()) return reject_args(c, "len is required");
    // Compared as 64-bit values, so a huge request is cut down before it sizes the buffer: asking
    // for 3000000 bytes reads at most 1048576. The page must be ready for less than it asked for.
    const std::size_t len = std::min<std::uint64_t>(a["len"].get<std::uint64_t>(), kMaxRangeRead);
    std::thread([c, f, len] {
      // Held through the read, so two reads of one file follow each other and each takes its own
      // range. Threads may get the lock in another order than the calls came, so a page that needs
      // the order waits for each answer.
      std::lock_guard lock(f->mutex);
      std::string bytes(len, '\0');
      auto n = file::read_up_to(f->fd.get(), std::span(reinterpret_cast<unsigned char*>(bytes.data()), len));
      if (!n) return c.reject("failed to read file");
      // Only the bytes actually read are encoded, not the whole buffer; at the end of the file
      // that is none, which gives the empty string.
      gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), *n);
      std::string text(encoded);
      g_free(encoded);
      c.resolve(text);
    }).detach();
  });
  shell.add_command("plugin:fs|seek", [files](Call c) {
    const json::Value& a = c.args();
    auto f = files->get(a);
    if (!f) return reject_args(c, "rid of an open file is required");
    // Unlike the length of a read, an offset may be negative: in a file of 100 bytes, offset -10
    // with whence 2 moves to 90.
    if (!a.contains("offset") || !a["offset"].is_number_integer()) return reject_args(c, "offset is required");
    const int whence = a.value("whence", 0);
    if (whence < 0 || whence > 2) return reject_args(c, "whence is 0 (start), 1 (current) or 2 (end)");
    // Waits for a read in progress, since moving the position under it would change which bytes it
    // gets.
    std::lock_guard lock(f->mutex);
    const off_t at = ::lseek(f->fd.get(), static_cast<off_t>(a["offset"].get<std::int64_t>()),
                             whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END);
    if (at < 0) return c.reject("failed to seek file");
    // Answers with the new position counted from the start of the file, whichever whence was used.
    c.resolve(static_cast<std::uint64_t>(at));
  });
  shell.add_command("plugin:fs|fstat", [files](Call c) {
    auto f = files->get(c.args());
    if (!f) return reject_args(c, "rid of an open file is required");
    auto size = file::size(f->fd.get());
    if (!size) return c.reject("failed to get metadata of file");
    c.resolve({{"isFile", true}, {"isDirectory", false}, {"isSymlink", false}, {"size", *size}});
  });

  for (const char* key : {"plugin:fs|stat", "plugin:fs|lstat"}) {
    shell.add_command(key, [scoped_path, forbidden](Call c) {
      auto p = scoped_path(c);
      if (!p) return forbidden(c);
      std::error_code ec;
      // Follows symbolic links, so a link is described by what it points to, and one whose target
      // is missing is rejected.
      const auto status = fs::status(*p, ec);
      if (ec || !fs::exists(status)) return c.reject("failed to get metadata of path: " + p->string());
      const bool file = fs::is_regular_file(status);
      c.resolve({{"isFile", file},
                 {"isDirectory", fs::is_directory(status)},
                 {"isSymlink", false},
                 {"size", file ? fs::file_size(*p, ec) : 0}});
    });
  }
  shell.add_command("plugin:fs|read_dir", [scoped_path, forbidden](Call c) {
    auto p = scoped_path(c);
    if (!p) return forbidden(c);
    std::error_code ec;
    json::Value list = json::Value::array();
    for (const auto& e : fs::directory_iterator(*p, ec)) {
      list.push_back({{"name", e.path().filename().string()},
                      {"isFile", e.is_regular_file()},
                      {"isDirectory", e.is_directory()},
                      {"isSymlink", e.is_symlink()}});
    }
    // If the folder cannot be opened, the iterator starts at its end and the loop does not run;
    // this check tells that case from an empty folder, which answers with an empty array.
    if (ec) return c.reject("failed to read directory: " + p->string());
    c.resolve(list);
  });

  // process
  shell.add_command("plugin:process|exit", [s](Call c) {
    const int code = c.args().is_object() ? c.args().value("code", 0) : 0;
    // Answered before quitting, while there is still a page to receive it.
    c.resolve(nullptr);
    s->quit(code);
  });
  shell.add_command("plugin:process|restart", [s, opts](Call c) {
    std::vector<std::string> argv = opts->restart_argv;
    // Without a configured command line, the running executable is started again with no
    // arguments; /proc/self/exe is the kernel's link to it.
    if (argv.empty()) {
      std::error_code ec;
      argv = {fs::read_symlink("/proc/self/exe", ec).string()};
    }
    // The new process is started before this one quits, so a failed start leaves the application
    // running and the page gets the reason.
    if (auto started = opts->launch(argv); !started) return c.reject(started.error());
    c.resolve(nullptr);
    s->quit(0);
  });

  // os
  shell.add_command("plugin:os|locale", [](Call c) {
    auto l = system_locale();
    c.resolve(l ? json::Value(*l) : json::Value(nullptr));
  });
  shell.add_command("plugin:os|arch", [](Call c) { c.resolve(machine_arch()); });
  shell.add_command("plugin:os|platform", [](Call c) { c.resolve("linux"); });

  // opener
  shell.add_command("plugin:opener|open_url", [opts](Call c) {
    auto url = string_arg(c, "url");
    if (!url) return reject_args(c, "url is required");
    // Checked here and not only in the link script, because a page can invoke this command with
    // any text.
    if (!opts->url_allowed(*url)) return c.reject("Not allowed to open url " + *url);
    if (auto r = opts->launch({"xdg-open", *url}); !r) return c.reject(r.error());
    c.resolve(nullptr);
  });
  shell.add_command("plugin:opener|reveal_item_in_dir", [opts](Call c) {
    std::vector<std::string> paths;
    const json::Value& a = c.args();
    // A "paths" array takes precedence over a single "path"; entries in it that are not strings
    // are passed over, and if none remain the call is rejected.
    if (a.contains("paths") && a["paths"].is_array()) {
      for (const auto& p : a["paths"]) {
        if (p.is_string()) paths.push_back(p.get<std::string>());
      }
    } else if (auto p = string_arg(c, "path")) {
      paths.push_back(*p);
    }
    if (paths.empty()) return reject_args(c, "path is required");
    for (const auto& p : paths) {
      std::error_code ec;
      fs::path item(p);
      if (!item.is_absolute() || !fs::exists(item, ec)) return c.reject("path not found: " + p);
      // A folder is opened itself, a file through the folder holding it: "/a/b.txt" opens "/a".
      // The first path that fails ends the call, though folders before it have already been
      // opened.
      if (auto r = open_folder(opts->launch, fs::is_directory(item) ? item : item.parent_path()); !r) {
        return c.reject(r.error());
      }
    }
    c.resolve(nullptr);
  });

  // autostart
  shell.add_command("plugin:autostart|enable", [opts](Call c) {
    if (!opts->autostart) return c.reject("start at login is not available");
    if (auto r = opts->autostart->enable(); !r) return c.reject(r.error());
    c.resolve(nullptr);
  });
  shell.add_command("plugin:autostart|disable", [opts](Call c) {
    if (!opts->autostart) return c.reject("start at login is not available");
    if (auto r = opts->autostart->disable(); !r) return c.reject(r.error());
    c.resolve(nullptr);
  });
  shell.add_command("plugin:autostart|is_enabled", [opts](Call c) {
    // Without autostart support this answers false instead of an error, unlike enable and disable,
    // so a page can show the setting without special handling.
    if (!opts->autostart) return c.resolve(false);
    auto r = opts->autostart->is_enabled();
    if (!r) return c.reject(r.error());
    c.resolve(*r);
  });

  // macos-permissions: Linux asks for none of them, so every check answers
  // granted and every request has nothing to do.
  for (const char* what : {"accessibility", "camera", "full_disk_access", "input_monitoring",
                           "microphone", "screen_recording"}) {
    // The six names make twelve commands, for example
    // "plugin:macos-permissions|check_camera_permission".
    shell.add_command(std::string("plugin:macos-permissions|check_") + what + "_permission",
                      [](Call c) { c.resolve(true); });
    shell.add_command(std::string("plugin:macos-permissions|request_") + what + "_permission",
                      [](Call c) { c.resolve(nullptr); });
  }

  // resources
  shell.add_command("plugin:resources|close", [resources](Call c) {
    const json::Value& a = c.args();
    if (!a.is_object() || !a.contains("rid") || !a["rid"].is_number_unsigned()) {
      return reject_args(c, "rid is required");
    }
    // Works for open files and offered updates alike. OpenFiles notices a closed id at its next
    // add.
    if (!resources->close(a["rid"].get<std::uint32_t>())) return c.reject("resource not found");
    c.resolve(nullptr);
  });

  // updater: slow, so on worker threads; the offered update is a resource.
  shell.add_command("plugin:updater|check", [opts, resources](Call c) {
    std::thread([c, opts, resources] {
      auto offer = Updater(opts->updater).check();
      if (!offer) return c.reject(offer.error());
      // Two layers are unpacked: an error rejects the call, while a successful check that found
      // nothing newer resolves to null.
      if (!*offer) return c.resolve(nullptr);
      const Update& u = **offer;
      json::Value answer = {{"currentVersion", opts->updater.current_version},
                            {"version", u.version},
                            {"date", u.date},
                            {"body", u.notes},
                            {"rawJson", u.raw}};
      // The table keeps its own copy of the update, so installing later uses what the check
      // returned and not data passed back by the page.
      answer["rid"] = resources->add(std::make_shared<Update>(u));
      c.resolve(answer);
    }).detach();
  });
  shell.add_command("plugin:updater|download_and_install", [opts, resources](Call c) {
    const json::Value& a = c.args();
    if (!a.is_object() || !a.contains("rid") || !a["rid"].is_number_unsigned()) {
      return reject_args(c, "rid is required");
    }
    // Holding the shared pointer in the thread keeps the update alive for the whole download, even
    // if the page closes the id meanwhile.
    auto update = resources->get<Update>(a["rid"].get<std::uint32_t>());
    if (!update) return c.reject("the update is no longer available");
    // Taken before the thread starts and captured by copy, so the progress events have a channel
    // of their own.
    Channel events = c.channel("onEvent");
    std::thread([c, opts, update, events] {
      auto done = Updater(opts->updater).download_and_install(*update, [&](const DownloadEvent& e) {
        switch (e.kind) {
          case DownloadEvent::Kind::Started:
            events.send({{"event", "Started"},
                         {"data", {{"contentLength", e.content_length ? json::Value(*e.content_length)
                                                                      : json::Value(nullptr)}}}});
            break;
          case DownloadEvent::Kind::Progress:
            // Carries the size of this piece, not a running total: after chunks of 1000 and 500
            // the page itself has to add up 1500.
            events.send({{"event", "Progress"}, {"data", {{"chunkLength", e.chunk_length}}}});
            break;
          case DownloadEvent::Kind::Finished:
            events.send({{"event", "Finished"}});
            break;
        }
      });
      // Closed after the download has returned and before the call is answered, on failure as well
      // as success.
      events.close();
      if (!done) return c.reject(done.error());
      c.resolve(nullptr);
    }).detach();
  });

  // Seams filled by the clipboard and keyboard layers.
  if (opts->clipboard.read_text && opts->clipboard.write_text) {
    shell.add_command("plugin:clipboard-manager|read_text", [opts](Call c) {
      auto text = opts->clipboard.read_text();
      if (!text) return c.reject(text.error());
      c.resolve(*text);
    });
    shell.add_command("plugin:clipboard-manager|write_text", [opts](Call c) {
      auto text = string_arg(c, "text");
      if (!text) return reject_args(c, "text is required");
      if (auto r = opts->clipboard.write_text(*text); !r) return c.reject(r.error());
      c.resolve(nullptr);
    });
  }
  // As with the clipboard, the three commands come together or not at all. In these handlers s is
  // the shortcut's text, not the shell pointer of the same name outside.
  if (opts->shortcuts.register_shortcut && opts->shortcuts.unregister_shortcut &&
      opts->shortcuts.is_registered) {
    shell.add_command("plugin:global-shortcut|register", [opts](Call c) {
      auto s = string_arg(c, "shortcut");
      if (!s) return reject_args(c, "shortcut is required");
      if (auto r = opts->shortcuts.register_shortcut(*s); !r) return c.reject(r.error());
      c.resolve(nullptr);
    });
    shell.add_command("plugin:global-shortcut|unregister", [opts](Call c) {
      auto s = string_arg(c, "shortcut");
      if (!s) return reject_args(c, "shortcut is required");
      if (auto r = opts->shortcuts.unregister_shortcut(*s); !r) return c.reject(r.error());
      c.resolve(nullptr);
    });
    shell.add_command("plugin:global-shortcut|is_registered", [opts](Call c) {
      auto s = string_arg(c, "shortcut");
      if (!s) return reject_args(c, "shortcut is required");
      c.resolve(opts->shortcuts.is_registered(*s));
    });
  }
  log::debug(kLog, "Plugins installed");
  // The caller shares the same table the handlers use, so ids mean the same on both sides.
  return Plugins{resources};
}

}  // namespace vumo::shell
