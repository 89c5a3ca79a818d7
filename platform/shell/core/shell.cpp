#include "platform/shell/core/shell.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "base/log/log.h"
#include "platform/shell/core/context_menu.h"
#include "platform/shell/core/desktop_theme.h"
#include "platform/shell/core/file_drop.h"
#include "platform/shell/core/log_target.h"
#include "platform/shell/core/window_shape.h"

namespace vumo::shell {

namespace {

constexpr std::string_view kScheme = "vumo";
constexpr std::string_view kOrigin = "vumo://localhost";
constexpr std::string_view kAssetScheme = "asset";
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// Hands a closure to the GLib main loop; safe from any thread.
void post_to_loop(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string percent_decode(std::string_view in) {
  char* out = g_uri_unescape_segment(in.data(), in.data() + in.size(), nullptr);
  if (out == nullptr) return {};
  std::string s(out);
  g_free(out);
  return s;
}

}  // namespace

struct Listener {
  std::uint64_t id;
  std::string window;                 // where the listener lives
  std::string event;
  std::optional<std::string> target;  // none: any
  std::int64_t handler;
};

struct WindowRecord {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  Shell::Impl* impl = nullptr;
  // The user cannot resize the window; only set_size changes its size.
  bool fixed_size = false;
  // The page reports what it draws, and the window is cut to it.
  bool shaped_by_page = false;
  // The area the page last reported drawing, or a wider one it reported
  // since its web view last drew the window anew (redraw_if_uncovered).
  std::optional<ShapeArea> drawn_extent;
};

struct Shell::Impl : std::enable_shared_from_this<Shell::Impl> {
  ShellConfig config;
  std::thread::id main_thread = std::this_thread::get_id();
  WebKitWebContext* context = nullptr;
  // The first window's view: later views are related to it, so that one web
  // process serves every page.
  WebKitWebView* process_anchor = nullptr;
  GMainLoop* loop = nullptr;
  std::unique_ptr<DesktopTheme> theme;
  int exit_code = 0;

  std::map<std::string, std::unique_ptr<WindowRecord>, std::less<>> windows;
  std::map<std::string, Command, std::less<>> commands;
  Command invoke_handler;
  std::function<void(const WindowEvent&)> window_events;
  std::vector<std::function<void(std::string_view, const json::Value&)>> page_event_fns;
  std::vector<std::function<void(std::string_view, std::string_view)>> listen_fns;
  // Touched on the main thread only.
  std::vector<Listener> listeners;
  std::uint64_t next_listener = 1;
  // Files dropped on a window whose page did not listen for drops yet (it
  // may still be loading on a slow machine), by window: handed to the page
  // when it starts to listen, in the order they came.
  std::map<std::string, std::vector<json::Value>, std::less<>> held_drops;

  WindowRecord* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  void run_on_main(std::function<void()> task) {
    if (std::this_thread::get_id() == main_thread) {
      task();
    } else {
      post_to_loop(std::move(task));
    }
  }

  // Runs a script in a window's page; main thread.
  void eval_now(std::string_view label, const std::string& script) {
    WindowRecord* w = find(label);
    if (w == nullptr) return;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Calls one of the bridge's receiving functions in a window's page; main
  // thread. `body` is the same text for every call and the values travel as
  // its arguments (a{sv}, floating reference taken), so the page's script
  // engine compiles the body once, where a script with the values written
  // into it would be compiled, and its code kept, once per message.
  //
  // The call reads the arguments before it returns but never releases them:
  // handed a floating reference it keeps the whole dictionary, payload text
  // included, for the life of the process (a few hundred bytes per event and
  // answer). So the reference stays ours and is dropped after the call.
  void call_bridge(std::string_view label, const char* body, GVariant* arguments) {
    g_variant_ref_sink(arguments);
    WindowRecord* w = find(label);
    if (w == nullptr) {
      g_variant_unref(arguments);
      return;
    }
    webkit_web_view_call_async_javascript_function(
        w->view, body, -1, arguments, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (error != nullptr) {
            log::warn(kLog, "A call into a page failed: {}", error->message);
            g_error_free(error);
          }
          if (value != nullptr) g_object_unref(value);
        },
        nullptr);
    g_variant_unref(arguments);
  }

  // `payload_json` is JSON text, handed to the page as it is: a record's
  // members reach the page in the order its writer put them.
  void deliver(std::string_view label, std::int64_t callback, const std::string& payload_json) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "id", "x", static_cast<gint64>(callback));
    g_variant_dict_insert(&args, "payload", "s", payload_json.c_str());
    call_bridge(label, "window.__VUMO_BRIDGE_DELIVER__(id, JSON.parse(payload));", g_variant_dict_end(&args));
  }

  void dispatch_event(const EventTarget& target, std::string_view event, const json::Value& payload) {
    dispatch_json(target, event, json::write(payload));
  }

  // `payload_json` is one JSON value as text, delivered unchanged.
  void dispatch_json(const EventTarget& target, std::string_view event, const std::string& payload_json) {
    for (const Listener& l : std::vector<Listener>(listeners)) {
      if (l.event != event) continue;
      bool reaches;
      if (!target.label) {
        reaches = true;  // sent to every window
      } else if (l.target) {
        reaches = *l.target == *target.label;
      } else {
        reaches = l.window == *target.label;
      }
      if (!reaches) continue;
      deliver(l.window, l.handler,
              "{\"event\":" + json::quote(event) + ",\"id\":" + std::to_string(l.id) + ",\"payload\":" + payload_json +
                  "}");
    }
  }

  // Whether a listener of the window's page hears `event` sent to that window.
  bool window_listens(std::string_view label, std::string_view event) const {
    return std::any_of(listeners.begin(), listeners.end(), [&](const Listener& l) {
      return l.event == event && (l.target ? *l.target == label : l.window == label);
    });
  }

  // A file drop reaches the window's page, or waits for it to listen.
  void drop_event(const std::string& label, std::string_view event, const json::Value& payload) {
    if (event == kDragDropEvent && !window_listens(label, event)) {
      log::info(kLog, "Holding files dropped on window {} until its page listens for them", label);
      held_drops[label].push_back(payload);
      return;
    }
    dispatch_event(EventTarget::window(label), event, payload);
  }

  // Hands the drops held for the window to its page, now that it listens.
  void release_held_drops(const std::string& label) {
    auto it = held_drops.find(label);
    if (it == held_drops.end()) return;
    std::vector<json::Value> drops = std::move(it->second);
    held_drops.erase(it);
    for (const json::Value& payload : drops) dispatch_event(EventTarget::window(label), kDragDropEvent, payload);
  }

  void on_message(WindowRecord& w, const std::string& text);
  void set_shape_from_page(WindowRecord& w, bool local, Call call);
  void redraw_if_uncovered(WindowRecord& w, const ShapeArea& shape);
  void install_event_commands();
};

// ---------------------------------------------------------------------------
// Calls and channels

struct Call::State {
  std::weak_ptr<Shell::Impl> impl;
  std::string command;
  std::string label;
  json::Value args;
  std::int64_t ok_id = 0;
  std::int64_t error_id = 0;
  std::atomic<bool> answered{false};

  // `text` is the answer as JSON text, handed to the page as it is.
  void answer(bool ok, std::string text) {
    if (answered.exchange(true)) return;
    auto shell = impl.lock();
    if (!shell) return;
    std::weak_ptr<Shell::Impl> weak = shell;
    shell->run_on_main([weak, label = label, ok_id = ok_id, error_id = error_id, ok, text = std::move(text)] {
      auto s = weak.lock();
      if (!s) return;
      GVariantDict args;
      g_variant_dict_init(&args, nullptr);
      g_variant_dict_insert(&args, "okId", "x", static_cast<gint64>(ok_id));
      g_variant_dict_insert(&args, "errorId", "x", static_cast<gint64>(error_id));
      g_variant_dict_insert(&args, "ok", "i", ok ? 1 : 0);  // the call takes no booleans
      g_variant_dict_insert(&args, "value", "s", text.c_str());
      s->call_bridge(label, "window.__VUMO_BRIDGE_ANSWER__(okId, errorId, ok !== 0, JSON.parse(value));",
                     g_variant_dict_end(&args));
    });
  }

  ~State() {
    if (!answered.load()) answer(false, json::quote("command " + command + " was dropped without an answer"));
  }
};

const std::string& Call::command() const { return state_->command; }
const std::string& Call::window_label() const { return state_->label; }
const json::Value& Call::args() const { return state_->args; }
void Call::resolve(const json::Value& value) const { state_->answer(true, json::write(value)); }
void Call::reject(const json::Value& error) const { state_->answer(false, json::write(error)); }
void Call::resolve_json(std::string json_text) const { state_->answer(true, std::move(json_text)); }
void Call::reject_json(std::string json_text) const { state_->answer(false, std::move(json_text)); }

struct Channel::State {
  std::weak_ptr<Shell::Impl> impl;
  std::string label;
  std::int64_t id = 0;
  std::atomic<std::uint64_t> next{0};

  void deliver(json::Value payload) {
    auto shell = impl.lock();
    if (!shell) return;
    std::weak_ptr<Shell::Impl> weak = shell;
    shell->run_on_main([weak, label = label, id = id, text = json::write(payload)] {
      if (auto s = weak.lock()) s->deliver(label, id, text);
    });
  }
};

Channel Call::channel(std::string_view name) const {
  Channel channel;
  const json::Value& args = state_->args;
  if (!args.is_object()) return channel;
  auto it = args.find(std::string(name));
  if (it == args.end() || !it->is_string()) return channel;
  const std::string& text = it->get_ref<const std::string&>();
  if (!text.starts_with(kChannelPrefix)) return channel;
  std::int64_t id = 0;
  try {
    id = std::stoll(text.substr(kChannelPrefix.size()));
  } catch (...) {
    return channel;
  }
  channel.state_ = std::make_shared<Channel::State>();
  channel.state_->impl = state_->impl;
  channel.state_->label = state_->label;
  channel.state_->id = id;
  return channel;
}

void Channel::send(const json::Value& message) const {
  if (!state_) return;
  state_->deliver({{"index", state_->next.fetch_add(1)}, {"message", message}});
}

void Channel::close() const {
  if (!state_) return;
  state_->deliver({{"index", state_->next.fetch_add(1)}, {"end", true}});
}

// ---------------------------------------------------------------------------
// The command bridge

void Shell::Impl::on_message(WindowRecord& w, const std::string& text) {
  json::Value message = json::Value::parse(text, nullptr, false);
  if (!message.is_object() || !message["cmd"].is_string() ||
      !message["callback"].is_number_integer() || !message["error"].is_number_integer()) {
    log::warn(kLog, "Ignoring a malformed bridge message from window {}", w.label);
    return;
  }
  auto state = std::make_shared<Call::State>();
  state->impl = weak_from_this();
  state->command = message["cmd"].get<std::string>();
  state->label = w.label;
  state->args = message.contains("payload") ? message["payload"] : json::Value::object();
  state->ok_id = message["callback"].get<std::int64_t>();
  state->error_id = message["error"].get<std::int64_t>();
  Call call(state);

  const std::string& key = state->command;
  const char* uri = webkit_web_view_get_uri(w.view);
  std::string_view page = uri ? uri : "";
  const bool local = page == kOrigin || page.starts_with(std::string(kOrigin) + "/");
  if (key == kSetShapeCommand) {
    set_shape_from_page(w, local, std::move(call));
    return;
  }
  if (key.starts_with("plugin:")) {
    if (!config.access) {
      call.reject("Command " + key + " not allowed by ACL");
      return;
    }
    if (auto allowed = config.access(key, w.label, local ? Origin::Local : Origin::Remote);
        !allowed) {
      call.reject(allowed.error());
      return;
    }
    auto it = commands.find(key);
    if (it == commands.end()) {
      call.reject("Command " + key + " not found");
      return;
    }
    it->second(std::move(call));
    return;
  }
  // The application's own commands answer only its own pages.
  if (!local) {
    call.reject("Command " + key + " not allowed from this page");
    return;
  }
  if (auto it = commands.find(key); it != commands.end()) {
    it->second(std::move(call));
  } else if (invoke_handler) {
    invoke_handler(std::move(call));
  } else {
    call.reject("Command " + key + " not found");
  }
}

namespace {
bool covers(const ShapeArea& outer, const ShapeArea& inner) {
  return outer.x <= inner.x && outer.y <= inner.y && outer.x + outer.width >= inner.x + inner.width &&
         outer.y + outer.height >= inner.y + inner.height;
}

// The web view keeps what it drew in a store of its own and lays each new
// frame of its page over it: where the page turned transparent (beside a
// card that narrowed or moved), the earlier pixels stay, even through a full
// repaint of the page. Under a compositing manager the window is transparent
// there, so the wider card drawn before stays on screen beside the new one.
// Only a change of the view's size starts that store afresh: a one-pixel
// shrink and its return, within this turn of the main loop, before anything
// is drawn.
void restart_view_drawing(WebKitWebView* view) {
  GtkAllocation box;
  gtk_widget_get_allocation(GTK_WIDGET(view), &box);
  if (box.width < 2 || box.height < 2) return;
  GtkAllocation smaller = box;
  --smaller.height;
  gtk_widget_size_allocate(GTK_WIDGET(view), &smaller);
  gtk_widget_size_allocate(GTK_WIDGET(view), &box);
}
}  // namespace

// Without a compositing manager the window's cut hides whatever the view
// kept outside the card; with one (the window drawn with transparency) the
// view draws the window anew when the card no longer covers all it drew.
void Shell::Impl::redraw_if_uncovered(WindowRecord& w, const ShapeArea& shape) {
  if (!gtk_widget_get_app_paintable(w.window)) return;
  if (!w.drawn_extent || covers(shape, *w.drawn_extent)) {
    w.drawn_extent = shape;
    return;
  }
  restart_view_drawing(w.view);
  w.drawn_extent = shape;
}

void Shell::Impl::set_shape_from_page(WindowRecord& w, bool local, Call call) {
  if (!w.shaped_by_page || !local) {
    call.reject("Command " + std::string(kSetShapeCommand) + " not allowed from this page");
    return;
  }
  const json::Value& a = call.args();
  const json::Value area = a.is_object() ? a.value("area", json::Value()) : json::Value();
  if (area.is_null()) {
    log::trace(kLog, "Window {} shows nothing of its page", w.label);
    shape_window(w.window, std::nullopt);
    call.resolve(nullptr);
    return;
  }
  ShapeArea shape;
  for (auto [name, field] : {std::pair{"x", &shape.x}, std::pair{"y", &shape.y}, std::pair{"width", &shape.width},
                             std::pair{"height", &shape.height}, std::pair{"radius", &shape.radius}}) {
    if (!area.is_object() || !area.contains(name) || !area[name].is_number()) {
      call.reject("invalid args for command " + std::string(kSetShapeCommand) +
                  ": area needs the numbers x, y, width, height and radius");
      return;
    }
    *field = area[name].get<double>();
  }
  log::trace(kLog, "Window {} shows its page's {}x{} at {},{}", w.label, shape.width, shape.height, shape.x, shape.y);
  shape_window(w.window, shape);
  redraw_if_uncovered(w, shape);
  call.resolve(nullptr);
}

void Shell::Impl::install_event_commands() {
  std::weak_ptr<Impl> weak = weak_from_this();
  auto target_of = [](const json::Value& t) -> std::optional<EventTarget> {
    if (!t.is_object() || !t.contains("kind")) return EventTarget::any();
    if (t["kind"] == "Any") return EventTarget::any();
    if (t["kind"] == "AnyLabel" && t.contains("label") && t["label"].is_string()) {
      return EventTarget::window(t["label"].get<std::string>());
    }
    return std::nullopt;
  };
  commands["plugin:event|listen"] = [weak, target_of](Call call) {
    auto self = weak.lock();
    const json::Value& a = call.args();
    if (!self || !a.is_object() || !a.contains("event") || !a["event"].is_string() ||
        !a.contains("handler") || !a["handler"].is_number_integer()) {
      call.reject("invalid args for command listen: event and handler are required");
      return;
    }
    auto target = target_of(a.value("target", json::Value()));
    if (!target) {
      call.reject("invalid args for command listen: unknown event target");
      return;
    }
    Listener l{self->next_listener++, call.window_label(), a["event"].get<std::string>(),
               target->label, a["handler"].get<std::int64_t>()};
    self->listeners.push_back(l);
    call.resolve(l.id);
    // The page's handler exists from before this call: drops that came
    // before the page listened reach it now.
    if (l.event == kDragDropEvent) {
      if (l.target) self->release_held_drops(*l.target);
      else self->release_held_drops(l.window);
    }
    for (auto& fn : std::vector(self->listen_fns)) fn(l.window, l.event);
  };
  commands["plugin:event|unlisten"] = [weak](Call call) {
    auto self = weak.lock();
    const json::Value& a = call.args();
    if (!self || !a.is_object() || !a.contains("eventId") || !a["eventId"].is_number_integer()) {
      call.reject("invalid args for command unlisten: eventId is required");
      return;
    }
    const auto id = a["eventId"].get<std::uint64_t>();
    std::erase_if(self->listeners, [&](const Listener& l) {
      return l.id == id && l.window == call.window_label();
    });
    call.resolve(nullptr);
  };
  auto page_emit = [weak](Call call, std::optional<EventTarget> target) {
    auto self = weak.lock();
    const json::Value& a = call.args();
    if (!self || !a.is_object() || !a.contains("event") || !a["event"].is_string()) {
      call.reject("invalid args for command emit: event is required");
      return;
    }
    const std::string event = a["event"].get<std::string>();
    const json::Value payload = a.value("payload", json::Value());
    self->dispatch_event(target.value_or(EventTarget::any()), event, payload);
    for (auto& fn : self->page_event_fns) fn(event, payload);
    call.resolve(nullptr);
  };
  commands["plugin:event|emit"] = [page_emit](Call call) { page_emit(std::move(call), std::nullopt); };
  commands["plugin:event|emit_to"] = [page_emit, target_of](Call call) {
    auto target = target_of(call.args().value("target", json::Value()));
    if (!target) {
      call.reject("invalid args for command emit_to: unknown event target");
      return;
    }
    page_emit(std::move(call), target);
  };
}

// ---------------------------------------------------------------------------
// URI schemes

namespace {

void finish_with(WebKitURISchemeRequest* request, int status, const std::string& mime,
                 std::vector<unsigned char> bytes, const std::string& csp) {
  auto* holder = new std::vector<unsigned char>(std::move(bytes));
  GBytes* data = g_bytes_new_with_free_func(
      holder->data(), holder->size(),
      [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); }, holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  if (!mime.empty()) webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path ? percent_decode(raw_path) : "/";
  if (!std::string_view(uri ? uri : "").starts_with(std::string(kOrigin) + "/") &&
      std::string_view(uri ? uri : "") != kOrigin) {
    finish_with(request, 404, "text/plain", {}, impl->config.content_security_policy);
    return;
  }
  if (path.empty()) path = "/";
  std::optional<AssetResponse> asset =
      impl->config.assets ? impl->config.assets(path) : std::nullopt;
  if (!asset) {
    log::debug(kLog, "No asset at {}", path);
    finish_with(request, 404, "text/plain", {}, impl->config.content_security_policy);
    return;
  }
  finish_with(request, 200, asset->mime_type, std::move(asset->bytes),
              impl->config.content_security_policy);
}

void serve_file(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path ? percent_decode(raw_path) : "";
  // "asset://localhost/%2Fhome%2F..." decodes to "//home/...".
  while (path.size() > 1 && path[0] == '/' && path[1] == '/') path.erase(0, 1);
  gchar* contents = nullptr;
  gsize length = 0;
  if (path.empty() || !impl->config.asset_scope(path) ||
      !g_file_get_contents(path.c_str(), &contents, &length, nullptr)) {
    finish_with(request, 404, "text/plain", {}, {});
    return;
  }
  std::vector<unsigned char> bytes(contents, contents + length);
  g_free(contents);
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(path.c_str(), bytes.data(), bytes.size(), &uncertain);
  gchar* mime = g_content_type_get_mime_type(type);
  finish_with(request, 200, mime ? mime : "application/octet-stream", std::move(bytes), {});
  g_free(mime);
  g_free(type);
}

}  // namespace

// ---------------------------------------------------------------------------
// Shell

bool Shell::init(const std::string& program_name) {
  // Without argv GTK names no program: the window manager would see no
  // class, and task switchers could not tell the windows' application.
  g_set_prgname(program_name.c_str());
  return gtk_init_check(nullptr, nullptr);
}

namespace {

// How often each web process measures its own memory footprint. The
// toolkit's default of 30 s costs an idle application most of its CPU: each
// measurement walks the process's whole memory map (/proc/self/smaps), some
// 40 ms for a page of a few hundred MB. The pages are small and do nothing
// while the application idles, so a slower look loses nothing; the system's
// own low-memory signal still reaches them at once.
constexpr double kWebProcessMemoryPollSeconds = 120;

// At each of those looks every web process also releases what it holds for
// nothing: caches it can rebuild and the freed pages its allocator keeps. A
// page shown again and again (the recording overlay, once a dictation)
// otherwise grows for good, some 0.1 to 0.4 MB a show, with nothing of the
// page left alive: the process never comes under pressure, whose first level
// the toolkit puts at a third of the limit (1 GB). That level is put below
// any page's footprint, so the release runs at every look; it is the
// non-critical one: compiled scripts and live objects stay, and the card's
// time to paint is unchanged. Elements a page removed stay too until the
// script engine collects them, which it does rarely in a small page, so the
// overlay page keeps its card and draws every dictation into it. The limit
// is the toolkit's own on a machine of 3 GB or more, and so is the second
// level, the critical release, at half of it.
constexpr unsigned kWebProcessMemoryLimitMib = 3 * 1024;
constexpr double kWebProcessReleaseAboveFraction = 0.01;  // some 30 MB

// The web views' context; their stored data in the given folder, else in the
// toolkit's default folders.
WebKitWebContext* new_web_context(const std::optional<std::filesystem::path>& data_dir) {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kWebProcessMemoryPollSeconds);
  webkit_memory_pressure_settings_set_memory_limit(memory, kWebProcessMemoryLimitMib);
  webkit_memory_pressure_settings_set_conservative_threshold(memory, kWebProcessReleaseAboveFraction);
  WebKitWebsiteDataManager* manager = nullptr;
  if (data_dir) {
    const std::string data = (*data_dir / "data").string();
    const std::string cache = (*data_dir / "cache").string();
    manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                              cache.c_str(), nullptr);
  }
  auto* context = WEBKIT_WEB_CONTEXT(manager ? g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                            "memory-pressure-settings", memory, nullptr)
                                             : g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings",
                                                            memory, nullptr));
  if (manager) g_object_unref(manager);
  webkit_memory_pressure_settings_free(memory);
  return context;
}

void set_window_icons(const std::vector<IconImage>& icons) {
  GList* list = nullptr;
  for (const IconImage& icon : icons) {
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
      continue;
    }
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                  icon.width * 4);
    g_bytes_unref(bytes);
    list = g_list_append(list, pixbuf);
  }
  if (list == nullptr) return;
  gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

}  // namespace

Shell::Shell(ShellConfig config) : impl_(std::make_shared<Impl>()) {
  impl_->config = std::move(config);
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  impl_->context = new_web_context(impl_->config.web_data_dir);
  set_window_icons(impl_->config.window_icons);
  webkit_web_context_register_uri_scheme(impl_->context, kScheme.data(), serve_page, impl_.get(),
                                         nullptr);
  webkit_web_context_register_uri_scheme(impl_->context, kAssetScheme.data(), serve_file,
                                         impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme.data());
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme.data());
  impl_->install_event_commands();

  Impl* impl = impl_.get();
  impl_->theme = std::make_unique<DesktopTheme>([impl](Theme theme) {
    if (!impl->window_events) return;
    for (auto& [label, w] : impl->windows) impl->window_events({WindowEvent::Kind::ThemeChanged, label, theme});
  });
}

Shell::~Shell() {
  impl_->theme.reset();
  for (auto& [label, w] : impl_->windows) {
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    g_signal_handlers_disconnect_by_data(w->content, w.get());
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    gtk_widget_destroy(w->window);
    g_object_unref(w->content);
  }
  impl_->windows.clear();
  g_object_unref(impl_->context);
  g_main_loop_unref(impl_->loop);
}

void Shell::add_command(std::string key, Command command) {
  impl_->commands[std::move(key)] = std::move(command);
}

void Shell::set_invoke_handler(Command handler) { impl_->invoke_handler = std::move(handler); }

void Shell::set_window_event_handler(std::function<void(const WindowEvent&)> handler) {
  impl_->window_events = std::move(handler);
}

namespace {

// GDK writes a toplevel's state and input hints only when it maps it; a
// window created hidden gets them here, as EWMH lets a client do for a
// withdrawn window.
void write_withdrawn_hints(GtkWidget* widget, const WindowOptions& options) {
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk_window));
  const Window xid = GDK_WINDOW_XID(gdk_window);
  std::vector<Atom> states;
  if (options.always_on_top) states.push_back(XInternAtom(display, "_NET_WM_STATE_ABOVE", False));
  if (options.skip_taskbar) states.push_back(XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False));
  if (options.skip_pager) states.push_back(XInternAtom(display, "_NET_WM_STATE_SKIP_PAGER", False));
  if (!states.empty()) {
    XChangeProperty(display, xid, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(states.data()), static_cast<int>(states.size()));
  }
  if (!options.focus) {
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;
    XSetWMHints(display, xid, &hints);
  }
  XFlush(display);
}

GdkRGBA rgba_of(std::uint32_t rgb) {
  return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1.0};
}

// The window's own background, which shows until the web view has a frame
// of its page to draw.
void paint_window_background(GtkWidget* window, std::uint32_t rgb) {
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = fmt::format("window {{ background-color: #{:06x}; }}", rgb & 0xffffff);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  const GdkRGBA colour = rgba_of(rgb);
  // The X server fills a newly mapped window with its background before the
  // toolkit's first paint arrives; without one that is black.
  g_signal_connect_data(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                          G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                          gdk_window_set_background_rgba(gtk_widget_get_window(widget), static_cast<GdkRGBA*>(data));
                          G_GNUC_END_IGNORE_DEPRECATIONS
                        }),
                        gdk_rgba_copy(&colour),
                        +[](gpointer data, GClosure*) { gdk_rgba_free(static_cast<GdkRGBA*>(data)); },
                        GConnectFlags{});
}

// Holds the window at exactly this size: the user cannot resize it.
void fix_size(GtkWindow* window, int width, int height) {
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = std::max(1, width);
  geometry.min_height = geometry.max_height = std::max(1, height);
  gtk_window_set_geometry_hints(window, nullptr, &geometry,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

}  // namespace

std::expected<void, std::string> Shell::create_window(const WindowOptions& options) {
  if (!on_main_thread()) return std::unexpected("windows are created on the main thread");
  if (options.label.empty() || impl_->find(options.label)) {
    return std::unexpected("a window with label '" + options.label + "' already exists");
  }
  auto record = std::make_unique<WindowRecord>();
  WindowRecord* w = record.get();
  w->label = options.label;
  w->impl = impl_.get();

  w->content = webkit_user_content_manager_new();
  const std::string bridge = bridge_script(options.label, impl_->config);
  auto add_script = [&](const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);
  };
  add_script(bridge);
  for (const std::string& s : impl_->config.init_scripts) add_script(s);
  for (const std::string& s : options.init_scripts) add_script(s);
  g_signal_connect(w->content, "script-message-received::vumo",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer data) {
                     auto* rec = static_cast<WindowRecord*>(data);
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     if (!jsc_value_is_string(value)) return;
                     gchar* text = jsc_value_to_string(value);
                     std::string message(text ? text : "");
                     g_free(text);
                     rec->impl->on_message(*rec, message);
                   }),
                   w);
  webkit_user_content_manager_register_script_message_handler(w->content, "vumo");

  // Each view has its own settings and content manager (bridge, label,
  // message handler); only the process is shared.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  // A test of the running application reads what the pages write to their
  // console (VUMO_PAGE_CONSOLE set); nothing else turns it on.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, std::getenv("VUMO_PAGE_CONSOLE") != nullptr);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (impl_->process_anchor != nullptr) {
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", impl_->process_anchor,
                                           "settings", settings, "user-content-manager", w->content, nullptr));
  } else {
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context, "settings",
                                           settings, "user-content-manager", w->content, nullptr));
    impl_->process_anchor = w->view;
  }
  g_object_unref(settings);
  if (options.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  } else if (options.background) {
    const GdkRGBA colour = rgba_of(*options.background);
    webkit_web_view_set_background_color(w->view, &colour);
  }
  limit_context_menu(w->view);
  if (options.file_drop) {
    std::weak_ptr<Impl> weak = impl_;
    install_file_drop(GTK_WIDGET(w->view), [weak, label = options.label](std::string_view event, const json::Value& payload) {
      if (auto s = weak.lock()) s->drop_event(label, event, payload);
    });
  }

  // Pages stay on the application's own scheme: other navigations and new
  // windows are refused (links go out through the opener).
  g_signal_connect(w->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     std::string_view target = uri ? uri : "";
                     if (target == kOrigin || target.starts_with(std::string(kOrigin) + "/") ||
                         target == "about:blank") {
                       return FALSE;
                     }
                     log::warn(kLog, "Refused a navigation away from the application's pages");
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);

  // A new page starts without listeners: the old page's callbacks are gone.
  g_signal_connect(w->view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event != WEBKIT_LOAD_STARTED) return;
                     auto* rec = static_cast<WindowRecord*>(data);
                     std::erase_if(rec->impl->listeners,
                                   [&](const Listener& l) { return l.window == rec->label; });
                   }),
                   w);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  // A transparent window shows what lies below it only through a compositing
  // manager and a visual with alpha; without them it keeps the toolkit's
  // opaque background and the page draws its content over it.
  if (options.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(w->window);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    if (rgba != nullptr && gdk_screen_is_composited(screen)) {
      gtk_widget_set_visual(w->window, rgba);
      gtk_widget_set_app_paintable(w->window, TRUE);
    }
  }
  if (options.background && !options.transparent) paint_window_background(w->window, *options.background);
  gtk_window_set_title(win, options.title.c_str());
  gtk_window_set_default_size(win, options.width, options.height);
  if (options.min_width > 0 || options.min_height > 0) {
    gtk_widget_set_size_request(w->window, options.min_width, options.min_height);
  }
  gtk_window_set_decorated(win, options.decorated);
  // GTK sizes a non-resizable window to its content's natural size, and a
  // web view's natural size is not the page's (it asks for 200 px high), so
  // a fixed size is kept with size hints instead: the window manager sees
  // the same minimum and maximum as for a non-resizable window.
  w->fixed_size = !options.resizable;
  if (w->fixed_size) fix_size(win, options.width, options.height);
  gtk_window_set_keep_above(win, options.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, options.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, options.skip_pager);
  gtk_window_set_accept_focus(win, options.focus);
  gtk_window_set_focus_on_map(win, options.focus);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  w->shaped_by_page = options.shaped_by_page;
  // Until its page says what it draws, such a window shows nothing.
  if (w->shaped_by_page) shape_window(w->window, std::nullopt);
  g_signal_connect(w->window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* rec = static_cast<WindowRecord*>(data);
                     if (!rec->impl->window_events) return FALSE;
                     rec->impl->window_events(
                         {WindowEvent::Kind::CloseRequested, rec->label, Theme::Light});
                     return TRUE;  // the application decides (usually: hide)
                   }),
                   w);
  g_signal_connect(w->window, "focus-in-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* rec = static_cast<WindowRecord*>(data);
                     if (rec->impl->window_events) {
                       rec->impl->window_events({WindowEvent::Kind::Focused, rec->label, Theme::Light});
                     }
                     return FALSE;
                   }),
                   w);

  std::string path = options.url.empty() ? "/" : options.url;
  if (path.front() != '/') path.insert(path.begin(), '/');
  const std::string uri = std::string(kOrigin) + path;
  webkit_web_view_load_uri(w->view, uri.c_str());
  gtk_widget_show(GTK_WIDGET(w->view));
  if (options.visible) {
    gtk_widget_show(w->window);
  } else {
    // A hidden window exists on the X server already, carrying the hints it
    // will be mapped with, so that the first show needs no round of its own.
    gtk_widget_realize(w->window);
    write_withdrawn_hints(w->window, options);
  }
  impl_->windows.emplace(options.label, std::move(record));
  log::debug(kLog, "Window {} created on {}", options.label, uri);
  return {};
}

std::vector<std::string> Shell::window_labels() const {
  std::vector<std::string> labels;
  for (auto& [label, w] : impl_->windows) labels.push_back(label);
  return labels;
}

bool Shell::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

namespace {
std::string missing(std::string_view label) { return "window '" + std::string(label) + "' not found"; }

// A window operation asked for off the main thread runs there later; its
// failure (the window went away meanwhile) is logged there.
std::expected<void, std::string> later(const std::shared_ptr<Shell::Impl>& impl, std::string_view label,
                                       std::function<void()> op) {
  std::weak_ptr<Shell::Impl> weak = impl;
  post_to_loop([weak, op = std::move(op)] {
    if (weak.lock()) op();
  });
  (void)label;
  return {};
}
}  // namespace

std::expected<void, std::string> Shell::show(std::string_view label) {
  if (!on_main_thread()) return later(impl_, label, [this, l = std::string(label)] { (void)show(l); });
  WindowRecord* w = impl_->find(label);
  if (!w) return std::unexpected(missing(label));
  // A window cut to its page maps with the cut for the size it maps at.
  if (w->shaped_by_page && !gtk_widget_get_visible(w->window)) refresh_window_shape(w->window);
  gtk_widget_show(w->window);
  return {};
}

std::expected<void, std::string> Shell::hide(std::string_view label) {
  if (!on_main_thread()) return later(impl_, label, [this, l = std::string(label)] { (void)hide(l); });
  WindowRecord* w = impl_->find(label);
  if (!w) return std::unexpected(missing(label));
  gtk_widget_hide(w->window);
  // Its next show starts from nothing, not from the card drawn before, even
  // when its page reports late that it shows none.
  if (w->shaped_by_page) shape_window(w->window, std::nullopt);
  return {};
}

std::expected<void, std::string> Shell::unminimize(std::string_view label) {
  if (!on_main_thread()) return later(impl_, label, [this, l = std::string(label)] { (void)unminimize(l); });
  WindowRecord* w = impl_->find(label);
  if (!w) return std::unexpected(missing(label));
  gtk_window_deiconify(GTK_WINDOW(w->window));
  return {};
}

std::expected<void, std::string> Shell::focus(std::string_view label) {
  if (!on_main_thread()) return later(impl_, label, [this, l = std::string(label)] { (void)focus(l); });
  WindowRecord* w = impl_->find(label);
  if (!w) return std::unexpected(missing(label));
  gtk_window_present(GTK_WINDOW(w->window));
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  return {};
}

std::expected<void, std::string> Shell::set_position(std::string_view label, int x, int y) {
  if (!on_main_thread()) {
    return later(impl_, label, [this, l = std::string(label), x, y] { (void)set_position(l, x, y); });
  }
  WindowRecord* w = impl_->find(label);
  if (!w) return std::unexpected(missing(label));
  gtk_window_move(GTK_WINDOW(w->window), x, y);
  return {};
}

std::expected<void, std::string> Shell::set_size(std::string_view label, int width, int height) {
  if (!on_main_thread()) {
    return later(impl_, label, [this, l = std::string(label), width, height] { (void)set_size(l, width, height); });
  }
  WindowRecord* w = impl_->find(label);
  if (!w) return std::unexpected(missing(label));
  if (w->fixed_size) fix_size(GTK_WINDOW(w->window), width, height);
  gtk_window_resize(GTK_WINDOW(w->window), width, height);
  return {};
}

std::optional<Theme> Shell::theme(std::string_view label) const {
  if (!impl_->find(label)) return std::nullopt;
  return impl_->theme->forced().value_or(impl_->theme->current());
}

std::expected<void, std::string> Shell::set_theme(std::string_view label, std::optional<Theme> theme) {
  if (!on_main_thread()) {
    return later(impl_, label, [this, l = std::string(label), theme] { (void)set_theme(l, theme); });
  }
  if (!impl_->find(label)) return std::unexpected(missing(label));
  impl_->theme->force(theme);
  return {};
}

Theme Shell::desktop_theme() const { return impl_->theme->current(); }

bool Shell::is_visible(std::string_view label) const {
  WindowRecord* w = impl_->find(label);
  return w && gtk_widget_get_visible(w->window);
}

std::vector<MonitorInfo> Shell::monitors() const {
  std::vector<MonitorInfo> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    GdkRectangle r{};
    gdk_monitor_get_geometry(monitor, &r);
    out.push_back({r.x, r.y, r.width, r.height, static_cast<double>(gdk_monitor_get_scale_factor(monitor)),
                   monitor == primary || (primary == nullptr && i == 0)});
  }
  return out;
}

std::optional<Point> Shell::pointer_position() const {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::nullopt;
  Point p;
  gdk_device_get_position(pointer, nullptr, &p.x, &p.y);
  return p;
}

std::optional<unsigned long> Shell::native_id(std::string_view label) const {
  WindowRecord* w = impl_->find(label);
  if (!w) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
  return gdk_x11_window_get_xid(gdk);
}

void Shell::emit(std::string_view event, const json::Value& payload) {
  emit_json_to(EventTarget::any(), event, json::write(payload));
}

void Shell::emit_to(const EventTarget& target, std::string_view event, const json::Value& payload) {
  emit_json_to(target, event, json::write(payload));
}

void Shell::emit_json(std::string_view event, std::string payload_json) {
  emit_json_to(EventTarget::any(), event, std::move(payload_json));
}

void Shell::emit_json_to(const EventTarget& target, std::string_view event, std::string payload_json) {
  std::weak_ptr<Impl> weak = impl_;
  impl_->run_on_main([weak, target, event = std::string(event), payload = std::move(payload_json)] {
    if (auto s = weak.lock()) s->dispatch_json(target, event, payload);
  });
}

void Shell::on_page_event(std::function<void(std::string_view, const json::Value&)> fn) {
  impl_->page_event_fns.push_back(std::move(fn));
}

void Shell::on_page_listen(std::function<void(std::string_view window, std::string_view event)> fn) {
  impl_->listen_fns.push_back(std::move(fn));
}

void Shell::eval(std::string_view label, std::string script) {
  std::weak_ptr<Impl> weak = impl_;
  impl_->run_on_main([weak, label = std::string(label), script = std::move(script)] {
    if (auto s = weak.lock()) s->eval_now(label, script);
  });
}

void Shell::run_on_main(std::function<void()> task) { impl_->run_on_main(std::move(task)); }

void Shell::post(std::function<void()> task) { post_to_loop(std::move(task)); }

bool Shell::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

int Shell::run() {
  g_main_loop_run(impl_->loop);
  return impl_->exit_code;
}

void Shell::quit(int code) {
  std::weak_ptr<Impl> weak = impl_;
  impl_->run_on_main([weak, code] {
    if (auto s = weak.lock()) {
      s->exit_code = code;
      g_main_loop_quit(s->loop);
    }
  });
}

bool Shell::iterate(bool may_block) { return g_main_context_iteration(nullptr, may_block); }

}  // namespace vumo::shell
