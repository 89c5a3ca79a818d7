// The pipeline after a dictation's stop: from the finished recording to the
// text handed to the paste thread.
//
//   stop -> spawn_transcription_pipeline(context, inputs)   (on context.tasks)
//     take the recording (optional extra buffer, stop, pad short ones): its
//       stop begins at once on a thread of its own, so that the microphone
//       closes at the stop however busy the pool is
//     write the WAV file (blocking pool) while transcribing
//     post-process (under its time limit)
//     run the hook program (under its time limit), hand off to "paste"
//     free the coordinator, then store the recording and the history row
//
// A dictation counts as cancelled once the microphone manager's cancel
// counter differs from the value the stop read; the pipeline checks it
// between its steps and every `limits.cancel_slice` while post-processing or
// the hook runs, and then ends without a completion event, notice or paste.
// Every ending returns the tray to idle and releases the session guard,
// which tells the coordinator that the pipeline is free.
//
// Once the recording was taken, every ending then stores what the
// dictation leaves behind, after the guard's release and off the paste path
// (`store_dictation`): the recording and a history row, so that nothing
// recorded is lost and a dictation that got no text can be transcribed
// again from History. A dictation cancelled before its history step keeps
// nothing: its recording is deleted once written (`discard_dictation`).
// The one exception is a transcription cancelled after it ran far past its
// ordinary answer time (`answer_is_long_overdue`: a hung or dead worker),
// whose recording and failed row are kept to be transcribed again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "actions/dictation.h"

namespace vumo::actions {

// Held by the pipeline from its first step to its last. Its release applies
// the immediate-unload policy ("transcription session") and then sends
// ProcessingFinished to the coordinator, exactly once, on every path.
class TranscriptionSessionGuard {
 public:
  // `cancel_generation`: the cancel counter at the dictation's stop; the
  // report then says whether a full cancel ended the dictation since.
  explicit TranscriptionSessionGuard(const DictationContext& context,
                                     std::optional<std::uint64_t> cancel_generation = std::nullopt)
      : context_(&context), cancel_generation_(cancel_generation) {}
  TranscriptionSessionGuard(const TranscriptionSessionGuard&) = delete;
  TranscriptionSessionGuard& operator=(const TranscriptionSessionGuard&) = delete;
  ~TranscriptionSessionGuard();

 private:
  const DictationContext* context_;
  std::optional<std::uint64_t> cancel_generation_;
};

// What the stop hands to the pipeline.
struct PipelineInputs {
  std::string binding_id;
  Clock::time_point stopped_at{};
  std::uint64_t cancel_generation = 0;
  bool post_process_requested = false;
  bool live_overlay = false;
  // The dictation's `dictation_epoch`, read by the stop.
  std::uint64_t epoch = 0;
  // The window that had the keyboard focus at the release.
  std::optional<std::uint64_t> focus_at_release;
  // The clipboard saved for the paste at the release; dropped unless the
  // text goes to the paste.
  std::shared_ptr<clipboard::PreparedPaste> prepared_paste;
};

// The pipeline's post-processing result.
struct PostProcessResult {
  std::string final_text;
  std::optional<std::string> processed_text;
  std::optional<std::string> prompt;
  bool failed = false;
};

// The LLM rewrite of `text` when `requested`, under `limits.post_process`
// on the context's clock; falls back to `text` on every failure. Cancelling
// `cancel` abandons the request (the result is then of no use).
PostProcessResult post_process_with_timeout(const DictationContext& context, const std::string& text,
                                            bool requested, const CancelToken& cancel = {});

// The pipeline's body and then its storage, on the calling thread.
void run_transcription_pipeline(const DictationContext& context, PipelineInputs inputs);

// Runs the pipeline as a task on `context.tasks` (the context must outlive
// it), after starting the recording's stop on a thread of its own
// ("recording-stop"), whose samples the task takes. A task that never runs
// (the runtime shut down) still releases its session guard.
void spawn_transcription_pipeline(const DictationContext& context, PipelineInputs inputs);

}  // namespace vumo::actions
