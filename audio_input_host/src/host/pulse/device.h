// Input devices of the PulseAudio host.
//
// An endpoint is a PulseAudio source; monitor sources (the loopback of an
// output) are not microphones and are never listed. An endpoint's id is the
// source name, its display name the source's description. The default input
// is the server's default source, looked up anew at each use, so a handle of
// kind DefaultInput never pins the source that was the default when it was
// made. The format a device offers is its source's rate and channel count as
// 32-bit float: streams always ask the server for float at that rate and
// channel count and let it convert.
//
// Every operation opens its own short connection to the server and blocks
// until the answer comes, each wait at most as long as `limits` allows; any
// thread may call them, except a connection's own event thread. A listing
// asks everything it reports on one connection, so a server that does not
// answer costs one connection's limits, not one per device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_input_host/src/host/pulse/pulse_error.h"
#include "audio_input_host/src/host/pulse/pulse_limits.h"

namespace vumo::audio_host {

// The host identifier; a device's full identity is this, ":" and its id.
inline constexpr std::string_view kHostIdentifier = "pulseaudio";

enum class HostDeviceKind : std::uint8_t { DefaultOutput, DefaultInput, Endpoint };

enum class HostSampleFormat : std::uint8_t {
  I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32,
};

// "I8", "F32", "DsdU8", ...
std::string_view sample_format_name(HostSampleFormat format);
// 1, 2, 4 or 8 (24-bit samples sit in 32-bit words).
std::size_t bytes_per_sample(HostSampleFormat format);

// Buffer lengths in frames that a device allows; nullopt when unknown.
struct BufferRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
};

struct SupportedInputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::optional<BufferRange> buffer_size;
  HostSampleFormat sample_format = HostSampleFormat::F32;
};

class HostDevice {
 public:
  static HostDevice default_input() { return HostDevice(HostDeviceKind::DefaultInput, {}, {}); }
  static HostDevice default_output() { return HostDevice(HostDeviceKind::DefaultOutput, {}, {}); }
  // One source, by name; `description` is its display name as listed.
  static HostDevice endpoint(std::string source_name, std::string description) {
    return HostDevice(HostDeviceKind::Endpoint, std::move(source_name), std::move(description));
  }
  // One source as a listing saw it: its display name and its format then.
  static HostDevice listed_endpoint(std::string source_name, std::string description, SupportedInputConfig format) {
    HostDevice device(HostDeviceKind::Endpoint, std::move(source_name), std::move(description));
    device.listed_format_ = format;
    return device;
  }

  HostDeviceKind kind() const { return kind_; }
  // False only for the default output.
  bool supports_input() const { return kind_ != HostDeviceKind::DefaultOutput; }

  // The endpoint id: the source name (for the default input, the current
  // default source's). DeviceNotAvailable "Default device not found" when
  // there is no default source.
  std::expected<std::string, AudioHostError> id(PulseLimits limits = {}) const;
  // The display name: the source's description, nullopt when it has none
  // or cannot be read. A listed device answers from its listing.
  std::optional<std::string> description(PulseLimits limits = {}) const;
  // The source's rate and channel count as F32. Fails with
  // UnsupportedOperation "Device does not support input" for the default
  // output, and with DeviceNotAvailable when the source is gone.
  std::expected<SupportedInputConfig, AudioHostError> default_input_config(PulseLimits limits = {}) const;
  // The format the listing that made this device saw; nullopt for a
  // device that did not come from a listing.
  const std::optional<SupportedInputConfig>& listed_format() const { return listed_format_; }

  // What the server is asked to record from: the source name, or the
  // server's own names for its defaults.
  std::string record_target() const;

 private:
  HostDevice(HostDeviceKind kind, std::string source_name, std::string description)
      : kind_(kind), source_name_(std::move(source_name)), description_(std::move(description)) {}

  HostDeviceKind kind_;
  std::string source_name_;
  std::string description_;
  std::optional<SupportedInputConfig> listed_format_;
};

// The default input device, or nullopt when the server has no default
// source that is a microphone (or no server is reachable).
std::optional<HostDevice> default_input_device(PulseLimits limits = {});

// What one look at the server finds, on one connection: the input devices
// (every source that is not a monitor, listed with its format), in the
// server's order, and which of them is the default.
struct InputListing {
  std::vector<HostDevice> devices;
  // The default source's name, when it is one of `devices`.
  std::optional<std::string> default_id;
};
std::expected<InputListing, AudioHostError> list_inputs(PulseLimits limits = {});

// The input devices of `list_inputs`.
std::expected<std::vector<HostDevice>, AudioHostError> audio_input_devices(PulseLimits limits = {});

}  // namespace vumo::audio_host
