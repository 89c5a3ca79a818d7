// PulseAudio sinks as output devices, and blocking playback on a stream of
// one connection per call.
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <vector>

#include "audio_input_host/src/host/pulse/connection.h"
#include "platform/sound_output/sound_output.h"

namespace vumo::platform {
namespace {

using audio_host::PulseConnection;

// The most frames asked of the source at a time: about 93 ms at 44100 Hz. In stereo a chunk is
// 8192 floats, or 32768 bytes.
constexpr std::size_t kChunkFrames = 4096;

// PulseAudio keeps the last error in the context, also for calls on a stream, so the text has to
// be fetched before another call on that context can replace it.
std::string pulse_text(pa_context* context) {
  return std::string(pa_strerror(pa_context_errno(context)));
}

// The 0 means the loop's thread does not wait for the woken thread to accept the signal; with any
// other value it would stop until pa_threaded_mainloop_accept is called.
void signal_loop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

// Lives on the stack of list_output_devices and is passed to on_sink_info as a bare pointer, so it
// has to outlast the query.
struct SinkQuery {
  pa_threaded_mainloop* loop;
  std::vector<OutputDevice> found;
};

// Called once per sink with eol 0, then a last time with eol nonzero and no sink, positive at the
// end of the list and negative on an error. Only that last call wakes the waiter.
void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* query = static_cast<SinkQuery*>(userdata);
  if (eol == 0 && info) {
    // The info and its strings are valid only during the callback, so they are copied. A missing
    // text becomes an empty one.
    query->found.push_back({info->name ? info->name : "", info->description ? info->description : ""});
  }
  if (eol != 0) signal_loop(query->loop);
}

// The three stream callbacks carry no result. They only wake play, which reads the state again for
// itself under the lock.
void on_stream_event(pa_stream*, void* userdata) { signal_loop(static_cast<pa_threaded_mainloop*>(userdata)); }
void on_stream_request(pa_stream*, size_t, void* userdata) { signal_loop(static_cast<pa_threaded_mainloop*>(userdata)); }
void on_drained(pa_stream*, int, void* userdata) { signal_loop(static_cast<pa_threaded_mainloop*>(userdata)); }

// Holds the loop's lock while it lives, and lets go of it on request (for
// the sound's own reads, which may wait for the disk).
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  // If the frame source throws while the loop is unlocked, held_ is false and the lock is not
  // released a second time.
  ~LoopLock() {
    if (held_) pa_threaded_mainloop_unlock(loop_);
  }
  void unlock() {
    pa_threaded_mainloop_unlock(loop_);
    held_ = false;
  }
  void lock() {
    pa_threaded_mainloop_lock(loop_);
    held_ = true;
  }

 private:
  pa_threaded_mainloop* loop_;
  bool held_ = true;
};

class PulseSoundOutput final : public SoundOutput {
 public:
  std::expected<std::vector<OutputDevice>, std::string> list_output_devices() override {
    auto connection = PulseConnection::open("pulse-sound-list");
    if (!connection) return std::unexpected(connection.error().display());
    // Declared after the connection, so the lock is released before the connection is closed.
    PulseConnection::Lock lock(**connection);
    SinkQuery query{(*connection)->loop(), {}};
    if (!(*connection)->wait_for(pa_context_get_sink_info_list((*connection)->context(), on_sink_info, &query))) {
      return std::unexpected("cannot list the sound server's outputs: " + pulse_text((*connection)->context()));
    }
    return query.found;
  }

  std::expected<void, std::string> play(const std::optional<std::string>& device_id, PlaybackFormat format,
                                        float volume, const FrameSource& source) override {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, format.rate, static_cast<std::uint8_t>(format.channels)};
    // Tests the uncut channel count, because the spec above holds only 8 bits of it: 257 channels
    // would pass there as 1.
    if (format.channels == 0 || format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return std::unexpected("the sound's format cannot be played (" + std::to_string(format.rate) + " Hz, " +
                             std::to_string(format.channels) + " channels)");
    }
    auto connection = PulseConnection::open("pulse-sound-out");
    if (!connection) return std::unexpected(connection.error().display());
    PulseConnection& c = **connection;
    pa_threaded_mainloop* loop = c.loop();
    // Destruction runs in reverse order: the stream is released while the loop is still locked,
    // then the lock goes, then the connection.
    LoopLock lock(loop);

    pa_stream* stream = pa_stream_new(c.context(), "Vumo sound", &spec, nullptr);
    if (!stream) return std::unexpected("cannot create a sound stream: " + pulse_text(c.context()));
    // Runs on every return from here on. The callbacks are cleared first so that none fires during
    // the teardown, and only a stream that is connecting or ready is disconnected; one that failed
    // or was never connected just loses its reference.
    struct StreamRelease {
      pa_stream* s;
      ~StreamRelease() {
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_set_write_callback(s, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
        pa_stream_unref(s);
      }
    } release{stream};
    // Set before connecting, so that no change of state passes without waking the wait below.
    pa_stream_set_state_callback(stream, on_stream_event, loop);
    pa_stream_set_write_callback(stream, on_stream_request, loop);
    // A null name makes the server choose its default sink.
    const char* device = device_id ? device_id->c_str() : nullptr;
    if (pa_stream_connect_playback(stream, device, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
      return std::unexpected("cannot open the output device: " + pulse_text(c.context()));
    }
    auto failed = [&] {
      return "the output device failed: " + pulse_text(c.context());
    };
    for (;;) {
      const auto state = pa_stream_get_state(stream);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return std::unexpected("cannot open the output device: " + pulse_text(c.context()));
      // Waiting gives up the lock while asleep, which lets the callbacks run. Any signal ends the
      // wait, so the state is read again on each turn.
      pa_threaded_mainloop_wait(loop);
    }

    const std::size_t frame_bytes = sizeof(float) * format.channels;
    std::vector<float> chunk(kChunkFrames * format.channels);
    for (;;) {
      // The loop's thread needs the lock to serve the connection, so it must be free while the
      // source works. The stream may fail in the meantime, which is why its state is tested again
      // before each write.
      lock.unlock();
      auto frames = source(chunk);
      lock.lock();
      if (!frames) return std::unexpected(frames.error());
      if (*frames == 0) break;
      // The cap keeps a source that reports too many frames from causing a read past the chunk.
      // 1000 stereo frames give 2000 samples, or 8000 bytes.
      const std::size_t count = std::min(*frames, kChunkFrames) * format.channels;
      if (volume != 1.0f) {
        for (std::size_t i = 0; i < count; ++i) chunk[i] *= volume;
      }
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.data());
      std::size_t left = count * sizeof(float);
      while (left > 0) {
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return std::unexpected(failed());
        std::size_t room = pa_stream_writable_size(stream);
        if (room == static_cast<std::size_t>(-1)) return std::unexpected(failed());
        // Only whole frames may be written: with 8-byte stereo frames, room for 1003 bytes counts
        // as 1000. With no room for a frame, the write callback ends the wait.
        room -= room % frame_bytes;
        if (room == 0) {
          pa_threaded_mainloop_wait(loop);
          continue;
        }
        const std::size_t n = std::min(room, left);
        // Without a free callback PulseAudio copies the data, so the chunk can be filled again at
        // once.
        if (pa_stream_write(stream, bytes, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return std::unexpected(failed());
        bytes += n;
        left -= n;
      }
    }

    // Wait until everything written has been played.
    pa_operation* drain = pa_stream_drain(stream, on_drained, loop);
    if (!drain) return std::unexpected(failed());
    // The second condition ends the wait when the stream dies, since the drain might then never
    // complete.
    while (pa_operation_get_state(drain) == PA_OPERATION_RUNNING && PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
      pa_threaded_mainloop_wait(loop);
    }
    // Read before the reference to the operation is given up.
    const bool drained = pa_operation_get_state(drain) == PA_OPERATION_DONE;
    pa_operation_unref(drain);
    if (!drained || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return std::unexpected(failed());
    return {};
  }
};

}  // namespace

std::unique_ptr<SoundOutput> make_pulse_sound_output() { return std::make_unique<PulseSoundOutput>(); }

}  // namespace vumo::platform
