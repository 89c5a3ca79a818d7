// The actions behind the two dictation bindings: `TranscribeAction`
// ("transcribe" without, "transcribe_with_post_process" with the LLM
// rewrite), entries of the shortcut layer's action table;
// `cancel_current_operation`, which abandons whatever dictation work runs
// (the tray's cancel item, the `cancel_operation` command, `--cancel`); and
// `cancel_recording_dictation`, the "cancel" binding's narrower cancel.
//
// The coordinator calls a dictation action's start and stop on its own
// thread, one at a time. Start returns after a few quick steps (the model
// load, the detector load and the wait for the first samples run on threads
// of their own); whether a recording began shows on the microphone. Stop
// switches the tray and overlay to transcribing and hands the recording to
// the pipeline. Cancel may run on any thread at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "actions/dictation.h"
#include "shortcut/app.h"

namespace vumo::actions {

using shortcut::BindingAction;

class TranscribeAction final : public BindingAction {
 public:
  // `context` must outlive the action.
  TranscribeAction(const DictationContext& context, bool post_process)
      : context_(context), post_process_(post_process) {}

  // The start as the coordinator decided it, when the cancel counter stood
  // at `cancel_generation`. A full cancel made since found nothing to
  // discard: the start begins nothing when it came first, and discards
  // the recording it opened when it came during the start, so that no
  // recording runs that nobody holds and tray, overlay and the cancel
  // binding end idle. `start` reads the counter itself.
  void start_dictation(const std::string& binding_id, const std::string& shortcut,
                       std::uint64_t cancel_generation) override;
  void start(const std::string& binding_id, const std::string& shortcut) override;
  // Hands the recording to the pipeline. A recording a cancel discarded
  // before the cancel's message reached the coordinator ends quietly: no
  // sound, no transcribing display, no completion event.
  void stop(const std::string& binding_id, const std::string& shortcut) override;
  // A press while the previous dictation is being transcribed: the
  // recording starts now (as a start does, but transcribed as a whole
  // afterwards: the live worker may still serve the previous dictation).
  // `take_over_ahead` then takes it on, or, after `stop_ahead`, `stop`
  // hands it on. A full cancel since the press ends it as it ends a start.
  bool start_ahead(const std::string& binding_id, const std::string& shortcut,
                   std::uint64_t cancel_generation) override;
  // The previous dictation is done: this one goes on with the recording
  // started ahead, when it still runs. One look at the microphone decides:
  // nothing is started when a cancel discarded it.
  bool take_over_ahead(const std::string& binding_id, const std::string& shortcut) override;
  // Ends a recording started ahead as a stop looks to the user (tray,
  // overlay, sound), and keeps its samples for the later `stop`. When a
  // cancel discarded the recording first, nothing is kept and the stop's
  // display is taken back.
  void stop_ahead(const std::string& binding_id, const std::string& shortcut) override;
  // Tells the user that a press made `age` ago was not started.
  void drop_press(const std::string& binding_id, std::chrono::nanoseconds age) override;

  bool post_process() const { return post_process_; }

 private:
  // The visible end of a recording, and what its pipeline needs of it.
  struct Ended {
    Clock::time_point at{};
    bool live_overlay = false;
    std::uint64_t epoch = 0;
    std::optional<std::uint64_t> focus;
  };
  // The start, at once or ahead, decided at `cancel_generation`; true when
  // the recording began and runs.
  bool begin(const std::string& binding_id, bool ahead, std::uint64_t cancel_generation);
  // Takes back a start that a full cancel overtook after its recording
  // opened: the recording, the live worker, the cancel binding's wish, the
  // tray and the overlay.
  void end_overtaken_start(bool ahead);
  Ended end_recording(const std::string& binding_id);

  const DictationContext& context_;
  bool post_process_;
  // Start, stop and their ahead forms all run on the coordinator's thread.
  // The recording now running (or set aside) was started ahead.
  bool recording_ahead_ = false;
  // Set by `stop_ahead` for the `stop` that follows.
  std::optional<Ended> ended_ahead_;
};

// Abandons the current dictation work: the running recording is discarded,
// the live worker ended, the engine request in flight killed; tray idle,
// overlay hidden, the coordinator told. No completion event is sent. Safe
// to call when nothing runs. When the keyboard listener can catch up with
// the present (`read_keys_to_present`), it returns at once, and the
// coordinator carries the cancel out once the listener has read every key
// event the X server had by now (within `kFullCancelKeysLimit`): a press
// made just before the cancel starts its dictation, and the cancel ends it.
void cancel_current_operation(const DictationContext& context);
// The same at once, on the calling thread (the coordinator's, for a cancel
// it held).
void cancel_current_operation_now(const DictationContext& context);

// The "cancel" binding (Escape), pressed while a dictation records:
// discards that recording and what its dictation would do after it (its
// live worker, the coordinator's press), and nothing of a dictation the
// user released before. A second dictation now starts while the first is
// still transcribed or waits for the keys to paste; that one goes on and is
// delivered. Nothing happens when no recording runs any more (its stop
// began: the user released it). Any thread.
void cancel_recording_dictation(const DictationContext& context);

// What a dictation does when the microphone fails while `binding_id`
// records: the recording ends as if its binding stopped it (through the
// coordinator), so what the microphone captured before the failure is
// transcribed, delivered and stored, and the failure is shown with the
// outcome. Any thread.
void end_recording_on_microphone_failure(const DictationContext& context, const std::string& binding_id);

// Sends "stream-phase-event" {working, kind}; a failure is ignored.
void emit_stream_phase(const DictationContext& context, StreamWorkKind kind);

}  // namespace vumo::actions
