/*
 * Keeps two queues of history entry ids and runs their jobs one at a time on a worker thread. An
 * id passes from enqueue into a queue, from there into running_ when the worker loop takes it, and
 * its result ends in a final status event and perhaps a notice. Callers and worker share the
 * queues, running_ and busy_ under mutex_; announce_ only orders events. Where both locks are
 * needed, announce_ is taken first. Events, unloading and tray refreshes happen after mutex_ is
 * released.
 */
#include "managers/transcription_jobs/transcription_jobs.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "base/json/value.h"
#include "base/log/log.h"
#include "base/sync/thread.h"

namespace vumo::transcription_jobs {

namespace {

// Failed leaves the switch, so the final return serves it and also covers a value outside the
// enumeration.
std::string_view state_name(TranscriptionJobStatus::State state) {
  switch (state) {
    case TranscriptionJobStatus::State::Queued: return "queued";
    case TranscriptionJobStatus::State::Running: return "running";
    case TranscriptionJobStatus::State::Finished: return "finished";
    case TranscriptionJobStatus::State::Failed: break;
  }
  return "failed";
}

std::size_t remove_all(std::deque<std::int64_t>& queue, std::int64_t id) {
  const auto before = queue.size();
  std::erase(queue, id);
  return before - queue.size();
}

}  // namespace

// Percent and error are written only for the state they belong to: failed("x") for entry 7 gives
// {"entry_id":7,"status":{"state":"failed","error":"x"}}.
std::string transcription_job_json(std::int64_t entry_id, const TranscriptionJobStatus& status) {
  json::OrderedValue s = json::OrderedValue::object();
  s["state"] = state_name(status.state);
  if (status.state == TranscriptionJobStatus::State::Running) s["percent"] = status.percent;
  if (status.state == TranscriptionJobStatus::State::Failed) s["error"] = status.error;
  json::OrderedValue payload = json::OrderedValue::object();
  payload["entry_id"] = entry_id;
  payload["status"] = std::move(s);
  return json::write(payload);
}

TranscriptionJobs::TranscriptionJobs(JobsDependencies dependencies) : deps_(std::move(dependencies)) {}

std::shared_ptr<TranscriptionJobs> TranscriptionJobs::create(JobsDependencies dependencies) {
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<TranscriptionJobs>(new TranscriptionJobs(std::move(dependencies)));
}

void TranscriptionJobs::emit_status(std::int64_t entry_id, const TranscriptionJobStatus& status) const {
  if (!deps_.events) return;
  // A window that cannot take the event costs the job nothing.
  try {
    deps_.events->emit(kTranscriptionJobEvent, transcription_job_json(entry_id, status));
  } catch (const std::exception& e) {
    log::error(kJobsLogTarget, "Failed to emit transcription job event: {}", e.what());
  }
}

// Call with mutex_ held after changing the queues or running_. The guard is taken once, when the
// first job arrives, and dropped when nothing waits or runs. Moving a job from a queue to running_
// needs no call, since the answer stays true.
void TranscriptionJobs::update_busy_locked() {
  const bool busy = !priority_.empty() || running_.has_value() || !normal_.empty();
  if (busy && !busy_ && deps_.manager) busy_.emplace(deps_.manager->mark_file_jobs_busy());
  if (!busy) busy_.reset();
}

// Call without mutex_ and after update_busy_locked has dropped the guard, so that the manager no
// longer counts file jobs as busy.
void TranscriptionJobs::unload_if_drained() const {
  // A dictation that records or is being transcribed keeps the model.
  if (deps_.dictation_active && deps_.dictation_active()) return;
  if (deps_.manager) deps_.manager->maybe_unload_immediately("background transcription");
}

void TranscriptionJobs::enqueue(std::int64_t entry_id, bool priority) {
  {
    // The worker announces the job as running under the same lock, so it
    // waits for this "queued" event even when it takes the job at once.
    std::lock_guard announcing(announce_);
    {
      std::lock_guard lock(mutex_);
      const bool present = (running_ && running_->first == entry_id) ||
                           std::find(priority_.begin(), priority_.end(), entry_id) != priority_.end() ||
                           std::find(normal_.begin(), normal_.end(), entry_id) != normal_.end();
      // A duplicate changes nothing and sends no event; an id waiting in the normal queue stays
      // there even when asked for again with priority.
      if (present) return;
      (priority ? priority_ : normal_).push_back(entry_id);
      update_busy_locked();
    }
    emit_status(entry_id, TranscriptionJobStatus::queued());
  }
  if (deps_.sync_tray) deps_.sync_tray();
  wake_.notify_one();
}

// A waiting job is removed and announced as finished here. A running job only gets its flag set,
// and the worker reports its end.
void TranscriptionJobs::cancel_entry(std::int64_t entry_id) {
  std::size_t removed = 0;
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    removed += remove_all(priority_, entry_id);
    removed += remove_all(normal_, entry_id);
    if (running_ && running_->first == entry_id) running_->second->store(true);
    update_busy_locked();
    // While another job runs, unloading is left to the worker, which checks again when that job
    // ends.
    idle = !running_ && priority_.empty() && normal_.empty();
  }
  if (removed == 0) return;
  if (idle) unload_if_drained();
  if (deps_.sync_tray) deps_.sync_tray();
  emit_status(entry_id, TranscriptionJobStatus::finished());
}

std::expected<JobOutcome, std::string> TranscriptionJobs::run_one(std::int64_t entry_id,
                                                                  const std::atomic<bool>& cancel) const {
  // A supplied runner replaces the whole job body, so manager and history are not needed for it.
  if (deps_.run_job) return deps_.run_job(entry_id, cancel);
  if (!deps_.manager || !deps_.history) return std::unexpected(std::string("Transcription jobs are not set up"));
  transcription::job::JobContext context{*deps_.manager, deps_.history, deps_.dictation_active, deps_.post_process,
                                         [this, entry_id](std::uint8_t percent) {
                                           emit_status(entry_id, TranscriptionJobStatus::running(percent));
                                         },
                                         deps_.clock};
  return transcription::job::run_transcription_job(context, entry_id, cancel);
}

// Turns a job's result into notices and its one final event. An error after a cancel request
// counts as finished, without a notice; a job that succeeded despite the request is treated as
// done.
void TranscriptionJobs::report(std::int64_t entry_id, const std::expected<JobOutcome, std::string>& result,
                               bool cancelled) const {
  auto raise = [&](notices::Notice notice) {
    if (deps_.raise_notice) {
      deps_.raise_notice(std::move(notice));
    } else if (deps_.notices) {
      deps_.notices->store_notice(std::move(notice));
    }
  };
  auto clear_file_notices = [&] {
    if (deps_.notices) deps_.notices->clear_notice(notices::NoticeSource::File, notices::kAnyNoticeCode);
  };
  if (!result) {
    if (cancelled) return emit_status(entry_id, TranscriptionJobStatus::finished());
    log::warn(kJobsLogTarget, "Transcription of history entry {} failed: {}", entry_id, result.error());
    raise({notices::NoticeCode::FileTranscriptionFailed, notices::NoticeLevel::Error, notices::NoticeSource::File,
           result.error()});
    return emit_status(entry_id, TranscriptionJobStatus::failed(result.error()));
  }
  switch (*result) {
    case JobOutcome::Done: clear_file_notices(); break;
    case JobOutcome::PostProcessFailed:
      // Clearing comes first, since it covers every file notice and would otherwise wipe the
      // warning raised next.
      clear_file_notices();
      raise({notices::NoticeCode::FilePostProcessFailed, notices::NoticeLevel::Warning, notices::NoticeSource::File,
             std::nullopt});
      break;
    case JobOutcome::Cancelled: break;
  }
  emit_status(entry_id, TranscriptionJobStatus::finished());
}

// Takes priority jobs first but never interrupts a running one: with 7 in priority and 3, 4 in
// normal the order is 7, 3, 4, and a priority job added while 3 runs goes before 4.
void TranscriptionJobs::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::int64_t entry_id = 0;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
      std::unique_lock lock(mutex_);
      // The wait yields false only when a stop is requested and both queues are empty.
      if (!wake_.wait(lock, stop, [&] { return !priority_.empty() || !normal_.empty(); })) return;
      auto& queue = priority_.empty() ? normal_ : priority_;
      entry_id = queue.front();
      queue.pop_front();
      // Set under the same lock as the removal from the queue, so enqueue and cancel_entry always
      // find the id in one place or the other.
      running_.emplace(entry_id, cancel);
    }
    {
      std::lock_guard announcing(announce_);
      emit_status(entry_id, TranscriptionJobStatus::running(0));
    }
    std::expected<JobOutcome, std::string> result = std::unexpected(std::string());
    // An exception becomes an ordinary failure, because one that escaped the thread function would
    // terminate the process.
    try {
      result = run_one(entry_id, *cancel);
    } catch (const std::exception& e) {
      result = std::unexpected("Transcription crashed: " + std::string(e.what()));
    } catch (...) {
      result = std::unexpected(std::string("Transcription crashed: unknown panic"));
    }
    bool idle = false;
    {
      std::lock_guard lock(mutex_);
      running_.reset();
      update_busy_locked();
      idle = priority_.empty() && normal_.empty();
    }
    // Between two jobs the model stays loaded and the tray is left alone, as the busy state has
    // not changed.
    if (idle) {
      unload_if_drained();
      if (deps_.sync_tray) deps_.sync_tray();
    }
    // The flag is settled by now: cancel_entry sets it only while running_ names this job, and
    // running_ was reset above.
    report(entry_id, result, cancel->load());
  }
}

std::expected<std::jthread, std::string> start_transcription_jobs(std::shared_ptr<TranscriptionJobs> jobs) {
  try {
    // The lambda owns a share of the jobs object, keeping it alive as long as the thread uses it.
    return spawn_named("transcription-jobs", [jobs = std::move(jobs)](std::stop_token stop) { jobs->run(stop); });
  } catch (const std::system_error&) {
    return std::unexpected(std::string("Failed to start the transcription job thread"));
  }
}

}  // namespace vumo::transcription_jobs
