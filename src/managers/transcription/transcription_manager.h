// `TranscriptionManager`: the only owner of the loaded speech model.
//
//   auto manager = TranscriptionManager::create(options);  // starts its threads
//   manager.load_model("pocketsphinx-en-us");          // waits for the engine
//   auto result = manager.transcribe(samples, clock.now());
//   manager.unload_model();
//
// It is a handle: copies share every piece of state (current model, loading
// flag, activity time, live feed), so each thread that needs the manager
// holds its own copy. The manager never calls the speech engine itself:
// every engine operation is a command to the "transcribe-engine" thread,
// which runs the engine supervisor and its worker process.
//
// Threads: the "transcribe-engine" thread (ends when the last handle goes),
// the idle watcher (unloads an unused model; joined when the last handle the
// application holds goes), and one model-load thread per background load.
//
// Locks: `current model`, `is_loading`, the watcher handle and the live feed
// are independent. The only nesting is `is_loading` held while the
// supervisor's loaded-model lock is taken, never the reverse. No lock of the
// manager is held while it waits for the engine.
//
// Events: "model-state-changed" to every window, payload
// {"event_type", "model_id", "model_name", "error"} in that order.
#pragma once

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
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audio_toolkit/chunking/long_form_chunker.h"
#include "base/events/event_sink.h"
#include "base/sync/channel.h"
#include "base/sync/clock.h"
#include "engine_supervisor/supervisor/supervisor.h"
#include "language_detection/policy/resolved_language.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/chunked/join_transcripts.h"
#include "managers/transcription/live_feed.h"
#include "managers/transcription/transcription_types.h"
#include "notices/notices.h"
#include "settings/settings_store.h"

namespace vumo::transcription {

using language_detection::ResolvedLanguage;

namespace supervisor = engine_supervisor::supervisor;

inline constexpr std::string_view kModelStateChangedEvent = "model-state-changed";

// The payload of "model-state-changed".
struct ModelStateEvent {
  std::string event_type;  // loading_started, loading_completed, loading_failed, unloaded
  std::optional<std::string> model_id;
  std::optional<std::string> model_name;
  std::optional<std::string> error;
  bool operator==(const ModelStateEvent&) const = default;
};
std::string model_state_event_json(const ModelStateEvent& event);

// The accelerator choices and GPU devices the settings page offers.
struct GpuDeviceOption {
  std::string id;    // the device's stable key
  std::string name;  // its description, else its name
  std::uint64_t total_vram_mb = 0;
  bool operator==(const GpuDeviceOption&) const = default;
};
struct AvailableAccelerators {
  std::vector<std::string> transcribe;
  std::vector<GpuDeviceOption> gpu_devices;
  bool operator==(const AvailableAccelerators&) const = default;
};
// {"transcribe":[...],"gpu_devices":[{"id","name","total_vram_mb"}...]}
std::string available_accelerators_json(const AvailableAccelerators& accelerators);
// The offer for a device list (none when it could not be listed).
AvailableAccelerators accelerators_for(bool x64_under_arm64_emulation,
                                       const std::optional<std::vector<engine::DeviceInfo>>& devices);

// Whether this x64 program runs under emulation on an ARM64 host, where GPU
// acceleration is kept off. Computed once per process; this build runs
// natively and answers false.
bool is_x64_under_arm64_emulation();

// Wall-clock milliseconds since 1970-01-01 UTC on `clock` (0 before 1970).
std::uint64_t now_ms(const Clock& clock);

// The idle limit of a `model_unload_timeout` in seconds; none for `never`
// and `immediately`.
std::optional<std::uint64_t> idle_limit_secs(settings::ModelUnloadTimeout timeout);

class TranscriptionManager;
struct LoadingFlag;

// Keeps the speaker's cepstral mean a dictation ended with, for the first
// dictation after the next model load on the same input device. It holds no
// manager, so that a live worker can write the file after it has let go of
// everything the next dictation or the manager's end waits for.
class CepstralMeanKeeper {
 public:
  // A failure is logged.
  void keep(std::string_view device, std::string_view model_id, std::span<const float> mean) const;

 private:
  friend class TranscriptionManager;
  std::filesystem::path file_;        // empty: nothing is kept
  std::shared_ptr<std::mutex> mutex_;  // one save at a time: each rewrites the file
};
struct FileJobsCell;
struct LiveStreamCells;

// Owns the single-load flag: at most one background load or model switch
// runs at a time. Dropping the guard clears the flag and wakes every thread
// that waits for the load to end.
class LoadingGuard {
 public:
  LoadingGuard(LoadingGuard&& other) noexcept;
  LoadingGuard& operator=(LoadingGuard&& other) noexcept;
  LoadingGuard(const LoadingGuard&) = delete;
  LoadingGuard& operator=(const LoadingGuard&) = delete;
  ~LoadingGuard();

 private:
  friend class TranscriptionManager;
  explicit LoadingGuard(std::shared_ptr<LoadingFlag> flag);
  std::shared_ptr<LoadingFlag> flag_;
};

// Held by the background job queue while any of its jobs waits or runs: the
// model is then neither switched, nor unloaded by the immediate policy, nor
// counted as idle. Busy while at least one guard is held.
class FileJobsBusyGuard {
 public:
  FileJobsBusyGuard(FileJobsBusyGuard&& other) noexcept;
  FileJobsBusyGuard& operator=(FileJobsBusyGuard&& other) noexcept;
  FileJobsBusyGuard(const FileJobsBusyGuard&) = delete;
  FileJobsBusyGuard& operator=(const FileJobsBusyGuard&) = delete;
  ~FileJobsBusyGuard();

 private:
  friend class TranscriptionManager;
  explicit FileJobsBusyGuard(std::shared_ptr<FileJobsCell> cell);
  std::shared_ptr<FileJobsCell> cell_;
};

// Marks a transcription as using the engine for as long as it lives: the
// idle watcher does not unload the model meanwhile. Made by
// `TranscriptionManager::mark_engine_in_use`; the manager it came from must
// outlive it.
class EngineInUse {
 public:
  EngineInUse(EngineInUse&& other) noexcept : users_(std::exchange(other.users_, nullptr)) {}
  EngineInUse& operator=(EngineInUse&&) = delete;
  EngineInUse(const EngineInUse&) = delete;
  EngineInUse& operator=(const EngineInUse&) = delete;
  ~EngineInUse() {
    if (users_) users_->fetch_sub(1);
  }

 private:
  friend class TranscriptionManager;
  explicit EngineInUse(std::atomic<std::uint32_t>& users) : users_(&users) { users_->fetch_add(1); }
  std::atomic<std::uint32_t>* users_;
};

// The live stream's hold on the live machinery: one stream at a time owns
// it, under its own number. Dropping the claim clears the streaming flag and
// gives the machinery back, unless a newer stream has taken it meanwhile.
class LiveStreamClaim {
 public:
  LiveStreamClaim(LiveStreamClaim&& other) noexcept;
  LiveStreamClaim& operator=(LiveStreamClaim&& other) noexcept;
  LiveStreamClaim(const LiveStreamClaim&) = delete;
  LiveStreamClaim& operator=(const LiveStreamClaim&) = delete;
  ~LiveStreamClaim();

  std::uint64_t number() const { return number_; }
  // Sets or clears the flag that the dictation's stop reads
  // (`TranscriptionManager::is_live_streaming`).
  void set_streaming(bool on) const;

 private:
  friend class TranscriptionManager;
  LiveStreamClaim(std::shared_ptr<LiveStreamCells> cells, std::uint64_t number);
  void release();
  std::shared_ptr<LiveStreamCells> cells_;
  std::uint64_t number_ = 0;
};

// The language decision of a run, provided by the language detection
// module: it carries a plan out (listening for the spoken language when the
// plan asks for it) and owns the in-process detector model, which is
// unloaded together with the speech model.
class SpeechLanguageDetection {
 public:
  virtual ~SpeechLanguageDetection() = default;
  // The language of a run under `plan` over the recording (possibly empty),
  // logged as "Transcription language: ..."; never fails (every problem
  // ends in the plan's fallback).
  virtual LanguageDecision decide(const TranscriptionManager& manager, const settings::AppSettings& settings,
                                  const LanguagePlan& plan, std::span<const float> samples) = 0;
  // Frees the detector now, or when a running detection ends.
  virtual void unload() = 0;
};

// Chunked long-form decoding, provided by the long-form chunking module: all
// samples cut at silences, one engine run per chunk, the transcripts joined
// in order, or the error of the first chunk that failed.
using LongFormDecoder = std::function<std::expected<JoinedTranscript, TranscribeError>(
    const TranscriptionManager& manager, std::uint64_t generation, const PreparedRun& run,
    const std::string& model_id, settings::VadBackend vad_backend, std::vector<float> samples)>;

// The live worker's body (run on its own thread for one dictation): given a
// manager copy, the receiving end of its commands, its stop flag and its
// hold on the live machinery, which it gives back when it returns.
using LiveWorker = std::function<void(TranscriptionManager manager, Receiver<LiveCommand> commands,
                                      std::shared_ptr<std::atomic<bool>> stop, LiveStreamClaim claim)>;

// The voice-activity detectors that cut long audio into chunks, by the
// `vad_backend` setting.
using ChunkDetectors = std::function<chunking::LongFormChunker::DetectorFactory(settings::VadBackend backend)>;

// How the engine thread is started: `start_supervisor` in the application;
// tests may run a scripted engine on the same channel.
using EngineStarter = std::function<std::pair<Sender<supervisor::SupervisorCommand>, std::jthread>(
    std::shared_ptr<supervisor::SupervisorShared>)>;

struct TranscriptionManagerOptions {
  // Required: where "model-state-changed" goes, and the model registry.
  EventSink* events = nullptr;
  std::shared_ptr<model::ModelManager> models;
  // The settings store; the process's when null.
  settings::SettingsStore* settings = nullptr;
  // The notice store; notices are neither cleared nor raised when null.
  notices::NoticeStore* notices = nullptr;
  // Raises a dictation notice (the overlay shows it); `store_notice` when empty.
  std::function<void(notices::Notice)> raise_notice;
  // True while the overlay shows a dictation; its notices are then only stored.
  std::function<bool()> overlay_active;
  // True while the microphone records; never when empty.
  std::function<bool()> is_recording;
  // Activity times and the idle watcher's sleeps.
  Clock* clock = nullptr;  // the system clock when null
  std::chrono::nanoseconds idle_period = std::chrono::seconds(10);
  // Worker processes and the supervisor's time limits.
  supervisor::WorkerLaunch worker_launch;
  supervisor::SupervisorLimits supervisor_limits;
  EngineStarter start_engine;  // start_supervisor when empty
  // Whether GPU use is kept off (x64 under ARM64 emulation).
  bool x64_under_arm64_emulation = is_x64_under_arm64_emulation();
  // The language detection and long-form modules; without them a `Detect`
  // plan runs on its fallback language and long recordings go in one run.
  std::shared_ptr<SpeechLanguageDetection> language_detection;
  LongFormDecoder long_form_decoder;
  // The live worker; without it no dictation has live transcription.
  LiveWorker live_worker;
  // Detectors for chunking recorded or imported audio; without them live
  // long-form chunking is off and background jobs fail to chunk.
  ChunkDetectors chunk_detectors;
  // Where the speaker's cepstral mean is kept between sessions, per input
  // device (cepstral_mean_file.h); empty: none is kept, and every first
  // dictation after a load starts from the model's default.
  std::filesystem::path cepstral_means_file;
};

class TranscriptionManager {
 public:
  using Clock = vumo::Clock;

  // Builds the manager and starts the engine thread and the idle watcher.
  // When a thread cannot be started, the error names it ("failed to start
  // the transcription engine thread", "failed to start the idle watcher
  // thread") and whatever had started is stopped again.
  static std::expected<TranscriptionManager, std::string> create(TranscriptionManagerOptions options);

  TranscriptionManager(const TranscriptionManager&) = default;
  TranscriptionManager(TranscriptionManager&&) noexcept = default;
  TranscriptionManager& operator=(const TranscriptionManager&) = default;
  TranscriptionManager& operator=(TranscriptionManager&&) noexcept = default;
  // The last handle the application holds stops and joins the idle watcher.
  ~TranscriptionManager() = default;

  // ---- State ---------------------------------------------------------------

  // The model the manager regards as loaded.
  std::optional<std::string> get_current_model() const;
  // The supervisor's record of the model in the engine; the authority on
  // whether a model is loaded.
  std::optional<LoadedInfo> loaded_info() const;
  supervisor::SupervisorShared& supervisor_shared() const;
  model::ModelManager& model_manager() const;
  settings::AppSettings read_settings() const;
  const Clock& clock() const;

  std::uint64_t last_activity_ms() const;
  // Marks activity now.
  void touch_activity() const;
  // True while background file jobs wait or run (see FileJobsBusyGuard).
  bool is_file_job_busy() const;
  // Counts a transcription in progress until the value goes.
  EngineInUse mark_engine_in_use() const;
  // True while a transcription runs or the engine works on a request: the
  // model is in use and must not be unloaded for being idle.
  bool is_engine_in_use() const;
  FileJobsBusyGuard mark_file_jobs_busy() const;
  // Makes the next `initiate_model_load` load even though a model is loaded
  // (after an accelerator setting changed); its model-load thread clears it.
  void request_reload() const;
  bool reload_requested() const;
  LiveFeedSlot& live_feed() const;
  std::shared_ptr<LiveFeedSlot> live_feed_ref() const;
  // On while the current dictation's live stream runs.
  bool is_live_streaming() const;
  // Takes the next live stream number (the first is 1) and the live
  // machinery with it; none when another stream holds it (the number is
  // spent all the same).
  std::optional<LiveStreamClaim> claim_live_stream() const;
  // Whether a live stream holds the live machinery.
  bool live_stream_claimed() const;

  // After an engine failure: forgets `model_id` when the supervisor no
  // longer has a model and the manager still names it, with a warning and an
  // "unloaded" event carrying `reason`.
  void forget_lost_model(std::string_view model_id, std::string_view reason) const;

  // ---- Load and unload -----------------------------------------------------

  // Loads the model through the supervisor and waits for it. `device_index`
  // picks a compute device; the accelerator settings decide otherwise.
  std::expected<void, std::string> load_model(std::string_view model_id,
                                              std::optional<std::uint64_t> device_index = std::nullopt) const;
  // Starts a background load of the selected model unless one runs or a
  // model is loaded (and no reload was asked for). `notice_on_failure`
  // raises the model-load notice when it fails. True when a load started.
  bool initiate_model_load(bool notice_on_failure) const;
  // The single-load guard: none while a load runs; else the caller owns
  // the load until it drops the guard.
  std::optional<LoadingGuard> try_begin_loading() const;
  bool is_loading() const;
  // Waits, without a time limit, while a load runs.
  void wait_while_loading() const;

  // Unloads and waits for the engine's acknowledgement.
  void unload_model() const;
  // Unloads without waiting; the acknowledgement's receiver when the
  // command reached the engine thread.
  std::optional<Receiver<supervisor::Ack>> unload_model_inner() const;
  // Unloads when the policy is `immediately`, no file job runs and a model
  // is loaded; logs "Immediately unloading model after <context>".
  void maybe_unload_immediately(std::string_view context) const;

  // The model-load notice: the model's name and the error (the error alone
  // for an unknown id).
  notices::Notice model_load_failed_notice(std::string_view model_id, std::string_view error,
                                           notices::NoticeSource source) const;

  // Raises a notice as the application does (the overlay shows dictation
  // notices); only stores it when no raiser was given.
  void raise_notice(notices::Notice notice) const;

  // ---- Batch transcription -------------------------------------------------

  // Turns a finished recording into cleaned text. `live` is the final
  // answer of the dictation's live stream, when there is one. Errors:
  // "Model is not loaded for transcription.", the cancellation, or
  // "transcribe-cpp transcription failed: <message>".
  std::expected<TranscriptionResult, TranscribeError> transcribe(std::vector<float> samples,
                                                                 Clock::time_point start,
                                                                 std::optional<RawTranscript> live = {}) const;
  // Waits for a running load, then takes the facts of one transcription;
  // `samples` are what language detection may listen to.
  std::expected<LoadedModelSnapshot, std::string> loaded_model_snapshot(std::span<const float> samples) const;
  // One engine run; no time limit of its own.
  std::expected<engine::Transcript, TranscribeError> transcribe_single(std::uint64_t generation,
                                                                       std::vector<float> samples,
                                                                       const engine::RunOptions& options,
                                                                       std::string_view model_id) const;
  // The language plan for a model under these settings.
  LanguagePlan language_plan_for_model(std::string_view model_id, const settings::AppSettings& settings,
                                       bool supports_streaming) const;
  // Carries out a language plan (detecting the language when the plan asks
  // for it) and fills the run.
  PreparedRun prepare_run(const LoadedInfo& info, const settings::AppSettings& settings, const LanguagePlan& plan,
                          std::span<const float> samples) const;

  // ---- Compute devices -----------------------------------------------------

  // Logs the emulation rule and the engine's compute devices.
  void initialize_engine() const;
  AvailableAccelerators available_accelerators() const;
  // The engine's devices (cached after the first listing), or none.
  std::optional<std::vector<engine::DeviceInfo>> list_compute_devices() const;

  // ---- Live feed -----------------------------------------------------------

  // The sample listener start-up gives the microphone manager: it holds
  // only the live feed slot, so it keeps no manager alive.
  std::function<void(std::span<const float>)> live_feed_listener() const;
  // Stops forwarding audio and takes the live worker's feed out of the slot.
  std::optional<LiveFeed> take_stream_worker() const;
  // Takes the feed out, raises its stop flag and tells it to end; clears
  // the live-stream flag in every case.
  void stop_stream_worker() const;
  // Starts a live worker for the dictation that is starting, unless one is
  // still active (then it only warns: the dictation goes without).
  void start_stream() const;

  // ---- For the live worker and background jobs ------------------------------

  // Hands a command to the engine thread; false when it has stopped.
  bool send_engine_command(supervisor::SupervisorCommand command) const { return send_command(std::move(command)); }
  // The next engine stream number (the first is 1).
  std::uint64_t next_engine_stream_number() const;
  // Where the manager's events go; may be null.
  EventSink* event_sink() const;
  // The speaker's cepstral mean kept for `device` and `model_id`, for the
  // first stream after a model load to start from; none for every later
  // stream (each session keeps learning its own) and when none is kept.
  std::optional<std::vector<float>> take_initial_cepstral_mean(std::string_view device,
                                                               std::string_view model_id) const;
  // Where the means dictations end with are kept for the next load.
  CepstralMeanKeeper cepstral_mean_keeper() const;
  const ChunkDetectors& chunk_detectors() const;

  struct State;

 private:
  struct Owner;
  TranscriptionManager(std::shared_ptr<State> state, std::shared_ptr<Owner> owner)
      : state_(std::move(state)), owner_(std::move(owner)) {}
  friend void run_idle_watcher(TranscriptionManager manager);
  friend bool idle_watcher_check(const TranscriptionManager& manager);

  const TranscriptionManagerOptions& options() const;
  // Hands a command to the engine thread; false when it has stopped.
  bool send_command(supervisor::SupervisorCommand command) const;

  void emit(ModelStateEvent event) const;
  void emit_loading_failed(std::string_view model_id, const std::optional<std::string>& name,
                           std::string_view error) const;
  void clear_model_notices() const;

  std::shared_ptr<State> state_;
  std::shared_ptr<Owner> owner_;  // null in the idle watcher's own copy
};

// One period of the idle watcher: refreshes the activity time while busy,
// and unloads the loaded model once its idle time exceeds the limit.
// Returns true when it unloaded.
bool idle_watcher_check(const TranscriptionManager& manager);

// The body of the idle watcher thread.
void run_idle_watcher(TranscriptionManager manager);

// The start-up step of engine preparation: `initialize_engine`, then the
// accelerator list (which fills the device cache).
void prepare_transcription_engine(const TranscriptionManager& manager);

// The language a finished run is stored with, and its source.
std::pair<std::optional<std::string>, LanguageSource> result_language(const RawTranscript& raw);

// How the language of a transcript was decided.
ResolvedLanguage resolve_transcript_language(const PreparedRun& run, std::string_view requested_language,
                                             std::optional<std::string> reported_language);

// Fills the rest of a run from its language decision, the loaded model and
// the settings.
PreparedRun fill_prepared_run(const LanguageDecision& decision, const LoadedInfo& info,
                              const settings::AppSettings& settings);

// A run's error as batch transcription reports it.
TranscribeError map_run_error(TranscribeError error);

}  // namespace vumo::transcription
