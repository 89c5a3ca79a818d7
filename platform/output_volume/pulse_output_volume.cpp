#include <pulse/pulseaudio.h>

#include <chrono>
#include <string>

#include "platform/output_volume/output_volume.h"

namespace vumo::platform {

namespace {

constexpr auto kLimit = std::chrono::seconds(3);

// One connection to the server, driven on the calling thread until each
// operation is done or the time limit has passed.
class Connection {
 public:
  Connection() {
    loop_ = pa_mainloop_new();
    if (!loop_) return;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "vumo-output-volume");
    if (!context_) return;
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    ready_ = run_until([&] {
      const auto state = pa_context_get_state(context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    }) && pa_context_get_state(context_) == PA_CONTEXT_READY;
  }
  ~Connection() {
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ready() const { return ready_; }
  pa_context* context() { return context_; }

  // Runs the loop until `done()` or the time limit.
  template <class F>
  bool run_until(F done) {
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0) return false;
      if (pa_mainloop_poll(loop_) < 0) return false;
      if (pa_mainloop_dispatch(loop_) < 0) return false;
    }
    return true;
  }

  // Waits for `op` to finish; false when it could not be started or did not
  // finish in time.
  bool wait(pa_operation* op) {
    if (!op) return false;
    const bool finished = run_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!finished) pa_operation_cancel(op);
    pa_operation_unref(op);
    return finished;
  }

 private:
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;
};

struct SinkQuery {
  std::optional<bool> muted;
};

class PulseOutputVolume final : public OutputVolume {
 public:
  std::optional<bool> default_output_muted() override {
    Connection c;
    if (!c.ready()) return std::nullopt;
    SinkQuery query;
    auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
      if (eol == 0 && info) static_cast<SinkQuery*>(user)->muted = info->mute != 0;
    };
    if (!c.wait(pa_context_get_sink_info_by_name(c.context(), "@DEFAULT_SINK@", on_sink, &query))) {
      return std::nullopt;
    }
    return query.muted;
  }

  bool set_default_output_mute(bool muted) override {
    Connection c;
    if (!c.ready()) return false;
    int success = 0;
    auto on_done = [](pa_context*, int ok, void* user) { *static_cast<int*>(user) = ok; };
    if (!c.wait(pa_context_set_sink_mute_by_name(c.context(), "@DEFAULT_SINK@", muted ? 1 : 0, on_done, &success))) {
      return false;
    }
    return success != 0;
  }
};

}  // namespace

std::shared_ptr<OutputVolume> pulse_output_volume() { return std::make_shared<PulseOutputVolume>(); }

}  // namespace vumo::platform
