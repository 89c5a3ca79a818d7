/*
 * Checks a freshly opened device against the configuration, builds the parts that carry its audio,
 * and starts it last. The two callbacks take the ring's writing end and the event sender with
 * them, while the reading end, the pipeline and the active stream go back to the caller. A failed
 * check returns before the start, so no callback has been handed over by then. The shared state
 * learns the device before the checks and the start time only after a successful start.
 */
#include "pello-recorder/src/capture/open_stream.h"

#include <fmt/core.h>

#include "pello-recorder/src/backend/error_classification.h"
#include "pello-recorder/src/capture/transport.h"

namespace vumo::recorder {

std::expected<OpenedStream, RecorderError> open_capture_stream(AudioBackend& backend, const RecorderConfig& config,
                                                               const std::shared_ptr<CaptureShared>& shared,
                                                               Sender<DeviceEvent> events,
                                                               std::chrono::nanoseconds stop_callback_bound) {
  auto fail = [&](RecorderErrorKind kind, std::string detail) {
    return std::unexpected(shared->error(kind).with_detail(std::move(detail)));
  };

  auto pending = backend.open(config.device_id);
  if (!pending) return std::unexpected(recorder_error_from_backend(pending.error(), std::nullopt));

  InputDevice device = (*pending)->identity();
  // Must come before the checks: `fail` builds its errors from `shared`, which can then name the
  // device, as in "Desk Mic (PulseAudio) has no such channel". When the open itself fails there is
  // no device to name yet.
  shared->offer_device(device);

  if (backend.checks_permission_after_open() &&
      backend.microphone_permission() == MicrophonePermission::Denied) {
    return std::unexpected(attach_permission_hint(shared->error(RecorderErrorKind::PermissionDenied)));
  }

  const StreamFormat format = (*pending)->format();
  const std::uint32_t device_rate = format.sample_rate;
  const std::uint16_t device_channels = format.channels;
  if (device_rate == 0 || device_channels == 0) {
    return fail(RecorderErrorKind::Backend,
                fmt::format("the device reports {} channels at {} Hz", device_channels, device_rate));
  }

  std::uint16_t output_channels = 1;
  switch (config.channels.mode) {
    case ChannelSelection::Mode::AllChannels: output_channels = device_channels; break;
    case ChannelSelection::Mode::AverageAll: output_channels = 1; break;
    case ChannelSelection::Mode::Channel:
      if (config.channels.index >= device_channels) {
        return fail(RecorderErrorKind::InvalidChannel,
                    fmt::format("channel {} requested; the device has {} (numbered from 0)", config.channels.index,
                                device_channels));
      }
      output_channels = 1;
      break;
  }

  const std::uint32_t output_rate = config.sample_rate.value_or(device_rate);
  // Rounds 10 ms to the nearest frame: 44100 Hz gives 44150 / 100 = 441, 22050 Hz gives 221. Below
  // 50 Hz the division yields 0, which the max lifts to 1.
  const std::uint64_t frames_per_chunk =
      config.frames_per_chunk.value_or(std::max<std::uint64_t>(1, (std::uint64_t{output_rate} + 50) / 100));
  if (frames_per_chunk > 10 * std::uint64_t{output_rate}) {
    return fail(RecorderErrorKind::UnsupportedFormat,
                fmt::format("frames_per_chunk {} is more than {} s at {} Hz", frames_per_chunk, 10, output_rate));
  }

  auto pipeline = make_chunk_resampler(device_rate, output_rate, output_channels, frames_per_chunk);
  if (!pipeline) {
    return fail(RecorderErrorKind::UnsupportedFormat,
                fmt::format("cannot resample {} Hz to {} Hz: {}", device_rate, output_rate, pipeline.error()));
  }

  // Two seconds of samples at the device rate, counted after channel selection and before
  // resampling: 48000 Hz averaged to mono takes 2 x 48000 x 1 = 96000.
  auto [producer, consumer] = make_capture_ring(2 * std::size_t{device_rate} * output_channels);

  DataCallback on_data = TransportWriter(config.channels, std::move(producer), shared, device_channels);
  ErrorCallback on_error = TransportErrorHandler(std::move(events), shared);

  Clock& clock = shared->clock();
  const auto start_called = clock.now();
  std::unique_ptr<PendingStream> owned = std::move(*pending);
  auto active = std::move(*owned).start(std::move(on_data), std::move(on_error));
  // `start` was called on an rvalue, so the pending stream is spent. It is destroyed before the
  // result is looked at, on success and failure alike.
  owned.reset();
  if (!active) return std::unexpected(recorder_error_from_backend(active.error(), device));

  const auto started = clock.now();
  shared->offer_stream_started(started);
  if (log::enabled(log::Level::Debug, kEngineLogTarget)) {
    log::debug(kEngineLogTarget, "stream built and started in {}",
               format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(started - start_called)));
  }

  return OpenedStream{std::move(*active), std::move(device), device_rate, device_channels, output_rate,
                      output_channels,    frames_per_chunk,  std::move(*pipeline), stop_callback_bound,
                      std::move(consumer)};
}

}  // namespace vumo::recorder
