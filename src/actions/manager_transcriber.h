// `DictationTranscriber` over the application's `TranscriptionManager` and
// its model registry. The live worker's start comes from the live
// transcription module, handed in as `start_stream`.
#pragma once

#include <functional>

#include "actions/dictation.h"
#include "managers/transcription/transcription_manager.h"

namespace vumo::actions {

// Adapts the manager to the interface the dictation pipeline calls. It keeps no state of its own
// beyond its two members, so each answer reflects the manager at the time of the call.
class ManagerTranscriber final : public DictationTranscriber {
 public:
  ManagerTranscriber(transcription::TranscriptionManager manager, std::function<void()> start_stream)
      : manager_(std::move(manager)), start_stream_(std::move(start_stream)) {}

  bool initiate_model_load(bool notice_on_failure) override { return manager_.initiate_model_load(notice_on_failure); }
  bool model_loaded() override { return manager_.loaded_info().has_value(); }
  std::expected<void, std::string> resolve_model_path(const std::string& model_id) override;
  std::optional<bool> model_supports_streaming(const std::string& model_id) override;
  notices::Notice model_load_failed_notice(const std::string& model_id, const std::string& error) override {
    return manager_.model_load_failed_notice(model_id, error, notices::NoticeSource::Dictation);
  }
  // An empty `start_stream_` makes this a no-op; calling an empty std::function would throw
  // std::bad_function_call.
  void start_stream() override {
    if (start_stream_) start_stream_();
  }
  void stop_stream_worker() override { manager_.stop_stream_worker(); }
  bool is_live_streaming() override { return manager_.is_live_streaming(); }
  // The pipeline calls this before `transcribe`: with a feed it sends Finish and waits for the
  // reply, and with nullopt it goes straight to `transcribe` with an empty `live`.
  std::optional<transcription::LiveFeed> take_stream_worker() override { return manager_.take_stream_worker(); }
  // `live` carries the stream's final transcript if the worker answered; a live error ends the
  // pipeline's step before this call.
  std::expected<transcription::TranscriptionResult, transcription::TranscribeError> transcribe(
      std::vector<float> samples, Clock::time_point start,
      std::optional<transcription::RawTranscript> live) override {
    return manager_.transcribe(std::move(samples), start, std::move(live));
  }
  // Reached from the session guard's destructor, so it also runs when a dictation was cancelled or
  // failed.
  void maybe_unload_immediately(std::string_view context) override { manager_.maybe_unload_immediately(context); }
  void cancel_engine_request() override { manager_.supervisor_shared().cancel_running_request(); }

 private:
  transcription::TranscriptionManager manager_;
  std::function<void()> start_stream_;
};

}  // namespace vumo::actions
