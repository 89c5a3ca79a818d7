// `TranscriptionJobs`: the queue of background transcriptions (a history
// entry transcribed again, an imported file), run one at a time on the
// "transcription-jobs" thread.
//
//   auto jobs = TranscriptionJobs::create(dependencies);
//   auto thread = start_transcription_jobs(jobs);   // at start-up
//   jobs->enqueue(entry_id, /*priority=*/true);     // retry an entry
//   jobs->cancel_entry(entry_id);                   // cancel or delete it
//   queue_file_transcription(*jobs, path);          // import a file
//
// A job is named by its history entry id; an id is at most once among the
// running job and the two queues (priority first, each first-in first-out).
// Every change is announced as "transcription-job" {"entry_id", "status"}
// with status {"state": "queued" | "running" (+ "percent") | "finished" |
// "failed" (+ "error")}. While any job waits or runs, the transcription
// manager counts the file jobs as busy, so that the model stays loaded.
//
// Threads: enqueue and cancel_entry may be called from any thread; one lock
// guards the queues and the running job and is never held while a job runs,
// an event is sent, the tray is refreshed or the model is unloaded. A second
// lock, held only while a job is queued and announced or announced as
// running, makes a job's "queued" event come before its "running" one: the
// worker can take a job as soon as it is in a queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio_toolkit/audio/decode.h"
#include "base/events/event_sink.h"
#include "managers/history/history_manager.h"
#include "managers/transcription/job/transcription_job.h"
#include "managers/transcription/transcription_manager.h"
#include "notices/notices.h"

namespace vumo::transcription_jobs {

inline constexpr std::string_view kJobsLogTarget = "vumo_app_lib::managers::transcription_jobs";
inline constexpr std::string_view kTranscriptionJobEvent = "transcription-job";

using transcription::job::JobOutcome;

// The state of one job as the web view follows it.
struct TranscriptionJobStatus {
  enum class State { Queued, Running, Finished, Failed };
  State state = State::Queued;
  std::uint8_t percent = 0;  // Running
  std::string error;         // Failed
  static TranscriptionJobStatus queued() { return {State::Queued, 0, {}}; }
  static TranscriptionJobStatus running(std::uint8_t percent) { return {State::Running, percent, {}}; }
  static TranscriptionJobStatus finished() { return {State::Finished, 0, {}}; }
  static TranscriptionJobStatus failed(std::string error) { return {State::Failed, 0, std::move(error)}; }
  bool operator==(const TranscriptionJobStatus&) const = default;
};

// {"entry_id":7,"status":{"state":"running","percent":37}}
std::string transcription_job_json(std::int64_t entry_id, const TranscriptionJobStatus& status);

// An audio or video file opened for import.
class ImportedAudio {
 public:
  virtual ~ImportedAudio() = default;
  // Its length in 16 kHz samples as the container announces it, if it does.
  virtual std::optional<std::uint64_t> announced_samples() const = 0;
  // Decodes it once into `sink`, block by block (16 kHz mono): the number of
  // samples, or the decoder's message (or the sink's, when it refused).
  virtual std::expected<std::uint64_t, std::string> decode(const audio::SampleSink& sink) = 0;
};

// Opens an imported file for decoding, or the decoder's message.
using AudioFileOpener =
    std::function<std::expected<std::unique_ptr<ImportedAudio>, std::string>(const std::filesystem::path& path)>;

// FFmpeg's decoder (`audio::AudioFileDecoder`); its messages carry their
// cause after ": " ("Failed to open /a.mp3: No such file or directory").
std::expected<std::unique_ptr<ImportedAudio>, std::string> open_audio_file(const std::filesystem::path& path);

// The bytes free for this user in the file system of `folder`; none when
// that cannot be told.
using FreeSpace = std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)>;

// Runs one job: the job body in the application; tests may script it.
using JobRunner =
    std::function<std::expected<JobOutcome, std::string>(std::int64_t entry_id, const std::atomic<bool>& cancel)>;

struct JobsDependencies {
  std::optional<transcription::TranscriptionManager> manager;  // required
  std::shared_ptr<history::HistoryManager> history;            // required
  EventSink* events = nullptr;                                 // "transcription-job"
  notices::NoticeStore* notices = nullptr;                     // file notices cleared
  // Raises a file notice; stored in `notices` when empty.
  std::function<void(notices::Notice)> raise_notice;
  // True while a dictation records or is transcribed (the tray is not idle).
  std::function<bool()> dictation_active;
  // Refreshes the tray (it shows whether file jobs are busy).
  std::function<void()> sync_tray;
  transcription::job::PostProcessStep post_process;
  // Opens imported files; `open_audio_file` when empty.
  AudioFileOpener open_audio_file;
  // The free space of the recordings folder; the file system's when empty.
  FreeSpace free_space;
  // Pauses of the jobs and the time that names imported files; the system
  // clock when null.
  Clock* clock = nullptr;
  // The job body; `run_transcription_job` over the fields above when empty.
  JobRunner run_job;
};

class TranscriptionJobs {
 public:
  static std::shared_ptr<TranscriptionJobs> create(JobsDependencies dependencies);

  // Queues a job for the entry unless it is already queued or running.
  void enqueue(std::int64_t entry_id, bool priority);
  // Withdraws a queued job, or asks the running job to stop.
  void cancel_entry(std::int64_t entry_id);

  const JobsDependencies& dependencies() const { return deps_; }
  void emit_status(std::int64_t entry_id, const TranscriptionJobStatus& status) const;

  // Runs jobs until `stop` is requested (never, in the application).
  void run(std::stop_token stop);

 private:
  explicit TranscriptionJobs(JobsDependencies dependencies);
  // Under the lock: whether anything waits or runs, kept in the manager.
  void update_busy_locked();
  void unload_if_drained() const;
  void report(std::int64_t entry_id, const std::expected<JobOutcome, std::string>& result, bool cancelled) const;
  std::expected<JobOutcome, std::string> run_one(std::int64_t entry_id, const std::atomic<bool>& cancel) const;

  JobsDependencies deps_;
  std::mutex mutex_;
  std::mutex announce_;
  std::condition_variable_any wake_;
  std::deque<std::int64_t> priority_;
  std::deque<std::int64_t> normal_;
  std::optional<std::pair<std::int64_t, std::shared_ptr<std::atomic<bool>>>> running_;
  std::optional<transcription::FileJobsBusyGuard> busy_;
};

// Starts "transcription-jobs" running `jobs->run`; destroying the returned
// thread stops it after its current job. "Failed to start the transcription
// job thread" when the thread cannot be started.
std::expected<std::jthread, std::string> start_transcription_jobs(std::shared_ptr<TranscriptionJobs> jobs);

// Imports an audio or video file: decodes it, stores it as a new recording,
// creates its history entry (named after the file) and queues its job.
// Blocks for the decoding and the writing, which go block by block from the
// decoder to the recording on disk, so memory stays small whatever the
// file's length. A file whose announced length would not fit the free space
// of the recordings folder (or a recording's 37-hour limit) is refused
// before anything is written. Returns the new entry or the failure's
// message; a failure leaves nothing behind.
std::expected<history::HistoryEntry, std::string> queue_file_transcription(TranscriptionJobs& jobs,
                                                                         const std::filesystem::path& path);

// Removes `path`; a missing file is no error; any other failure is logged.
void remove_file_warn_on_error(const std::filesystem::path& path);

}  // namespace vumo::transcription_jobs
