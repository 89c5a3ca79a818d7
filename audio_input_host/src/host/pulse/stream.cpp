#include "audio_input_host/src/host/pulse/stream.h"

#include <pulse/stream.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <limits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "audio_input_host/src/host/pulse/connection.h"
#include "audio_input_host/src/host/pulse/watcher.h"

namespace vumo::audio_host {
namespace {

constexpr std::string_view kCaptureThread = "audio_pulse_in";
// The least audio the server may queue for the stream. A sound server held
// up on a busy machine hands over what its source gathered meanwhile in one
// piece (a second or more), and what does not fit in the stream's queue is
// dropped without a word: words lost from the middle of a dictation.
constexpr std::chrono::milliseconds kLeastQueue{4000};

std::optional<pa_sample_format_t> pulse_format(HostSampleFormat format) {
  switch (format) {
    case HostSampleFormat::U8:
      return PA_SAMPLE_U8;
    case HostSampleFormat::I16:
      return PA_SAMPLE_S16NE;
    case HostSampleFormat::I24:
      return PA_SAMPLE_S24_32NE;
    case HostSampleFormat::I32:
      return PA_SAMPLE_S32NE;
    case HostSampleFormat::F32:
      return PA_SAMPLE_FLOAT32NE;
    default:
      return std::nullopt;
  }
}

StreamInstant instant_of(std::uint64_t usec) {
  return StreamInstant{usec / 1'000'000, static_cast<std::uint32_t>((usec % 1'000'000) * 1000)};
}

std::uint64_t monotonic_usec() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

}  // namespace

bool can_capture(HostSampleFormat format) { return pulse_format(format).has_value(); }

FragmentReader::FragmentReader(HostSampleFormat format, std::uint16_t channels)
    : format_(format), sample_bytes_(bytes_per_sample(format)), frame_bytes_(sample_bytes_ * channels) {}

void FragmentReader::reserve(std::size_t bytes) {
  const std::size_t whole = bytes - bytes % frame_bytes_;
  // Unsigned 8-bit silence sits in the middle of the range.
  silence_.assign(std::max(whole, frame_bytes_), format_ == HostSampleFormat::U8 ? 0x80 : 0x00);
  if (format_ == HostSampleFormat::I24) widened_.resize(whole / sample_bytes_);
}

void FragmentReader::read(const void* bytes, std::size_t length,
                          const std::function<void(const CapturedData&)>& deliver) {
  length -= length % frame_bytes_;
  if (!bytes) {
    if (silence_.empty()) reserve(length);
    for (std::size_t left = length; left > 0;) {
      const std::size_t piece = std::min(left, silence_.size());
      deliver(CapturedData{silence_.data(), piece / sample_bytes_, format_});
      left -= piece;
    }
    return;
  }
  const std::size_t samples = length / sample_bytes_;
  if (samples == 0) return;
  if (format_ != HostSampleFormat::I24) {
    deliver(CapturedData{bytes, samples, format_});
    return;
  }
  // The server keeps the 24 bits in the low part of each word; the value is
  // sign-extended from bit 23.
  if (widened_.size() < samples) widened_.resize(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    std::uint32_t word;
    std::memcpy(&word, static_cast<const char*>(bytes) + i * 4, 4);
    widened_[i] = static_cast<std::int32_t>(word << 8) >> 8;
  }
  deliver(CapturedData{widened_.data(), samples, format_});
}

struct HostInputStream::Impl {
  std::unique_ptr<PulseConnection> connection;
  pa_stream* stream = nullptr;
  HostDeviceKind kind = HostDeviceKind::Endpoint;
  std::string source_name;  // for Endpoint devices
  HostSampleFormat format = HostSampleFormat::F32;
  std::size_t sample_bytes = 4;
  std::size_t frame_bytes = 4;
  std::uint32_t sample_rate = 0;
  DataCallback data;
  std::mutex error_mutex;
  ErrorCallback error;
  std::unique_ptr<DefaultDeviceWatcher> watcher;
  // Set on the capture thread when a failure ended the stream.
  bool ended = false;
  // Whether data has come; a gap before the first data is no overrun.
  bool started = false;
  // Set once the server accepted the stream; failures before that are the
  // build's, not reports.
  bool ready = false;
  std::optional<FragmentReader> reader;

  void report(AudioHostError error_value) {
    std::lock_guard lock(error_mutex);
    if (error) error(std::move(error_value));
  }
  // The overrun report is skipped when the error callback is busy.
  void report_xrun() {
    std::unique_lock lock(error_mutex, std::try_to_lock);
    if (lock.owns_lock() && error) error(host_error(AudioHostErrorKind::Xrun));
  }
  // The server's fragment size in bytes for about `fragment` of audio:
  // whole frames, at least one, at most `limit`.
  std::uint32_t fragment_bytes(std::chrono::milliseconds fragment, std::uint32_t limit) const {
    const auto frames = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(sample_rate) * static_cast<std::uint64_t>(std::max<std::int64_t>(0, fragment.count())) / 1000);
    const std::uint64_t bytes = std::min<std::uint64_t>(frames * frame_bytes, std::max<std::uint32_t>(limit, frame_bytes));
    return static_cast<std::uint32_t>(bytes - bytes % frame_bytes);
  }
  void end_with(AudioHostError error_value) {
    if (ended) return;
    ended = true;
    report(std::move(error_value));
    pa_threaded_mainloop_signal(connection->loop(), 0);
  }

  ~Impl();
  void on_readable();
  void on_state();
  void on_gone_check(const pa_source_info* info, int eol);
  bool gone_check_found = false;
};

namespace {

void read_cb(pa_stream*, std::size_t, void* userdata) { static_cast<HostInputStream::Impl*>(userdata)->on_readable(); }
void state_cb(pa_stream*, void* userdata) { static_cast<HostInputStream::Impl*>(userdata)->on_state(); }
void overflow_cb(pa_stream*, void* userdata) { static_cast<HostInputStream::Impl*>(userdata)->report_xrun(); }
void gone_cb(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  static_cast<HostInputStream::Impl*>(userdata)->on_gone_check(info, eol);
}

void cork_done(HostInputStream::Impl* impl, int success, bool start) {
  if (success || impl->ended) return;
  const int code = pa_context_errno(impl->connection->context());
  impl->end_with(
      with_context(start ? "Failed to start audio client" : "Failed to stop audio client", host_error_from_pulse(code)));
}
void play_cb(pa_stream*, int success, void* userdata) {
  cork_done(static_cast<HostInputStream::Impl*>(userdata), success, true);
}
void pause_cb(pa_stream*, int success, void* userdata) {
  cork_done(static_cast<HostInputStream::Impl*>(userdata), success, false);
}

}  // namespace

void HostInputStream::Impl::on_readable() {
  while (!ended && pa_stream_readable_size(stream) > 0) {
    const void* bytes = nullptr;
    std::size_t length = 0;
    if (pa_stream_peek(stream, &bytes, &length) < 0) {
      end_with(host_error_from_pulse(pa_context_errno(connection->context())));
      return;
    }
    if (length == 0) return;
    if (!bytes) {
      // A hole: the server has no data for this stretch. Frames were lost
      // (an overrun once data has flowed); the stretch still counts, as
      // silence.
      if (started) report_xrun();
    } else {
      started = true;
    }
    const auto now = monotonic_usec();
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &latency, &negative) < 0 || negative) latency = 0;
    const CaptureTimestamp stamp{instant_of(now), instant_of(now > latency ? now - latency : 0)};
    reader->read(bytes, length, [&](const CapturedData& packet) { data(packet, stamp); });
    pa_stream_drop(stream);
  }
}

void HostInputStream::Impl::on_state() {
  const auto state = pa_stream_get_state(stream);
  if (!ready || (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED)) {
    pa_threaded_mainloop_signal(connection->loop(), 0);
    return;
  }
  if (ended) return;
  pa_context* context = connection->context();
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
    end_with(with_context("Lost the connection to the sound server",
                          with_kind(AudioHostErrorKind::StreamInvalidated, host_error_from_pulse(pa_context_errno(context)))));
    return;
  }
  // The server ended the stream while the connection lives: its source went
  // away, or the stream was killed. Which one decides the report.
  const std::string target = kind == HostDeviceKind::Endpoint ? source_name : std::string("@DEFAULT_SOURCE@");
  gone_check_found = false;
  pa_operation* op = pa_context_get_source_info_by_name(context, target.c_str(), gone_cb, this);
  if (op) {
    pa_operation_unref(op);
  } else {
    end_with(host_error(AudioHostErrorKind::DeviceNotAvailable));
  }
}

void HostInputStream::Impl::on_gone_check(const pa_source_info* info, int eol) {
  if (eol == 0 && info) {
    gone_check_found = info->monitor_of_sink == PA_INVALID_INDEX;
    return;
  }
  if (gone_check_found) {
    end_with(host_error(AudioHostErrorKind::StreamInvalidated, "The sound server ended the capture stream"));
  } else {
    end_with(host_error(AudioHostErrorKind::DeviceNotAvailable));
  }
}

std::expected<std::unique_ptr<HostInputStream>, AudioHostError> HostInputStream::build(
    const HostDevice& device, const HostStreamConfig& config, HostSampleFormat format, DataCallback data,
    ErrorCallback error, PulseLimits limits) {
  if (config.channels == 0)
    return std::unexpected(host_error(AudioHostErrorKind::InvalidInput, "channel count must be at least 1"));
  if (config.sample_rate == 0)
    return std::unexpected(host_error(AudioHostErrorKind::InvalidInput, "sample rate must be at least 1 Hz"));
  if (config.fixed_frames && *config.fixed_frames == 0)
    return std::unexpected(host_error(AudioHostErrorKind::InvalidInput, "buffer size must be greater than 0"));
  const auto sample_format = pulse_format(format);
  pa_sample_spec sample_layout{};
  if (sample_format) sample_layout = pa_sample_spec{*sample_format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
  if (!sample_format || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample_layout)) {
    return std::unexpected(host_error(AudioHostErrorKind::UnsupportedConfig,
                                      "Stream configuration could not be converted to a compatible format"));
  }

  auto connection = PulseConnection::open(kCaptureThread, limits);
  if (!connection) return std::unexpected(with_context("Failed to build audio client", connection.error()));

  auto impl = std::make_unique<Impl>();
  impl->connection = std::move(*connection);
  impl->kind = device.kind();
  if (device.kind() == HostDeviceKind::Endpoint) impl->source_name = device.record_target();
  impl->format = format;
  impl->sample_bytes = bytes_per_sample(format);
  impl->frame_bytes = impl->sample_bytes * config.channels;
  impl->sample_rate = config.sample_rate;
  impl->reader.emplace(format, config.channels);
  impl->data = std::move(data);
  impl->error = std::move(error);

  PulseConnection& conn = *impl->connection;
  auto connect = [&]() -> std::optional<AudioHostError> {
    PulseConnection::Lock lock(conn);
    pa_channel_map map;
    pa_channel_map_init_extend(&map, config.channels, PA_CHANNEL_MAP_DEFAULT);
    impl->stream = pa_stream_new(conn.context(), "Vumo capture", &sample_layout, &map);
    if (!impl->stream) {
      return with_context("Failed to initialize audio client", host_error_from_pulse(pa_context_errno(conn.context())));
    }
    pa_stream_set_read_callback(impl->stream, read_cb, impl.get());
    pa_stream_set_state_callback(impl->stream, state_cb, impl.get());
    pa_stream_set_overflow_callback(impl->stream, overflow_cb, impl.get());

    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // the server's choice for every field not set
    const std::uint32_t fragment = impl->fragment_bytes(config.fragment, std::numeric_limits<std::uint32_t>::max());
    attr.fragsize = fragment;
    // A hole in the stream is handed over as silence in pieces of this size.
    std::uint32_t silence_bytes = std::numeric_limits<std::uint32_t>::max();
    if (config.fixed_frames) {
      const std::uint32_t asked =
          std::max<std::uint32_t>(fragment, *config.fixed_frames * static_cast<std::uint32_t>(impl->frame_bytes));
      attr.maxlength = std::max(asked, impl->fragment_bytes(kLeastQueue, std::numeric_limits<std::uint32_t>::max()));
      silence_bytes = asked;
    }
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    const char* target = nullptr;  // the default input: the server's default, followed when it changes
    std::string target_text;
    if (device.kind() != HostDeviceKind::DefaultInput) {
      target_text = device.record_target();
      target = target_text.c_str();
    }
    if (device.kind() == HostDeviceKind::Endpoint) {
      // A stream on one source ends with it instead of moving elsewhere.
      flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
    }
    if (pa_stream_connect_record(impl->stream, target, &attr, flags) < 0) {
      return with_context("Failed to initialize audio client", host_error_from_pulse(pa_context_errno(conn.context())));
    }
    pa_stream* stream = impl->stream;
    const bool settled = conn.wait_until(
        [stream] {
          const auto state = pa_stream_get_state(stream);
          return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        limits.reply);
    if (!settled || pa_stream_get_state(stream) != PA_STREAM_READY) {
      impl->ended = true;  // nothing to report: the caller gets the error
      return with_context("Failed to initialize audio client",
                          settled ? host_error_from_pulse(pa_context_errno(conn.context())) : conn.failure());
    }
    impl->ready = true;
    impl->reader->reserve(std::min(silence_bytes, pa_stream_get_buffer_attr(stream)->maxlength));
    return std::nullopt;
  };
  if (auto failed = connect()) return std::unexpected(std::move(*failed));

  Impl* raw = impl.get();
  auto watcher = DefaultDeviceWatcher::create(device.kind(), conn, [raw](AudioHostError error_value) {
    raw->report(std::move(error_value));
  });
  if (!watcher) return std::unexpected(watcher.error());
  impl->watcher = std::move(*watcher);
  return std::unique_ptr<HostInputStream>(new HostInputStream(std::move(impl)));
}

HostInputStream::HostInputStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HostInputStream::~HostInputStream() = default;

// Runs on a thread other than the capture thread, without the loop's lock.
HostInputStream::Impl::~Impl() {
  if (!connection) return;
  {
    PulseConnection::Lock lock(*connection);
    if (watcher) watcher->detach();
    if (stream) {
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_overflow_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
  }
  // Stops and joins the capture thread; no callback runs after this, so the
  // watcher and the callbacks can go next.
  connection.reset();
}

namespace {

std::expected<void, AudioHostError> cork(HostInputStream::Impl& impl, bool start) {
  PulseConnection::Lock lock(*impl.connection);
  if (impl.ended || !impl.stream || pa_stream_get_state(impl.stream) != PA_STREAM_READY)
    return std::unexpected(host_error(AudioHostErrorKind::StreamInvalidated, "Stream command channel closed"));
  pa_operation* op = pa_stream_cork(impl.stream, start ? 0 : 1, start ? play_cb : pause_cb, &impl);
  if (!op)
    return std::unexpected(host_error(AudioHostErrorKind::StreamInvalidated, "Stream command channel closed"));
  pa_operation_unref(op);
  return {};
}

}  // namespace

std::expected<void, AudioHostError> HostInputStream::play() { return cork(*impl_, true); }
std::expected<void, AudioHostError> HostInputStream::pause() { return cork(*impl_, false); }

std::expected<void, AudioHostError> HostInputStream::set_fragment(std::chrono::milliseconds fragment) {
  Impl& impl = *impl_;
  PulseConnection::Lock lock(*impl.connection);
  if (impl.ended || !impl.stream || pa_stream_get_state(impl.stream) != PA_STREAM_READY)
    return std::unexpected(host_error(AudioHostErrorKind::StreamInvalidated, "Stream command channel closed"));
  // The buffer stays as it is; only the fragment changes (with
  // PA_STREAM_ADJUST_LATENCY the source's own latency follows it).
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  attr.maxlength = pa_stream_get_buffer_attr(impl.stream)->maxlength;
  attr.fragsize = impl.fragment_bytes(fragment, attr.maxlength);
  pa_operation* op = pa_stream_set_buffer_attr(impl.stream, &attr, nullptr, nullptr);
  if (!op)
    return std::unexpected(host_error(AudioHostErrorKind::StreamInvalidated, "Stream command channel closed"));
  pa_operation_unref(op);
  return {};
}

}  // namespace vumo::audio_host
