#include "actions/transcribe_action.h"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "actions/log_target.h"
#include "actions/pipeline.h"
#include "base/log/log.h"
#include "base/sync/thread.h"
#include "base/text/debug_format.h"

namespace vumo::actions {

namespace {

constexpr std::string_view kUtilsTarget = "vumo_app_lib::utils";

std::string since_text(const Clock& clock, Clock::time_point from) {
  auto now = clock.now();
  return text::debug_duration(now > from ? now - from : Clock::duration(0));
}

void set_cancel_shortcut_wanted(const DictationContext& c, bool wanted) {
  c.flags->cancel_shortcut_wanted = wanted;
  if (c.schedule_cancel_shortcut) c.schedule_cancel_shortcut();
}

// A dictation notice about a refused start: only stored while another
// dictation's overlay shows.
void store_or_raise(const DictationContext& c, notices::Notice notice) {
  if (c.overlay_active && c.overlay_active()) {
    c.store_notice(std::move(notice));
  } else {
    c.raise_notice(std::move(notice));
  }
}

// Asks for the selected model's load (it may be unloaded) and pre-loads the
// voice-activity detector, each on a thread of its own, as a dictation
// begins; returns whether a load started.
bool kick_off_model_and_detector(const DictationContext& c, const std::string& selected) {
  const bool load_started = !selected.empty() && c.transcriber->initiate_model_load(true);
  std::thread([mic = c.microphone] {
    set_current_thread_name("vad-preload");
    if (auto loaded = mic->ensure_vad(); !loaded) log::debug(kTarget, "VAD pre-load failed: {}", loaded.error());
  }).detach();
  return load_started;
}

}  // namespace

notices::Notice recording_failure_notice(const RecordingStartFailure& failure) {
  return {notices::capture_failure_code(failure.capture), notices::NoticeLevel::Error,
          notices::NoticeSource::Dictation, failure.text};
}

notices::Notice interrupted_recording_notice(const RecordingStartFailure& failure) {
  return {notices::NoticeCode::RecordingInterrupted, notices::NoticeLevel::Warning, notices::NoticeSource::Dictation,
          failure.text};
}

std::string stream_phase_event_json(StreamWorkKind kind) {
  return std::string("{\"phase\":\"working\",\"kind\":\"") +
         (kind == StreamWorkKind::Transcribing ? "transcribing" : "polishing") + "\"}";
}

void emit_stream_phase(const DictationContext& context, StreamWorkKind kind) {
  context.events->emit(kStreamPhaseEvent, stream_phase_event_json(kind));
}

void TranscribeAction::start_dictation(const std::string& binding_id, const std::string&,
                                       std::uint64_t cancel_generation) {
  begin(binding_id, /*ahead=*/false, cancel_generation);
}

void TranscribeAction::start(const std::string& binding_id, const std::string& shortcut) {
  start_dictation(binding_id, shortcut, context_.microphone->cancel_generation());
}

bool TranscribeAction::start_ahead(const std::string& binding_id, const std::string&,
                                   std::uint64_t cancel_generation) {
  return begin(binding_id, /*ahead=*/true, cancel_generation);
}

bool TranscribeAction::begin(const std::string& binding_id, bool ahead, std::uint64_t cancel_generation) {
  const DictationContext& c = context_;
  Clock& clock = *c.clock;
  const auto entered = clock.now();
  log::debug(kTarget, "TranscribeAction::start called for binding: {}{}", binding_id,
             ahead ? " (recording ahead: the previous dictation is being transcribed)" : "");

  recording_ahead_ = false;
  // A recording ended ahead whose dictation a cancel dropped is no
  // business of this one.
  ended_ahead_.reset();

  // A full cancel made since the coordinator decided on this start (from
  // the tray, the command line or a command, on their own threads) found
  // no recording to discard: the start is over before anything shows.
  const auto overtaken = [&] { return c.microphone->cancel_generation() != cancel_generation; };
  if (overtaken()) {
    log::info(kTarget, "Not starting recording for '{}': cancelled after its press", binding_id);
    return false;
  }

  // Model kick-off and the detector pre-load run on threads of their own.
  const auto kick = clock.now();
  const std::string selected = c.get_settings().selected_model;
  const bool load_started = kick_off_model_and_detector(c, selected);
  const auto model_kickoff = since_text(clock, kick);

  // Model check.
  if (!c.transcriber->model_loaded()) {
    if (selected.empty()) {
      log::warn(kTarget, "Not starting recording: no model is selected");
      store_or_raise(c, {notices::NoticeCode::NoModelSelected, notices::NoticeLevel::Error,
                         notices::NoticeSource::Dictation, std::nullopt});
      return false;
    }
    if (auto path = c.transcriber->resolve_model_path(selected); !path) {
      log::warn(kTarget, "Not starting recording: no model can transcribe it ({})", path.error());
      if (!load_started) store_or_raise(c, c.transcriber->model_load_failed_notice(selected, path.error()));
      return false;
    }
  }

  // From here on the previous dictation, if one is still transcribed,
  // leaves the tray and the overlay to this one.
  c.flags->dictation_epoch.fetch_add(1);
  const auto tray_at = clock.now();
  c.set_tray_icon_state(TrayIconState::Recording);
  const auto tray = since_text(clock, tray_at);

  // A recording started ahead is transcribed as a whole once the previous
  // dictation is done: the live worker may still serve that one.
  const auto plan_at = clock.now();
  const auto settings = c.get_settings();
  const bool streaming =
      !ahead && c.transcriber->model_supports_streaming(settings.selected_model).value_or(false);
  const bool live_worker = !ahead && (streaming || settings.long_form_chunking);
  const VadMode vad = !settings.vad_enabled ? VadMode::Off : streaming ? VadMode::Streaming : VadMode::Standard;
  if (live_worker) c.transcriber->start_stream();
  const auto plan = since_text(clock, plan_at);

  const auto overlay_at = clock.now();
  if (settings.overlay_style != settings::OverlayStyle::None) {
    c.request_overlay_state(settings.overlay_style == settings::OverlayStyle::Live && streaming ? "streaming"
                                                                                             : "recording");
  }
  const auto overlay = since_text(clock, overlay_at);
  log::debug(kTarget, "start-path pre-recording steps: model_kickoff={} tray={} settings+stream_plan={} overlay={}",
             model_kickoff, tray, plan, overlay);
  log::debug(kTarget, "Microphone mode - always_on: {}", settings.always_on_microphone ? "true" : "false");

  // Set before the recording runs, so that a cancel during it knows whose
  // the engine's work is.
  c.flags->recording_started_ahead = ahead;
  const auto mic_at = clock.now();
  auto started = ahead ? c.microphone->try_start_recording_ahead(binding_id, vad, c.limits.previous_recording)
                       : c.microphone->try_start_recording(binding_id, vad);
  if (started) {
    log::debug(kTarget, "Recording request accepted in {}; waiting for first microphone samples",
               since_text(clock, mic_at));
    // The wish goes out with the last look at the counter, under the full
    // cancels' lock: a cancel either moved the counter before (the start
    // is overtaken and wants nothing) or finds the recording running after,
    // discards it and takes the wish back itself.
    bool cancelled = false;
    {
      std::lock_guard one_at_a_time(c.flags->full_cancel);
      cancelled = overtaken();
      if (!cancelled) set_cancel_shortcut_wanted(c, true);
    }
    if (cancelled) {
      end_overtaken_start(ahead);
      return false;
    }
    recording_ahead_ = ahead;
  } else {
    const auto& failure = started.error();
    // The card tells the user what to check; the technical text is kept
    // here, whatever the log level.
    log::warn(kTarget, "Failed to start recording: {}", failure.text);
    if (!ahead) c.transcriber->stop_stream_worker();
    c.set_tray_icon_state(TrayIconState::Idle);
    c.raise_notice(recording_failure_notice(failure));
  }
  log::debug(kTarget, "TranscribeAction::start completed in {}", since_text(clock, entered));
  return started.has_value();
}

void TranscribeAction::end_overtaken_start(bool ahead) {
  const DictationContext& c = context_;
  // The recording that runs is this start's: the coordinator starts one at
  // a time, and an ahead start waited for the previous one to stop. None
  // runs when the cancel came after the recording opened and took it.
  const bool discarded = c.microphone->discard_recording();
  log::info(kTarget, "A cancel came while the recording started; {}",
            discarded ? "discarding it" : "the cancel discarded it");
  if (!ahead) c.transcriber->stop_stream_worker();
  set_cancel_shortcut_wanted(c, false);
  // The cancel may have put these back before this start showed them.
  c.set_tray_icon_state(TrayIconState::Idle);
  c.hide_overlay();
}

TranscribeAction::Ended TranscribeAction::end_recording(const std::string& binding_id) {
  const DictationContext& c = context_;
  c.microphone->advance_recording_generation();
  set_cancel_shortcut_wanted(c, false);
  Ended ended{c.clock->now(), false, c.flags->dictation_epoch.load(), std::nullopt};
  log::debug(kTarget, "TranscribeAction::stop called for binding: {}", binding_id);

  c.set_tray_icon_state(TrayIconState::Transcribing);
  const auto settings = c.get_settings();
  // A recording started ahead has no live card: the live stream that may
  // still run is the previous dictation's.
  ended.live_overlay = !recording_ahead_ && settings.overlay_style == settings::OverlayStyle::Live &&
                       c.transcriber->is_live_streaming();
  if (ended.live_overlay) {
    emit_stream_phase(c, StreamWorkKind::Transcribing);
  } else if (settings.overlay_style != settings::OverlayStyle::None) {
    c.request_overlay_state("transcribing");
  }
  c.microphone->restore_output_mute();
  if (const auto sounds = c.get_settings(); sounds.audio_feedback && c.play_stop_sound)
    c.play_stop_sound(sounds.sound_theme);
  ended.focus = c.focused_window();
  return ended;
}

void TranscribeAction::stop(const std::string& binding_id, const std::string&) {
  const DictationContext& c = context_;
  // A recording ended while the previous dictation was transcribed has
  // been stopped and shown as ended then; it goes on to its pipeline now.
  std::optional<Ended> ahead = std::exchange(ended_ahead_, std::nullopt);
  const bool discarded =
      ahead ? !c.microphone->holds_set_aside(binding_id) : c.microphone->recording_binding() != binding_id;
  if (discarded) {
    // A cancel discarded it, and its message reaches the coordinator only
    // after this stop: nothing of this dictation goes on, and nothing shows
    // or sounds (the cancel put the display back already, and tells of no
    // outcome). The coordinator, waiting for its pipeline, is freed.
    log::debug(kTarget, "The recording '{}' was discarded by a cancel; nothing to stop or hand on", binding_id);
    recording_ahead_ = false;
    TranscriptionSessionGuard freed(c);
    return;
  }
  const Ended ended = ahead ? *ahead : end_recording(binding_id);
  recording_ahead_ = false;
  PipelineInputs inputs{binding_id,         ended.at,    c.microphone->cancel_generation(), post_process_,
                        ended.live_overlay, ended.epoch, ended.focus, c.take_prepared_paste()};
  spawn_transcription_pipeline(c, std::move(inputs));
  log::debug(kTarget, "TranscribeAction::stop completed in {}", since_text(*c.clock, ended.at));
}

bool TranscribeAction::take_over_ahead(const std::string& binding_id, const std::string&) {
  const DictationContext& c = context_;
  if (c.microphone->recording_binding() != binding_id) {
    log::debug(kTarget, "The recording begun ahead for '{}' was discarded; nothing to take on", binding_id);
    recording_ahead_ = false;
    return false;
  }
  log::debug(kTarget, "TranscribeAction takes on the recording running since the press");
  // The earlier dictation is done: nothing of the engine is its any more.
  c.flags->recording_started_ahead = false;
  // Its end may have unloaded the model (unloaded at once after each
  // dictation): loaded again now, it is ready when this one stops.
  kick_off_model_and_detector(c, c.get_settings().selected_model);
  return true;
}

void TranscribeAction::stop_ahead(const std::string& binding_id, const std::string&) {
  const DictationContext& c = context_;
  ended_ahead_ = end_recording(binding_id);
  if (c.microphone->set_aside_recording(binding_id)) {
    log::debug(kTarget, "Recording for '{}' set aside until the previous dictation is done", binding_id);
    return;
  }
  // A cancel discarded the recording before it could be set aside, and may
  // have put the display back before this stop showed it: the dictation is
  // over, and nothing of it goes on.
  log::debug(kTarget, "Recording for '{}' was discarded before it could be set aside", binding_id);
  recording_ahead_ = false;
  c.set_tray_icon_state(TrayIconState::Idle);
  c.hide_overlay();
}

void TranscribeAction::drop_press(const std::string& binding_id, std::chrono::nanoseconds age) {
  log::warn(kTarget, "Not starting recording for '{}': pressed {} ago, while the previous dictation was transcribed",
            binding_id, text::debug_duration(age));
  context_.raise_notice(recording_failure_notice(
      {fmt::format("The shortcut was pressed {} s before the previous dictation was done; a recording that began "
                   "this late would miss what was said",
                   std::chrono::duration_cast<std::chrono::seconds>(age).count()),
       RecordingStartFailure::Capture::None}));
}

namespace {

// What a cancel does once the microphone has let go: ends the engine's work
// when it is this dictation's (`engine_is_ours`), puts the tray and the
// overlay back, and tells the coordinator (with the cancel counter's value
// a full cancel moved on from).
void finish_cancel(const DictationContext& c, bool engine_is_ours, bool was_recording,
                   std::optional<std::uint64_t> moved_from) {
  if (engine_is_ours) {
    c.transcriber->stop_stream_worker();
    c.transcriber->cancel_engine_request();
  }
  c.set_tray_icon_state(TrayIconState::Idle);
  c.hide_overlay();
  if (engine_is_ours) c.transcriber->maybe_unload_immediately("cancellation");
  if (c.coordinator) {
    if (auto coordinator = c.coordinator())
      coordinator->send(transcription_coordinator::Cancel{was_recording, moved_from});
  }
  log::info(kUtilsTarget, "Operation cancellation completed - returned to idle state");
}

}  // namespace

void cancel_current_operation(const DictationContext& c) {
  // A press the user made just before the cancel may not have been read
  // from the keyboard yet: the coordinator holds the cancel until the
  // listener has caught up with the present, and carries it out after the
  // press, whose dictation it then ends.
  if (c.read_keys_to_present && c.coordinator) {
    if (auto coordinator = c.coordinator()) {
      if (auto reading = c.read_keys_to_present()) {
        log::info(kUtilsTarget, "Initiating operation cancellation once the keys pressed before it are read...");
        if (coordinator->send(transcription_coordinator::FullCancel{*reading, c.clock->now()})) return;
      }
    }
  }
  cancel_current_operation_now(c);
}

void cancel_current_operation_now(const DictationContext& c) {
  log::info(kUtilsTarget, "Initiating operation cancellation...");
  // At once, so that Escape is let go of while the recording is discarded.
  set_cancel_shortcut_wanted(c, false);
  bool was_recording = false;
  std::uint64_t moved_from = 0;
  {
    // Noted before the counter moves on: a dictation that sees it moved
    // finds the note, and learns whether a newer one had begun by then.
    std::lock_guard one_at_a_time(c.flags->full_cancel);
    moved_from = c.microphone->cancel_generation();
    c.flags->cancelled_epochs.note(moved_from, c.flags->dictation_epoch.load());
    was_recording = c.microphone->cancel_recording();
    // And again: a start whose last look came before the counter moved
    // made its wish after the first, and its recording is gone now. One
    // that looks after this finds the counter moved and wants nothing.
    set_cancel_shortcut_wanted(c, false);
  }
  finish_cancel(c, /*engine_is_ours=*/true, was_recording, moved_from);
}

void cancel_recording_dictation(const DictationContext& c) {
  log::info(kUtilsTarget, "Initiating operation cancellation...");
  set_cancel_shortcut_wanted(c, false);
  const bool ahead = c.flags->recording_started_ahead.load();
  // The cancel counter stays: an earlier dictation, still transcribed or
  // waiting to paste, compares it and must go on.
  if (!c.microphone->discard_recording()) {
    log::info(kUtilsTarget, "No recording to cancel: the dictation was released and goes on");
    return;
  }
  // A recording started ahead feeds no live worker, and the engine serves
  // the earlier dictation: both are left to it, as is the unloading of
  // the model, which that dictation's end applies.
  finish_cancel(c, /*engine_is_ours=*/!ahead, /*was_recording=*/true, /*moved_from=*/std::nullopt);
}

void end_recording_on_microphone_failure(const DictationContext& c, const std::string& binding_id) {
  log::warn(kTarget, "The microphone failed while recording; ending the recording with what it captured");
  if (!c.coordinator) return;
  if (auto coordinator = c.coordinator()) coordinator->send(transcription_coordinator::MicrophoneFailed{binding_id});
}

std::function<std::expected<void, std::string>(clipboard::PasteRequest)> paste_thread_starter(
    const clipboard::PasteServices& services, PipelinesInFlight* in_flight) {
  return [&services, in_flight](clipboard::PasteRequest request) -> std::expected<void, std::string> {
    if (in_flight) in_flight->begin();
    try {
      std::thread([&services, in_flight, request = std::move(request)]() mutable {
        set_current_thread_name("paste");
        clipboard::paste_transcription(services, std::move(request));
        if (in_flight) in_flight->end();
      }).detach();
      return {};
    } catch (const std::system_error& e) {
      if (in_flight) in_flight->end();
      return std::unexpected(std::string(e.what()));
    }
  };
}

}  // namespace vumo::actions
