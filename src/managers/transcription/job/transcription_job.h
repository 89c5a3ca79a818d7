// One background job: the stored recording of a history entry transcribed
// from start to end, chunk by chunk, and its text written back into the
// entry.
//
//   JobContext context{manager, history, ...};
//   auto outcome = run_transcription_job(context, entry_id, cancel);
//
// The recording is pushed into a `LongFormChunker` in slices of 60 s; every
// chunk it releases is one engine run. Between chunks the job gives way to a
// dictation (it waits while one records or is transcribed) and looks at its
// cancel flag. Each chunk's text is cleaned as a dictation's and kept as one
// paragraph; the paragraphs are joined with a blank line.
//
// Runs on the job thread and blocks it until the job ends; the cancel flag is
// the only thing it shares with other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync/clock.h"
#include "engine_binding/records.h"
#include "managers/history/history_manager.h"
#include "managers/transcription/transcription_manager.h"

namespace vumo::transcription::job {

inline constexpr std::string_view kJobLogTarget = "vumo_app_lib::managers::transcription::job";

// How a job ended without failure.
enum class JobOutcome { Done, PostProcessFailed, Cancelled };

// What the post-processing step gave: nothing when it was not requested; the
// processed text and its prompt; or a failure mark.
struct PostProcessed {
  std::optional<std::string> processed_text;
  std::optional<std::string> prompt;
  bool failed = false;
};
// The post-processing step with its time-out, run to completion on the
// calling thread: given the text and whether post-processing was requested.
using PostProcessStep = std::function<PostProcessed(const std::string& text, bool requested)>;

struct JobContext {
  TranscriptionManager manager;
  std::shared_ptr<history::HistoryManager> history;
  // True while a dictation records or is transcribed (the tray is not idle);
  // never when empty.
  std::function<bool()> dictation_active;
  // Without it, requested post-processing counts as failed.
  PostProcessStep post_process;
  // Called with each new whole-number percent of progress.
  std::function<void(std::uint8_t percent)> progress;
  // The pauses while a dictation runs; the system clock when null.
  Clock* clock = nullptr;
};

// Waits while a dictation is active, looking every 200 ms. False as soon as
// `cancel` is set: the job is to end.
bool wait_while_dictation_active(const JobContext& context, const std::atomic<bool>& cancel);

// Each chunk's text cleaned as a dictation's; blank results are dropped.
std::vector<std::string> finish_job_text(const std::vector<engine::Transcript>& transcripts,
                                         const LoadedModelSnapshot& snapshot, const settings::AppSettings& settings);

// The job body. Failures are the messages the job thread reports.
std::expected<JobOutcome, std::string> run_transcription_job(const JobContext& context, std::int64_t entry_id,
                                                             const std::atomic<bool>& cancel);

}  // namespace vumo::transcription::job
