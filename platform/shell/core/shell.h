// The desktop shell: windows holding web views, the command bridge between
// the pages and native code, and events.
//
//   vumo::shell::Shell shell(config);            // on the main thread, after init()
//   shell.add_command("greet", [](Call call) { call.resolve("hello"); });
//   shell.create_window({.label = "main", .url = "/", .title = "Vumo"});
//   shell.emit("settings-changed", payload);     // any thread
//   shell.run();                                  // the main thread's event loop
//
// Pages are served from `ShellConfig::assets` through the "vumo" URI scheme
// (vumo://localhost/<path>), every answer with the content security policy.
// Each page gets `window.__VUMO_BRIDGE__` before its own scripts run; its
// `invoke` posts {cmd, args} to the shell, which answers through callback ids
// the page registered. Commands named "plugin:<namespace>|<command>" are
// checked against the calling window's capabilities before they run; the
// application's own commands go to the invoke handler, and only from the
// shell's own pages. Pages cannot navigate away from the scheme.
//
// One web process draws every window's page: a window's view is created
// related to the first window's, so the pages share the process (and its
// script engine and caches) while each keeps its own bridge, label and
// capabilities. Pages are drawn by the CPU, without a GL compositor: they are
// small and mostly still, and a GL context per process (software GL where
// the machine has no GPU driver) costs more memory and CPU than it saves.
//
// Threading: create and run the shell on the main thread. `run_on_main`,
// `emit`, `emit_to`, `eval`, window operations and a Call's resolve/reject
// may be used from any thread; work from other threads is posted to the main
// loop, work already on the main thread runs inline.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "base/sync/main_thread.h"

namespace vumo::shell {

// A file the scheme handler serves.
struct AssetResponse {
  std::string mime_type;
  std::vector<unsigned char> bytes;
};

// Where a calling page came from: the shell's own scheme, or anywhere else.
enum class Origin { Local, Remote };

// An RGBA image (8 bits a channel, rows from the top).
struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct ShellConfig {
  // The pages' files by absolute path ("/index.html"); none for a 404.
  std::function<std::optional<AssetResponse>(std::string_view path)> assets;
  std::string content_security_policy;
  // Access decision for one plugin command from one window. Refusals come
  // back to the page as the rejection text.
  std::function<std::expected<void, std::string>(std::string_view key, std::string_view label,
                                                  Origin origin)>
      access;
  // Files that `convertFileSrc` URLs ("asset://localhost/<path>") may load.
  std::function<bool(std::string_view path)> asset_scope = [](std::string_view) { return false; };
  // Scripts run in every page before its own, after the bridge.
  std::vector<std::string> init_scripts;
  // What the bridge's `os` field reports.
  std::string os_platform = "linux";
  std::string os_type = "linux";
  std::string arch;
  // Where the web views keep their stored data (local storage, caches):
  // "data" and "cache" inside this folder; none for the toolkit's default
  // folders in the user's home.
  std::optional<std::filesystem::path> web_data_dir;
  // The icon of every window, in several sizes (task bars and switchers
  // pick the one that fits).
  std::vector<IconImage> window_icons;
};

struct WindowOptions {
  std::string label;
  std::string url = "/";  // path into the assets
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool decorated = true;
  bool resizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool skip_pager = false;
  // false: the window never takes the keyboard focus, not even when shown.
  bool focus = true;
  bool transparent = false;
  // What the window shows before its page has drawn, and below a page that
  // leaves its background transparent (0xRRGGBB); none: the toolkit's
  // window colour. The page's own background colour avoids a flash of
  // another colour while it loads.
  std::optional<std::uint32_t> background = std::nullopt;
  // Scripts for this window's pages only, run after ShellConfig::init_scripts
  // at the start of each document.
  std::vector<std::string> init_scripts = {};
  // Files dragged onto the window from other programs reach its page as the
  // events "vumo://drag-enter", "vumo://drag-over", "vumo://drag-drop" and
  // "vumo://drag-leave" (platform/shell/core/file_drop.h) instead of being
  // opened by the web view. Files dropped before the page listens for
  // "vumo://drag-drop" (a page still loading) are held for it and reach
  // its first listener of that event.
  bool file_drop = false;
  // For a transparent window: its page reports the rounded rectangle it
  // draws with the command "shell|set_shape" {area: {x, y, width, height,
  // radius} | null}; without a compositing manager the window is cut to that
  // area, and shows nothing until the page reported one: each show of the
  // window starts from nothing (platform/shell/core/window_shape.h).
  bool shaped_by_page = false;
};

// The command with which a page of a `shaped_by_page` window reports what it draws.
inline constexpr std::string_view kSetShapeCommand = "shell|set_shape";

// A message channel the page passed as an argument ("__CHANNEL__:<id>").
class Channel {
 public:
  Channel() = default;
  bool valid() const { return state_ != nullptr; }
  // Sends the next message (in order); any thread.
  void send(const json::Value& message) const;
  // Tells the page that no message follows.
  void close() const;

 private:
  friend class Shell;
  friend class Call;
  struct State;
  std::shared_ptr<State> state_;
};

// One command call from a page. Copies share the call; the first resolve or
// reject answers it, later ones are ignored. Any thread.
class Call {
 public:
  const std::string& command() const;
  const std::string& window_label() const;
  const json::Value& args() const;
  // The channel passed as argument `name`, or an invalid channel.
  Channel channel(std::string_view name) const;
  void resolve(const json::Value& value) const;
  void reject(const json::Value& error) const;
  // The answer as JSON text already written (a record's members in its own
  // order), handed to the page unchanged. The text must be one JSON value.
  void resolve_json(std::string json_text) const;
  void reject_json(std::string json_text) const;
  // A call that nobody answered is rejected when its last copy goes away.
  struct State;
  explicit Call(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

using Command = std::function<void(Call)>;

// Event target: all windows, or the windows with one label.
struct EventTarget {
  std::optional<std::string> label;  // none: any window
  static EventTarget any() { return {}; }
  static EventTarget window(std::string label) { return {std::move(label)}; }
};

enum class Theme { Light, Dark };

// A monitor's rectangle in the shell's (logical) pixels and its scale.
struct MonitorInfo {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double scale = 1.0;
  bool primary = false;
};

struct Point {
  int x = 0;
  int y = 0;
};

struct WindowEvent {
  enum class Kind { CloseRequested, ThemeChanged, Focused, Destroyed } kind;
  std::string label;
  Theme theme = Theme::Light;  // for ThemeChanged
};

class Shell final : public MainThread {
 public:
  // Initialises GTK for the process (DISPLAY must name a display), with the
  // program's name, which names its windows' class to the window manager
  // ("vumo" gives the class "Vumo"). False when no display can be opened.
  static bool init(const std::string& program_name = "vumo");

  explicit Shell(ShellConfig config);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Commands. A plugin command is registered under its full key
  // ("plugin:os|locale"); the invoke handler gets every other command.
  void add_command(std::string key, Command command);
  void set_invoke_handler(Command handler);
  void set_window_event_handler(std::function<void(const WindowEvent&)> handler);

  // Windows. Fails when the label is taken or the window cannot be built.
  // Window operations from other threads are carried out on the main thread
  // later (and then succeed at once).
  std::expected<void, std::string> create_window(const WindowOptions& options);
  std::vector<std::string> window_labels() const;
  bool has_window(std::string_view label) const;
  std::expected<void, std::string> show(std::string_view label);
  std::expected<void, std::string> hide(std::string_view label);
  std::expected<void, std::string> unminimize(std::string_view label);
  std::expected<void, std::string> focus(std::string_view label);
  std::expected<void, std::string> set_position(std::string_view label, int x, int y);
  std::expected<void, std::string> set_size(std::string_view label, int width, int height);
  // The theme a window shows: the one forced on it, else the desktop's.
  std::optional<Theme> theme(std::string_view label) const;
  // Forces a theme on the application's windows (GTK's dark preference,
  // which the toolkit keeps for the whole program), or none to follow the
  // desktop again. Fails when the window does not exist.
  std::expected<void, std::string> set_theme(std::string_view label, std::optional<Theme> theme);
  // The desktop's light or dark colour scheme as last seen; its changes
  // reach the window-event handler as ThemeChanged. Any thread.
  Theme desktop_theme() const;
  bool is_visible(std::string_view label) const;
  // The monitors of the display, and where the pointer is (main thread).
  std::vector<MonitorInfo> monitors() const;
  std::optional<Point> pointer_position() const;
  // The X window id of a window, for screenshots and window-manager tools.
  std::optional<unsigned long> native_id(std::string_view label) const;

  // Events to the pages' listeners. Any thread. A payload given as JSON text
  // (one JSON value) reaches the pages unchanged, members in their order;
  // a `json::Value` payload is written with its keys in byte order.
  void emit(std::string_view event, const json::Value& payload);
  void emit_to(const EventTarget& target, std::string_view event, const json::Value& payload);
  void emit_json(std::string_view event, std::string payload_json);
  void emit_json_to(const EventTarget& target, std::string_view event, std::string payload_json);
  // Native listeners of page-emitted events (called on the main thread).
  void on_page_event(std::function<void(std::string_view event, const json::Value& payload)> fn);
  // Native listeners of a page starting to listen for an event (main
  // thread, once the page has its listener): a page that loads after an
  // event was sent can be brought up to date.
  void on_page_listen(std::function<void(std::string_view window, std::string_view event)> fn);

  // Runs a script in a window's page. Any thread.
  void eval(std::string_view label, std::string script);

  // Main-thread dispatch: inline on the main thread, queued otherwise.
  void run_on_main(std::function<void()> task);
  // MainThread: always queues.
  void post(std::function<void()> task) override;
  bool on_main_thread() const;

  // The event loop. `run` returns after `quit(code)` with that code.
  int run();
  void quit(int code);
  // Runs one iteration of the loop (tests); true when something ran.
  bool iterate(bool may_block);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The bridge script installed in every page for the window `label`.
std::string bridge_script(std::string_view label, const ShellConfig& config);

}  // namespace vumo::shell
