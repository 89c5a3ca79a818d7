// Live transcription: while a dictation records, a worker thread turns the
// audio into text as it arrives, so that little or nothing is left to decode
// at the stop.
//
//   options.live_worker = live::make_live_worker();    // at start-up
//   manager.start_stream();                             // dictation starts
//   ... the microphone's chunks reach the worker through the live feed ...
//   auto feed = manager.take_stream_worker();           // dictation stops
//   feed->sender.send(live::Finish{recorded_samples, reply});
//   LiveResult / nothing  ->  manager.transcribe(samples, start, transcript)
//
// The worker picks its mode from the loaded model: a model that streams gets
// an engine stream (every engine answer with text becomes one
// "stream-text-event" {"committed", "tentative"}); a model that takes
// neither streams nor long audio, with `long_form_chunking` on, gets its
// recording cut at silences and the closed chunks decoded while recording.
// Otherwise it serves its commands without a result, and the recording is
// transcribed in batch.
//
// Threads: the worker runs on its own thread; the stream callback runs on the
// engine thread and shares the statistics with the worker under one mutex,
// held for the whole callback, the event included.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/events/event_sink.h"
#include "base/sync/channel.h"
#include "base/sync/clock.h"
#include "managers/transcription/live_feed.h"
#include "managers/transcription/transcription_manager.h"

namespace vumo::transcription::live {

inline constexpr std::string_view kLiveLogTarget = "vumo_app_lib::managers::transcription::live";
inline constexpr std::string_view kStreamTextEvent = "stream-text-event";

// The payload of "stream-text-event".
struct StreamTextEvent {
  std::string committed;
  std::string tentative;
  bool operator==(const StreamTextEvent&) const = default;
};
// {"committed":...,"tentative":...}
std::string stream_text_event_json(const StreamTextEvent& event);

// What one engine stream has done so far.
struct LiveStreamStats {
  std::chrono::nanoseconds compute{};  // model compute of feeds and finalisation
  Clock::time_point last_perf_log;     // the last periodic statistics line
  std::uint64_t frames_fed = 0;
  std::uint64_t updates_emitted = 0;
  std::uint64_t samples_fed = 0;
  std::uint64_t input_received_ms = 0;
  std::uint64_t audio_committed_ms = 0;
  std::uint64_t buffered_ms = 0;
  std::uint32_t revision = 0;
};

struct SharedStreamStats {
  std::mutex mutex;
  LiveStreamStats stats;
};

// What the stream callback works with, built once per stream.
struct StreamCallbackState {
  EventSink* events = nullptr;
  const Clock* clock = nullptr;
  ResolvedLanguage language = ResolvedLanguage::unknown();
  settings::ChineseScript chinese_script{};
  std::shared_ptr<SharedStreamStats> stats;
};

// The stream callback: counts the update, emits its text (converted to the
// chosen Chinese script where that applies) and writes a statistics line at
// most every 5 seconds.
void emit_stream_text(const StreamCallbackState& state, const engine_supervisor::supervisor::LiveUpdate& update);

// Answers a worker's commands when no live mode runs: audio is dropped, a
// Finish is answered with no result.
void serve_without_stream(Receiver<LiveCommand>& commands);

// The body of the live worker thread.
void run_live_transcription(TranscriptionManager manager, Receiver<LiveCommand> commands,
                            std::shared_ptr<std::atomic<bool>> stop, LiveStreamClaim claim);

// The worker for `TranscriptionManagerOptions::live_worker`.
LiveWorker make_live_worker();

}  // namespace vumo::transcription::live
