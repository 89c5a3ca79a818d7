// The slot through which recorded audio reaches a running live stream.
//
// The live worker installs its feed (its command sender and its stop flag)
// and sets `active`; the audio delivery thread then hands every chunk to it
// through `live_feed_callback`. With no live stream the callback costs one
// atomic load.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/sync/channel.h"
#include "managers/transcription/transcription_types.h"

namespace vumo::transcription {

// The live worker's one answer to Finish.
using LiveResult = std::expected<RawTranscript, TranscribeError>;

namespace live {
struct Audio {
  std::vector<float> samples;  // 16 kHz mono
};
// The recording ended with `total_samples`; the worker answers at most once
// on `reply`. No answer (the channel closes) means: transcribe in batch.
struct Finish {
  std::size_t total_samples = 0;
  Sender<LiveResult> reply;
};
// Stop without an answer.
struct End {};
}  // namespace live

using LiveCommand = std::variant<live::Audio, live::Finish, live::End>;

// A running live worker as the rest of the system holds it.
struct LiveFeed {
  Sender<LiveCommand> sender;
  std::shared_ptr<std::atomic<bool>> stop;
};

struct LiveFeedSlot {
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex;
  std::optional<LiveFeed> feed;
};

// Hands a copy of `chunk` to the installed feed while `active` is set; a
// worker that has gone is ignored. Never blocks on the worker.
void live_feed_callback(LiveFeedSlot& slot, std::span<const float> chunk);

}  // namespace vumo::transcription
