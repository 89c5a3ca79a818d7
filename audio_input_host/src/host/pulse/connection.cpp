/*
 * Runs a PulseAudio context on its own event thread and turns its asynchronous requests into
 * blocking calls with a time limit. A query takes the loop's lock, starts an operation with a
 * callback that fills a struct on the caller's stack, and sleeps in wait_for() until that callback
 * signals. wait_until() does the sleeping and rechecks its condition after each wake-up, because
 * the loop's signal is shared. The time-out flag is kept under the same lock, so failure() has to
 * be read before another wait replaces it.
 */
#include "audio_input_host/src/host/pulse/connection.h"

#include <pulse/error.h>
#include <pulse/rtclock.h>
#include <pulse/timeval.h>

#include <fmt/core.h>

#include <vector>

namespace vumo::audio_host {
namespace {

// Carries no state itself: it wakes the waiter, which then reads the context state again. The 0
// means the event thread does not wait for the waiter to accept the signal.
void on_context_state(pa_context*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

// The wake-up of a timed wait: the event thread signals the waiter once the
// limit has passed, whether or not anything else happened.
struct WaitAlarm {
  pa_threaded_mainloop* loop;
  // Tells the alarm's signal apart from those of other callbacks, which wake the same waiter.
  bool rang = false;
};

void on_alarm(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* alarm = static_cast<WaitAlarm*>(userdata);
  alarm->rang = true;
  pa_threaded_mainloop_signal(alarm->loop, 0);
}

}  // namespace

// The limit is shown in seconds with one decimal, so 1500 ms reads "1.5 s".
AudioHostError no_answer_within(std::chrono::milliseconds limit) {
  return host_error(AudioHostErrorKind::HostUnavailable,
                    fmt::format("the sound server did not answer within {:.1f} s",
                                std::chrono::duration<double>(limit).count()));
}

std::expected<std::unique_ptr<PulseConnection>, AudioHostError> PulseConnection::open(std::string_view thread_name,
                                                                                      PulseLimits limits) {
  constexpr std::string_view kContext = "Failed to connect to the sound server";
  std::unique_ptr<PulseConnection> connection(new PulseConnection(limits));
  connection->loop_ = pa_threaded_mainloop_new();
  if (!connection->loop_)
    return std::unexpected(host_error(AudioHostErrorKind::ResourceExhausted, "Failed to create the sound event loop"));
  // The name is copied into a std::string because a string_view need not end in a null character,
  // which the C call requires.
  pa_threaded_mainloop_set_name(connection->loop_, std::string(thread_name).c_str());
  connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), "Vumo");
  if (!connection->context_)
    return std::unexpected(host_error(AudioHostErrorKind::ResourceExhausted, "Failed to create the sound context"));
  // Installed before connecting so that no state change goes unsignalled.
  pa_context_set_state_callback(connection->context_, on_context_state, connection->loop_);
  // This merely begins the connection; the outcome arrives later as state changes, once the event
  // thread runs.
  if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(with_context(kContext, host_error_from_pulse(pa_context_errno(connection->context_))));
  }
  if (pa_threaded_mainloop_start(connection->loop_) < 0)
    return std::unexpected(host_error(AudioHostErrorKind::ResourceExhausted, "Failed to start the sound event thread"));

  // Declared after connection, so an early return releases the lock before the destructor runs.
  // The destructor stops the event thread, which must not be done with the lock held.
  Lock lock(*connection);
  pa_context* context = connection->context_;
  const bool settled = connection->wait_until(
      [context] {
        // Stops on success and on failure alike: the context is no longer "good" once it has
        // failed or terminated, and waiting on would just use up the limit.
        const auto state = pa_context_get_state(context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      limits.connect);
  if (!settled) return std::unexpected(with_context(kContext, no_answer_within(limits.connect)));
  if (pa_context_get_state(context) != PA_CONTEXT_READY) {
    // A refusal of this client stays a refusal; every other failure means
    // there is no server to talk to.
    AudioHostError error = host_error_from_pulse(pa_context_errno(context));
    if (error.kind() != AudioHostErrorKind::PermissionDenied) {
      error = with_kind(AudioHostErrorKind::HostUnavailable, error);
    }
    return std::unexpected(with_context(kContext, error));
  }
  return connection;
}

// Also cleans up after an open() that gave up halfway, hence the null checks. The callbacks are
// removed before the disconnect so that it does not call back into them. Stopping joins the event
// thread, so it happens without the lock, and this destructor must not run on that thread. The
// context is released before the loop whose API it uses.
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

// PulseAudio forbids the lock call on the event thread. The answer is kept in taken_ so that the
// destructor unlocks exactly when this constructor locked.
PulseConnection::Lock::Lock(const PulseConnection& connection)
    : loop_(connection.loop_), taken_(!pa_threaded_mainloop_in_thread(connection.loop_)) {
  if (taken_) pa_threaded_mainloop_lock(loop_);
}

PulseConnection::Lock::~Lock() {
  if (taken_) pa_threaded_mainloop_unlock(loop_);
}

// Must not be called on the event thread, which would then wait for itself. A condition that
// already holds returns at once, without a timer and without touching the time-out fields. A
// negative limit is treated as zero.
bool PulseConnection::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
  if (done()) return true;
  WaitAlarm alarm{loop_};
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  pa_time_event* timer =
      pa_context_rttime_new(context_, pa_rtclock_now() + static_cast<pa_usec_t>(std::max<long long>(usec, 0)),
                            on_alarm, &alarm);
  bool met = false;
  // The condition is tested before the alarm, so an answer that arrives together with the alarm
  // still counts as met.
  while (!(met = done()) && !alarm.rang) {
    // Without an alarm nothing would end the wait but the server.
    if (!timer) break;
    // Gives up the lock while sleeping and holds it again on return; otherwise the event thread
    // could not run the callbacks.
    pa_threaded_mainloop_wait(loop_);
  }
  // The timer points at alarm on this stack frame, so it has to be freed before returning, while
  // the lock still keeps the event thread out.
  if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  timed_out_ = !met;
  timed_out_after_ = limit;
  return met;
}

bool PulseConnection::wait_for(pa_operation* op) const {
  // Cleared here because wait_until() leaves the flag alone when it returns early; a stale
  // time-out would otherwise mislead failure().
  timed_out_ = false;
  if (!op) return false;
  const bool finished = wait_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
                                   limits_.reply);
  // After a cancel the callback is no longer called, which matters because its userdata is a
  // struct on the caller's stack that is about to go away.
  if (!finished) pa_operation_cancel(op);
  const bool done = finished && pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

AudioHostError PulseConnection::failure() const {
  if (timed_out_) return no_answer_within(timed_out_after_);
  return host_error_from_pulse(pa_context_errno(context_));
}

// Copies the strings, since PulseAudio's info is valid only during the callback. Null strings
// become empty ones.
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

// Called once per source with eol 0, then once more with a nonzero eol and no source. Signalling
// just at that end wakes the waiter when the list is finished.
void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* query = static_cast<SourceQuery*>(userdata);
  if (eol == 0 && info) query->found.push_back(PulseConnection::facts_of(*info));
  if (eol != 0) pa_threaded_mainloop_signal(query->loop, 0);
}

}  // namespace

std::expected<PulseConnection::ServerDefaults, AudioHostError> PulseConnection::server_defaults() const {
  Lock lock(*this);
  ServerQuery query{loop_, {}};
  if (!wait_for(pa_context_get_server_info(context_, on_server_info, &query))) return std::unexpected(failure());
  return query.defaults;
}

std::expected<std::optional<PulseConnection::SourceFacts>, AudioHostError> PulseConnection::source(
    const std::string& name) const {
  Lock lock(*this);
  SourceQuery query{loop_, {}};
  // A missing source ends the query with an error of its own (no entity),
  // which is an answer here, not a failure.
  const bool answered = wait_for(pa_context_get_source_info_by_name(context_, name.c_str(), on_source_info, &query));
  if (!query.found.empty()) return std::optional<SourceFacts>(std::move(query.found.front()));
  // Checked before the context's error code, which says nothing about a wait that ran out of time.
  if (timed_out_) return std::unexpected(failure());
  const int code = pa_context_errno(context_);
  if (answered || code == PA_ERR_NOENTITY || code == PA_OK) return std::optional<SourceFacts>();
  return std::unexpected(host_error_from_pulse(code));
}

std::expected<std::vector<PulseConnection::SourceFacts>, AudioHostError> PulseConnection::sources() const {
  Lock lock(*this);
  SourceQuery query{loop_, {}};
  if (!wait_for(pa_context_get_source_info_list(context_, on_source_info, &query))) return std::unexpected(failure());
  return std::move(query.found);
}

}  // namespace vumo::audio_host
