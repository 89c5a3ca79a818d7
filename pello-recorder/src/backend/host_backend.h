// The capture engine's backend over the audio input host.
//
// `HostBackend` implements `AudioBackend` on an `InputHost`: the PulseAudio
// host in the application (`pulse_input_host`), a fake in tests. Opening a
// device resolves it (an id from the listing, or the server's default input)
// and reads its format; starting asks the host for a 500 ms buffer, builds
// the host stream for the device's sample format with the per-format glue
// below around the recorder's callbacks, and plays it.
//
// A stream hands its audio over in fragments of 20 ms while a recording runs
// (`kPromptFragment`) and of 100 ms between recordings (`kRelaxedFragment`),
// which spares an always-open microphone four of every five wake-ups.
//
// Device ids are the host identifier "pulseaudio", ":" and the source name.
// A listing, and the resolution of the device an open asks for, take one
// look at the server (`InputHost::input_listing`): a server that does not
// answer costs one connection's time limit, not one per device.
// Microphone consent is read from the system layer (which on Linux answers
// "missing" for every scope, so access counts as granted).
//
// Threads: as `AudioBackend` says. The backend holds no state of its own
// besides the host and the system layer it was given.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_input_host/host_error.h"
#include "audio_input_host/src/host/pulse/device.h"
#include "audio_input_host/src/host/pulse/stream.h"
#include "pello-recorder/src/backend/audio_backend.h"
#include "pello-recorder/src/recorder_error.h"
#include "platform/system/system_values.h"

namespace vumo::recorder {

// What the backend uses of the audio input host.
class InputHost {
 public:
  // A built host stream; capture runs until it is destroyed.
  class Stream {
   public:
    virtual ~Stream() = default;
    virtual std::expected<void, audio_host::AudioHostError> play() = 0;
    // Fragments of about this length from now on (HostInputStream::set_fragment).
    virtual std::expected<void, audio_host::AudioHostError> set_fragment(std::chrono::milliseconds fragment) = 0;
  };

  virtual ~InputHost() = default;
  // One look at the server: its input devices and which one is the default.
  virtual std::expected<audio_host::InputListing, audio_host::AudioHostError> input_listing() = 0;
  virtual std::expected<std::string, audio_host::AudioHostError> device_id(const audio_host::HostDevice& device) = 0;
  // The display name; nullopt when it cannot be read.
  virtual std::optional<std::string> device_name(const audio_host::HostDevice& device) = 0;
  virtual std::expected<audio_host::SupportedInputConfig, audio_host::AudioHostError> default_input_config(
      const audio_host::HostDevice& device) = 0;
  virtual std::expected<std::unique_ptr<Stream>, audio_host::AudioHostError> build_input_stream(
      const audio_host::HostDevice& device, const audio_host::HostStreamConfig& config,
      audio_host::HostSampleFormat format, audio_host::DataCallback data, audio_host::ErrorCallback error) = 0;
};

inline constexpr std::chrono::milliseconds kPromptFragment{20};
inline constexpr std::chrono::milliseconds kRelaxedFragment{100};

// The PulseAudio input host; every wait on the server within `limits`.
std::shared_ptr<InputHost> pulse_input_host(audio_host::PulseLimits limits = {});

// The backend's display name in device records.
inline constexpr std::string_view kBackendName = "PulseAudio";

// Per-format glue between the host and the recorder's callbacks.
namespace host_glue {

// The host format a stream of `format` is built with (same name).
audio_host::HostSampleFormat host_format_of(SampleFormat format);
// The tag of a host format; nullopt for the DSD formats.
std::optional<SampleFormat> tag_of(audio_host::HostSampleFormat format);

// The host data callback of a stream built for `format`: each packet reaches
// `on_data` as a SampleBuffer of that tag. A packet of another format is not
// passed on; `on_error` gets "host supplied incorrect sample type".
audio_host::DataCallback data_adapter(SampleFormat format, std::shared_ptr<DataCallback> on_data,
                                      std::shared_ptr<ErrorCallback> on_error);
// The host error callback: classifies each error (host_error_to_backend_error)
// and passes it on.
audio_host::ErrorCallback error_adapter(std::shared_ptr<ErrorCallback> on_error);

}  // namespace host_glue

// Microphone consent from the three stored consent texts: Allowed when the
// system keeps none at all (no consent store, as on Linux); otherwise Denied
// when any is exactly "Deny", Allowed when all three are exactly "Allow",
// else Unknown.
MicrophonePermission microphone_permission_from(platform::SystemValues& system);

class HostBackend final : public AudioBackend {
 public:
  // `system` (the process-wide system layer in the application) outlives
  // the backend.
  HostBackend(std::shared_ptr<InputHost> host, platform::SystemValues& system);

  std::expected<std::vector<InputDevice>, BackendError> devices() override;
  std::expected<std::unique_ptr<PendingStream>, BackendError> open(
      const std::optional<std::string>& device_id) override;
  MicrophonePermission microphone_permission() override;
  bool checks_permission_after_open() const override { return false; }

  // One listed device with its host handle.
  struct Enumerated {
    InputDevice record;
    audio_host::HostDevice device;
  };
  struct Enumeration {
    std::vector<Enumerated> devices;
    // The endpoint id of the server's default input, when it has one.
    std::optional<std::string> default_id;
  };
  // The listing: every input device, with channel counts when asked.
  std::expected<Enumeration, BackendError> enumerate_input_devices(bool with_channels);

 private:
  std::shared_ptr<InputHost> host_;
  platform::SystemValues* system_;
};

// The process-wide backend: one HostBackend over the PulseAudio host and the
// system layer, made on first use and shared by every caller.
std::shared_ptr<AudioBackend> process_audio_backend();

// The input devices the user can choose from, in the server's order, with
// their channel counts; a listing failure as a RecorderError without device.
std::expected<std::vector<InputDevice>, RecorderError> list_input_devices(AudioBackend& backend);
std::expected<std::vector<InputDevice>, RecorderError> list_input_devices();

}  // namespace vumo::recorder
