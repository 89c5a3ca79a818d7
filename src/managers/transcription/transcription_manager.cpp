/*
 * Loads and unloads a speech model by sending commands over a channel to an engine thread, and
 * feeds live audio to a worker. Handles are cheap copies around one shared State; a separate Owner
 * ends the idle watcher when the last outside handle goes. A load runs from initiate_model_load
 * through a detached thread into load_model, which waits for the engine's reply and then updates
 * the registry, the current model and the listeners. Small shared cells hold the loading flag, the
 * file-job count and the live-stream claim, and guards release them on destruction. A live stream
 * must first win its claim, then install its feed, then open the slot to audio.
 */
#include "managers/transcription/transcription_manager.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

#include "base/json/value.h"
#include "base/log/log.h"
#include "base/sync/cancel.h"
#include "base/sync/thread.h"
#include "base/text/debug_format.h"
#include "managers/model/language_codes.h"
#include "managers/transcription/cepstral_mean_file.h"
#include "managers/transcription/text_filters.h"

namespace vumo::transcription {

namespace proto = engine_supervisor::protocol;
using supervisor::SupervisorCommand;
using supervisor::SupervisorShared;

namespace {

constexpr std::string_view kTarget = kTranscriptionLogTarget;

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  // A negative difference is reported as 0, since the cast to unsigned would turn it into a huge
  // number.
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string backend_debug(engine::Backend backend) { return backend == engine::Backend::Cpu ? "Cpu" : "Auto"; }

std::string device_debug(const proto::DeviceSelection& device) {
  switch (device.kind) {
    case proto::DeviceSelection::Kind::Key: return "Key(" + text::debug_str(device.key) + ")";
    case proto::DeviceSelection::Kind::Index: return "Index(" + std::to_string(device.index) + ")";
    case proto::DeviceSelection::Kind::Auto: break;
  }
  return "Auto";
}

// Tells the registry what the engine reported of a loaded model.
void apply_loaded_capabilities(model::ModelManager& models, const std::string& model_id, const LoadedInfo& info) {
  // Runs inside with_registry, so the entry changes as one step for others who go through it. An
  // id that is not in the registry is ignored. An empty language list from the engine leaves the
  // registry's languages and selection flag as they were.
  const engine::Capabilities& caps = info.capabilities;
  models.with_registry([&](model::Registry& registry) {
    auto it = registry.find(model_id);
    if (it == registry.end()) return;
    model::ModelInfo& entry = it->second;
    entry.supports_streaming = caps.supports_streaming;
    entry.supports_translation = caps.supports_translate;
    entry.supports_language_detection = caps.supports_language_detect;
    if (!caps.languages.empty()) {
      // The two Chinese scripts are one language to the rest of the program.
      std::vector<std::string> languages = model::dedup_language_codes(caps.languages);
      // Counted before the list is moved away on the next line. The count is taken after merging,
      // so two codes that collapse into one give size 1 and no language selection.
      entry.supports_language_selection = languages.size() > 1;
      entry.supported_languages = std::move(languages);
    }
  });
}

// Runs a thread body, keeping what an escaping failure said.
template <class F>
void guarded(std::string& failure, F&& body) {
  // An exception that left a thread body would terminate the process. The string stays untouched
  // when the body returns normally, which is why callers test it for emptiness after the thread's
  // work.
  try {
    body();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown panic";
  }
}

}  // namespace

// ---- Shared state -----------------------------------------------------------

struct LoadingFlag {
  std::mutex mutex;
  bool is_loading = false;
  std::condition_variable cv;

  // Sets the flag when it is clear and `may_start` agrees, both under the
  // lock.
  template <class Pred>
  bool try_begin_if(Pred&& may_start) {
    // The predicate is not called while a load is running. It runs with the mutex held, so it must
    // not call is_loading or wait_while_loading, which lock the same non-recursive mutex. Test and
    // set share one critical section, so of two callers at once just one gets true.
    std::lock_guard lock(mutex);
    if (is_loading || !may_start()) return false;
    is_loading = true;
    return true;
  }

  void end() {
    {
      // The lock is dropped before the notify, so a thread woken in wait_while_loading does not
      // immediately block on the mutex again.
      std::lock_guard lock(mutex);
      is_loading = false;
    }
    cv.notify_all();
  }
};

struct FileJobsCell {
  // A count and not a flag, because guards may overlap: with two alive it is 2, and the file jobs
  // still read as busy after the first one goes.
  std::atomic<std::uint32_t> holders{0};
};

// State of the one live stream, shared by the manager and the claim so that the claim can release
// it without a manager handle. Numbers start at 1 because 0 in owner marks a free stream.
struct LiveStreamCells {
  std::atomic<bool> streaming{false};
  std::atomic<std::uint64_t> next_number{1};
  std::atomic<std::uint64_t> owner{0};  // 0: no stream
};

LoadingGuard::LoadingGuard(std::shared_ptr<LoadingFlag> flag) : flag_(std::move(flag)) {}
// Moving empties the source's pointer, so its destructor does not end a load that now belongs to
// the new guard.
LoadingGuard::LoadingGuard(LoadingGuard&& other) noexcept : flag_(std::move(other.flag_)) {}
LoadingGuard& LoadingGuard::operator=(LoadingGuard&& other) noexcept {
  if (this != &other) {
    // The load already held is ended before the other one is taken over; otherwise its flag would
    // stay set and later loads would be refused.
    if (flag_) flag_->end();
    flag_ = std::move(other.flag_);
  }
  return *this;
}
LoadingGuard::~LoadingGuard() {
  if (flag_) flag_->end();
}

FileJobsBusyGuard::FileJobsBusyGuard(std::shared_ptr<FileJobsCell> cell) : cell_(std::move(cell)) {
  cell_->holders.fetch_add(1);
}
FileJobsBusyGuard::FileJobsBusyGuard(FileJobsBusyGuard&& other) noexcept : cell_(std::move(other.cell_)) {}
FileJobsBusyGuard& FileJobsBusyGuard::operator=(FileJobsBusyGuard&& other) noexcept {
  if (this != &other) {
    // Gives back the hold on the old cell first. The count taken over from the other guard is not
    // raised again, since it was counted when that guard was built.
    if (cell_) cell_->holders.fetch_sub(1);
    cell_ = std::move(other.cell_);
  }
  return *this;
}
FileJobsBusyGuard::~FileJobsBusyGuard() {
  if (cell_) cell_->holders.fetch_sub(1);
}

LiveStreamClaim::LiveStreamClaim(std::shared_ptr<LiveStreamCells> cells, std::uint64_t number)
    : cells_(std::move(cells)), number_(number) {}
LiveStreamClaim::LiveStreamClaim(LiveStreamClaim&& other) noexcept
    : cells_(std::move(other.cells_)), number_(other.number_) {}
LiveStreamClaim& LiveStreamClaim::operator=(LiveStreamClaim&& other) noexcept {
  if (this != &other) {
    release();
    cells_ = std::move(other.cells_);
    number_ = other.number_;
  }
  return *this;
}
LiveStreamClaim::~LiveStreamClaim() { release(); }

// Needs a claim that still holds its cells: after a move or a release the pointer is null and must
// not be used here.
void LiveStreamClaim::set_streaming(bool on) const { cells_->streaming.store(on); }

void LiveStreamClaim::release() {
  // Empty cells mean the claim was moved from or already released, so a second release does
  // nothing.
  if (!cells_) return;
  // Streaming is cleared while the claim still owns the stream. In the reverse order a new
  // claimant could get in between and have its own streaming flag wiped.
  if (cells_->owner.load() == number_) cells_->streaming.store(false);
  std::uint64_t expected = number_;
  // The exchange frees the stream only if owner still carries this claim's number. With owner 7,
  // claim 7 sets it to 0, while a claim numbered 5 would leave it alone.
  cells_->owner.compare_exchange_strong(expected, 0);
  cells_.reset();
}

struct TranscriptionManager::State {
  explicit State(TranscriptionManagerOptions o)
      : options(std::move(o)),
        clock(options.clock ? options.clock : &SystemClock::instance()),
        shared(std::make_shared<SupervisorShared>(!options.x64_under_arm64_emulation, options.worker_launch,
                                                  options.supervisor_limits)),
        last_activity_ms(now_ms(*clock)) {}

  ~State() {
    // The engine thread ends once its channel has no sender left.
    tx.reset();
    if (engine_thread.joinable()) {
      // The last handle may be dropped on the engine thread itself. A thread that joins itself
      // gets a std::system_error, so it is detached in that case.
      if (engine_thread.get_id() == std::this_thread::get_id()) {
        engine_thread.detach();
      } else {
        engine_thread.join();
      }
    }
  }

  // Declaration order matters: clock is built from options, and last_activity_ms reads the time
  // through clock, so both must come before it.
  TranscriptionManagerOptions options;
  Clock* clock;
  std::shared_ptr<SupervisorShared> shared;
  std::optional<Sender<SupervisorCommand>> tx;
  std::jthread engine_thread;

  mutable std::mutex current_model_mutex;
  std::optional<std::string> current_model;
  // Wall-clock milliseconds since the epoch, as now_ms gives them. It starts at the time of
  // construction, so idle time is counted from there until a load or other activity moves it.
  std::atomic<std::uint64_t> last_activity_ms;
  std::atomic<bool> shutdown{false};
  CancelToken watcher_cancel;
  std::mutex watcher_mutex;
  std::jthread watcher;
  std::string watcher_failure;  // written by the watcher before it ends
  // The single-load guard lives apart, so that a model-load thread can
  // release it after it has let go of its manager.
  std::shared_ptr<LoadingFlag> loading = std::make_shared<LoadingFlag>();
  std::atomic<bool> reload_requested{false};
  std::shared_ptr<LiveFeedSlot> live_feed = std::make_shared<LiveFeedSlot>();
  std::shared_ptr<LiveStreamCells> live_stream = std::make_shared<LiveStreamCells>();
  std::atomic<std::uint64_t> engine_stream_counter{0};
  // Apart too: the job queue's guard may outlive every manager handle.
  std::shared_ptr<FileJobsCell> file_jobs = std::make_shared<FileJobsCell>();
  // Transcriptions in progress (`EngineInUse`).
  std::atomic<std::uint32_t> engine_users{0};
  // Set by each load: the next stream is the first on a fresh session.
  std::atomic<bool> first_stream_after_load{false};
  // Shared with the keepers handed out by cepstral_mean_keeper, so that writes to the file from
  // different threads take turns, even after the manager is gone.
  std::shared_ptr<std::mutex> cepstral_means_mutex = std::make_shared<std::mutex>();

  settings::AppSettings read_settings() const {
    return options.settings ? options.settings->get_settings() : settings::get_settings();
  }
  void raise_notice(notices::Notice notice) const {
    // The callback takes precedence over the store. With neither of them set, the notice is
    // dropped.
    if (options.raise_notice) return options.raise_notice(std::move(notice));
    if (options.notices) options.notices->store_notice(std::move(notice));
  }
};

// The application's hold on the manager: when the last handle outside the
// idle watcher goes, the watcher is told to stop and joined.
struct TranscriptionManager::Owner {
  explicit Owner(std::shared_ptr<State> s) : state(std::move(s)) {}
  ~Owner() {
    // The flag is set and the sleep cancelled before the join; joining first would block until the
    // watcher's current idle_period had run out, and the loop would then go on.
    state->shutdown.store(true);
    state->watcher_cancel.cancel();
    std::lock_guard lock(state->watcher_mutex);
    if (!state->watcher.joinable()) return;
    if (state->watcher.get_id() == std::this_thread::get_id()) {
      state->watcher.detach();
      return;
    }
    state->watcher.join();
    // The string is read without a lock because the join has already ordered the watcher's write
    // before this read.
    if (state->watcher_failure.empty()) {
      log::debug(kTarget, "Idle watcher thread joined successfully");
    } else {
      log::warn(kTarget, "Failed to join idle watcher thread: {}", text::debug_str(state->watcher_failure));
    }
  }
  std::shared_ptr<State> state;
};

// ---- Free helpers ---------------------------------------------------------------

std::string model_state_event_json(const ModelStateEvent& event) {
  // Missing values are written as null instead of being left out, so the payload has the same four
  // keys for each event.
  auto opt = [](const std::optional<std::string>& v) -> json::OrderedValue {
    return v ? json::OrderedValue(*v) : json::OrderedValue(nullptr);
  };
  json::OrderedValue payload = json::OrderedValue::object();
  payload["event_type"] = event.event_type;
  payload["model_id"] = opt(event.model_id);
  payload["model_name"] = opt(event.model_name);
  payload["error"] = opt(event.error);
  return json::write(payload);
}

bool is_x64_under_arm64_emulation() {
  // Emulation of x64 on ARM64 is a Windows arrangement; a Linux build runs
  // on the machine it was built for.
  return false;
}

std::uint64_t now_ms(const Clock& clock) {
  auto since_epoch = clock.system_now().time_since_epoch();
  // A clock set before 1970 gives 0 rather than a wrapped unsigned value.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::optional<std::uint64_t> idle_limit_secs(settings::ModelUnloadTimeout timeout) {
  using T = settings::ModelUnloadTimeout;
  // Gives seconds, so Min2 is 120. Never and Immediately both give no limit: the first must not
  // unload, and the second is handled after each use by maybe_unload_immediately rather than by
  // idle time.
  switch (timeout) {
    case T::Sec15: return 15;
    case T::Min2: return 120;
    case T::Min5: return 300;
    case T::Min10: return 600;
    case T::Min15: return 900;
    case T::Hour1: return 3600;
    case T::Never:
    case T::Immediately: break;
  }
  return std::nullopt;
}

// ---- Construction -------------------------------------------------------------

std::expected<TranscriptionManager, std::string> TranscriptionManager::create(TranscriptionManagerOptions options) {
  // On failure the state goes with its engine thread: dropping the sender
  // ends that thread, and the state's destructor joins it.
  auto state = std::make_shared<State>(std::move(options));
  try {
    auto starter = state->options.start_engine ? state->options.start_engine : EngineStarter(supervisor::start_supervisor);
    auto [tx, thread] = starter(state->shared);
    state->tx.emplace(std::move(tx));
    state->engine_thread = std::move(thread);
  } catch (const std::system_error&) {
    return std::unexpected("failed to start the transcription engine thread");
  }
  try {
    // The watcher's handle carries no Owner. If it did, the Owner would never lose its last
    // reference while the watcher ran, and nothing would tell the watcher to stop.
    TranscriptionManager watcher_copy(state, nullptr);
    std::lock_guard lock(state->watcher_mutex);
    State* raw = state.get();
    state->watcher = std::jthread([copy = std::move(watcher_copy), raw]() mutable {
      set_current_thread_name("model-idle");
      guarded(raw->watcher_failure, [&] { run_idle_watcher(std::move(copy)); });
    });
  } catch (const std::system_error&) {
    return std::unexpected("failed to start the idle watcher thread");
  }
  // Made last, once the watcher runs: when either thread fails to start there is no Owner yet, and
  // dropping the state is enough to clean up.
  auto owner = std::make_shared<Owner>(state);
  return TranscriptionManager(std::move(state), std::move(owner));
}

// ---- Accessors ----------------------------------------------------------------

std::optional<std::string> TranscriptionManager::get_current_model() const {
  std::lock_guard lock(state_->current_model_mutex);
  return state_->current_model;
}

std::optional<LoadedInfo> TranscriptionManager::loaded_info() const { return state_->shared->loaded_model().current(); }
SupervisorShared& TranscriptionManager::supervisor_shared() const { return *state_->shared; }
model::ModelManager& TranscriptionManager::model_manager() const { return *state_->options.models; }
settings::AppSettings TranscriptionManager::read_settings() const { return state_->read_settings(); }
const Clock& TranscriptionManager::clock() const { return *state_->clock; }
std::uint64_t TranscriptionManager::last_activity_ms() const { return state_->last_activity_ms.load(); }
// Besides load_model, the idle check calls this while work is going on, so idle time is measured
// from the end of that work.
void TranscriptionManager::touch_activity() const { state_->last_activity_ms.store(now_ms(*state_->clock)); }
bool TranscriptionManager::is_file_job_busy() const { return state_->file_jobs->holders.load() > 0; }
FileJobsBusyGuard TranscriptionManager::mark_file_jobs_busy() const { return FileJobsBusyGuard(state_->file_jobs); }
EngineInUse TranscriptionManager::mark_engine_in_use() const { return EngineInUse(state_->engine_users); }
bool TranscriptionManager::is_engine_in_use() const {
  // A transcription between two of its engine runs, or any request whose
  // worker has not answered yet (a run, a live feed or finalisation), also
  // one that hangs until its time limit or the user's cancel.
  return state_->engine_users.load() > 0 || state_->shared->waiting_worker_pid().has_value();
}
void TranscriptionManager::request_reload() const { state_->reload_requested.store(true); }
bool TranscriptionManager::reload_requested() const { return state_->reload_requested.load(); }
LiveFeedSlot& TranscriptionManager::live_feed() const { return *state_->live_feed; }
std::shared_ptr<LiveFeedSlot> TranscriptionManager::live_feed_ref() const { return state_->live_feed; }
bool TranscriptionManager::is_live_streaming() const { return state_->live_stream->streaming.load(); }
bool TranscriptionManager::live_stream_claimed() const { return state_->live_stream->owner.load() != 0; }

std::optional<LiveStreamClaim> TranscriptionManager::claim_live_stream() const {
  auto& cells = *state_->live_stream;
  // Draws a fresh number even if the claim then fails, so numbers may have gaps but are not
  // reused. If owner is 3, the exchange finds it differs from 0, leaves it at 3 and the caller
  // gets nothing.
  const std::uint64_t number = cells.next_number.fetch_add(1);
  std::uint64_t expected = 0;
  if (!cells.owner.compare_exchange_strong(expected, number)) return std::nullopt;
  return LiveStreamClaim(state_->live_stream, number);
}

const TranscriptionManagerOptions& TranscriptionManager::options() const { return state_->options; }
std::uint64_t TranscriptionManager::next_engine_stream_number() const {
  // fetch_add returns the value before the addition, so the first stream gets number 1.
  return state_->engine_stream_counter.fetch_add(1) + 1;
}
EventSink* TranscriptionManager::event_sink() const { return state_->options.events; }
const ChunkDetectors& TranscriptionManager::chunk_detectors() const { return state_->options.chunk_detectors; }
// tx is filled in create and emptied only in the state's destructor, so it holds a sender for as
// long as a handle exists.
bool TranscriptionManager::send_command(SupervisorCommand command) const { return state_->tx->send(std::move(command)); }

std::optional<std::vector<float>> TranscriptionManager::take_initial_cepstral_mean(std::string_view device,
                                                                                   std::string_view model_id) const {
  // The exchange lets just one stream after each load see true. The mark is used up even when no
  // file is configured or nothing can be loaded from it, so later streams do not try again.
  if (!state_->first_stream_after_load.exchange(false)) return std::nullopt;
  const auto& file = state_->options.cepstral_means_file;
  if (file.empty()) return std::nullopt;
  return load_cepstral_mean(file, device, model_id);
}

CepstralMeanKeeper TranscriptionManager::cepstral_mean_keeper() const {
  // The keeper takes the file path and the shared mutex but no manager handle, so keeping one does
  // not delay the shutdown of the engine or the watcher.
  CepstralMeanKeeper keeper;
  keeper.file_ = state_->options.cepstral_means_file;
  keeper.mutex_ = state_->cepstral_means_mutex;
  return keeper;
}

void CepstralMeanKeeper::keep(std::string_view device, std::string_view model_id, std::span<const float> mean) const {
  // Without a file or a mutex, keeping is switched off. A failed save is only logged, as the
  // caller gets no result.
  if (file_.empty() || !mutex_) return;
  std::lock_guard lock(*mutex_);
  if (auto saved = save_cepstral_mean(file_, device, model_id, mean); !saved) {
    log::warn(kTarget, "Cepstral mean not kept: {}", saved.error());
  }
}

void TranscriptionManager::emit(ModelStateEvent event) const {
  if (state_->options.events) state_->options.events->emit(kModelStateChangedEvent, model_state_event_json(event));
}

void TranscriptionManager::emit_loading_failed(std::string_view model_id, const std::optional<std::string>& name,
                                               std::string_view error) const {
  emit({"loading_failed", std::string(model_id), name, std::string(error)});
}

void TranscriptionManager::forget_lost_model(std::string_view model_id, std::string_view reason) const {
  // Does nothing while the engine still publishes a model. The comparison below also returns when
  // another model has become current or none is, so a late report about an old model does not
  // clear a newer one.
  if (loaded_info()) return;
  {
    std::unique_lock lock(state_->current_model_mutex);
    if (state_->current_model != model_id) return;
    state_->current_model.reset();
  }
  // Logged and emitted after the lock is released, so a listener may call get_current_model from
  // the event without a deadlock.
  log::warn(kTarget, "Transcription model '{}' is no longer loaded: {}", model_id, reason);
  emit({"unloaded", std::nullopt, std::nullopt, std::string(reason)});
}

// ---- Load -----------------------------------------------------------------------

std::expected<void, std::string> TranscriptionManager::load_model(std::string_view model_id,
                                                                  std::optional<std::uint64_t> device_index) const {
  // Blocks until the engine answers. It does not take the loading flag itself: callers hold a
  // LoadingGuard around it so that two loads do not overlap. A loading_started event goes out
  // first, and each error return after it is preceded by a loading_failed event.
  const std::string id(model_id);
  const auto start = std::chrono::steady_clock::now();
  log::debug(kTarget, "Starting to load model: {}", id);
  emit({"loading_started", id, std::nullopt, std::nullopt});

  auto& models = *state_->options.models;
  std::optional<model::ModelInfo> info = models.get_model_info(id);
  if (!info) {
    std::string text = "Model not found: " + id;
    emit_loading_failed(id, std::nullopt, text);
    return std::unexpected(text);
  }
  if (!info->is_downloaded) {
    emit_loading_failed(id, info->name, "Model not downloaded");
    return std::unexpected("Model not downloaded");
  }
  auto path = models.get_model_path(id);
  if (!path) {
    emit_loading_failed(id, info->name, path.error());
    return std::unexpected(path.error());
  }
  {
    // From here the old model no longer counts as current, and a failed load leaves none. The
    // checks above come first so that an unknown or undownloaded model does not disturb the
    // current one.
    std::lock_guard lock(state_->current_model_mutex);
    state_->current_model.reset();
  }

  const bool emulated = state_->options.x64_under_arm64_emulation;
  supervisor::LoadRequest request;
  request.path = path->string();
  // An explicit index overrides the settings for this load, and the backend is left to the engine.
  if (device_index) {
    request.device = proto::DeviceSelection::by_index(*device_index);
    request.backend = engine::Backend::Auto;
  } else {
    settings::AppSettings s = state_->read_settings();
    using Acc = settings::TranscribeAcceleratorSetting;
    // A saved device key is used only when the accelerator is Gpu and the process is not emulated.
    // With a key saved but the accelerator set to Cpu, the key is ignored and the request becomes
    // device Auto with backend Cpu; under emulation the result is the same, even for Gpu.
    if (!s.transcribe_gpu_device || s.transcribe_accelerator != Acc::Gpu || emulated) {
      request.device = proto::DeviceSelection::automatic();
      request.backend = (s.transcribe_accelerator == Acc::Cpu || emulated) ? engine::Backend::Cpu : engine::Backend::Auto;
    } else {
      request.device = proto::DeviceSelection::by_key(*s.transcribe_gpu_device);
      request.backend = engine::Backend::Auto;
    }
  }
  // Both texts are taken now because the request is moved into the command below, while the log
  // line is written after the reply.
  const std::string requested_backend = backend_debug(request.backend);
  const std::string requested_device = device_debug(request.device);

  // This text stands when the command cannot be sent or the reply channel closes without an
  // answer. Otherwise it is replaced by the loaded info or the engine's own error.
  std::expected<LoadedInfo, std::string> outcome = std::unexpected(std::string("the transcription engine has stopped"));
  {
    auto [reply, rx] = make_channel<std::expected<LoadedInfo, TranscribeError>>();
    if (state_->tx->send(supervisor::command::Load{std::move(request), std::move(reply)})) {
      if (auto answer = rx.recv()) {
        if (*answer) {
          outcome = std::move(**answer);
        } else {
          outcome = std::unexpected(answer->error().to_string());
        }
      }
    }
  }
  if (!outcome) {
    emit_loading_failed(id, info->name, outcome.error());
    return std::unexpected(outcome.error());
  }
  const LoadedInfo& loaded = *outcome;
  // The registry and the current model are updated before loading_completed is emitted, so a
  // listener that looks them up from the event finds the new values.
  apply_loaded_capabilities(models, id, loaded);
  log::info(kTarget,
            "Loaded transcribe-cpp model '{}' (requested {}, requested device {}, bound backend '{}', bound device "
            "'{}', supports_streaming={}, supports_translate={}, supports_language_detect={})",
            id, requested_backend, requested_device, loaded.backend, loaded.device,
            loaded.capabilities.supports_streaming, loaded.capabilities.supports_translate,
            loaded.capabilities.supports_language_detect);
  {
    std::lock_guard lock(state_->current_model_mutex);
    state_->current_model = id;
  }
  state_->first_stream_after_load.store(true);
  touch_activity();
  emit({"loading_completed", id, info->name, std::nullopt});
  clear_model_notices();
  log::debug(kTarget, "Successfully loaded transcription model: {} (took {}ms)", id, elapsed_ms(start));
  return {};
}

void TranscriptionManager::clear_model_notices() const {
  auto* store = state_->options.notices;
  if (!store) return;
  using notices::NoticeCode;
  using notices::NoticeSource;
  // A successful load settles the notices of both sources, since a dictation and a model switch
  // can each have reported the same trouble.
  store->clear_notice(NoticeSource::Dictation, NoticeCode::ModelLoadFailed);
  store->clear_notice(NoticeSource::Dictation, NoticeCode::NoModelSelected);
  store->clear_notice(NoticeSource::Model, NoticeCode::ModelLoadFailed);
  store->clear_notice(NoticeSource::Model, NoticeCode::NoModelSelected);
}

notices::Notice TranscriptionManager::model_load_failed_notice(std::string_view model_id, std::string_view error,
                                                               notices::NoticeSource source) const {
  notices::Notice notice{notices::NoticeCode::ModelLoadFailed, notices::NoticeLevel::Error, source, std::nullopt};
  // The model's display name is put in front when the id is known; otherwise the detail is the
  // bare error.
  if (auto info = state_->options.models->get_model_info(model_id)) {
    notice.detail = info->name + ": " + std::string(error);
  } else {
    notice.detail = std::string(error);
  }
  return notice;
}

void TranscriptionManager::raise_notice(notices::Notice notice) const { state_->raise_notice(std::move(notice)); }

std::optional<LoadingGuard> TranscriptionManager::try_begin_loading() const {
  if (!state_->loading->try_begin_if([] { return true; })) return std::nullopt;
  return LoadingGuard(state_->loading);
}

bool TranscriptionManager::is_loading() const {
  auto& flag = *state_->loading;
  std::lock_guard lock(flag.mutex);
  return flag.is_loading;
}

void TranscriptionManager::wait_while_loading() const {
  auto& flag = *state_->loading;
  std::unique_lock lock(flag.mutex);
  // The predicate guards against spurious wake-ups and returns at once when nothing is loading. A
  // thread that itself holds the LoadingGuard must not call this, as it would wait for itself.
  flag.cv.wait(lock, [&] { return !flag.is_loading; });
}

namespace {

// The model-load thread: loads the selected model and reports a failure.
void run_model_load_thread(const TranscriptionManager& manager, std::atomic<bool>* reload_to_clear,
                           bool notice_on_failure, const std::function<bool()>& overlay_active,
                           notices::NoticeStore* store, const std::function<void(notices::Notice)>& raise) {
  std::string failure;
  guarded(failure, [&] {
    // Cleared before the settings are read: a reload requested while this load runs stays set for
    // the next call, whereas clearing it at the end would lose that request.
    if (reload_to_clear) reload_to_clear->store(false);
    const std::string id = manager.read_settings().selected_model;
    auto loaded = manager.load_model(id);
    if (loaded) return;
    log::error(kTarget, "Failed to load model {}: {}", id, loaded.error());
    if (!notice_on_failure) return;
    notices::Notice notice = manager.model_load_failed_notice(id, loaded.error(), notices::NoticeSource::Dictation);
    // With the overlay active the notice goes quietly to the store, and is dropped if there is
    // none. Otherwise the raise callback is used, with the store as fallback.
    if (overlay_active && overlay_active()) {
      if (store) store->store_notice(std::move(notice));
    } else if (raise) {
      raise(std::move(notice));
    } else if (store) {
      store->store_notice(std::move(notice));
    }
  });
  if (!failure.empty()) log::error(kTarget, "Model load thread failed: {}", failure);
}

}  // namespace

bool TranscriptionManager::initiate_model_load(bool notice_on_failure) const {
  // True means a load thread was started, not that the load succeeded. False means that a load is
  // already running, that a model is loaded and no reload was asked for, or that the thread could
  // not start.
  bool reload = false;
  // The published record is read under the loading flag's lock.
  const bool begun = state_->loading->try_begin_if([&] {
    // Captured inside the predicate so that the decision to load and the choice to clear the
    // request later rest on the same reading.
    reload = state_->reload_requested.load();
    return reload || !loaded_info();
  });
  if (!begun) return false;
  std::optional<LoadingGuard> guard(LoadingGuard(state_->loading));
  try {
    const auto& o = state_->options;
    // Both captures are optionals so the body can destroy them in a fixed order; the order in
    // which a closure destroys its captures is not something to rely on. The copy also keeps the
    // state alive while the detached thread works.
    std::thread([copy = std::optional<TranscriptionManager>(*this), guard = std::move(guard), reload,
                 notice_on_failure, overlay = o.overlay_active, store = o.notices, raise = o.raise_notice]() mutable {
      set_current_thread_name("model-load");
      run_model_load_thread(*copy, reload ? &copy->state_->reload_requested : nullptr, notice_on_failure, overlay,
                            store, raise);
      // Let go of the manager first: whoever waits for the load finds it
      // completely over, this thread's hold included.
      copy.reset();
      guard.reset();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread, no load: the guard went with the thread's body, and the
    // flag is clear again.
    log::error(kTarget, "Failed to start the model load thread: {}", e.what());
    return false;
  }
  return true;
}

// ---- Unload -----------------------------------------------------------------------

std::optional<Receiver<supervisor::Ack>> TranscriptionManager::unload_model_inner() const {
  // The current model is cleared and the unloaded event emitted even when the command could not be
  // sent. The returned receiver lets the caller choose whether to wait for the engine; an empty
  // result means there is nothing to wait for.
  auto [reply, rx] = make_channel<supervisor::Ack>();
  const bool sent = state_->shared->loaded_model().withdraw_for_unload(
      [&] { return state_->tx->send(supervisor::command::Unload{std::move(reply)}); });
  if (state_->options.language_detection) state_->options.language_detection->unload();
  {
    std::lock_guard lock(state_->current_model_mutex);
    state_->current_model.reset();
  }
  emit({"unloaded", std::nullopt, std::nullopt, std::nullopt});
  if (!sent) return std::nullopt;
  // A structured binding is not moved implicitly by a return statement, so the move is spelled
  // out.
  return std::move(rx);
}

void TranscriptionManager::unload_model() const {
  const auto start = std::chrono::steady_clock::now();
  log::debug(kTarget, "Starting to unload model");
  // Waits for the engine's acknowledgement, or for the channel to close if the engine ends first;
  // both count as done.
  if (auto rx = unload_model_inner()) (void)rx->recv();
  log::debug(kTarget, "Model unloaded manually (took {}ms)", elapsed_ms(start));
}

void TranscriptionManager::maybe_unload_immediately(std::string_view context) const {
  // A queue of files keeps its model between files, since unloading here would force a new load
  // for each one.
  if (is_file_job_busy()) return;
  settings::AppSettings s = state_->read_settings();
  if (s.model_unload_timeout != settings::ModelUnloadTimeout::Immediately || !loaded_info()) return;
  log::info(kTarget, "Immediately unloading model after {}", context);
  (void)unload_model_inner();
}

// ---- Idle watcher -------------------------------------------------------------------

bool idle_watcher_check(const TranscriptionManager& manager) {
  settings::AppSettings s = manager.read_settings();
  if (s.model_unload_timeout == settings::ModelUnloadTimeout::Immediately) return false;
  const auto& is_recording = manager.state_->options.is_recording;
  if ((is_recording && is_recording()) || manager.is_file_job_busy() || manager.is_engine_in_use()) {
    // Moves the activity time forward during work. After a 20-minute recording with a 10-minute
    // limit, the model is therefore not unloaded at once: its idle time starts near the
    // recording's end.
    manager.touch_activity();
    return false;
  }
  auto limit = idle_limit_secs(s.model_unload_timeout);
  if (!limit) return false;
  const std::uint64_t now = now_ms(manager.clock());
  const std::uint64_t last = manager.last_activity_ms();
  // If the wall clock was set back, last can lie ahead of now. Idle then counts as 0, where a
  // plain subtraction would wrap and unload at once.
  const std::uint64_t idle = now >= last ? now - last : 0;
  // The limit must be exceeded, not just reached: at 15 seconds, 15000 ms idle keeps the model and
  // 15001 ms lets it go.
  if (*limit * 1000 >= idle) return false;
  if (!manager.loaded_info()) return false;
  const auto start = std::chrono::steady_clock::now();
  log::info(kTarget, "Model idle for {}s (limit: {}s), unloading", idle / 1000, *limit);
  manager.unload_model();
  log::info(kTarget, "Model unloaded due to inactivity (took {}ms)", elapsed_ms(start));
  return true;
}

void run_idle_watcher(TranscriptionManager manager) {
  auto& state = *manager.state_;
  log::debug(kTarget, "Idle watcher thread started");
  while (!state.shutdown.load()) {
    // A false result ends the loop without another check. The flag is tested again after a full
    // sleep, because shutdown may have been set as the sleep ended.
    if (!state.clock->sleep_for(std::chrono::duration_cast<Clock::duration>(state.options.idle_period),
                                state.watcher_cancel))
      break;
    if (state.shutdown.load()) break;
    idle_watcher_check(manager);
  }
  log::debug(kTarget, "Idle watcher thread shutting down gracefully");
}

// ---- Live feed ----------------------------------------------------------------------

void live_feed_callback(LiveFeedSlot& slot, std::span<const float> chunk) {
  // A cheap exit that takes no lock while no stream runs. The feed is tested again under the lock,
  // because take_stream_worker may have removed it in between.
  if (!slot.active->load()) return;
  std::lock_guard lock(slot.mutex);
  // The samples are copied because the span merely borrows the caller's buffer, while the worker
  // reads them later on its own thread.
  if (slot.feed) (void)slot.feed->sender.send(live::Audio{std::vector<float>(chunk.begin(), chunk.end())});
}

std::function<void(std::span<const float>)> TranscriptionManager::live_feed_listener() const {
  // Captures the slot and not the manager, so a listener left registered does not hold the manager
  // open and still has a valid slot after it goes.
  return [slot = state_->live_feed](std::span<const float> chunk) { live_feed_callback(*slot, chunk); };
}

std::optional<LiveFeed> TranscriptionManager::take_stream_worker() const {
  auto& slot = *state_->live_feed;
  // Cleared before the lock, so that the sample callback stops at once.
  slot.active->store(false);
  std::lock_guard lock(slot.mutex);
  // The feed is handed over once: a second caller gets nothing, so two stops do not both send an
  // End.
  return std::exchange(slot.feed, std::nullopt);
}

void TranscriptionManager::stop_stream_worker() const {
  // Once the feed is out of the slot, the callback can send no more audio, so End is the last
  // command after the audio already queued. The claim stays with the worker until it lets go, and
  // start_stream keeps refusing until then.
  if (std::optional<LiveFeed> feed = take_stream_worker()) {
    if (feed->stop) feed->stop->store(true);
    (void)feed->sender.send(live::End{});
  }
  state_->live_stream->streaming.store(false);
}

void TranscriptionManager::start_stream() const {
  auto& slot = *state_->live_feed;
  // Active can be false while an earlier worker is still finishing with its claim, so both are
  // tested. This is an early exit for the log; the claim below decides between two callers at
  // once.
  if (slot.active->load() || live_stream_claimed()) {
    log::warn(kTarget, "start_stream called while a stream worker is already active");
    return;
  }
  const LiveWorker& body = state_->options.live_worker;
  if (!body) return;
  std::optional<LiveStreamClaim> claim = claim_live_stream();
  if (!claim) {
    log::warn(kTarget, "start_stream lost a race with another stream worker");
    return;
  }
  auto [tx, rx] = make_channel<LiveCommand>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    // The feed is installed before active is set, so a callback that sees active finds a feed.
    // Audio that arrives before the worker thread runs waits in the channel.
    std::lock_guard lock(slot.mutex);
    slot.feed = LiveFeed{std::move(tx), stop};
  }
  slot.active->store(true);
  claim->set_streaming(false);
  try {
    spawn_named("live-transcribe", [body, copy = *this, rx = std::move(rx), stop,
                                    claim = std::move(*claim)]() mutable {
      body(std::move(copy), std::move(rx), std::move(stop), std::move(claim));
    }).detach();
  } catch (const std::system_error& e) {
    // Without a worker the dictation is transcribed in batch.
    (void)take_stream_worker();
    log::error(kTarget, "Failed to start the live transcription worker: {}", e.what());
  }
}

}  // namespace vumo::transcription
