// What a dictation's start, stop, pipeline and cancellation use of the rest
// of the application, gathered in one `DictationContext`.
//
// The microphone manager and the live side of the transcription manager are
// reached through the two narrow interfaces below; everything shown to the
// user (tray, overlay, notices, events, sounds) through plain callables. The
// application builds one context at start-up and keeps it for the life of
// the process; tests build one from fakes.
//
// Thread safety: the members are called from the coordinator thread (start,
// stop), from the runtime's threads (the pipeline) and from whichever thread
// cancels; each implementation must allow that.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/post_process.h"
#include "base/events/event_sink.h"
#include "base/sync/cancel.h"
#include "base/sync/clock.h"
#include "base/sync/thread_pool.h"
#include "clipboard/paste.h"
#include "managers/history/history_manager.h"
#include "managers/transcription/live_feed.h"
#include "managers/transcription/transcription_types.h"
#include "notices/capture_failure.h"
#include "notices/notices.h"
#include "settings/settings_types.h"
#include "transcription_coordinator/coordinator.h"

namespace vumo::actions {

inline constexpr std::string_view kStreamPhaseEvent = "stream-phase-event";

// What the tray shows.
enum class TrayIconState { Idle, Recording, Transcribing };

// How the recording's sink runs the voice-activity detector.
enum class VadMode : std::uint8_t { Off = 0, Standard = 1, Streaming = 2 };

enum class StreamWorkKind { Transcribing, Polishing };
// {"phase":"working","kind":"transcribing"|"polishing"}
std::string stream_phase_event_json(StreamWorkKind kind);

// Why a recording did not start, or was cut short: the error's text with
// its whole chain of causes ("Failed to start recorder: ..."), and the kind
// of the capture failure in that chain, when there is one.
struct RecordingStartFailure {
  using Capture = notices::CaptureFailure;
  std::string text;
  Capture capture = Capture::None;
};
// The dictation notice for such a failure: no microphone, access denied, the
// microphone could not be opened, or the recording failed, with the text as
// its detail.
notices::Notice recording_failure_notice(const RecordingStartFailure& failure);
// The notice for a recording that such a failure cut short, whatever its
// kind: the recording started and what it captured went on to the text, so
// it is neither "no microphone" nor "failed to start".
notices::Notice interrupted_recording_notice(const RecordingStartFailure& failure);

// The microphone manager (`AudioRecordingManager`) as a dictation uses it.
class DictationMicrophone {
 public:
  virtual ~DictationMicrophone() = default;

  // The is-recording flag.
  virtual bool is_recording() = 0;
  // The binding whose recording runs (not one that is stopping), if any.
  virtual std::optional<std::string> recording_binding() = 0;
  // The cancel counter (`cancel_generation`): a change means the dictation
  // was cancelled.
  virtual std::uint64_t cancel_generation() = 0;

  // ---- Start
  // Starts recording for `binding_id` (`try_start_recording`) and, on
  // success, the readiness wait for its first samples.
  virtual std::expected<void, RecordingStartFailure> try_start_recording(const std::string& binding_id,
                                                                          VadMode vad) = 0;
  // Loads the voice-activity detector when none is loaded (`ensure_vad`).
  virtual std::expected<void, std::string> ensure_vad() = 0;

  // ---- Stop
  // Adds one to the recording generation counter, so that a readiness
  // signal of the ending recording is ignored.
  virtual void advance_recording_generation() = 0;
  // Lifts the output mute this recording applied (unless the output was
  // muted before), logging "Mute removed (restored prev_muted=...)".
  virtual void restore_output_mute() = 0;
  // Stops the recording of `binding_id` (or takes the one set aside) and
  // takes its samples (`AudioRecordingManager::take_recording`): after the extra recording
  // buffer, with 1 to 15 999 samples padded with silence to 20 000. None when
  // nothing of this binding records, the stop yields nothing, or the cancel
  // counter left `cancel_generation` meanwhile. Closes the on-demand stream.
  virtual std::optional<std::vector<float>> take_recording(const std::string& binding_id,
                                                           std::uint64_t cancel_generation) = 0;
  // Whether the last stopped recording was exact digital silence.
  virtual bool digital_silence() = 0;
  // The microphone failure that cut the last stopped recording short (the
  // audio before it was kept), when one did.
  virtual std::optional<RecordingStartFailure> recording_failure() = 0;

  // ---- A recording started ahead of its dictation (a press made while the
  // previous dictation is being transcribed)
  // Waits at most `wait` until no recording runs or stops (the previous
  // dictation's pipeline took its recording), then starts recording for
  // `binding_id` as `try_start_recording` does, except that no live worker
  // hears it: the previous dictation's may still be listening.
  virtual std::expected<void, RecordingStartFailure> try_start_recording_ahead(const std::string& binding_id,
                                                                                VadMode vad,
                                                                                std::chrono::nanoseconds wait) = 0;
  // Stops the recording of `binding_id` now and keeps its samples for
  // `take_recording`, which the dictation's pipeline runs later. False, and
  // nothing kept, when no such recording ran any more (a cancel discarded
  // it) or a full cancel ended it as it stopped; what was kept, a full
  // cancel drops.
  virtual bool set_aside_recording(const std::string& binding_id) = 0;
  // Whether a recording of `binding_id` waits set aside.
  virtual bool holds_set_aside(const std::string& binding_id) = 0;

  // ---- Cancel (`cancel_recording`)
  // Reads the is-recording flag, adds one to the recording sequence number
  // and the cancel counter, and discards a running recording and one set
  // aside (a stop in progress is left to finish). Returns whether one of
  // them was there.
  virtual bool cancel_recording() = 0;
  // Discards the recording that runs now and nothing else: the cancel
  // counter stays, and a recording that stops or waits set aside (its
  // dictation was released) is left alone. True when one ran.
  virtual bool discard_recording() = 0;
};

// The transcription manager and model registry as a dictation uses them.
class DictationTranscriber {
 public:
  virtual ~DictationTranscriber() = default;

  // `TranscriptionManager::initiate_model_load`: true when a load started.
  virtual bool initiate_model_load(bool notice_on_failure) = 0;
  // Whether the engine has a model loaded (`loaded_info`).
  virtual bool model_loaded() = 0;
  // `ModelManager::get_model_path`: empty on success, else the reason.
  virtual std::expected<void, std::string> resolve_model_path(const std::string& model_id) = 0;
  // `ModelManager::get_model_info(...).supports_streaming`; none for an
  // unknown model.
  virtual std::optional<bool> model_supports_streaming(const std::string& model_id) = 0;
  // `TranscriptionManager::model_load_failed_notice` for source dictation.
  virtual notices::Notice model_load_failed_notice(const std::string& model_id, const std::string& error) = 0;

  // `TranscriptionManager::start_stream`: starts the live worker.
  virtual void start_stream() = 0;
  virtual void stop_stream_worker() = 0;
  virtual bool is_live_streaming() = 0;
  virtual std::optional<transcription::LiveFeed> take_stream_worker() = 0;
  virtual std::expected<transcription::TranscriptionResult, transcription::TranscribeError> transcribe(
      std::vector<float> samples, Clock::time_point start, std::optional<transcription::RawTranscript> live) = 0;
  virtual void maybe_unload_immediately(std::string_view context) = 0;
  // Moves the engine's cancel generation on and kills the worker of the
  // request in flight (`SupervisorShared::cancel_running_request`).
  virtual void cancel_engine_request() = 0;
};

// The pipelines that have not yet stored what their dictation leaves behind,
// so that an orderly exit can wait for them (within a limit).
class PipelinesInFlight {
 public:
  void begin() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void end() {
    {
      std::lock_guard lock(mutex_);
      --count_;
    }
    done_.notify_all();
  }
  // True once none runs; false when `limit` passed first.
  bool wait_until_none(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, limit, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int count_ = 0;
};

// What each full cancel found when it came: the newest dictation's epoch,
// kept by the value of the cancel counter the cancel moved on from. The
// dictations whose stop read that value are the ones that cancel ended.
class CancelledEpochs {
 public:
  void note(std::uint64_t counter, std::uint64_t epoch) {
    std::lock_guard lock(mutex_);
    noted_[counter % noted_.size()] = Noted{counter, epoch};
  }
  // None when that cancel is no longer kept (one of many cancels ago).
  std::optional<std::uint64_t> epoch_at(std::uint64_t counter) const {
    std::lock_guard lock(mutex_);
    const auto& noted = noted_[counter % noted_.size()];
    if (!noted || noted->counter != counter) return std::nullopt;
    return noted->epoch;
  }

 private:
  struct Noted {
    std::uint64_t counter = 0;
    std::uint64_t epoch = 0;
  };
  mutable std::mutex mutex_;
  std::array<std::optional<Noted>, 32> noted_{};
};

// The process-wide dictation flags.
struct DictationFlags {
  // Incremented by every start that passes the model check. A dictation
  // whose epoch is no longer the newest leaves the tray and the overlay to
  // the newer one, and its notices wait in the store.
  std::atomic<std::uint64_t> dictation_epoch{0};
  // Each full cancel's newest epoch, noted before it moves the cancel
  // counter on; one full cancel at a time (`full_cancel`), so that each
  // notes the value it moves the counter on from.
  CancelledEpochs cancelled_epochs;
  std::mutex full_cancel;
  // Whether a newer dictation had begun when the full cancel came that
  // ended the dictation of `epoch`, whose stop read the cancel counter at
  // `cancel_snapshot`. One that began after the cancel does not count: the
  // cancel was meant for the dictation, which the user saw then.
  bool followed_at_cancel(std::uint64_t cancel_snapshot, std::uint64_t epoch) const {
    return cancelled_epochs.epoch_at(cancel_snapshot).value_or(dictation_epoch.load()) != epoch;
  }
  // Whether the "cancel" binding should be registered now.
  std::atomic<bool> cancel_shortcut_wanted{false};
  // The running recording was started ahead, while an earlier dictation is
  // still transcribed: the live worker and the engine's request in flight
  // are that dictation's, not the recording's.
  std::atomic<bool> recording_started_ahead{false};
  PipelinesInFlight pipelines;
};

// The time limits of the pipeline.
struct DictationLimits {
  std::chrono::nanoseconds post_process = std::chrono::seconds(60);
  std::chrono::nanoseconds hook = std::chrono::seconds(30);
  // How often an awaited step looks for a cancellation.
  std::chrono::nanoseconds cancel_slice = std::chrono::milliseconds(25);
  // A transcription normally answers within a few seconds of the release:
  // the live pass has decoded all but the last moments, and a batch decode
  // runs faster than real time. An answer still missing this long after the
  // release (plus one second per second of audio) means a hung or dead
  // worker: see `answer_is_long_overdue`.
  std::chrono::nanoseconds overdue_answer = std::chrono::seconds(30);
  // How long a recording started ahead waits for the previous dictation's
  // pipeline to take its recording: ordinarily a few milliseconds, but the
  // take first waits out the extra recording buffer, and the stop of the
  // capture can wait two seconds for the device, on a machine that may be
  // busy.
  std::chrono::nanoseconds previous_recording = std::chrono::seconds(10);
};

// True once a transcription of `audio_seconds` of audio, whose recording
// stopped `since_release` ago, has run far past the time the worker
// ordinarily needs.
inline bool answer_is_long_overdue(const DictationLimits& limits, std::chrono::nanoseconds since_release,
                                   double audio_seconds) {
  const auto allowance = limits.overdue_answer + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                     std::chrono::duration<double>(audio_seconds));
  return since_release >= allowance;
}

using PostProcessStep = std::function<PostProcessOutcome(const settings::AppSettings& settings,
                                                         std::string_view text, const llm::LlmCallOptions& options)>;

struct DictationContext {
  // ---- Managers
  std::shared_ptr<DictationMicrophone> microphone;
  std::shared_ptr<DictationTranscriber> transcriber;
  std::shared_ptr<history::HistoryManager> history;
  std::function<settings::AppSettings()> get_settings;
  // The application data directory (for the hook program).
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  // The coordinator, when one runs.
  std::function<std::optional<transcription_coordinator::TranscriptionCoordinator>()> coordinator;

  // ---- Runtime
  Clock* clock = nullptr;
  ThreadPool* tasks = nullptr;     // pipeline tasks
  ThreadPool* blocking = nullptr;  // the WAV write, post-processing, the hook (at least 2 threads)
  DictationFlags* flags = nullptr;
  DictationLimits limits{};

  // ---- What the user sees
  EventSink* events = nullptr;
  std::function<void(TrayIconState)> set_tray_icon_state;
  std::function<void(std::string_view state)> request_overlay_state;
  std::function<void()> hide_overlay;
  std::function<bool()> overlay_active;  // OVERLAY_ACTIVE
  std::function<void(notices::Notice)> raise_notice;
  std::function<void(notices::Notice)> store_notice;
  // Plays the stop sound of the theme on its own thread (the caller checked
  // `audio_feedback`).
  std::function<void(settings::SoundTheme)> play_stop_sound;
  // Runs `sync_cancel_shortcut` once, as a task that reads the wanted state
  // when it runs.
  std::function<void()> schedule_cancel_shortcut;
  // Asks the keyboard listener to catch up with the key events the X server
  // has had until now (`shortcut::read_keys_to_present`): the number of the
  // clock reading the coordinator's `KeysRead` reports once it has; none
  // when no listener can (another keyboard implementation, no X, a
  // listener that has ended). Unset: none.
  std::function<std::optional<std::uint64_t>()> read_keys_to_present;

  // ---- Delivery
  // The window that has the keyboard focus now (read at the release, so
  // that a very late text is not typed into another window); none when
  // unknown.
  std::function<std::optional<std::uint64_t>()> focused_window = [] { return std::optional<std::uint64_t>(); };
  // Starts the detached "paste" thread for the request; the error text when
  // it cannot be started.
  std::function<std::expected<void, std::string>(clipboard::PasteRequest)> start_paste_thread;
  // The stop takes the paste made ready at the release, if one was; the
  // dictation hands it to its paste, and any other ending drops it.
  std::function<std::shared_ptr<clipboard::PreparedPaste>()> take_prepared_paste = [] {
    return std::shared_ptr<clipboard::PreparedPaste>();
  };
  // The LLM step; `post_process_transcription` over the settings when empty.
  PostProcessStep post_process;
};

// A `start_paste_thread` that starts a detached thread named "paste" running
// `clipboard::paste_transcription` with `services` (which must outlive it),
// counted in `in_flight` (may be null) until it ends.
std::function<std::expected<void, std::string>(clipboard::PasteRequest)> paste_thread_starter(
    const clipboard::PasteServices& services, PipelinesInFlight* in_flight = nullptr);

}  // namespace vumo::actions
