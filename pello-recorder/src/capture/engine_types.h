// The values that travel between a `Recorder` and its threads: the sink
// contract, the chunks a sink receives, how a recording ended, the commands
// of the delivery thread, and the engine's time limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "base/sync/channel.h"
#include "base/sync/clock.h"
#include "pello-recorder/src/recorder_error.h"

namespace vumo::recorder {

// One chunk as the sink sees it, borrowed for the duration of one call.
struct AudioChunk {
  // Interleaved samples, always channels x frames_per_chunk long.
  std::span<const float> samples;
  // Real frames in `samples`: frames_per_chunk, except in the last chunk of a
  // recording, whose remainder is zeros.
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
};

// What a recording hands its audio to.
//
// `on_chunk` runs on the delivery thread only, once per chunk, in capture
// order. It must return promptly: while it runs the capture ring fills and
// the watchdog counts a long stall as `SinkStalled`. An exception escaping it
// ends the recording for this sink (the stop reports `SinkPanicked`); the
// stream stays usable. A sink must not stop its own recorder.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void on_chunk(const AudioChunk& chunk) = 0;
};
using SinkPtr = std::unique_ptr<Sink>;

// How a recording ended.
struct Completed {};
struct SinkPanicked {
  std::string message;
};
using CaptureOutcome = std::variant<Completed, RecorderError, SinkPanicked>;

// Copies an outcome (a RecorderError is copied with clone()).
CaptureOutcome clone_outcome(const CaptureOutcome& outcome);

// The answer to a stop: the sink back, how the recording ended, and the
// frames the capture ring had no room for during it.
struct StopReply {
  SinkPtr sink;
  CaptureOutcome outcome = Completed{};
  std::uint64_t dropped_frames = 0;
};

// Commands of the delivery thread, served in order.
struct StartCommand {
  SinkPtr sink;
  Clock::time_point sent_at;
};
struct StopCommand {
  Sender<StopReply> reply;
};
struct ShutdownCommand {};
using EngineCommand = std::variant<StartCommand, StopCommand, ShutdownCommand>;

// The engine's time limits. The defaults are the application's; tests pass
// short ones.
struct RecorderTimings {
  std::chrono::nanoseconds open_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds close_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds delivery_join_timeout = std::chrono::seconds(1);
  std::chrono::nanoseconds no_audio_bound = std::chrono::seconds(10);
  std::chrono::nanoseconds stall_bound = std::chrono::seconds(5);
  std::chrono::nanoseconds sink_stall_bound = std::chrono::seconds(10);
  std::chrono::nanoseconds stop_wait_bound = std::chrono::seconds(2);
  std::chrono::nanoseconds stop_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds watchdog_tick = std::chrono::milliseconds(50);
  // While no recording runs the audio is thrown away, and an open
  // microphone would otherwise wake the program a hundred times a second:
  // the delivery thread then waits this long for a command before it
  // drains the ring (instead of 10 ms), and the watchdog checks this often
  // (instead of every `watchdog_tick`). Either thread is woken at once
  // when a recording starts. The idle tick stays well below `stall_bound`:
  // a gap that long between two checks counts as a system sleep.
  std::chrono::nanoseconds idle_delivery_wait = std::chrono::milliseconds(100);
  std::chrono::nanoseconds idle_watchdog_tick = std::chrono::milliseconds(500);
};

// Seconds with one decimal, as the engine's failure details write them.
std::string seconds_text(std::chrono::nanoseconds d);

// The channel deadline `d` from now; the far future (no deadline) when it
// cannot be represented.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds d);

}  // namespace vumo::recorder
