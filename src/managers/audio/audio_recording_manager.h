// The application's one microphone manager.
//
// `AudioRecordingManager` owns the microphone stream (one open capture
// `Recorder`) and the state around it: the resolved input device, the
// voice-activity detector lent to each recording, the output mute applied
// while recording and the status of the current recording. The stream is
// either always open (always-on microphone) or opened for each recording and
// released after it, at once or after an idle delay (lazy close).
//
// One dictation:
//   auto started = manager->try_start_recording(binding_id, VadMode::Standard);
//   std::thread([=] { run_readiness_wait(std::move(started->ready), manager, started->serial); }).detach();
//   ... at the stop: manager->remove_mute(); token = manager->stop_generation();
//   auto samples = manager->finish_recording(binding_id, token);   // none: not ours, or cancelled
//   ... or manager->cancel_recording();
//
// What the manager needs from the rest of the application (settings, the
// device list, the recorder, detectors, events, the output mute, notices and
// the readiness announcements) comes in through `AudioManagerEnvironment`,
// so that tests can give it fakes.
//
// Threads: every public member may be called from any thread. Locks are
// taken in one order: recording status, stream open, recorder, recording
// active, mute state, device choice or selected channel, and the detector
// slot last. The capture engine's threads call only the sink, never the
// manager.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio_toolkit/vad/vad.h"
#include "base/sync/channel.h"
#include "managers/audio/audio_sink.h"
#include "notices/capture_failure.h"
#include "notices/notices.h"
#include "pello-recorder/src/recorder.h"
#include "platform/output_volume/output_volume.h"
#include "settings/settings_types.h"

namespace vumo::audio {

inline constexpr std::string_view kAudioLogTarget = "vumo_app_lib::managers::audio";

// A failure of a manager operation: the text shown to the user, the cause
// when there is one, and the capture failure's kind when a capture failure
// is behind it (callers pick their notice by it).
struct AudioError {
  std::string message;
  std::optional<std::string> cause;
  std::optional<recorder::RecorderErrorKind> recorder_kind;
  // "message" or "message: cause".
  std::string text() const { return cause ? message + ": " + *cause : message; }
};

// The kind of the capture failure behind `error`, which its notice tells:
// a missing or lost microphone, access refused, or another failure of the
// sound system (the sound server, the microphone, the stream); none when no
// capture failure is behind it or it is the recorder's own state (a
// recording already running, none to stop).
notices::CaptureFailure capture_failure_of(const AudioError& error);

struct AudioManagerEnvironment {
  // The settings record, read afresh.
  std::function<settings::AppSettings()> get_settings;
  // Loads, changes and writes the settings under the store's lock.
  std::function<std::expected<void, std::string>(const std::function<void(settings::AppSettings&)>&)> update_settings;
  // Emits an event to every web view ("settings-changed").
  std::function<void(std::string_view name, std::string payload_json)> emit_to_all_windows;
  std::function<std::expected<std::vector<recorder::InputDevice>, recorder::RecorderError>()> list_input_devices;
  std::function<std::expected<std::unique_ptr<recorder::Recorder>, recorder::RecorderError>(recorder::RecorderConfig)>
      open_recorder;
  // A smoothed detector for the backend.
  std::function<std::expected<std::unique_ptr<vad::VoiceActivityDetector>, std::string>(settings::VadBackend)>
      create_vad;
  std::shared_ptr<platform::OutputVolume> output_volume;
  // A small file that exists while a mute of this manager is applied (empty
  // path: none kept). A process that ends without lifting its mute (killed,
  // crashed) leaves it behind, and the next manager created lifts that mute.
  std::filesystem::path mute_marker;
  // Raises a notice for the user (an always-on microphone that cannot open).
  std::function<void(notices::Notice)> raise_notice;
  // Run by the readiness wait once the first audio arrived: announces
  // readiness to the overlay (when it is shown) and plays the start sound
  // (when feedback sounds are on), waiting for its end.
  std::function<void()> announce_ready;
  std::function<void()> play_start_sound;
  // Run when the microphone fails while a recording runs on it (the device
  // went away, the sound server ended the stream), with the recording's
  // binding id and the failure; on the capture engine's notification
  // thread. The recording keeps the audio before the failure; the dictation
  // ends it through its usual stop.
  std::function<void(const std::string& binding_id, const AudioError& failure)> recording_failed;
  // How long an idle stream stays open in the open-per-recording mode with
  // the lazy close.
  std::chrono::milliseconds idle_close_delay{30000};
};

// The environment of the running application: the process settings store,
// the process capture backend, both detector backends beside the
// executable, the PulseAudio output mute. Events, notices and readiness
// announcements are left empty for the composition root to fill.
AudioManagerEnvironment default_audio_environment();

struct RecordingStatus {
  enum class Kind { Idle, Recording, Stopping };
  Kind kind = Kind::Idle;
  std::string binding_id;  // for Recording
};

struct MuteState {
  bool applied = false;
  std::optional<bool> prev_muted;
};

// A started recording: the readiness receiver (one message at the first
// audio; closes without one when the sink goes first) and its serial.
struct RecordingStart {
  Receiver<bool> ready;
  std::uint64_t serial = 0;
};

// Frames covering 450 ms and 1650 ms at 16 kHz for a detector frame size.
std::pair<std::size_t, std::size_t> hangover_frames(std::size_t frame_size);

class AudioRecordingManager : public std::enable_shared_from_this<AudioRecordingManager> {
 public:
  // Reads the settings once. With the always-on microphone it opens the
  // stream at once; when that fails the failure is logged and raised as a
  // notice, the stream stays closed and the next recording tries again.
  static std::shared_ptr<AudioRecordingManager> create(AudioManagerEnvironment environment,
                                                       LevelCallback level_callback,
                                                       TranscriptionCallback transcription_callback);
  ~AudioRecordingManager();
  AudioRecordingManager(const AudioRecordingManager&) = delete;
  AudioRecordingManager& operator=(const AudioRecordingManager&) = delete;

  // Stream.
  std::expected<void, AudioError> start_microphone_stream();
  void stop_microphone_stream();
  bool is_stream_open();

  // Recordings.
  // `live_feed` false: the recording's samples go to no transcription
  // callback (a live worker of an earlier dictation may still listen).
  std::expected<RecordingStart, AudioError> try_start_recording(const std::string& binding_id, VadMode mode,
                                                                bool live_feed = true);
  // Waits at most `limit` until no recording runs, stops or is being wound
  // down (its stream closing); true once none is.
  bool wait_until_idle(std::chrono::nanoseconds limit);
  std::optional<std::vector<float>> finish_recording(const std::string& binding_id, std::uint64_t stop_token);
  // Moves the cancel counter (`stop_generation`) on, so that every
  // dictation holding its old value counts as cancelled, and discards the
  // recording that runs (one that stops is left to its stop).
  void cancel_recording();
  // Discards the recording that runs now, and nothing else: the cancel
  // counter stays, so a dictation whose recording ended before goes on.
  // True when a recording ran.
  bool discard_running_recording();
  // Stops the recording on the open recorder (under the recorder's lock),
  // returns its detector to the slot and its samples; none without a
  // recorder. `finish_recording` is the dictation's way to end a recording;
  // this is the bare step under it.
  std::optional<std::vector<float>> stop_recording();
  bool is_recording() const { return busy_.load(); }
  RecordingStatus recording_status();
  std::uint64_t stop_generation() const { return stop_generation_.load(); }
  std::uint64_t recording_serial() const { return recording_serial_.load(); }
  bool last_recording_silent() const { return last_recording_silent_.load(); }
  // The microphone failure that cut the last stopped recording short, if
  // one did (its audio before the failure was kept).
  std::optional<AudioError> last_recording_failure();
  // Moves the recording serial on: a readiness signal of the recording that
  // is ending is then ignored (no start sound, no mute). The dictation's
  // stop does this first, before it lifts the mute and plays its sound.
  void advance_recording_serial() { recording_serial_.fetch_add(1); }

  // Output mute while recording.
  void apply_mute();
  void remove_mute();

  // Detector slot.
  std::expected<void, AudioError> ensure_vad();
  void put_vad(LentDetector detector);

  // Configuration changes. Each one that touches the stream refuses while a
  // recording runs or stops and holds the recording status until it is
  // done, so no dictation starts on a stream that is being replaced; a
  // reopened stream voids every pending idle close. Each may block for
  // seconds (it closes and opens the microphone).
  void forget_resolved_device();
  // Switches the detector backend; on failure the previous detector and
  // stream are put back.
  std::expected<void, AudioError> change_vad_backend(settings::VadBackend backend);
  // Moves the microphone to `device_name` ("default": the system default)
  // and stores the choice (`selected_microphone`), only once an open stream
  // runs on the new device; when it cannot, the stream goes back to the
  // stored choice and nothing is stored.
  std::expected<void, AudioError> set_selected_microphone(const std::string& device_name);
  // The input channel (none: all averaged) and the AirPods mode: stored in
  // the manager, an open stream reopened with the new value; the old value
  // comes back when the reopening fails. The caller stores the setting.
  std::expected<void, AudioError> set_selected_channel(std::optional<std::uint16_t> channel);
  std::expected<void, AudioError> set_airpods_mode(bool on);
  // Always-on (true: the stream is opened now and stays open) or open per
  // recording (false: an idle stream is closed now). The mode changes only
  // when that worked; asking for the current mode does nothing.
  std::expected<void, AudioError> update_mode(bool always_on);

  // Puts the output mute back and closes the stream (stopping a recording
  // that still runs); no mute is applied afterwards. Run at exit and on
  // destruction.
  void shutdown();

  // Body of the readiness thread of one recording.
  friend void run_readiness_wait(Receiver<bool> ready, std::shared_ptr<AudioRecordingManager> manager,
                                 std::uint64_t serial);

 private:
  struct DeviceChoice {
    std::string name;
    std::string device_id;
  };
  struct ResolvedDevice {
    std::optional<std::string> device_id;
    std::optional<std::string> missing_name;
    bool from_cache = false;
  };
  struct Loaded {
    LentDetector detector;
  };
  struct Lent {
    std::size_t frame_size = 0;
  };
  using VadSlot = std::variant<std::monostate, Loaded, Lent>;

  AudioRecordingManager(AudioManagerEnvironment environment, LevelCallback level_callback,
                        TranscriptionCallback transcription_callback);

  // With `stream_open_` held. `microphone` (when given) is opened instead
  // of the stored choice.
  std::expected<ResolvedDevice, AudioError> start_stream_locked(
      const std::optional<std::optional<std::string>>& microphone);
  void stop_stream_locked();
  void close_recorder(std::unique_ptr<recorder::Recorder> recorder);
  // With `recorder_` held.
  std::vector<float> stop_recording(recorder::Recorder& recorder);
  void lift_mute();
  // Lifts a mute that an earlier process applied and never lifted.
  void lift_mute_left_behind();
  // The mute of the readiness wait: only while recording `serial` is the
  // current one, checked under the mute's lock so that a stop that moved
  // the serial on and lifted the mute is never followed by a mute.
  void apply_mute_for(std::uint64_t serial);
  // A change of one stream setting: refused unless idle (`refusal`); the
  // new value is stored (`store_new`) and an open stream reopened with it,
  // the old value put back (`restore_old`) when that fails.
  std::expected<void, AudioError> change_and_reopen(std::string_view refusal, const std::function<void()>& store_new,
                                                    const std::function<void()>& restore_old);
  // The capture engine's report of a failed stream (notification thread).
  void on_stream_failed(std::uint64_t stream_serial, const recorder::RecorderError& failure);
  void schedule_idle_close();
  void after_recording_ends();
  // Clears `winding_down_` and wakes `wait_until_idle`.
  void wound_down();
  ResolvedDevice resolve_input_device(const std::optional<std::string>& selected);
  std::expected<std::unique_ptr<recorder::Recorder>, recorder::RecorderError> open_recorder(
      const std::optional<std::string>& device_id, std::optional<std::uint16_t> channel, bool airpods,
      std::size_t frame_size, std::uint64_t stream_serial);
  std::expected<LentDetector, AudioError> create_recording_vad(settings::VadBackend backend);

  AudioManagerEnvironment env_;
  std::mutex recording_status_mutex_;
  RecordingStatus recording_status_;
  // A stopped recording is still being wound down (its stream closed or
  // its idle close scheduled): a recording started now would lose its
  // stream. Under the status lock.
  bool winding_down_ = false;
  // Signalled once a stopped recording has been wound down.
  std::condition_variable recording_idle_;
  std::mutex close_after_recording_mutex_;
  bool close_after_recording_ = true;
  std::mutex recorder_mutex_;
  std::unique_ptr<recorder::Recorder> recorder_;
  std::mutex vad_slot_mutex_;
  VadSlot vad_slot_;
  std::mutex selected_channel_mutex_;
  std::optional<std::uint16_t> selected_channel_;
  std::atomic<bool> airpods_mode_{false};
  LevelCallback level_callback_;
  TranscriptionCallback transcription_callback_;
  std::mutex stream_open_mutex_;
  bool stream_open_ = false;
  std::mutex recording_active_mutex_;
  bool recording_active_ = false;
  std::mutex mute_state_mutex_;
  MuteState mute_state_;
  bool exiting_ = false;  // under the mute's lock: no mute after shutdown
  std::atomic<std::uint64_t> stream_generation_{0};
  std::atomic<std::uint64_t> stop_generation_{0};
  std::atomic<bool> busy_{false};
  std::atomic<std::uint64_t> recording_serial_{0};
  std::mutex device_choice_mutex_;
  std::optional<DeviceChoice> device_choice_;
  std::atomic<bool> last_recording_silent_{false};
  std::mutex last_failure_mutex_;
  std::optional<AudioError> last_recording_failure_;
  // Numbers the opened streams, so that a failure report of a stream that
  // was replaced meanwhile is ignored.
  std::atomic<std::uint64_t> stream_serial_{0};
};

void run_readiness_wait(Receiver<bool> ready, std::shared_ptr<AudioRecordingManager> manager, std::uint64_t serial);

}  // namespace vumo::audio
