/*
 * Loads models through the engine's function table and runs batch transcriptions and live streams
 * on them. All handles to one model share a heap block with the engine's pointer, a holder count,
 * a mutex and the stream flag; the last holder to go frees the model. A session keeps a handle of
 * its own, so the model outlives it. A successful stream_begin sets the shared flag and the
 * session's own mark together. Finalizing, resetting, or a feed after which the engine has ended
 * the stream clears both, and until then run and stream_begin on that model answer Busy.
 */
#include "engine_binding/engine_model.h"

#include <cstring>
#include <limits>

#include "engine_binding/engine_api.h"

namespace vumo::engine {
namespace {

// The engine takes counts as 32-bit numbers. A longer span has to fail here, since the cast would
// wrap: 2^32 + 5 samples would become 5.
std::expected<std::uint32_t, EngineError> sample_count(std::span<const float> samples) {
  if (samples.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(EngineError(EngineError::Kind::InvalidArgument,
                                       fmt::format("length {} exceeds u32::MAX", samples.size())));
  }
  return static_cast<std::uint32_t>(samples.size());
}

EngineError missing_engine() { return EngineError(EngineError::Kind::Backend, engine_api_error()); }

}  // namespace

// ---------------------------------------------------------------- EngineModel

bool EngineModel::Guard::stream_active() const { return *flag_; }
// Writes through to the shared block, so the change is seen by every handle and session of the
// model. The guard holds the mutex that orders these writes.
void EngineModel::Guard::set_stream_active(bool active) { *flag_ = active; }

std::expected<EngineModel, EngineError> EngineModel::load(std::string_view path, const LoadOptions& options) {
  const EngineApi* api = engine_api();
  if (!api) return std::unexpected(missing_engine());
  // This comes before any record is passed, because a library with another base version may expect
  // other struct layouts.
  if (const auto& mismatch = check_engine_version()) {
    return std::unexpected(EngineError(EngineError::Kind::VersionMismatch, *mismatch));
  }
  // Replacement leaves valid UTF-8 as it is, so any difference means that the path holds an
  // invalid sequence.
  if (lossy_utf8(path) != path) {
    return std::unexpected(
        EngineError(EngineError::Kind::InvalidArgument, fmt::format("non-UTF-8 path: {}", lossy_utf8(path))));
  }
  // The engine receives a C string, which ends at the first zero byte: "a\0b" would name the file
  // "a".
  if (auto pos = path.find('\0'); pos != std::string_view::npos) {
    return std::unexpected(EngineError::nul(std::string(path), pos));
  }
  transcribe_model_load_params params;
  zero_record(params);
  // Must run before the three assignments below, as it writes to the same record and could undo
  // them.
  api->transcribe_model_load_params_init(&params);
  params.backend = backend_code(options.backend);
  params.device = options.device;
  params.flags = options.flags;
  // A string_view need not end in a zero byte; the copy supplies one and lives until the call is
  // over.
  const std::string path_copy(path);
  transcribe_model* handle = nullptr;
  std::uint32_t status = api->transcribe_model_load_file(path_copy.c_str(), &params, &handle);
  if (status != 0) {
    // If a failed load has set the handle all the same, it is freed here, because no EngineModel
    // will come to own it.
    if (handle) api->transcribe_model_free(handle);
    std::string operation = fmt::format("load {}", path_copy);
    // Status 8 with no device at all gets a longer message with a hint. The kind stays Backend,
    // the same that from_status gives for 8.
    if (status == 8 && api->transcribe_device_count() == 0) {
      return std::unexpected(EngineError(
          EngineError::Kind::Backend,
          fmt::format("{}: {} (status {}); dynamic-backends builds require backend modules to be loaded before model "
                      "load. Call transcribe_cpp::init_backends_default() when modules are bundled next to "
                      "libtranscribe, or init_backends(dir) for a custom provider directory.",
                      operation, engine_status_text(status), status)));
    }
    return std::unexpected(EngineError::from_status(status, operation));
  }
  // The count starts at 1 for the EngineModel returned below, which is why the constructor taking
  // Shared* adds nothing.
  auto* shared = new Shared;
  shared->handle = handle;
  return EngineModel(shared);
}

// The source's own count keeps the block alive during the increment, so relaxed order is enough.
// Copying a moved-from handle gives another empty one.
EngineModel::EngineModel(const EngineModel& other) : shared_(other.shared_) {
  // A 64-bit count cannot overflow: every holder is a live object or session,
  // and no process makes 2^64 of them.
  if (shared_) shared_->holders.fetch_add(1, std::memory_order_relaxed);
}

EngineModel& EngineModel::operator=(const EngineModel& other) {
  if (this != &other) {
    // The copy raises the count before the move releases the old block. When both handles already
    // share a block with two holders, the count goes 2, 3, 2 and cannot touch zero on the way.
    EngineModel copy(other);
    *this = std::move(copy);
  }
  return *this;
}

EngineModel& EngineModel::operator=(EngineModel&& other) noexcept {
  if (this != &other) {
    // Only the old model loses a holder. The source's count passes over with the pointer, so the
    // new model's number stays the same.
    release();
    shared_ = other.shared_;
    other.shared_ = nullptr;
  }
  return *this;
}

EngineModel::~EngineModel() { release(); }

void EngineModel::release() {
  if (!shared_) return;
  // fetch_sub returns the value from before the subtraction, so 1 means that this was the last
  // holder. The default memory order makes the other holders' earlier writes visible before the
  // block is deleted.
  if (shared_->holders.fetch_sub(1) == 1) {
    if (const EngineApi* api = engine_api()) api->transcribe_model_free(shared_->handle);
    delete shared_;
  }
  shared_ = nullptr;
}

transcribe_model* EngineModel::handle() const { return shared_ ? shared_->handle : nullptr; }

// With other threads copying or dropping handles, the number may be out of date as soon as it is
// returned.
std::uint64_t EngineModel::holders() const { return shared_ ? shared_->holders.load() : 0; }

// Needs a handle that has not been moved from, since shared_ is used unchecked. The mutex is not
// recursive: a thread that holds a Guard must drop it before calling run or a stream method on the
// same model.
EngineModel::Guard EngineModel::lock() const { return Guard(shared_->mutex, shared_->stream_active); }

std::expected<Capabilities, EngineError> EngineModel::capabilities() const {
  const EngineApi* api = engine_api();
  transcribe_capabilities caps;
  zero_record(caps);
  api->transcribe_capabilities_init(&caps);
  if (auto status = api->transcribe_model_get_capabilities(handle(), &caps); status != 0) {
    return std::unexpected(EngineError::from_status(status, "capabilities"));
  }
  return Capabilities::from_record(caps);
}

// ---------------------------------------------------------------- EngineSession

std::expected<EngineSession, EngineError> EngineSession::open(const EngineModel& model) {
  const EngineApi* api = engine_api();
  transcribe_session_params params;
  zero_record(params);
  api->transcribe_session_params_init(&params);
  params.max_memory = 0;
  params.n_threads = 0;
  transcribe_session* session = nullptr;
  if (auto status = api->transcribe_session_init(model.handle(), &params, &session); status != 0) {
    return std::unexpected(EngineError::from_status(status, "session init"));
  }
  // The model is copied into the session, which adds one holder, so the caller may drop its own
  // handle while the session lives.
  return EngineSession(model, session);
}

// The source is left without session and stream mark, so its destructor returns at once and
// neither resets the stream nor frees the session a second time.
EngineSession::EngineSession(EngineSession&& other) noexcept
    : model_(std::move(other.model_)), session_(other.session_), owns_stream_(other.owns_stream_) {
  other.session_ = nullptr;
  other.owns_stream_ = false;
}

// The order matters: the reset needs a live session and the model's lock, so it comes before the
// free. The member model_ is destroyed after this body, which keeps the model loaded until its
// session is gone.
EngineSession::~EngineSession() {
  if (!session_) return;
  if (owns_stream_) reset_stream();
  engine_api()->transcribe_session_free(session_);
}

std::expected<Transcript, EngineError> EngineSession::run(std::span<const float> samples, const RunOptions& options) {
  const EngineApi* api = engine_api();
  auto count = sample_count(samples);
  if (!count) return std::unexpected(count.error());
  auto params = build_run_params(options);
  if (!params) return std::unexpected(params.error());
  auto guard = model_.lock();
  // The test and the engine call share one guard; otherwise a stream could begin between them. A
  // stream of this same session counts as well.
  if (guard.stream_active()) {
    return std::unexpected(
        EngineError(EngineError::Kind::Busy, "a stream is active on this model; finish or drop it before run()"));
  }
  std::uint32_t status = api->transcribe_run(session_, samples.data(), *count, params->get());
  if (status == 0) return Transcript::from_session(session_);
  EngineError error = EngineError::from_status(status, "run");
  // These are Aborted, OutputTruncated and OutputRepetition, where the engine stopped midway. What
  // it had produced is read while the lock is still held, before another call can follow.
  if (status == 13 || status == 18 || status == 19) {
    error.set_partial(std::make_shared<const Transcript>(Transcript::from_session(session_)));
  }
  return std::unexpected(std::move(error));
}

std::expected<void, EngineError> EngineSession::stream_begin(const RunOptions& run, const StreamOptions& stream) {
  const EngineApi* api = engine_api();
  auto params = build_run_params(run);
  if (!params) return std::unexpected(params.error());
  StreamParams stream_params = build_stream_params(stream);
  auto guard = model_.lock();
  if (guard.stream_active()) {
    return std::unexpected(EngineError(EngineError::Kind::Busy, "a stream is already active on this model"));
  }
  if (auto status = api->transcribe_stream_begin(session_, params->get(), stream_params.get()); status != 0) {
    return std::unexpected(EngineError::from_status(status, "stream begin"));
  }
  // Set only after the engine has agreed, so a failed begin leaves the model free for others.
  guard.set_stream_active(true);
  owns_stream_ = true;
  return {};
}

std::expected<StreamUpdate, EngineError> EngineSession::stream_feed(std::span<const float> samples) {
  const EngineApi* api = engine_api();
  auto count = sample_count(samples);
  if (!count) return std::unexpected(count.error());
  transcribe_stream_update update;
  zero_record(update);
  api->transcribe_stream_update_init(&update);
  std::uint32_t status;
  {
    auto guard = model_.lock();
    status = api->transcribe_stream_feed(session_, samples.data(), *count, &update);
    // The engine may end a stream by itself during a feed, and the state is looked at even when
    // the feed failed. A failure that leaves the stream open keeps the flag set, so the caller
    // still has to finalize or reset.
    if (api->transcribe_stream_get_state(session_) == TRANSCRIBE_STREAM_ENDED && owns_stream_) {
      guard.set_stream_active(false);
      owns_stream_ = false;
    }
  }
  if (status != 0) return std::unexpected(EngineError::from_status(status, "stream feed"));
  return StreamUpdate::from_record(update);
}

std::expected<StreamUpdate, EngineError> EngineSession::stream_finalize() {
  const EngineApi* api = engine_api();
  transcribe_stream_update update;
  zero_record(update);
  api->transcribe_stream_update_init(&update);
  std::uint32_t status;
  {
    auto guard = model_.lock();
    status = api->transcribe_stream_finalize(session_, &update);
    // Done before the status is examined, so a failed finalize frees the model too. Without the
    // ownership test, a session with no stream would clear the flag of another session's stream.
    if (owns_stream_) guard.set_stream_active(false);
    owns_stream_ = false;
  }
  if (status != 0) return std::unexpected(EngineError::from_status(status, "stream finalize"));
  return StreamUpdate::from_record(update);
}

void EngineSession::reset_stream() {
  auto guard = model_.lock();
  // The engine's reset runs whether or not this session owns a stream; only the flag depends on
  // ownership.
  engine_api()->transcribe_stream_reset(session_);
  if (owns_stream_) guard.set_stream_active(false);
  owns_stream_ = false;
}

StreamText EngineSession::stream_text() const {
  const EngineApi* api = engine_api();
  transcribe_stream_text text;
  zero_record(text);
  api->transcribe_stream_text_init(&text);
  api->transcribe_stream_get_text(session_, &text);
  return StreamText::from_record(text);
}

Transcript EngineSession::transcript() const { return Transcript::from_session(session_); }

std::optional<std::vector<float>> EngineSession::cmn_estimate() const {
  const EngineApi* api = engine_api();
  // Sixteen values are a first try. If the mean is longer, say 40, the engine answers that the
  // output is truncated and puts 40 into n, and the second call fills a buffer of that size.
  std::vector<float> mean(16);
  std::uint32_t n = 0;
  std::uint32_t status = api->transcribe_session_get_cmn(session_, mean.data(), std::uint32_t(mean.size()), &n);
  if (status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
    mean.resize(n);
    status = api->transcribe_session_get_cmn(session_, mean.data(), n, &n);
  }
  if (status != 0) return std::nullopt;
  // Cuts the unused tail: with n = 13, the last three of the sixteen slots go.
  mean.resize(n);
  return mean;
}

std::expected<void, EngineError> EngineSession::set_cmn_estimate(std::span<const float> mean) {
  const EngineApi* api = engine_api();
  // Only the 32-bit limit is checked here; a mean of the wrong size is left to the engine, whose
  // status becomes the error.
  auto count = sample_count(mean);
  if (!count) return std::unexpected(count.error());
  if (auto status = api->transcribe_session_set_cmn(session_, mean.data(), *count); status != 0) {
    return std::unexpected(EngineError::from_status(status, "set cepstral mean"));
  }
  return {};
}

}  // namespace vumo::engine
