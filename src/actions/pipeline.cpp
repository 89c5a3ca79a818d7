#include "actions/pipeline.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "actions/dictation_storage.h"
#include "actions/log_target.h"
#include "actions/post_process_settings.h"
#include "audio_toolkit/audio/utils.h"
#include "base/log/log.h"
#include "base/sync/oneshot.h"
#include "base/sync/thread.h"
#include "base/sync/timer.h"
#include "base/text/debug_format.h"
#include "base/text/unicode.h"
#include "transcription_hook/transcription_hook.h"

namespace vumo::actions {

namespace {

using transcription_coordinator::ProcessingFinished;

std::string elapsed_text(const Clock& clock, Clock::time_point since) {
  auto now = clock.now();
  return text::debug_duration(now > since ? now - since : Clock::duration(0));
}

// Drives `task` to its end, looking for a cancellation every slice; on a
// cancellation it cancels `stop` (which ends the job's work) and gives up.
template <class T>
std::optional<typename Task<T>::Result> await_unless_cancelled(const DictationContext& context, Task<T>& task,
                                                               std::uint64_t generation, const CancelToken& stop) {
  for (;;) {
    if (context.microphone->cancel_generation() != generation) {
      // The step ends at once (a program it runs is killed); nothing of it
      // stays behind.
      stop.cancel();
      (void)task.wait();
      return std::nullopt;
    }
    auto r = task.wait_for(context.limits.cancel_slice);
    if (r || r.error().kind != TaskError::Kind::Timeout) return r;
  }
}

// The live stream's final answer when a live worker ran, else a batch run.
std::expected<transcription::TranscriptionResult, transcription::TranscribeError> transcribe_recording(
    const DictationContext& context, std::vector<float> samples, Clock::time_point start) {
  std::optional<transcription::RawTranscript> live;
  if (auto feed = context.transcriber->take_stream_worker()) {
    auto [reply_tx, reply_rx] = make_channel<transcription::LiveResult>();
    if (feed->sender.send(transcription::live::Finish{samples.size(), std::move(reply_tx)})) {
      // No time limit: the worker answers once, or goes away without answering.
      if (auto answer = reply_rx.recv()) {
        if (!*answer) return std::unexpected(answer->error());
        live = std::move(**answer);
      }
    }
  }
  return context.transcriber->transcribe(std::move(samples), start, std::move(live));
}

// The samples of a recording whose stop runs on a thread of its own.
using RecordingStop = OneshotReceiver<std::optional<std::vector<float>>>;

// Stops the dictation's recording now, on a thread of its own
// ("recording-stop"), and hands its samples on: the microphone closes at the
// stop, also while every thread of the pipeline's pool is busy. None when
// no thread could be started; the pipeline then stops the recording itself.
std::optional<RecordingStop> stop_recording_now(const DictationContext& context, const PipelineInputs& inputs) {
  auto [samples_tx, samples_rx] = make_oneshot<std::optional<std::vector<float>>>();
  try {
    std::thread([microphone = context.microphone, binding = inputs.binding_id, generation = inputs.cancel_generation,
                 tx = std::move(samples_tx)]() mutable {
      set_current_thread_name("recording-stop");
      tx.send(microphone->take_recording(binding, generation));
    }).detach();
  } catch (const std::system_error& e) {
    log::warn(kTarget, "Failed to start the recording's stop ({}); the pipeline stops it", e.what());
    return std::nullopt;
  }
  return std::move(samples_rx);
}

class Pipeline {
 public:
  // `stopping`: the recording's stop begun at the release, if it was.
  Pipeline(const DictationContext& context, PipelineInputs inputs, std::optional<RecordingStop> stopping = {})
      : c_(context), in_(std::move(inputs)), clock_(*context.clock), stopping_(std::move(stopping)) {}

  void run();
  // Drops the clipboard saved at the release when the text did not go to
  // the paste (cancelled, empty, failed, filtered).
  void give_back_paste() { in_.prepared_paste.reset(); }
  // Stores what the dictation leaves behind, once the text is on its way
  // (or the dictation ended without it); a cancelled dictation's recording
  // is deleted instead. Nothing to do before the recording was taken.
  void store() {
    if (record_ && discard_) discard_dictation(std::move(*record_));
    else if (record_) store_dictation(c_, std::move(*record_));
    record_.reset();
  }

 private:
  bool cancelled() const { return c_.microphone->cancel_generation() != in_.cancel_generation; }
  // Whether this is still the newest dictation. Once a newer one started
  // (its recording began while this one was transcribed), the tray and
  // the overlay are the newer one's, and this one's notices wait in the
  // store.
  bool current() const { return c_.flags->dictation_epoch.load() == in_.epoch; }
  void show_notice(notices::Notice notice) {
    if (current()) {
      c_.raise_notice(std::move(notice));
    } else {
      c_.store_notice(std::move(notice));
    }
  }
  // The overlay hides and the tray goes idle, unless a newer dictation has them.
  void end_shown() {
    if (!current()) return;
    c_.hide_overlay();
    c_.set_tray_icon_state(TrayIconState::Idle);
  }
  // The ending of a cancellation: the overlay hides and the tray goes
  // idle, unless a newer dictation has them (also one begun after the
  // cancel). When a newer dictation had begun before the cancel, the
  // cancel was meant for what the user saw, and this one, released before,
  // is told of in the store.
  void end_cancelled(std::string_view line) {
    log::debug(kTarget, "{}", line);
    end_shown();
    if (c_.flags->followed_at_cancel(in_.cancel_generation, in_.epoch))
      c_.store_notice(clipboard::earlier_dictation_cancelled_notice(record_ && !discard_));
  }
  // A cancellation before the history step keeps nothing: the recording is
  // deleted once written, and no row is stored.
  void end_discarded(std::string_view line) {
    discard_ = true;
    end_cancelled(line);
  }
  // A cancellation that ended the transcription. Cancelling a transcription
  // that has run far past the worker's ordinary answer time is how a user
  // gets out of a hung or dead worker: that dictation keeps its recording
  // and a row (failed, unless the text came after all), so that it can be
  // transcribed again from History. Any other cancellation keeps nothing.
  void end_cancelled_transcription(const transcription::TranscriptionResult* result, std::string_view line,
                                   std::uint64_t samples) {
    const double audio_seconds = static_cast<double>(samples) / 16000.0;  // 16 kHz
    if (!answer_is_long_overdue(c_.limits, clock_.now() - in_.stopped_at, audio_seconds))
      return end_discarded(line);
    log::info(kTarget, "The cancelled transcription was long overdue; its recording is kept for a re-transcription");
    keep(result);
    end_cancelled(line);
  }
  void emit_complete(clipboard::TranscriptionOutcome outcome, std::uint64_t samples) {
    clipboard::emit_transcription_complete(*c_.events, clock_, outcome, samples, in_.stopped_at);
  }
  void report_digital_silence(bool silence, std::uint64_t samples);
  void no_samples_ending();
  // What storage keeps once the run ends: the transcript (with the LLM's
  // answer) when there is one, else only the recording for a later
  // re-transcription.
  void keep(const transcription::TranscriptionResult* result, const PostProcessResult* post = nullptr) {
    record_->post_process_requested = in_.post_process_requested;
    if (result) {
      record_->text = result->text;
      record_->language = result->language;
      record_->language_source = result->language_source;
    }
    if (post) {
      record_->post_processed_text = post->processed_text;
      record_->post_process_prompt = post->prompt;
    }
  }

  // The recording's samples: from its stop begun at the release, or from a
  // stop made here.
  std::optional<std::vector<float>> take_recording() {
    if (!stopping_) return c_.microphone->take_recording(in_.binding_id, in_.cancel_generation);
    auto samples = stopping_->wait();
    return samples ? std::move(*samples) : std::nullopt;
  }

  const DictationContext& c_;
  PipelineInputs in_;
  Clock& clock_;
  std::optional<RecordingStop> stopping_;
  std::optional<DictationRecord> record_;
  bool discard_ = false;
  // The microphone failed during the recording: reported with the outcome.
  std::optional<notices::Notice> cut_short_;
};

void Pipeline::report_digital_silence(bool silence, std::uint64_t samples) {
  clipboard::TranscriptionOutcome outcome = clipboard::TranscriptionOutcome::Empty;
  if (silence) {
    log::warn(kTarget, "The microphone sent only digital silence; nothing was transcribed");
    show_notice({notices::NoticeCode::MicrophoneSilent, notices::NoticeLevel::Error,
                 notices::NoticeSource::Dictation, std::nullopt});
    outcome = clipboard::TranscriptionOutcome::Silent;
  } else if (cut_short_) {
    show_notice(*cut_short_);
  } else if (current()) {
    c_.hide_overlay();
  }
  if (current()) c_.set_tray_icon_state(TrayIconState::Idle);
  emit_complete(outcome, samples);
}

void Pipeline::no_samples_ending() {
  log::debug(kTarget, "No samples retrieved from recording stop");
  c_.transcriber->stop_stream_worker();
  end_shown();
  if (!cancelled()) emit_complete(clipboard::TranscriptionOutcome::Empty, 0);
}

void Pipeline::run() {
  // 1.
  log::debug(kTarget, "Starting async transcription task for binding: {}", in_.binding_id);
  const auto started = clock_.now();

  // 2. - 3.
  auto recording = take_recording();
  if (!recording) return no_samples_ending();
  std::vector<float> samples = std::move(*recording);
  const std::uint64_t count = samples.size();
  const bool silence = c_.microphone->digital_silence();
  if (auto failure = c_.microphone->recording_failure()) {
    // What the microphone captured before it failed goes on as a dictation
    // of its own; the user learns why it ended early with its outcome.
    log::warn(kTarget, "The recording was cut short by a microphone failure: {}", failure->text);
    cut_short_ = interrupted_recording_notice(*failure);
  }
  log::debug(kTarget, "Recording stopped and samples retrieved in {}, sample count: {}", elapsed_text(clock_, started),
             count);

  // 4. - 5.
  if (cancelled()) {
    c_.transcriber->stop_stream_worker();
    return end_cancelled("Transcription operation cancelled after recording stop");
  }
  if (count == 0) {
    log::debug(kTarget, "Recording produced no audio samples; skipping persistence");
    c_.transcriber->stop_stream_worker();
    return report_digital_silence(silence, 0);
  }

  // 6. - 7. The file is created under a name of its own: two dictations in
  // one second get "vumo-<seconds>.wav" and "vumo-<seconds>-1.wav".
  record_.emplace(DictationRecord{write_recording(c_, samples)});
  record_->sample_count = count;

  // 8.
  const auto transcription_started = clock_.now();
  auto result = transcribe_recording(c_, std::move(samples), transcription_started);

  // 9. The recording is awaited, checked and stored once the text is on its
  // way (`store`): from here on every ending that was not cancelled keeps
  // what storage can keep.

  // 10.
  if (cancelled()) {
    return end_cancelled_transcription(result ? &*result : nullptr,
                                       "Transcription operation cancelled before output handling", count);
  }

  // 11.
  if (!result) {
    if (cancelled())
      return end_cancelled_transcription(nullptr, "Transcription operation cancelled after transcription error", count);
    keep(nullptr);
    const std::string error = result.error().to_string();
    log::error(kTarget, "Transcription failed: {}", error);
    show_notice({notices::NoticeCode::TranscriptionFailed, notices::NoticeLevel::Error,
                 notices::NoticeSource::Dictation, error});
    if (current()) c_.set_tray_icon_state(TrayIconState::Idle);
    return emit_complete(clipboard::TranscriptionOutcome::Failed, count);
  }
  keep(&*result);

  // 12. - 13.
  log::debug(kTarget, "Transcription completed in {}: '[REDACTED]'", elapsed_text(clock_, transcription_started));
  if (in_.post_process_requested && current()) {
    if (in_.live_overlay) {
      c_.events->emit(kStreamPhaseEvent, stream_phase_event_json(StreamWorkKind::Polishing));
    } else {
      c_.request_overlay_state("processing");
    }
  }

  // 14.
  CancelToken post_stop;
  auto post_task = c_.blocking->spawn(
      [&c = c_, text = result->text, requested = in_.post_process_requested, post_stop] {
        return post_process_with_timeout(c, text, requested, post_stop);
      });
  auto post = await_unless_cancelled(c_, post_task, in_.cancel_generation, post_stop);
  if (!post) return end_discarded("Transcription operation cancelled during output handling");
  PostProcessResult outcome;
  if (*post) {
    outcome = std::move(**post);
  } else {
    // A step that broke down is a failed step: the transcription goes on.
    log::error(kTarget, "Post-processing task panicked: {}", post->error().text());
    outcome.final_text = result->text;
    outcome.failed = in_.post_process_requested;
  }

  // 15.
  if (cancelled()) return end_discarded("Transcription operation cancelled before paste");

  // 16.1 The history keeps the text as transcribed, with the LLM's answer
  // (not the hook's); it is stored after the hand-off.
  keep(&*result, &outcome);

  // 16.2 The hook program.
  CancelToken hook_stop;
  auto data_dir = c_.app_data_dir ? c_.app_data_dir()
                                  : std::expected<std::filesystem::path, std::string>(std::unexpected("no data dir"));
  auto hook_task = c_.blocking->spawn([data_dir, text = outcome.final_text, hook_stop, &c = c_] {
    return transcription_hook::run_transcription_hook(data_dir, text, hook_stop,
                                                      {.clock = c.clock, .time_limit = c.limits.hook});
  });
  auto hooked = await_unless_cancelled(c_, hook_task, in_.cancel_generation, hook_stop);
  if (!hooked) return end_cancelled("Transcription operation cancelled during hook");
  std::string final_text = *hooked ? std::move(**hooked) : outcome.final_text;
  // History keeps the text before the hook (whose one trailing line feed
  // the hook's output loses).
  const bool hook_changed = final_text != outcome.final_text && final_text + '\n' != outcome.final_text;

  // 16.3
  if (final_text.empty()) return report_digital_silence(silence, count);

  // 16.4 Hand-off to the paste thread.
  clipboard::PasteRequest request;
  request.text = std::move(final_text);
  request.stopped_at = in_.stopped_at;
  request.cancel_snapshot = in_.cancel_generation;
  request.epoch = in_.epoch;
  request.sample_count = count;
  request.post_process_failed = outcome.failed;
  request.hooked = hook_changed;
  request.notice = cut_short_;
  request.requested_at = clock_.now();
  request.focus_at_release = in_.focus_at_release;
  request.prepared = std::move(in_.prepared_paste);
  request.long_overdue = answer_is_long_overdue(c_.limits, request.requested_at - in_.stopped_at,
                                                static_cast<double>(count) / 16000.0);
  if (auto started_paste = c_.start_paste_thread(std::move(request)); !started_paste) {
    log::error(kTarget, "Failed to start the paste thread: {}", started_paste.error());
    end_shown();
    emit_complete(clipboard::TranscriptionOutcome::Failed, count);
  }
}

}  // namespace

TranscriptionSessionGuard::~TranscriptionSessionGuard() {
  context_->transcriber->maybe_unload_immediately("transcription session");
  if (!context_->coordinator) return;
  const bool cancelled =
      cancel_generation_ && context_->microphone->cancel_generation() != *cancel_generation_;
  if (auto coordinator = context_->coordinator())
    coordinator->send(ProcessingFinished{context_->clock->now(), cancelled});
}

PostProcessResult post_process_with_timeout(const DictationContext& context, const std::string& text,
                                            bool requested, const CancelToken& cancel) {
  auto settings = context.get_settings();
  PostProcessResult result{text, std::nullopt, std::nullopt, false};
  if (!requested) return result;

  Clock& clock = *context.clock;
  CancelToken stop = cancel.child();
  PostProcessOutcome answer;
  bool timed_out = false;
  {
    Timer limit(clock, clock.now() + std::chrono::duration_cast<Clock::duration>(context.limits.post_process),
                [stop] { stop.cancel(); });
    llm::LlmCallOptions options;
    options.cancel = stop;
    answer = context.post_process ? context.post_process(settings, text, options)
                                  : post_process_transcription(settings, text, options);
    limit.cancel();
    timed_out = limit.wait();
  }
  if (timed_out) {
    log::warn(kTarget, "Post-processing timed out after {}; pasting the original transcription",
              text::debug_duration(context.limits.post_process));
    result.failed = true;
    return result;
  }
  switch (answer.kind) {
    case PostProcessOutcome::Kind::Processed:
      if (text::is_blank(answer.text)) {
        log::warn(kTarget, "Post-processing returned an empty response. Falling back to original transcription.");
        result.failed = true;
        break;
      }
      result.final_text = answer.text;
      result.processed_text = std::move(answer.text);
      if (settings.post_process_selected_prompt_id) {
        for (const auto& p : settings.post_process_prompts) {
          if (p.id == *settings.post_process_selected_prompt_id) {
            result.prompt = p.prompt;
            break;
          }
        }
      }
      break;
    case PostProcessOutcome::Kind::Skipped:
      break;
    case PostProcessOutcome::Kind::Failed:
      result.failed = true;
      break;
  }
  return result;
}

void run_transcription_pipeline(const DictationContext& context, PipelineInputs inputs) {
  const std::uint64_t cancel_generation = inputs.cancel_generation;
  Pipeline pipeline(context, std::move(inputs));
  {
    TranscriptionSessionGuard guard(context, cancel_generation);
    pipeline.run();
    pipeline.give_back_paste();
  }
  pipeline.store();
}

void spawn_transcription_pipeline(const DictationContext& context, PipelineInputs inputs) {
  // The guard lives with the job: a job the runtime drops still releases it.
  auto guard = std::make_shared<TranscriptionSessionGuard>(context, inputs.cancel_generation);
  // Counted until it has stored, so that an orderly exit can wait for it.
  context.flags->pipelines.begin();
  auto counted = std::shared_ptr<void>(nullptr, [flags = context.flags](void*) { flags->pipelines.end(); });
  // The microphone closes now, not once the pool gets to the job.
  auto stopping = std::make_shared<std::optional<RecordingStop>>(stop_recording_now(context, inputs));
  context.tasks->post([&context, inputs = std::move(inputs), guard, counted, stopping]() mutable {
    Pipeline pipeline(context, std::move(inputs), std::move(*stopping));
    pipeline.run();
    pipeline.give_back_paste();
    // The coordinator is free before the storing: a database that makes
    // the storage wait never holds up the next dictation.
    guard.reset();
    pipeline.store();
    counted.reset();
  });
}

}  // namespace vumo::actions
