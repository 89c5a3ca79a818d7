// The transcription coordinator: the one thread that decides when a
// dictation starts, latches on, stops, or waits for the previous one.
//
//   auto [coordinator, thread] = start_coordinator(host, clock);
//   coordinator.send_input("transcribe", "ctrl+space", true, ShortcutActivation::HoldOrToggle, 300ms, false);
//   ...
//   coordinator.send(Cancel{.was_recording = true});
//
// Everything that can start or stop a dictation arrives as a
// `CoordinatorCommand` on one unbounded channel, so senders never wait, and
// the thread handles the commands strictly one at a time: presses and
// releases of the two dictation bindings (from the shortcut handler and a
// second launch's command line), cancellations, the microphone's failure
// during a recording, and the pipeline's report that it is done. It runs the binding's action start and stop itself (on
// its own thread, waiting for them) and announces "recording-state-event".
//
// One pipeline runs at a time, so a press made while the previous dictation
// is transcribed is remembered, and its dictation begins once that one is
// done. Its recording does not wait: it starts at the press, ahead of its
// dictation (`start_ahead`), and the remembered dictation takes it on, or,
// when the user ended it meanwhile, hands it to its pipeline. A press whose
// recording could not start ahead starts at the drain only while it is
// recent (`kRememberedPressLimit`); an older one is dropped and the user
// told.
//
// Every interval (key chatter, hold length, the release deferral) is
// measured between the key events' own times, never from when a message
// is received: the keyboard's time of the event when both inputs carry one
// (a listener that falls behind reads a release and the next press
// together, but the keyboard stamped them apart), else the senders' clock
// readings. The clock is injectable. A release that no press followed is
// acted on once the keyboard has read every key event up to 50 ms after it
// on the keyboard's own clock, when the keyboard says how far it has read
// (`KeysRead`; the pello-keys listener does, after each release): however
// far the listener falls behind, a press within those 50 ms reaches this
// thread before the release is decided. A keyboard that stops saying so
// holds the release at most `kKeysReadLimit` after it was sent. The releases
// of a keyboard that cannot tell (the global-shortcut service) are decided
// on the clock, 50 ms after they were sent.
//
// A full cancel (the tray's, the command's, `--cancel`) may reach the
// process a few milliseconds before the keyboard listener has read a press
// the user made before it. When the listener can catch up (`FullCancel`:
// it was asked for a reading of the X server's clock as the cancel came),
// this thread holds the cancel until the listener has read that far
// (`KeysRead::reading`), and carries it out itself after the press, which
// it then ends. A listener that never gets there (stopped, or far behind)
// holds it at most `kFullCancelKeysLimit`.
//
// Thread safety: `TranscriptionCoordinator` may be copied and used from any
// thread. `Coordinator` (the decision state) belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "base/events/event_sink.h"
#include "base/sync/channel.h"
#include "base/sync/clock.h"
#include "settings/settings_types.h"

namespace vumo::transcription_coordinator {

inline constexpr std::string_view kLogTarget = "vumo_app_lib::transcription_coordinator";
inline constexpr std::string_view kRecordingStateEvent = "recording-state-event";
inline constexpr std::chrono::milliseconds kChatterWindow{30};
inline constexpr std::chrono::milliseconds kReleaseDeferral{50};
// A release that waits for the keyboard to have read past its deferral is
// decided at the latest this long after it was sent, so that a keyboard
// listener that stopped cannot hold a dictation open.
inline constexpr std::chrono::seconds kKeysReadLimit{1};
// A full cancel that waits for the keyboard to have read the keys the
// server had when it came is carried out at the latest this long after it
// came: long enough for a listener that is merely busy, short enough to
// feel immediate.
inline constexpr std::chrono::milliseconds kFullCancelKeysLimit{300};
// A press remembered while the previous dictation was transcribed, whose
// recording could not start at the press, starts when that dictation is
// done only if it is at most this old: a recording that began long after
// the user pressed would take in whatever was said meanwhile.
inline constexpr std::chrono::seconds kRememberedPressLimit{3};

using settings::ShortcutActivation;

// A press or release of a dictation binding.
struct Input {
  std::string binding_id;
  std::string shortcut;
  bool is_pressed = false;
  ShortcutActivation activation = ShortcutActivation::Toggle;
  std::chrono::nanoseconds hold_threshold{0};
  bool from_cli = false;  // a second launch's toggle: never debounced
  Clock::time_point received_at{};  // read by the sender just before sending
  // The keyboard's own time of the key event (the X server's, in ms, which
  // wraps at 2^32), when the keyboard gave one; none from the command line.
  std::optional<std::uint32_t> key_time;
  // The keyboard sends `KeysRead` after a release: the release is decided
  // by how far the keyboard has read, not on the clock.
  bool keys_read_reported = false;
};
// The keyboard has handed over every key event the X server stamped before
// `until` (its time in ms, which wraps at 2^32), and every one the server
// had when the clock reading numbered `reading` was asked for (0: none).
struct KeysRead {
  std::uint32_t until = 0;
  std::uint64_t reading = 0;
};
// A full cancel that came when the keyboard was asked for its clock reading
// `reading`: this thread carries it out (`CoordinatorHost::full_cancel`)
// once the keyboard has handed over the keys up to that reading, or
// `kFullCancelKeysLimit` after `received_at` (read by the sender).
struct FullCancel {
  std::uint64_t reading = 0;
  Clock::time_point received_at{};
};
// The current operation was cancelled; `was_recording` is whether the
// microphone recorded when the cancellation began. A full cancel (the
// tray's, the command's) also gives the value of the cancel counter it
// moved on from: it ends only what this thread decided to start before
// that (see `CoordinatorHost::cancel_generation`). The cancel binding's,
// which leaves the counter alone, gives none and ends whatever records.
struct Cancel {
  bool was_recording = false;
  std::optional<std::uint64_t> moved_from{};
};
// The dictation's pipeline has ended; `finished_at` is read by the sender.
// `cancelled`: a full cancel ended its dictation (the cancel counter moved
// on since its stop). The pipeline may report before the cancel's own
// message comes (the cancel ends the engine's request first), and that
// message then finds nothing busy.
struct ProcessingFinished {
  Clock::time_point finished_at{};
  bool cancelled = false;
};
// The microphone failed while `binding_id` recorded: the recording ends as
// if its binding stopped it (the audio before the failure goes on to the
// pipeline). Ignored when that recording is no longer running.
struct MicrophoneFailed {
  std::string binding_id;
};

// A press of the cancel key, in order after the dictation inputs the
// keyboard read before it: `decide` runs on this thread with whether a
// recording runs that no input before the press has ended (a held
// recording's release that stops it, waiting out its deferral, or the
// press that stopped it), and does the cancel itself.
struct CancelKey {
  std::function<void(bool recording_open)> decide;
};

using CoordinatorCommand =
    std::variant<Input, Cancel, ProcessingFinished, MicrophoneFailed, KeysRead, FullCancel, CancelKey>;

enum class RecordingPhase { Started, Locked, Stopped, Cancelled };
// "started", "locked", "stopped", "cancelled".
std::string_view phase_name(RecordingPhase phase);
// {"phase":"started"}
std::string recording_state_event_json(RecordingPhase phase);

// What the coordinator drives: the bindings' actions and the microphone.
class CoordinatorHost {
 public:
  virtual ~CoordinatorHost() = default;
  // The counter every full cancel moves on (the microphone manager's
  // cancel counter), read when this thread decides to start a recording:
  // a full cancel may come from any thread between that decision and the
  // recording's start, and finds nothing to discard then. The start is
  // handed the value read at the decision and ends what it began when the
  // counter has moved since.
  virtual std::uint64_t cancel_generation() = 0;
  // Runs the start (or stop) of the binding's action and returns once it
  // has; false when no action exists for the binding. The start gets the
  // cancel counter read at the decision.
  virtual bool start_action(const std::string& binding_id, const std::string& shortcut,
                            std::uint64_t cancel_generation) = 0;
  virtual bool stop_action(const std::string& binding_id, const std::string& shortcut) = 0;
  // A press that comes while the previous dictation is being transcribed:
  // the binding's recording starts at once, ahead of its dictation, which
  // takes it on (`take_over_ahead`) once the previous one is done.
  // True when the recording began (and no full cancel overtook it).
  virtual bool start_ahead(const std::string& binding_id, const std::string& shortcut,
                           std::uint64_t cancel_generation) = 0;
  // Once the previous dictation is done, the remembered dictation takes on
  // the recording started ahead for it, in one step with the look whether
  // it still runs: true when it did, and the dictation records on; false
  // when a cancel discarded it meanwhile, and nothing is started (its press
  // is over). Never starts a recording.
  virtual bool take_over_ahead(const std::string& binding_id, const std::string& shortcut) = 0;
  // Ends a recording started ahead before its dictation began; its
  // `stop_action`, once the previous dictation is done, hands it on.
  virtual void stop_ahead(const std::string& binding_id, const std::string& shortcut) = 0;
  // A remembered press was dropped, `age` after it was made, without
  // recording: the user is told.
  virtual void drop_press(const std::string& binding_id, const std::string& shortcut,
                          std::chrono::nanoseconds age) = 0;
  // Whether the microphone manager records now (false without one).
  virtual bool is_recording() = 0;
  // The recording binding was released: unless a press follows within the
  // release deferral, the recording stops then, and the host may make the
  // delivery of its text ready meanwhile. `give_back_delivery` undoes it
  // when the release does not stop the recording (a bounce, a tap that
  // locks the recording on, a cancel); a stop takes it with the dictation.
  virtual void prepare_delivery() {}
  virtual void give_back_delivery() {}
  // Carries out a full cancel that waited for the keyboard (`FullCancel`),
  // on this thread; its `Cancel` follows as any full cancel's does.
  virtual void full_cancel() = 0;
};

// The decision state of the coordinator thread, driven one command (or one
// expired release deadline) at a time.
class Coordinator {
 public:
  // When a key event happened, as `Input` tells it.
  struct KeyStamp {
    Clock::time_point received_at{};
    std::optional<std::uint32_t> key_time;
  };
  struct Recording {
    std::string binding_id;
    KeyStamp pressed_at{};
    bool locked = false;
  };
  struct Busy {};
  struct Idle {};
  using Stage = std::variant<Idle, Recording, Busy>;

  Coordinator(CoordinatorHost& host, EventSink& events) : host_(host), events_(events) {}

  void handle(CoordinatorCommand command);
  // When the deferred release must be decided, or a held full cancel
  // carried out, at the latest; none when neither waits.
  std::optional<Clock::time_point> deadline() const;
  // Decides the deferred release whose deadline passed.
  void expire_deferred_release();
  // Decides the deferred release and carries out the held full cancels
  // whose deadlines are `now` or earlier.
  void expire(Clock::time_point now);
  // Full cancels wait for the keyboard.
  bool holds_full_cancel() const { return !held_cancels_.empty(); }

  const Stage& stage() const { return stage_; }
  bool has_remembered_press() const { return remembered_.has_value(); }
  // The remembered press records since it was made.
  bool remembered_recording() const { return remembered_ && remembered_->recording && !remembered_->ended; }

 private:
  struct DeferredRelease {
    std::string binding_id;
    std::string shortcut;
    KeyStamp received_at{};
    Clock::time_point deadline{};
    std::chrono::nanoseconds hold_threshold{0};
    // The keyboard's time up to which it must have read its key events
    // before the release is decided (`deadline` is then only the limit).
    std::optional<std::uint32_t> keys_read_until;
    // The host made the delivery ready (`prepare_delivery`).
    bool delivery_prepared = false;
  };
  struct RememberedPress {
    std::string binding_id;
    std::string shortcut;
    KeyStamp pressed_at{};
    bool tapped = false;
    // Its recording started ahead at the press, and whether it ended since.
    bool recording = false;
    bool ended = false;
    // The cancel counter read when the press was remembered: a start at
    // the drain is still that decision's.
    std::uint64_t cancel_generation = 0;
  };
  // A full cancel waiting for the keyboard's reading `reading`.
  struct HeldCancel {
    std::uint64_t reading = 0;
    Clock::time_point deadline{};
  };
  enum class Action { Start, Stop };

  bool locked_recording() const;
  // A recording runs (or one started ahead) that no input handled so far
  // has ended or is about to end.
  bool recording_open_to_keys() const;
  // The deferred release stops the recording it belongs to unless the key
  // bounces.
  bool deferred_release_ends_recording() const;
  void handle_input(Input input);
  void handle_cancel(const Cancel& cancel);
  void handle_full_cancel(const FullCancel& cancel);
  // Carries out, in the order they came, the held full cancels whose
  // reading the keyboard has read and those whose deadline is `now` or
  // earlier.
  void carry_out_held_cancels(std::optional<Clock::time_point> now = std::nullopt);
  void handle_processing_finished(const ProcessingFinished& finished);
  // The remembered press still waits for its start or stop (it has not
  // ended its recording started ahead).
  bool remembered_waiting() const { return remembered_ && !remembered_->ended; }
  // Ends the remembered press: its recording started ahead stops (and is
  // handed on later), or the press is forgotten when none runs.
  void end_remembered(std::string_view why);
  void handle_microphone_failed(const std::string& binding_id);
  void decide_release(DeferredRelease release);
  // True when the release stops the recording (the stage is then Busy).
  bool handle_release(const std::string& binding_id, const KeyStamp& released_at, std::chrono::nanoseconds threshold);
  void run_action(Action action, const std::string& binding_id, const std::string& shortcut,
                  std::uint64_t cancel_generation = 0);
  void emit(RecordingPhase phase);

  CoordinatorHost& host_;
  EventSink& events_;
  Stage stage_ = Idle{};
  std::optional<DeferredRelease> deferred_;
  std::optional<RememberedPress> remembered_;
  std::optional<KeyStamp> last_press_at_;
  std::deque<HeldCancel> held_cancels_;  // in the order they came
  // The keyboard's newest clock reading read (`KeysRead::reading`).
  std::uint64_t keys_reading_ = 0;
  // The cancel counter read at the newest decision to start a recording
  // (a press at idle, or one remembered while busy). A full cancel that
  // had moved the counter on before that read was made before the
  // decision: its message, handled only after it, leaves the newer
  // dictation alone.
  std::uint64_t decided_generation_ = 0;
  // A cancel that came while the pipeline was busy has told of itself: the
  // pipeline's report that its dictation was cancelled tells of nothing
  // more.
  bool cancel_told_while_busy_ = false;
};

// The body of the coordinator thread: handles commands until every sender
// is gone.
void run_coordinator_loop(Receiver<CoordinatorCommand> commands, CoordinatorHost& host, EventSink& events,
                          Clock& clock);

// The coordinator's handle: the sending end of its channel.
class TranscriptionCoordinator {
 public:
  TranscriptionCoordinator(Sender<CoordinatorCommand> sender, Clock& clock)
      : sender_(std::move(sender)), clock_(&clock) {}

  // Reads the clock into `received_at` and sends the input (with the
  // keyboard's time of the key event, when it gave one, and whether the
  // keyboard sends `KeysRead`); logs "Transcription coordinator channel
  // closed" when the thread is gone.
  void send_input(std::string binding_id, std::string shortcut, bool is_pressed, ShortcutActivation activation,
                  std::chrono::nanoseconds hold_threshold, bool from_cli,
                  std::optional<std::uint32_t> key_time = std::nullopt, bool keys_read_reported = false) const;
  // Sends Cancel, ProcessingFinished, MicrophoneFailed, KeysRead or
  // CancelKey; false
  // (with the same warning) when the thread is gone.
  bool send(CoordinatorCommand command) const;

 private:
  Sender<CoordinatorCommand> sender_;
  Clock* clock_;
};

// Creates the channel and starts the thread "transcription-coordinator",
// which keeps `host` and `events` alive and ends when every copy of the
// handle is gone. The caller joins or detaches the thread.
std::pair<TranscriptionCoordinator, std::thread> start_coordinator(std::shared_ptr<CoordinatorHost> host,
                                                                   std::shared_ptr<EventSink> events,
                                                                   Clock& clock);

}  // namespace vumo::transcription_coordinator
