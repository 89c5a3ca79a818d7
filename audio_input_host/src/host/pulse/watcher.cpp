/*
 * Reports when the server's default source or sink gets another name. A relevant subscription
 * event starts a check: the server is asked for its defaults, the name is compared with the last
 * known one, and for an input the new source is looked up before the report goes out. Each step is
 * an asynchronous reply on the connection's event thread, and the steps share one state object
 * that lets a single check run at a time. The starting name must be known before events are
 * handled, and detaching makes late replies return without effect.
 */
#include "audio_input_host/src/host/pulse/watcher.h"

#include <pulse/subscribe.h>

#include <optional>

#include "audio_input_host/src/host/pulse/connection.h"

namespace vumo::audio_host {

struct DefaultDeviceWatcher::Impl {
  // Borrowed, not owned: it must stay alive until detach has run.
  PulseConnection* connection = nullptr;
  bool follows_output = false;
  Report report;
  // The default that was last reported (or found at creation).
  std::string last_default;
  // A check runs; events meanwhile ask for one more check after it.
  bool checking = false;
  bool check_again = false;
  bool detached = false;
  // What the look-up of the new default found, until its end.
  std::optional<AudioHostErrorKind> answer;

  void on_event(pa_subscription_event_type_t type);
  void start_check();
  void on_defaults(const pa_server_info* info);
  void on_default_source(const pa_source_info* info, int eol);
  void finish_check();
};

namespace {

void subscribe_cb(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
  static_cast<DefaultDeviceWatcher::Impl*>(userdata)->on_event(type);
}

void server_info_cb(pa_context*, const pa_server_info* info, void* userdata) {
  static_cast<DefaultDeviceWatcher::Impl*>(userdata)->on_defaults(info);
}

void source_info_cb(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  static_cast<DefaultDeviceWatcher::Impl*>(userdata)->on_default_source(info, eol);
}

// Here userdata is the loop, not the Impl as in the callbacks above; the signal wakes the thread
// that waits in create.
void success_cb(pa_context*, int, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

}  // namespace

void DefaultDeviceWatcher::Impl::on_event(pa_subscription_event_type_t type) {
  if (detached) return;
  // One value packs both what changed and how. A newly plugged microphone has the kind NEW and is
  // ignored here; if the server makes it the default, a server event follows.
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // The default is a server property; a removed source or sink may have
  // been the default, which the server then replaces.
  const bool relevant = facility == PA_SUBSCRIPTION_EVENT_SERVER ||
                        (kind == PA_SUBSCRIPTION_EVENT_REMOVE &&
                         facility == (follows_output ? PA_SUBSCRIPTION_EVENT_SINK : PA_SUBSCRIPTION_EVENT_SOURCE));
  if (!relevant) return;
  if (checking) {
    // Several events during one check set the same flag, so they cost one further check, not one
    // each.
    check_again = true;
    return;
  }
  start_check();
}

void DefaultDeviceWatcher::Impl::start_check() {
  checking = true;
  check_again = false;
  pa_operation* op = pa_context_get_server_info(connection->context(), server_info_cb, this);
  if (op) {
    // This gives up only our reference; the request goes on and its reply still arrives.
    pa_operation_unref(op);
  } else {
    // No reply will come to end this check. Left set, the flag would make every later event wait
    // for a check that never finishes.
    checking = false;
  }
}

void DefaultDeviceWatcher::Impl::on_defaults(const pa_server_info* info) {
  if (detached) return;
  // Stays empty when the query failed or the server names no default; both count as having none.
  std::string current;
  if (info) {
    const char* name = follows_output ? info->default_sink_name : info->default_source_name;
    current = name ? name : "";
  }
  if (current == last_default) {
    finish_check();
    return;
  }
  // Stored before reporting, so one change is reported once: going from "a" to "b" reports, and a
  // further event that still finds "b" ends at the comparison above.
  last_default = current;
  if (follows_output) {
    report(host_error(current.empty() ? AudioHostErrorKind::DeviceNotAvailable : AudioHostErrorKind::StreamInvalidated));
    finish_check();
    return;
  }
  if (current.empty()) {
    report(host_error(AudioHostErrorKind::DeviceNotAvailable));
    finish_check();
    return;
  }
  // Whether the new default is a microphone decides the report.
  pa_operation* op = pa_context_get_source_info_by_name(connection->context(), current.c_str(), source_info_cb, this);
  if (op) {
    pa_operation_unref(op);
  } else {
    report(host_error(AudioHostErrorKind::DeviceNotAvailable));
    finish_check();
  }
}

// Called with eol 0 for the source found, then again with a nonzero eol to close the list; the
// answer is kept between the two calls.
void DefaultDeviceWatcher::Impl::on_default_source(const pa_source_info* info, int eol) {
  if (detached) return;
  if (eol == 0 && info) {
    // A monitor as the default means no microphone is left.
    answer = info->monitor_of_sink == PA_INVALID_INDEX ? AudioHostErrorKind::StreamInvalidated
                                                       : AudioHostErrorKind::DeviceNotAvailable;
    return;
  }
  // The end of the answer (or a failed look-up, which means the default is
  // already gone).
  report(host_error(answer.value_or(AudioHostErrorKind::DeviceNotAvailable)));
  // Otherwise a failed look-up in a later check would report this source's result.
  answer.reset();
  finish_check();
}

void DefaultDeviceWatcher::Impl::finish_check() {
  checking = false;
  if (check_again && !detached) start_check();
}

std::expected<std::unique_ptr<DefaultDeviceWatcher>, AudioHostError> DefaultDeviceWatcher::create(
    HostDeviceKind kind, PulseConnection& connection, Report report) {
  if (kind == HostDeviceKind::Endpoint) return std::unique_ptr<DefaultDeviceWatcher>();
  auto impl = std::make_unique<Impl>();
  impl->connection = &connection;
  impl->follows_output = kind == HostDeviceKind::DefaultOutput;
  impl->report = std::move(report);
  auto defaults = connection.server_defaults();
  if (!defaults) return std::unexpected(defaults.error());
  impl->last_default = impl->follows_output ? defaults->sink : defaults->source;

  PulseConnection::Lock lock(connection);
  pa_context_set_subscribe_callback(connection.context(), subscribe_cb, impl.get());
  const auto mask = static_cast<pa_subscription_mask_t>(
      PA_SUBSCRIPTION_MASK_SERVER | (impl->follows_output ? PA_SUBSCRIPTION_MASK_SINK : PA_SUBSCRIPTION_MASK_SOURCE));
  if (!connection.wait_for(pa_context_subscribe(connection.context(), mask, success_cb, connection.loop()))) {
    // The Impl is destroyed on return, so the context must not keep a pointer to it.
    pa_context_set_subscribe_callback(connection.context(), nullptr, nullptr);
    return std::unexpected(connection.failure());
  }
  // Moving the unique_ptr leaves the Impl at its address, so the pointer registered above stays
  // valid.
  return std::unique_ptr<DefaultDeviceWatcher>(new DefaultDeviceWatcher(std::move(impl)));
}

DefaultDeviceWatcher::DefaultDeviceWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DefaultDeviceWatcher::~DefaultDeviceWatcher() = default;

void DefaultDeviceWatcher::detach() {
  if (impl_->detached) return;
  // Clearing the callback stops new events only. Replies already requested still hold a pointer to
  // the Impl, and this flag turns them away.
  impl_->detached = true;
  pa_context_set_subscribe_callback(impl_->connection->context(), nullptr, nullptr);
}

}  // namespace vumo::audio_host
