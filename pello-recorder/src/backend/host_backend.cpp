/*
 * Connects the recorder's callbacks to an audio input host and turns host failures into backend
 * errors. One enumeration serves both listing and opening: it pairs each device record with its
 * host handle, and open passes the chosen pair with its format to a pending stream. Starting that
 * stream wraps the callbacks in adapters, builds the host stream, plays it and gives it to the
 * active stream, whose destruction ends the capture. The functions at the end share one backend
 * for the process and report listing failures as recorder errors.
 */
#include "pello-recorder/src/backend/host_backend.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <utility>

#include "base/log/log.h"
#include "pello-recorder/src/backend/error_classification.h"

namespace vumo::recorder {
namespace {

using audio_host::AudioHostError;
using audio_host::AudioHostErrorKind;
using audio_host::HostDevice;
using audio_host::HostSampleFormat;

constexpr std::string_view kLogTarget = "pello_recorder::backend";

// Uses the steady clock, so a change of the wall clock cannot distort the figure. One and a half
// milliseconds reads as "1.500ms".
std::string elapsed_text(std::chrono::steady_clock::time_point since) {
  const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - since;
  return fmt::format("{:.3f}ms", ms.count());
}

// Gives the form that device records carry and open() compares against. The host itself and
// default_id use the bare endpoint ID, so the two forms must not be compared with each other.
std::string full_id(std::string_view endpoint_id) {
  return std::string(audio_host::kHostIdentifier) + ":" + std::string(endpoint_id);
}

// The PulseAudio host behind the backend's interface.
class PulseInputHost final : public InputHost {
 public:
  explicit PulseInputHost(audio_host::PulseLimits limits) : limits_(limits) {}

  // Owns the host stream and forwards to it, so destroying this object destroys the host stream as
  // well.
  class PulseStream final : public Stream {
   public:
    explicit PulseStream(std::unique_ptr<audio_host::HostInputStream> stream) : stream_(std::move(stream)) {}
    std::expected<void, AudioHostError> play() override { return stream_->play(); }
    std::expected<void, AudioHostError> set_fragment(std::chrono::milliseconds fragment) override {
      return stream_->set_fragment(fragment);
    }

   private:
    std::unique_ptr<audio_host::HostInputStream> stream_;
  };

  std::expected<audio_host::InputListing, AudioHostError> input_listing() override {
    return audio_host::list_inputs(limits_);
  }
  std::expected<std::string, AudioHostError> device_id(const HostDevice& device) override {
    return device.id(limits_);
  }
  std::optional<std::string> device_name(const HostDevice& device) override { return device.description(limits_); }
  std::expected<audio_host::SupportedInputConfig, AudioHostError> default_input_config(
      const HostDevice& device) override {
    return device.default_input_config(limits_);
  }
  std::expected<std::unique_ptr<Stream>, AudioHostError> build_input_stream(
      const HostDevice& device, const audio_host::HostStreamConfig& config, HostSampleFormat format,
      audio_host::DataCallback data, audio_host::ErrorCallback error) override {
    auto stream =
        audio_host::HostInputStream::build(device, config, format, std::move(data), std::move(error), limits_);
    if (!stream) return std::unexpected(stream.error());
    return std::make_unique<PulseStream>(std::move(*stream));
  }

 private:
  // Handed to each listing, ID, name, config and build call; play and set_fragment take no limits.
  audio_host::PulseLimits limits_;
};

class HostActiveStream final : public ActiveStream {
 public:
  explicit HostActiveStream(std::unique_ptr<InputHost::Stream> stream) : stream_(std::move(stream)) {}
  // The host reports its failures through the error callback; nothing to
  // poll and nothing to activate when a recording starts or stops.
  void set_recording_active(bool) override {}
  void set_pace(CapturePace pace) override {
    // Prompt asks for 20 ms, about 50 deliveries a second; any other pace asks for 100 ms, about
    // 10 a second.
    const auto fragment = pace == CapturePace::Prompt ? kPromptFragment : kRelaxedFragment;
    // A refused change leaves the fragments as they were: the audio still
    // comes, only sooner or later than asked.
    if (auto set = stream_->set_fragment(fragment); !set) {
      log::debug(kLogTarget, "capture fragments of {} ms refused: {}", fragment.count(),
                 set.error().display());
    }
  }
  std::expected<void, BackendError> check() override { return {}; }

 private:
  std::unique_ptr<InputHost::Stream> stream_;
};

// An opened device that is not capturing yet. It shares ownership of the host, so it can still be
// started after the backend that opened it is gone.
class HostPendingStream final : public PendingStream {
 public:
  HostPendingStream(std::shared_ptr<InputHost> host, HostDevice device, InputDevice record, StreamFormat format)
      : host_(std::move(host)), device_(std::move(device)), record_(std::move(record)), format_(format) {}

  const InputDevice& identity() const override { return record_; }
  StreamFormat format() const override { return format_; }

  // Callable only on an rvalue, because a start uses the pending stream up: the caller writes
  // std::move(*pending).start(...). The callbacks are moved in as well, so after a failure the
  // caller has to supply new ones.
  std::expected<std::unique_ptr<ActiveStream>, BackendError> start(DataCallback on_data,
                                                                  ErrorCallback on_error) && override {
    // Half a second at the device's own rate.
    const std::uint32_t frames = format_.sample_rate / 2;
    log::debug(kLogTarget, "requesting {}-frame (500 ms) capture buffer from PulseAudio", frames);
    audio_host::HostStreamConfig config;
    config.channels = format_.channels;
    config.sample_rate = format_.sample_rate;
    // Counted in frames, so the channel count does not enter: 48000 Hz gives 24000 and 44100 Hz
    // gives 22050. The integer division drops a half frame, so 11025 Hz gives 5512.
    config.fixed_frames = frames;
    // Capture begins with the short fragments and keeps them until set_pace asks for others.
    config.fragment = kPromptFragment;

    // Both callbacks go behind shared pointers because the data adapter and the error adapter each
    // need the error callback: the first reports packets of the wrong format through it, the
    // second the host's own errors.
    auto data = std::make_shared<DataCallback>(std::move(on_data));
    auto error = std::make_shared<ErrorCallback>(std::move(on_error));
    const auto build_begun = std::chrono::steady_clock::now();
    auto stream = host_->build_input_stream(device_, config, host_glue::host_format_of(format_.sample_format),
                                            host_glue::data_adapter(format_.sample_format, data, error),
                                            host_glue::error_adapter(error));
    if (!stream) return std::unexpected(backend_error_from_host("Failed to build input stream", stream.error()));
    // Taken before play() so that the two times stay separate in the log line below.
    const std::string build_time = elapsed_text(build_begun);
    const auto play_begun = std::chrono::steady_clock::now();
    // On failure the local stream is destroyed on return, so a stream that was built but could not
    // play does not linger.
    if (auto played = (*stream)->play(); !played) {
      return std::unexpected(backend_error_from_host("Failed to start microphone stream", played.error()));
    }
    log::debug(kLogTarget, "build_stream={} play={}", build_time, elapsed_text(play_begun));
    return std::make_unique<HostActiveStream>(std::move(*stream));
  }

 private:
  std::shared_ptr<InputHost> host_;
  HostDevice device_;
  InputDevice record_;
  StreamFormat format_;
};

}  // namespace

std::shared_ptr<InputHost> pulse_input_host(audio_host::PulseLimits limits) {
  return std::make_shared<PulseInputHost>(limits);
}

namespace host_glue {

// The switch has no default label, so a compiler can point out an enumerator added to SampleFormat
// later. The return after it is reached only by a value that is none of the enumerators.
HostSampleFormat host_format_of(SampleFormat format) {
  switch (format) {
    case SampleFormat::U8: return HostSampleFormat::U8;
    case SampleFormat::I8: return HostSampleFormat::I8;
    case SampleFormat::U16: return HostSampleFormat::U16;
    case SampleFormat::I16: return HostSampleFormat::I16;
    case SampleFormat::U24: return HostSampleFormat::U24;
    case SampleFormat::I24: return HostSampleFormat::I24;
    case SampleFormat::U32: return HostSampleFormat::U32;
    case SampleFormat::I32: return HostSampleFormat::I32;
    case SampleFormat::U64: return HostSampleFormat::U64;
    case SampleFormat::I64: return HostSampleFormat::I64;
    case SampleFormat::F32: return HostSampleFormat::F32;
    case SampleFormat::F64: return HostSampleFormat::F64;
  }
  return HostSampleFormat::F32;
}

// The reverse of host_format_of for the formats the recorder has a tag for. A nullopt here makes
// open() fail with BadConfig before any stream is built.
std::optional<SampleFormat> tag_of(HostSampleFormat format) {
  switch (format) {
    case HostSampleFormat::U8: return SampleFormat::U8;
    case HostSampleFormat::I8: return SampleFormat::I8;
    case HostSampleFormat::U16: return SampleFormat::U16;
    case HostSampleFormat::I16: return SampleFormat::I16;
    case HostSampleFormat::U24: return SampleFormat::U24;
    case HostSampleFormat::I24: return SampleFormat::I24;
    case HostSampleFormat::U32: return SampleFormat::U32;
    case HostSampleFormat::I32: return SampleFormat::I32;
    case HostSampleFormat::U64: return SampleFormat::U64;
    case HostSampleFormat::I64: return SampleFormat::I64;
    case HostSampleFormat::F32: return SampleFormat::F32;
    case HostSampleFormat::F64: return SampleFormat::F64;
    case HostSampleFormat::DsdU8:
    case HostSampleFormat::DsdU16:
    case HostSampleFormat::DsdU32:
      return std::nullopt;
  }
  return std::nullopt;
}

audio_host::DataCallback data_adapter(SampleFormat format, std::shared_ptr<DataCallback> on_data,
                                      std::shared_ptr<ErrorCallback> on_error) {
  // Worked out once when the adapter is made, so each packet costs only one comparison.
  const HostSampleFormat expected = host_format_of(format);
  return [format, expected, on_data = std::move(on_data), on_error = std::move(on_error)](
             const audio_host::CapturedData& packet, const audio_host::CaptureTimestamp&) {
    // The buffer below is labelled with the format the stream was built for, not the packet's own.
    // Without this check, I16 data on an F32 stream would be read as floats. The error is reported
    // again for each packet that does not match.
    if (packet.format != expected) {
      (*on_error)(BackendError{"host supplied incorrect sample type", BackendErrorKind::Unclassified});
      return;
    }
    (*on_data)(SampleBuffer{format, packet.data, packet.samples});
  };
}

audio_host::ErrorCallback error_adapter(std::shared_ptr<ErrorCallback> on_error) {
  // The shared pointer keeps the recorder's callback alive as long as the host holds this adapter.
  return [on_error = std::move(on_error)](AudioHostError error) { (*on_error)(host_error_to_backend_error(error)); };
}

}  // namespace host_glue

MicrophonePermission microphone_permission_from(platform::SystemValues& system) {
  using platform::ConsentScope;
  const std::optional<std::string> values[] = {system.microphone_consent(ConsentScope::Machine),
                                               system.microphone_consent(ConsentScope::User),
                                               system.microphone_consent(ConsentScope::DesktopApps)};
  // A desktop without any consent store (Linux) gates no microphone: it
  // answers as a system on which access was granted.
  if (!values[0] && !values[1] && !values[2]) return MicrophonePermission::Allowed;
  // Allowed can only be settled after the loop, since a later "Deny" overrides everything before
  // it. Allow, missing, Allow gives Unknown, while Allow, missing, Deny gives Denied. A missing
  // value equals neither text, so it only rules out Allowed.
  bool all_allow = true;
  for (const auto& value : values) {
    if (value == "Deny") return MicrophonePermission::Denied;
    if (value != "Allow") all_allow = false;
  }
  return all_allow ? MicrophonePermission::Allowed : MicrophonePermission::Unknown;
}

HostBackend::HostBackend(std::shared_ptr<InputHost> host, platform::SystemValues& system)
    : host_(std::move(host)), system_(&system) {}

MicrophonePermission HostBackend::microphone_permission() { return microphone_permission_from(*system_); }

// Makes one listing call, then asks the host for each device's name and ID. A failed listing fails
// the whole call, but a name, ID or channel count that cannot be read only leaves that record less
// complete. The order of the listing is kept.
std::expected<HostBackend::Enumeration, BackendError> HostBackend::enumerate_input_devices(bool with_channels) {
  auto listing = host_->input_listing();
  if (!listing) return std::unexpected(host_error_to_backend_error(listing.error()));

  Enumeration listed;
  // Moved out of the listing here, so the loop below has to read the default from `listed`.
  listed.default_id = std::move(listing->default_id);
  std::map<std::string, std::uint32_t> occurrences;
  for (auto& device : listing->devices) {
    InputDevice record;
    record.name = host_->device_name(device).value_or("Unknown");
    // Numbers devices of the same name from 0 in listing order: two called "USB Mic" get 0 and 1.
    // Devices whose name cannot be read share "Unknown" and are counted together.
    record.occurrence = occurrences[record.name]++;
    if (auto id = host_->device_id(device)) {
      record.id = full_id(*id);
      record.id_is_stable = true;
      // Compares bare endpoint IDs, without the host prefix. With no default on the server, no
      // device is marked.
      record.is_default = listed.default_id && *id == *listed.default_id;
    } else {
      // The occurrence keeps devices of the same name apart: the second "USB Mic" becomes "USB
      // Mic#1". That number depends on the listing order, so it may name another device after one
      // is plugged in or removed, and the ID is not marked stable.
      record.id = fmt::format("{}#{}", record.name, record.occurrence);
    }
    record.backend = std::string(kBackendName);
    if (with_channels) {
      // The format from the listing is preferred, as it needs no further call to the host. If
      // neither source answers, the channel count stays at its initial value and the device is
      // still listed.
      if (const auto& format = device.listed_format()) {
        record.channels = format->channels;
      } else if (auto config = host_->default_input_config(device)) {
        record.channels = config->channels;
      }
    }
    // The handle is moved last, because the name, ID and config calls above still need it.
    listed.devices.push_back(Enumerated{std::move(record), std::move(device)});
  }
  return listed;
}

std::expected<std::vector<InputDevice>, BackendError> HostBackend::devices() {
  auto listed = enumerate_input_devices(true);
  if (!listed) return std::unexpected(listed.error());
  std::vector<InputDevice> records;
  for (auto& entry : listed->devices) records.push_back(std::move(entry.record));
  return records;
}

std::expected<std::unique_ptr<PendingStream>, BackendError> HostBackend::open(
    const std::optional<std::string>& device_id) {
  const auto resolve_begun = std::chrono::steady_clock::now();
  // Channel counts are skipped here, since only the chosen device needs one and it is filled in
  // below from its config.
  auto listed = enumerate_input_devices(false);
  if (!listed) return std::unexpected(listed.error());
  std::optional<Enumerated> chosen;
  if (device_id) {
    for (auto& entry : listed->devices) {
      // Compares the whole record ID, so both prefixed IDs and the "name#number" form can be
      // opened. The first match wins.
      if (entry.record.id == *device_id) {
        chosen.emplace(std::move(entry));
        break;
      }
    }
    if (!chosen)
      return std::unexpected(BackendError{"No input device with ID " + *device_id, BackendErrorKind::NoDevice});
  } else {
    const std::optional<std::string>& endpoint_id = listed->default_id;
    // No default at all is an error, unlike a default that is merely absent from the listed
    // devices, which is handled below.
    if (!endpoint_id) return std::unexpected(BackendError{"No input device found", BackendErrorKind::NoDevice});
    // Bind to the listed source that is the default now.
    for (auto& entry : listed->devices) {
      // Asks for the bare ID again, because the record holds the prefixed one and the server's
      // default is bare. A device whose ID cannot be read is passed over.
      auto id = host_->device_id(entry.device);
      if (id && *id == *endpoint_id) {
        chosen.emplace(std::move(entry));
        break;
      }
    }
    // The server names a default that matched no listed device, so the host's own default input
    // handle is used with a record made by hand. An empty endpoint ID gives an empty record ID
    // that is not marked stable; otherwise the ID gets the usual prefix.
    if (!chosen) {
      HostDevice fallback = HostDevice::default_input();
      InputDevice record;
      record.id = endpoint_id->empty() ? std::string() : full_id(*endpoint_id);
      record.name = host_->device_name(fallback).value_or("Unknown");
      record.backend = std::string(kBackendName);
      record.is_default = true;
      record.id_is_stable = !endpoint_id->empty();
      chosen.emplace(Enumerated{std::move(record), std::move(fallback)});
    }
  }
  log::debug(kLogTarget, "resolve_device={}", elapsed_text(resolve_begun));

  const auto config_begun = std::chrono::steady_clock::now();
  // The listing read the format a moment ago; only a device it did not
  // report is asked again.
  std::expected<audio_host::SupportedInputConfig, AudioHostError> config =
      chosen->device.listed_format() ? *chosen->device.listed_format()
                                     : host_->default_input_config(chosen->device);
  if (!config) return std::unexpected(backend_error_from_host("Failed to fetch preferred config", config.error()));
  log::debug(kLogTarget, "fetch_config={}", elapsed_text(config_begun));
  // A device that delivers a DSD format is refused here, with the format's name in the message.
  const auto tag = host_glue::tag_of(config->sample_format);
  if (!tag) {
    return std::unexpected(BackendError{
        "Unsupported sample format: " + std::string(audio_host::sample_format_name(config->sample_format)),
        BackendErrorKind::BadConfig});
  }
  // Set from the same config as the format, so the pending stream's identity() and format() agree
  // on the channels.
  chosen->record.channels = config->channels;
  const StreamFormat format{config->sample_rate, config->channels, *tag};
  return std::make_unique<HostPendingStream>(host_, std::move(chosen->device), std::move(chosen->record), format);
}

}  // namespace vumo::recorder

namespace vumo::recorder {

std::shared_ptr<AudioBackend> process_audio_backend() {
  // C++ initialises a local static once even when several threads arrive together, so concurrent
  // first callers share one backend.
  static const std::shared_ptr<AudioBackend> backend =
      std::make_shared<HostBackend>(pulse_input_host(), platform::system_values());
  return backend;
}

std::expected<std::vector<InputDevice>, RecorderError> list_input_devices(AudioBackend& backend) {
  auto devices = backend.devices();
  // No particular device was asked for, so there is none to name in the error.
  if (!devices) return std::unexpected(recorder_error_from_backend(devices.error(), std::nullopt));
  // The two expected types differ in their error, so the list is unwrapped and moved into the new
  // result.
  return std::move(*devices);
}

std::expected<std::vector<InputDevice>, RecorderError> list_input_devices() {
  const auto backend = process_audio_backend();
  return list_input_devices(*backend);
}

}  // namespace vumo::recorder
