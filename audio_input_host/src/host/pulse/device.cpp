/*
 * Answers questions about input devices by asking the PulseAudio server over a short-lived
 * connection for each call. Default devices are handles without a name, resolved by the server at
 * the time of use, while endpoints carry their source name. default_microphone() treats a monitor
 * as no default input, and list_inputs() leaves monitors out in the same way. A listed device
 * keeps the format and description it was listed with.
 */
#include "audio_input_host/src/host/pulse/device.h"

#include "audio_input_host/src/host/pulse/connection.h"

#include <pulse/def.h>

namespace vumo::audio_host {
namespace {

// The connections of the device queries are short-lived; their event thread
// shows up under this name.
constexpr std::string_view kQueryThread = "audio_pulse_query";

AudioHostError default_not_found() {
  return host_error(AudioHostErrorKind::DeviceNotAvailable, "Default device not found");
}

// The current default source when it is a microphone.
std::expected<std::optional<PulseConnection::SourceFacts>, AudioHostError> default_microphone(
    const PulseConnection& connection) {
  auto facts = connection.source("@DEFAULT_SOURCE@");
  if (!facts) return std::unexpected(facts.error());
  // A monitor as default source gives the same empty result as having no default source, so
  // callers handle one case.
  if (*facts && (*facts)->is_monitor) return std::optional<PulseConnection::SourceFacts>();
  return facts;
}

}  // namespace

// Indexed by the enum's value, so the names must stay in enum order: F32 has the value 10 and
// names[10] is "F32". There is no range check, so a new format needs its name at the matching
// position.
std::string_view sample_format_name(HostSampleFormat format) {
  static constexpr std::string_view names[] = {"I8",  "I16", "I24", "I32", "I64",   "U8",     "U16",   "U24",
                                               "U32", "U64", "F32", "F64", "DsdU8", "DsdU16", "DsdU32"};
  return names[static_cast<std::size_t>(format)];
}

std::size_t bytes_per_sample(HostSampleFormat format) {
  switch (format) {
    case HostSampleFormat::I8:
    case HostSampleFormat::U8:
    case HostSampleFormat::DsdU8:
      return 1;
    case HostSampleFormat::I16:
    case HostSampleFormat::U16:
    case HostSampleFormat::DsdU16:
      return 2;
    case HostSampleFormat::I64:
    case HostSampleFormat::U64:
    case HostSampleFormat::F64:
      return 8;
    // Covers the 32-bit formats and also I24 and U24, which take a full 4-byte word.
    default:
      return 4;
  }
}

std::string HostDevice::record_target() const {
  switch (kind_) {
    case HostDeviceKind::DefaultInput:
      return "@DEFAULT_SOURCE@";
    case HostDeviceKind::DefaultOutput:
      return "@DEFAULT_MONITOR@";
    case HostDeviceKind::Endpoint:
      break;
  }
  return source_name_;
}

// An endpoint answers from its stored name without contacting the server. For the defaults, a
// failed connection is reported as "Default device not found", not with the connection's own
// error.
std::expected<std::string, AudioHostError> HostDevice::id(PulseLimits limits) const {
  if (kind_ == HostDeviceKind::Endpoint) return source_name_;
  auto connection = PulseConnection::open(kQueryThread, limits);
  if (!connection) return std::unexpected(default_not_found());
  if (kind_ == HostDeviceKind::DefaultOutput) {
    auto defaults = (*connection)->server_defaults();
    if (!defaults) return std::unexpected(defaults.error());
    if (defaults->sink.empty()) return std::unexpected(default_not_found());
    // The default output is identified by its sink name, which differs from the monitor name that
    // record_target() gives for recording it.
    return defaults->sink;
  }
  auto facts = default_microphone(**connection);
  if (!facts) return std::unexpected(facts.error());
  if (!*facts) return std::unexpected(default_not_found());
  return (*facts)->name;
}

std::optional<std::string> HostDevice::description(PulseLimits limits) const {
  if (kind_ == HostDeviceKind::Endpoint && !description_.empty()) return description_;
  // The listing asked already: a source without a description has none.
  if (listed_format_) return std::nullopt;
  auto connection = PulseConnection::open(kQueryThread, limits);
  if (!connection) return std::nullopt;
  auto facts = (*connection)->source(record_target());
  // A failed query, a missing source and an empty description all end as nullopt, so the caller
  // cannot tell them apart.
  if (!facts || !*facts || (*facts)->description.empty()) return std::nullopt;
  return (*facts)->description;
}

namespace {

// buffer_size stays nullopt, meaning unknown, because the source facts hold no buffer limits.
SupportedInputConfig input_config_of(const PulseConnection::SourceFacts& facts) {
  SupportedInputConfig config;
  config.channels = facts.channels;
  config.sample_rate = facts.rate;
  config.sample_format = HostSampleFormat::F32;
  return config;
}

}  // namespace

std::expected<SupportedInputConfig, AudioHostError> HostDevice::default_input_config(PulseLimits limits) const {
  // Checked first so that the default output is refused without opening a connection.
  if (!supports_input())
    return std::unexpected(host_error(AudioHostErrorKind::UnsupportedOperation, "Device does not support input"));
  auto connection = PulseConnection::open(kQueryThread, limits);
  if (!connection) return std::unexpected(with_context("Failed to get audio client", connection.error()));
  // Only the default input goes through the monitor filter; an endpoint is looked up by its name
  // as it stands.
  auto facts = kind_ == HostDeviceKind::DefaultInput ? default_microphone(**connection)
                                                     : (*connection)->source(source_name_);
  if (!facts) return std::unexpected(with_context("Failed to get source format", facts.error()));
  if (!*facts) {
    if (kind_ == HostDeviceKind::DefaultInput) return std::unexpected(default_not_found());
    return std::unexpected(with_context("Failed to get source format", host_error_from_pulse(PA_ERR_NOENTITY)));
  }
  return input_config_of(**facts);
}

// The facts just prove that a microphone is there and are then dropped. The returned handle
// follows later changes of the default.
std::optional<HostDevice> default_input_device(PulseLimits limits) {
  auto connection = PulseConnection::open(kQueryThread, limits);
  if (!connection) return std::nullopt;
  auto facts = default_microphone(**connection);
  if (!facts || !*facts) return std::nullopt;
  return HostDevice::default_input();
}

std::expected<InputListing, AudioHostError> list_inputs(PulseLimits limits) {
  constexpr std::string_view kContext = "Failed to enumerate audio endpoints";
  auto connection = PulseConnection::open(kQueryThread, limits);
  if (!connection) return std::unexpected(with_context(kContext, connection.error()));
  auto sources = (*connection)->sources();
  if (!sources) return std::unexpected(with_context(kContext, sources.error()));
  auto defaults = (*connection)->server_defaults();
  if (!defaults) return std::unexpected(with_context(kContext, defaults.error()));
  InputListing listing;
  for (auto& source : *sources) {
    // Skipping monitors before the default check keeps default_id within the listed devices: if
    // the default source is a monitor, default_id stays empty.
    if (source.is_monitor) continue;
    // Must come before the name is moved into the device below.
    if (source.name == defaults->source) listing.default_id = source.name;
    const SupportedInputConfig format = input_config_of(source);
    listing.devices.push_back(
        HostDevice::listed_endpoint(std::move(source.name), std::move(source.description), format));
  }
  return listing;
}

// Drops default_id; callers that need to mark the default use list_inputs() instead of asking the
// server twice.
std::expected<std::vector<HostDevice>, AudioHostError> audio_input_devices(PulseLimits limits) {
  auto listing = list_inputs(limits);
  if (!listing) return std::unexpected(listing.error());
  return std::move(listing->devices);
}

}  // namespace vumo::audio_host
