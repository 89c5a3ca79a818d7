/*
 * Turns key events, cancels and pipeline reports into the start, lock, stop or cancel of a
 * dictation. `TranscriptionCoordinator` stamps and queues commands from any thread;
 * `run_coordinator_loop` takes them one by one on its own thread, so the `Coordinator` it owns
 * needs no lock. `handle` moves the stage between Idle, Recording and Busy, has the host do the
 * work and emits the phases. Releases and full cancels may have to wait, and `deadline` and
 * `expire` let the loop finish them without a message. While Busy, one press is remembered, and
 * `handle_processing_finished` picks it up.
 */
#include "transcription_coordinator/coordinator.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/sync/thread.h"
#include "base/text/debug_format.h"

namespace vumo::transcription_coordinator {

namespace {

constexpr std::string_view kTarget = kLogTarget;
// How long the loop waits at a time while a deadline is pending (a release's
// or a held cancel's), so that a deadline on any clock is noticed promptly.
constexpr std::chrono::milliseconds kDeadlineSlice{5};

// `later - earlier`, zero when `later` is not later.
std::chrono::nanoseconds since(Clock::time_point later, Clock::time_point earlier) {
  return later > earlier ? std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier)
                         : std::chrono::nanoseconds(0);
}

std::string hold_text(std::chrono::nanoseconds d) { return text::debug_duration(d); }

using KeyStamp = Coordinator::KeyStamp;

KeyStamp stamp_of(const Input& input) { return {input.received_at, input.key_time}; }

// The time from `earlier` to `later`, zero when `later` is not later: on the
// keyboard's clock when both events carry its time, else between the
// senders' readings.
std::chrono::nanoseconds between(const KeyStamp& later, const KeyStamp& earlier) {
  if (later.key_time && earlier.key_time) {
    // Server times wrap; the difference of two close ones is still right.
    const auto ms = static_cast<std::int32_t>(*later.key_time - *earlier.key_time);
    // Example: from 0xFFFFFFF0 to 0x10 the unsigned difference is 32, so 32 ms have passed
    // although the counter wrapped. A negative difference means the events came in the other order
    // and counts as zero.
    return ms > 0 ? std::chrono::nanoseconds(std::chrono::milliseconds(ms)) : std::chrono::nanoseconds(0);
  }
  return since(later.received_at, earlier.received_at);
}

// Whether the keyboard's time `time` is `mark` or later (both wrap).
bool reached(std::uint32_t time, std::uint32_t mark) { return static_cast<std::int32_t>(time - mark) >= 0; }

}  // namespace

std::string_view phase_name(RecordingPhase phase) {
  switch (phase) {
    case RecordingPhase::Started: return "started";
    case RecordingPhase::Locked: return "locked";
    case RecordingPhase::Stopped: return "stopped";
    case RecordingPhase::Cancelled: return "cancelled";
  }
  // Reached only by a value that is none of the enumerators.
  return "stopped";
}

std::string recording_state_event_json(RecordingPhase phase) {
  return "{\"phase\":\"" + std::string(phase_name(phase)) + "\"}";
}

bool Coordinator::locked_recording() const {
  const auto* rec = std::get_if<Recording>(&stage_);
  return rec && rec->locked;
}

void Coordinator::handle(CoordinatorCommand command) {
  // The keyboard has read past the deferral of the release that waits: no
  // press can undo it any more.
  if (auto* read = std::get_if<KeysRead>(&command)) {
    // A release with key time 1000 is marked 1050 when it is deferred; a report that the keyboard
    // has read up to 1050 or later decides it here.
    if (deferred_ && deferred_->keys_read_until && reached(read->until, *deferred_->keys_read_until))
      expire_deferred_release();
    // The maximum keeps an older report from taking the count back. The cancels come after the
    // release above, so a release made before a cancel is decided before it.
    keys_reading_ = std::max(keys_reading_, read->reading);
    carry_out_held_cancels();
    return;
  }
  if (auto* cancel = std::get_if<FullCancel>(&command)) {
    handle_full_cancel(*cancel);
    return;
  }
  // An input sent after the deferred release's deadline comes after that
  // release, however late this thread reads it (a busy machine): the user's
  // next press is not a bounce of the release before it.
  if (auto* input = std::get_if<Input>(&command);
      input && deferred_ && between(stamp_of(*input), deferred_->received_at) >= kReleaseDeferral)
    expire_deferred_release();
  // Taken after the expiry above, which reports a lock of its own, so that the same lock is not
  // told twice.
  const bool was_locked = locked_recording();
  if (auto* input = std::get_if<Input>(&command)) {
    handle_input(std::move(*input));
  } else if (auto* cancel = std::get_if<Cancel>(&command)) {
    handle_cancel(*cancel);
  } else if (auto* failed = std::get_if<MicrophoneFailed>(&command)) {
    handle_microphone_failed(failed->binding_id);
  } else if (auto* key = std::get_if<CancelKey>(&command)) {
    // The asker gets its answer on this thread, in the order of the queue, so input sent before
    // the question has already been taken into account.
    key->decide(recording_open_to_keys());
  } else {
    handle_processing_finished(std::get<ProcessingFinished>(command));
  }
  // Comparing before and after covers each way a command can lock a recording. A toggle press that
  // starts one is told as started first and locked second.
  if (!was_locked && locked_recording()) emit(RecordingPhase::Locked);
}

bool Coordinator::recording_open_to_keys() const {
  // The stage still says Recording while a release waits, but a release that is going to stop it
  // has closed the recording to further keys.
  if (deferred_release_ends_recording()) return false;
  return std::holds_alternative<Recording>(stage_) || remembered_recording();
}

// Foretells what `decide_release` will do with the waiting release: true when it belongs to the
// current or the remembered recording and the key was held for at least the threshold. A shorter
// hold is a tap, which locks the recording on instead of ending it.
bool Coordinator::deferred_release_ends_recording() const {
  if (!deferred_) return false;
  const KeyStamp* pressed_at = nullptr;
  if (const auto* rec = std::get_if<Recording>(&stage_); rec && rec->binding_id == deferred_->binding_id) {
    pressed_at = &rec->pressed_at;
  } else if (remembered_waiting() && remembered_->binding_id == deferred_->binding_id) {
    pressed_at = &remembered_->pressed_at;
  }
  return pressed_at && between(deferred_->received_at, *pressed_at) >= deferred_->hold_threshold;
}

// The earliest moment at which something waiting must be settled; nothing lets the loop block
// until the next message.
std::optional<Clock::time_point> Coordinator::deadline() const {
  std::optional<Clock::time_point> first;
  if (deferred_) first = deferred_->deadline;
  for (const HeldCancel& held : held_cancels_)
    if (!first || held.deadline < *first) first = held.deadline;
  return first;
}

void Coordinator::expire(Clock::time_point now) {
  // The release goes first, as in `handle`, so a cancel that falls due at the same time finds it
  // decided.
  if (deferred_ && now >= deferred_->deadline) expire_deferred_release();
  carry_out_held_cancels(now);
}

void Coordinator::expire_deferred_release() {
  if (!deferred_) return;
  const bool was_locked = locked_recording();
  // Taken out of the member before the decision, so that the release counts as settled while its
  // actions run and cannot be decided twice.
  DeferredRelease release = std::move(*deferred_);
  deferred_.reset();
  decide_release(std::move(release));
  if (!was_locked && locked_recording()) emit(RecordingPhase::Locked);
}

void Coordinator::decide_release(DeferredRelease release) {
  if (auto* rec = std::get_if<Recording>(&stage_)) {
    // The binding is compared first because `handle_release` changes the stage: it either locks
    // the recording or moves on to Busy.
    if (rec->binding_id == release.binding_id &&
        handle_release(release.binding_id, release.received_at, release.hold_threshold)) {
      run_action(Action::Stop, release.binding_id, release.shortcut);
      return;
    }
    // The recording goes on, either because this was a tap or because it belongs to another
    // binding, so a delivery prepared for its end is not needed now.
    if (release.delivery_prepared) host_.give_back_delivery();
    return;
  }
  if (std::holds_alternative<Busy>(stage_) && remembered_waiting() && remembered_->binding_id == release.binding_id) {
    auto hold = between(release.received_at, remembered_->pressed_at);
    // A long hold that ended during the wait ends the remembered press as well; a short one makes
    // it a tap, which later starts or goes on locked.
    if (hold >= release.hold_threshold) {
      end_remembered(fmt::format("Forgetting remembered press for '{}': released after a {} hold while busy",
                                 release.binding_id, hold_text(hold)));
    } else {
      log::debug(kTarget, "Tap ({}) for '{}' while busy: will start locked on when the pipeline drains",
                 hold_text(hold), release.binding_id);
      remembered_->tapped = true;
    }
  }
}

void Coordinator::end_remembered(std::string_view why) {
  // A press that has not begun to record leaves nothing behind, so it is forgotten outright. `why`
  // is logged in this case only.
  if (!remembered_->recording) {
    log::debug(kTarget, "{}", why);
    remembered_.reset();
    return;
  }
  log::debug(kTarget, "Recording for '{}' ended while busy: it is transcribed when the pipeline drains",
             remembered_->binding_id);
  // The entry stays after its recording ends, because `handle_processing_finished` needs its
  // binding and shortcut to hand the recording on.
  remembered_->ended = true;
  host_.stop_ahead(remembered_->binding_id, remembered_->shortcut);
  emit(RecordingPhase::Stopped);
}

// Needs a Recording in `stage_`, since `std::get` throws otherwise. With a threshold of 300 ms, a
// hold of 120 ms locks the recording and returns false, while one of 300 ms moves to Busy and
// returns true; the caller must then run the stop action. With a zero threshold no hold is short
// enough for a tap.
bool Coordinator::handle_release(const std::string& binding_id, const KeyStamp& released_at,
                                 std::chrono::nanoseconds threshold) {
  auto& rec = std::get<Recording>(stage_);
  auto hold = between(released_at, rec.pressed_at);
  if (hold < threshold) {
    log::debug(kTarget, "Tap ({}) for '{}': recording locked on until the next press", hold_text(hold), binding_id);
    rec.locked = true;
    return false;
  }
  // This destroys what `rec` refers to; callers pass the binding from the release or the input,
  // not from the stage.
  stage_ = Busy{};
  return true;
}

void Coordinator::handle_input(Input input) {
  const bool toggle = input.activation == ShortcutActivation::Toggle;
  const auto* rec = std::get_if<Recording>(&stage_);
  const bool busy = std::holds_alternative<Busy>(stage_);
  // Only `HoldOrToggle` tells taps from holds. With zero, a release stops the recording however
  // short the hold was.
  const std::chrono::nanoseconds threshold =
      input.activation == ShortcutActivation::HoldOrToggle ? input.hold_threshold : std::chrono::nanoseconds(0);

  // 1. A release waits 50 ms: a press of the same binding within that time
  // means the key bounced, and both are dropped.
  const bool skip_deferral = (rec && rec->locked) || toggle || (busy && remembered_waiting() && remembered_->tapped);
  // A release does not end a locked or toggled recording, nor a tapped press that waits, so there
  // is nothing to defer. Their next press is a real one and must not be swallowed as a bounce.
  if (!skip_deferral) {
    const std::string* interest =
        rec ? &rec->binding_id : (busy && remembered_waiting() ? &remembered_->binding_id : nullptr);
    // `handle` has already settled a release that lies 50 ms or more before this press, so one
    // still waiting is recent enough for a bounce. The recording runs on with its first press
    // time.
    if (input.is_pressed && deferred_ && deferred_->binding_id == input.binding_id) {
      log::debug(kTarget, "Press for '{}' within its release's wait: the key bounced, both are dropped",
                 input.binding_id);
      if (std::exchange(deferred_, std::nullopt)->delivery_prepared) host_.give_back_delivery();
      return;
    }
    if (!input.is_pressed && interest && *interest == input.binding_id && !deferred_) {
      // A keyboard that reports how far it has read decides the moment; the
      // clock only limits the wait.
      const bool on_keyboard_clock = input.keys_read_reported && input.key_time;
      // With key time 1000 on a reporting keyboard, the release waits for a report of 1050, at
      // most `kKeysReadLimit` by the clock. Other senders simply wait `kReleaseDeferral` from the
      // moment of receipt.
      deferred_ = DeferredRelease{
          input.binding_id, input.shortcut, stamp_of(input),
          input.received_at + (on_keyboard_clock ? Clock::duration(kKeysReadLimit) : Clock::duration(kReleaseDeferral)),
          threshold,
          on_keyboard_clock ? std::optional(*input.key_time + static_cast<std::uint32_t>(kReleaseDeferral.count()))
                            : std::nullopt};
      // Only a release that will stop the recording unless the key
      // bounces: a tap that locks it on delivers nothing.
      if (rec && between(stamp_of(input), rec->pressed_at) >= threshold) {
        // Remembers that the host was told to prepare, so that a bounce or a cancel can give the
        // delivery back.
        deferred_->delivery_prepared = true;
        host_.prepare_delivery();
      }
      return;
    }
  }

  // 2. Key chatter.
  if (input.is_pressed && !input.from_cli) {
    // The last press counts whatever its binding. A dropped press does not renew the window, so
    // steady chatter cannot hold off presses for good. Command-line toggles have no key that could
    // chatter and are neither tested nor noted.
    if (last_press_at_ && between(stamp_of(input), *last_press_at_) < kChatterWindow) {
      log::debug(kTarget, "Debounced press for '{}'", input.binding_id);
      return;
    }
    last_press_at_ = stamp_of(input);
  }

  // 3. The decision by stage.
  if (std::holds_alternative<Idle>(stage_)) {
    if (!input.is_pressed) return;
    // Set before the start is tried; `run_action` goes back to Idle when no recording comes of it.
    stage_ = Recording{input.binding_id, stamp_of(input), toggle};
    // The counter as read at this decision goes to the host with the start, and `handle_cancel`
    // later uses it to recognise cancels that are older than this dictation.
    decided_generation_ = host_.cancel_generation();
    run_action(Action::Start, input.binding_id, input.shortcut, decided_generation_);
    return;
  }
  if (auto* recording = std::get_if<Recording>(&stage_)) {
    const bool same = recording->binding_id == input.binding_id;
    if (input.is_pressed) {
      if (!same) {
        log::debug(kTarget, "Ignoring press for '{}': another binding is recording", input.binding_id);
      } else if (recording->locked || toggle) {
        // The press that ends a locked or toggled recording stops it at once, without the wait
        // that a release gets.
        stage_ = Busy{};
        run_action(Action::Stop, input.binding_id, input.shortcut);
      } else {
        log::debug(kTarget, "Ignoring press for '{}': key is held", input.binding_id);
      }
      return;
    }
    // A release of the same binding is already waiting here, so this further one is decided at
    // once by its own hold time.
    if (same && deferred_ && !recording->locked && !toggle) {
      if (handle_release(input.binding_id, stamp_of(input), threshold))
        run_action(Action::Stop, input.binding_id, input.shortcut);
    }
    return;
  }
  // Busy.
  if (!remembered_) {
    if (input.is_pressed) {
      log::debug(kTarget, "Remembering press for '{}': pipeline busy", input.binding_id);
      decided_generation_ = host_.cancel_generation();
      remembered_ = RememberedPress{input.binding_id, input.shortcut, stamp_of(input), toggle};
      // Kept with the press because the start may come much later, and a full cancel made in
      // between has to end it.
      remembered_->cancel_generation = decided_generation_;
      // Recording ahead catches what is said before the pipeline is free. If it cannot begin, the
      // press stays remembered and the start is tried when the pipeline drains.
      if (host_.start_ahead(input.binding_id, input.shortcut, decided_generation_)) {
        remembered_->recording = true;
        emit(RecordingPhase::Started);
      } else {
        log::debug(kTarget, "Recording for '{}' could not start at the press; it waits for the pipeline",
                   input.binding_id);
      }
    } else {
      log::debug(kTarget, "Ignoring input for '{}': pipeline busy", input.binding_id);
    }
    return;
  }
  if (remembered_->binding_id != input.binding_id) {
    log::debug(kTarget, "Ignoring input for '{}': '{}' is already pending", input.binding_id,
               remembered_->binding_id);
    return;
  }
  // The second press ends a tapped or toggled entry, just as it ends a locked recording. A press
  // for a key that is still held falls through and is ignored.
  if (input.is_pressed && remembered_waiting() && (remembered_->tapped || toggle)) {
    end_remembered(fmt::format("Forgetting remembered press for '{}'", input.binding_id));
    return;
  }
  log::debug(kTarget, "Ignoring input for '{}': pipeline busy", input.binding_id);
}

void Coordinator::handle_cancel(const Cancel& cancel) {
  // A full cancel whose counter the newest start already read came before
  // that start was decided (its message waited behind the press): what it
  // ended is over, and the newer dictation goes on.
  if (cancel.moved_from && *cancel.moved_from < decided_generation_) {
    log::debug(kTarget, "A cancel made before the newest dictation was started; leaving that one alone");
    return;
  }
  // Comes with the message, as the sender saw it, because the stage here may have moved on since.
  const bool was_recording = cancel.was_recording;
  const bool was_busy = std::holds_alternative<Busy>(stage_);
  if (auto release = std::exchange(deferred_, std::nullopt); release && release->delivery_prepared)
    host_.give_back_delivery();
  remembered_.reset();
  // Busy is left alone: the pipeline is still winding down, and only `ProcessingFinished` ends
  // that stage.
  if (std::holds_alternative<Recording>(stage_)) stage_ = Idle{};
  if (was_recording || was_busy) emit(RecordingPhase::Cancelled);
  // Tells `handle_processing_finished` that this cancellation has been announced, so that it is
  // not announced a second time.
  if (was_busy) cancel_told_while_busy_ = true;
}

void Coordinator::handle_full_cancel(const FullCancel& cancel) {
  // `reading` is the count the keyboard must reach before the cancel may run; the deadline limits
  // the wait if the reports stop. When the count has been reached already, the next line carries
  // the cancel out at once.
  held_cancels_.push_back({cancel.reading, cancel.received_at + kFullCancelKeysLimit});
  carry_out_held_cancels();
  if (!held_cancels_.empty())
    log::debug(kTarget, "A cancel waits until the keyboard has read the keys pressed before it");
}

// Without `now` only the keyboard's progress frees a cancel; with it, one whose deadline has
// passed goes out too. A cancel that must wait does not hold back those behind it.
void Coordinator::carry_out_held_cancels(std::optional<Clock::time_point> now) {
  for (auto held = held_cancels_.begin(); held != held_cancels_.end();) {
    const bool read = held->reading <= keys_reading_;
    if (!read && !(now && *now >= held->deadline)) {
      ++held;
      continue;
    }
    if (!read)
      log::info(kTarget, "The keyboard did not read the keys pressed before a cancel within {}; cancelling now",
                hold_text(kFullCancelKeysLimit));
    // `erase` returns the next element, so the loop goes on from there without a step of its own,
    // and the cancel is off the list before the host acts on it.
    held = held_cancels_.erase(held);
    host_.full_cancel();
  }
}

void Coordinator::handle_microphone_failed(const std::string& binding_id) {
  // The failure may concern a recording made ahead while the pipeline works on the one before;
  // that one ends in its remembered entry, and the stage stays Busy.
  if (std::holds_alternative<Busy>(stage_) && remembered_recording() && remembered_->binding_id == binding_id) {
    log::debug(kTarget, "Microphone failed while '{}' recorded ahead; stopping it", binding_id);
    deferred_.reset();
    end_remembered("");
    return;
  }
  const auto* rec = std::get_if<Recording>(&stage_);
  // A report for a binding that no longer records comes too late and changes nothing.
  if (!rec || rec->binding_id != binding_id) return;
  log::debug(kTarget, "Microphone failed while '{}' recorded; stopping it", binding_id);
  // A release still deferred belongs to the recording that ends here.
  deferred_.reset();
  stage_ = Busy{};
  run_action(Action::Stop, binding_id, "");
}

void Coordinator::handle_processing_finished(const ProcessingFinished& finished) {
  const Clock::time_point finished_at = finished.finished_at;
  stage_ = Idle{};
  // The cancel that ended this dictation has yet to arrive (and will find
  // nothing busy): it is told of now, once.
  if (finished.cancelled && !cancel_told_while_busy_) emit(RecordingPhase::Cancelled);
  cancel_told_while_busy_ = false;
  if (!remembered_) return;
  // Moved out first, so that the member is free to remember a new press if the stage becomes Busy
  // again below.
  RememberedPress press = std::move(*remembered_);
  remembered_.reset();
  if (press.recording && press.ended) {
    log::debug(kTarget, "Pipeline drained; handing on the recording '{}' ended while busy", press.binding_id);
    stage_ = Busy{};
    // Called directly and not through `run_action`, because `end_remembered` already emitted the
    // stopped phase when the recording ended.
    if (!host_.stop_action(press.binding_id, press.shortcut))
      log::warn(kTarget, "No action in ACTION_MAP for '{}'", press.binding_id);
    return;
  }
  if (press.recording) {
    // A cancel may discard the recording at any moment, also before the
    // cancel itself reaches this thread: the take-over looks and takes in
    // one step, and starts nothing when it is gone (its press is over, and
    // a new recording would run on with nobody holding the key). One
    // discarded just after the take-over ends with the cancel that follows.
    if (!host_.take_over_ahead(press.binding_id, press.shortcut)) {
      log::debug(kTarget, "Pipeline drained; the recording '{}' began ahead was discarded; staying idle",
                 press.binding_id);
      return;
    }
    log::debug(kTarget, "Pipeline drained; '{}' goes on recording since its press", press.binding_id);
    // Keeps the time of the real press, so a release that still waits or comes later is measured
    // against the whole hold. Started is not emitted again, since it was told at the press.
    stage_ = Recording{press.binding_id, press.pressed_at, press.tapped};
    return;
  }
  // Measured to the moment the pipeline finished, not to when this thread got round to the
  // message, so a slow thread does not make a press too old. An age of exactly the limit still
  // starts.
  if (auto age = since(finished_at, press.pressed_at.received_at); age > kRememberedPressLimit) {
    log::info(kTarget, "Dropping remembered press for '{}': made {} ago, too long to start recording now",
              press.binding_id, hold_text(age));
    host_.drop_press(press.binding_id, press.shortcut, age);
    return;
  }
  log::debug(kTarget, "Pipeline drained; starting remembered press for '{}'", press.binding_id);
  stage_ = Recording{press.binding_id, press.pressed_at, press.tapped};
  // Decided at the press: a full cancel since then ends this start.
  run_action(Action::Start, press.binding_id, press.shortcut, press.cancel_generation);
}

// Stop always ends with the stopped phase, even when no action is found, so listeners do not go on
// showing a recording. Start emits only once the host confirms that it is recording.
void Coordinator::run_action(Action action, const std::string& binding_id, const std::string& shortcut,
                             std::uint64_t cancel_generation) {
  if (action == Action::Stop) {
    if (!host_.stop_action(binding_id, shortcut))
      log::warn(kTarget, "No action in ACTION_MAP for '{}'", binding_id);
    emit(RecordingPhase::Stopped);
    return;
  }
  const bool found = host_.start_action(binding_id, shortcut, cancel_generation);
  if (!found) {
    log::warn(kTarget, "No action in ACTION_MAP for '{}'", binding_id);
  } else if (host_.is_recording()) {
    emit(RecordingPhase::Started);
    return;
  } else {
    log::debug(kTarget, "Start for '{}' did not begin recording; staying idle", binding_id);
  }
  // Undoes the stage the caller set before the start, but only while it still names this binding's
  // recording.
  if (auto* rec = std::get_if<Recording>(&stage_); rec && rec->binding_id == binding_id) stage_ = Idle{};
}

void Coordinator::emit(RecordingPhase phase) {
  events_.emit(kRecordingStateEvent, recording_state_event_json(phase));
}

void run_coordinator_loop(Receiver<CoordinatorCommand> commands, CoordinatorHost& host, EventSink& events,
                          Clock& clock) {
  try {
    Coordinator coordinator(host, events);
    for (;;) {
      // A placeholder that both branches below replace before it is looked at.
      std::expected<CoordinatorCommand, RecvError> message = std::unexpected(RecvError::Timeout);
      if (auto deadline = coordinator.deadline()) {
        // A queued message goes before the deadline, even a passed one; one
        // sent after the deadline has the release decided first (`handle`).
        message = commands.try_recv();
        // Only an empty queue leads to the deadline; a closed channel keeps its error and ends the
        // loop further down.
        if (!message && message.error() == RecvError::Empty) {
          auto now = clock.now();
          if (now >= *deadline) {
            coordinator.expire(now);
            continue;
          }
          // With 50 ms left it waits 5 ms and looks at the clock again; with 2 ms left it waits
          // just those 2.
          auto slice = std::min<Clock::duration>(*deadline - now, kDeadlineSlice);
          message = commands.recv_for(slice);
          if (!message && message.error() == RecvError::Timeout) continue;
        }
      } else {
        // Nothing is pending, so the thread can sleep until a message arrives or the last sender
        // is gone.
        auto next = commands.recv();
        if (next) {
          message = std::move(*next);
        } else {
          message = std::unexpected(RecvError::Disconnected);
        }
      }
      // Only a closed channel gets here. A release or cancel that still waits is dropped with the
      // coordinator.
      if (!message) {
        log::debug(kTarget, "Transcription coordinator exited");
        return;
      }
      coordinator.handle(std::move(*message));
    }
  } catch (const std::exception& e) {
    // Caught here because an exception that leaves a thread's function ends the whole program. The
    // loop is not started again.
    log::error(kTarget, "Transcription coordinator panicked: {}", e.what());
  } catch (...) {
    log::error(kTarget, "Transcription coordinator panicked: unknown failure");
  }
}

void TranscriptionCoordinator::send_input(std::string binding_id, std::string shortcut, bool is_pressed,
                                          ShortcutActivation activation, std::chrono::nanoseconds hold_threshold,
                                          bool from_cli, std::optional<std::uint32_t> key_time,
                                          bool keys_read_reported) const {
  // The time is taken on the sender's thread, so the wait in the queue does not make a tap look
  // like a hold.
  Input input{std::move(binding_id), std::move(shortcut), is_pressed, activation, hold_threshold, from_cli,
              clock_->now(), key_time, keys_read_reported};
  // The result is not needed: `send` logs a closed channel itself, and the input is lost.
  send(std::move(input));
}

bool TranscriptionCoordinator::send(CoordinatorCommand command) const {
  if (sender_.send(std::move(command))) return true;
  log::warn(kTarget, "Transcription coordinator channel closed");
  return false;
}

std::pair<TranscriptionCoordinator, std::thread> start_coordinator(std::shared_ptr<CoordinatorHost> host,
                                                                   std::shared_ptr<EventSink> events,
                                                                   Clock& clock) {
  auto [tx, rx] = make_channel<CoordinatorCommand>();
  // The thread shares ownership of the host and the event sink but only refers to `clock`, which
  // must outlive it and the returned sender.
  std::thread thread([rx = std::move(rx), host = std::move(host), events = std::move(events), &clock]() mutable {
    set_current_thread_name("transcription-coordinator");
    run_coordinator_loop(std::move(rx), *host, *events, clock);
  });
  // The caller has to join or detach the thread, since destroying a joinable `std::thread`
  // terminates the program. For a join to return, the senders must be gone first, because that is
  // what ends the loop.
  return {TranscriptionCoordinator(std::move(tx), clock), std::move(thread)};
}

}  // namespace vumo::transcription_coordinator
