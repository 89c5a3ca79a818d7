// A model loaded into the engine, shared by counted holders, and the engine
// session that runs batch transcriptions and live streams on it.
//
// Thread safety: an EngineModel handle may be copied (each copy is one more
// holder) and used from any thread. Every engine call on a session of the
// model runs under the model's lock, which also guards the stream_active
// flag: while one stream is active on the model, a second stream, a batch
// run, a language identification and a voice-activity feed on it fail with
// EngineError Busy. An EngineSession itself takes one call at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine_binding/engine_error.h"
#include "engine_binding/options.h"
#include "engine_binding/records.h"
#include "platform/transcribe/transcribe.h"

namespace vumo::engine {

struct LoadOptions {
  transcribe_device* device = nullptr;  // from the engine's device list; null: the engine chooses
  Backend backend = Backend::Auto;
  std::uint32_t flags = 0;
};

class EngineModel {
 public:
  // Loads a model file. Fails with VersionMismatch (before any engine call)
  // when the engine's version does not match the binding's.
  static std::expected<EngineModel, EngineError> load(std::string_view path, const LoadOptions& options);

  EngineModel(const EngineModel& other);
  EngineModel& operator=(const EngineModel& other);
  EngineModel(EngineModel&& other) noexcept : shared_(other.shared_) { other.shared_ = nullptr; }
  EngineModel& operator=(EngineModel&& other) noexcept;
  ~EngineModel();

  transcribe_model* handle() const;
  // How many holders keep the model loaded.
  std::uint64_t holders() const;

  // The model's lock, held while the guard lives, with access to the flag.
  class Guard {
   public:
    bool stream_active() const;
    void set_stream_active(bool active);

   private:
    friend class EngineModel;
    Guard(std::mutex& m, bool& flag) : lock_(m), flag_(&flag) {}
    std::unique_lock<std::mutex> lock_;
    bool* flag_;
  };
  Guard lock() const;

  std::expected<Capabilities, EngineError> capabilities() const;

 private:
  struct Shared {
    transcribe_model* handle = nullptr;
    std::atomic<std::uint64_t> holders{1};
    std::mutex mutex;
    bool stream_active = false;
  };
  explicit EngineModel(Shared* shared) : shared_(shared) {}
  void release();
  Shared* shared_;
};

// The engine session of one model: batch runs and one stream at a time.
class EngineSession {
 public:
  static std::expected<EngineSession, EngineError> open(const EngineModel& model);

  EngineSession(EngineSession&& other) noexcept;
  EngineSession& operator=(EngineSession&&) = delete;
  EngineSession(const EngineSession&) = delete;
  // Ends this session's stream, if any, frees the session, then lets go of
  // the model.
  ~EngineSession();

  std::expected<Transcript, EngineError> run(std::span<const float> samples, const RunOptions& options);

  std::expected<void, EngineError> stream_begin(const RunOptions& run, const StreamOptions& stream);
  std::expected<StreamUpdate, EngineError> stream_feed(std::span<const float> samples);
  // Ends the stream (also when it fails).
  std::expected<StreamUpdate, EngineError> stream_finalize();
  // Resets the engine stream and clears the model's flag if this session
  // held it; cannot fail.
  void reset_stream();
  // Whether this session's stream still holds the model's stream_active mark.
  bool owns_stream() const { return owns_stream_; }

  StreamText stream_text() const;
  // The session's last result (after a run or a finalised stream).
  Transcript transcript() const;

  // The speaker's cepstral mean as the session has learnt it from its last
  // utterance with speech; none before any speech, and for models that keep
  // none. Given to a later session with set_cmn_estimate, it is where that
  // session's first stream starts.
  std::optional<std::vector<float>> cmn_estimate() const;
  // Fails for a mean of another size than the model's features, and while
  // a stream is active.
  std::expected<void, EngineError> set_cmn_estimate(std::span<const float> mean);

  transcribe_session* handle() const { return session_; }
  const EngineModel& model() const { return model_; }

 private:
  EngineSession(EngineModel model, transcribe_session* session) : model_(std::move(model)), session_(session) {}
  EngineModel model_;
  transcribe_session* session_;
  bool owns_stream_ = false;
};

}  // namespace vumo::engine
