#include "audio_input_host/src/host/pulse/connection.h"

#include <pulse/error.h>

#include <vector>

namespace vumo::audio_host {
namespace {

void on_context_state(pa_context*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

}  // namespace

std::expected<std::unique_ptr<PulseConnection>, AudioHostError> PulseConnection::open(
    std::string_view thread_name, std::chrono::milliseconds limit) {
  std::unique_ptr<PulseConnection> connection(new PulseConnection());
  connection->loop_ = pa_threaded_mainloop_new();
  if (!connection->loop_)
    return std::unexpected(host_error(AudioHostErrorKind::ResourceExhausted, "Failed to create the sound event loop"));
  pa_threaded_mainloop_set_name(connection->loop_, std::string(thread_name).c_str());
  connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), "Vumo");
  if (!connection->context_)
    return std::unexpected(host_error(AudioHostErrorKind::ResourceExhausted, "Failed to create the sound context"));
  pa_context_set_state_callback(connection->context_, on_context_state, connection->loop_);
  if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(
        with_context("Failed to connect to the sound server", host_error_from_pulse(pa_context_errno(connection->context_))));
  }
  if (pa_threaded_mainloop_start(connection->loop_) < 0)
    return std::unexpected(host_error(AudioHostErrorKind::ResourceExhausted, "Failed to start the sound event thread"));

  const auto deadline = std::chrono::steady_clock::now() + limit;
  Lock lock(*connection);
  for (;;) {
    const auto state = pa_context_get_state(connection->context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      auto error = with_kind(AudioHostErrorKind::HostUnavailable, host_error_from_pulse(pa_context_errno(connection->context_)));
      return std::unexpected(with_context("Failed to connect to the sound server", error));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          with_context("Failed to connect to the sound server", host_error_from_pulse(PA_ERR_TIMEOUT)));
    }
    // The state callback signals every change; the time limit is checked
    // again after each one.
    pa_threaded_mainloop_wait(connection->loop_);
  }
  return connection;
}

PulseConnection::~PulseConnection() {
  if (loop_) {
    if (context_) {
      pa_threaded_mainloop_lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_threaded_mainloop_unlock(loop_);
    }
    pa_threaded_mainloop_stop(loop_);
  }
  if (context_) pa_context_unref(context_);
  if (loop_) pa_threaded_mainloop_free(loop_);
}

bool PulseConnection::on_event_thread() const { return pa_threaded_mainloop_in_thread(loop_) != 0; }

PulseConnection::Lock::Lock(const PulseConnection& connection)
    : loop_(connection.loop_), taken_(!pa_threaded_mainloop_in_thread(connection.loop_)) {
  if (taken_) pa_threaded_mainloop_lock(loop_);
}

PulseConnection::Lock::~Lock() {
  if (taken_) pa_threaded_mainloop_unlock(loop_);
}

bool PulseConnection::wait_for(pa_operation* op) const {
  if (!op) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

PulseConnection::SourceFacts PulseConnection::facts_of(const pa_source_info& info) {
  SourceFacts facts;
  facts.name = info.name ? info.name : "";
  facts.description = info.description ? info.description : "";
  facts.rate = info.sample_spec.rate;
  facts.channels = info.sample_spec.channels;
  facts.is_monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  return facts;
}

namespace {

struct ServerQuery {
  pa_threaded_mainloop* loop;
  PulseConnection::ServerDefaults defaults;
};

struct SourceQuery {
  pa_threaded_mainloop* loop;
  std::vector<PulseConnection::SourceFacts> found;
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* query = static_cast<ServerQuery*>(userdata);
  if (info) {
    query->defaults.source = info->default_source_name ? info->default_source_name : "";
    query->defaults.sink = info->default_sink_name ? info->default_sink_name : "";
  }
  pa_threaded_mainloop_signal(query->loop, 0);
}

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* query = static_cast<SourceQuery*>(userdata);
  if (eol == 0 && info) query->found.push_back(PulseConnection::facts_of(*info));
  if (eol != 0) pa_threaded_mainloop_signal(query->loop, 0);
}

}  // namespace

std::expected<PulseConnection::ServerDefaults, AudioHostError> PulseConnection::server_defaults() const {
  Lock lock(*this);
  ServerQuery query{loop_, {}};
  if (!wait_for(pa_context_get_server_info(context_, on_server_info, &query)))
    return std::unexpected(host_error_from_pulse(pa_context_errno(context_)));
  return query.defaults;
}

std::expected<std::optional<PulseConnection::SourceFacts>, AudioHostError> PulseConnection::source(
    const std::string& name) const {
  Lock lock(*this);
  SourceQuery query{loop_, {}};
  // A missing source ends the query with an error of its own (no entity),
  // which is an answer here, not a failure.
  wait_for(pa_context_get_source_info_by_name(context_, name.c_str(), on_source_info, &query));
  if (!query.found.empty()) return std::optional<SourceFacts>(std::move(query.found.front()));
  const int code = pa_context_errno(context_);
  if (code == PA_ERR_NOENTITY || code == PA_OK) return std::optional<SourceFacts>();
  return std::unexpected(host_error_from_pulse(code));
}

std::expected<std::vector<PulseConnection::SourceFacts>, AudioHostError> PulseConnection::sources() const {
  Lock lock(*this);
  SourceQuery query{loop_, {}};
  if (!wait_for(pa_context_get_source_info_list(context_, on_source_info, &query)))
    return std::unexpected(host_error_from_pulse(pa_context_errno(context_)));
  return std::move(query.found);
}

}  // namespace vumo::audio_host
