// The system's sound outputs: the list of output devices and the playing of
// one sound on one of them.
//
//   auto output = vumo::platform::make_pulse_sound_output();
//   auto devices = output->list_output_devices();          // names to show
//   output->play(devices->at(0).id, {44100, 1}, 0.5f, source);  // blocks to the end
//
// On Linux the devices are PulseAudio sinks (PipeWire serves the same
// protocol): `id` is the sink's name, `name` its description, the text the
// user sees and the settings store. A server is never autospawned; one that
// cannot be reached is an error of the call.
//
// Thread safety: every call may be made from any thread and blocks it; calls
// share no state, so sounds may overlap (each plays on a stream of its own
// and the server mixes them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vumo::platform {

struct OutputDevice {
  std::string id;    // the key `play` takes
  std::string name;  // the name shown to the user
  bool operator==(const OutputDevice&) const = default;
};

// The layout of the frames a sound delivers: 32-bit float, interleaved.
struct PlaybackFormat {
  std::uint32_t rate = 44100;
  std::uint16_t channels = 1;
};

// Fills the front of `out` (a whole number of frames) with the next frames
// of the sound: the number of frames written, 0 at the end of the sound, or
// an error text that ends the play. Called on the playing thread.
using FrameSource = std::function<std::expected<std::size_t, std::string>(std::span<float> out)>;

class SoundOutput {
 public:
  virtual ~SoundOutput() = default;

  // The output devices the system has now, in the system's order.
  virtual std::expected<std::vector<OutputDevice>, std::string> list_output_devices() = 0;

  // Plays the frames `source` delivers on the device `device_id` (the
  // system's default output device when absent), each sample multiplied by
  // `volume` (1 leaves it unchanged, 0 silences it, above 1 amplifies), and
  // returns once the sound has played to its end. The system converts the
  // rate and channel count to the device's. Errors: the server cannot be
  // reached, no such device (or no default one), the stream fails or is
  // removed while playing, or `source` fails.
  virtual std::expected<void, std::string> play(const std::optional<std::string>& device_id, PlaybackFormat format,
                                                float volume, const FrameSource& source) = 0;
};

// The PulseAudio implementation.
std::unique_ptr<SoundOutput> make_pulse_sound_output();

}  // namespace vumo::platform
