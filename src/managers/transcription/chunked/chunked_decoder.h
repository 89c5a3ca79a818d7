// Decoding a long recording chunk by chunk: a `LongFormChunker` cuts the
// audio at silences and every chunk it releases is sent to the engine as one
// batch run, at once, on the calling thread. The transcripts are kept in
// chunk order; the first failure stops the decoding and everything after it
// is dropped.
//
// `Run` is the prepared run every chunk uses (it has `run_options`). It is
// either ready when the decoder is made (batch transcription) or prepared
// from the first chunk decoded (a live recording, whose language detection
// can only look at that chunk).
//
// Thread safety: one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "audio_toolkit/chunking/long_form_chunker.h"
#include "base/log/log.h"
#include "engine_binding/options.h"
#include "engine_binding/records.h"
#include "engine_supervisor/supervisor/supervisor.h"

namespace vumo::transcription {

inline constexpr std::string_view kChunkedLogTarget = "vumo_app_lib::managers::transcription::chunked";

using ChunkError = engine_supervisor::supervisor::TranscribeError;

template <class Run>
class ChunkedDecoder {
 public:
  // One engine run over one chunk with the run's options.
  using RunChunk =
      std::function<std::expected<engine::Transcript, ChunkError>(std::vector<float> chunk, const engine::RunOptions&)>;
  // Prepares the run from the samples of the first chunk (none when no chunk
  // was decoded).
  using PrepareRun = std::function<Run(std::span<const float> first_chunk)>;

  struct Decoded {
    std::vector<engine::Transcript> transcripts;
    Run run;
  };

  ChunkedDecoder(Run ready, RunChunk run_chunk, chunking::LongFormChunker::DetectorFactory detector_factory)
      : plan_(std::move(ready)), run_chunk_(std::move(run_chunk)), chunker_(std::move(detector_factory)) {}
  ChunkedDecoder(PrepareRun pending, RunChunk run_chunk, chunking::LongFormChunker::DetectorFactory detector_factory)
      : plan_(std::move(pending)), run_chunk_(std::move(run_chunk)), chunker_(std::move(detector_factory)) {}

  // Takes the samples over and decodes the chunks they complete. After a
  // failure the samples are dropped.
  void push(std::vector<float> samples) {
    if (failure_) return;
    decode(chunker_.push(std::move(samples)));
  }

  // Decodes the rest; the transcripts in chunk order with the run they used,
  // or the failure of the first chunk that failed.
  std::expected<Decoded, ChunkError> finish() && {
    if (failure_) return std::unexpected(std::move(*failure_));
    decode(chunker_.finish());
    if (failure_) return std::unexpected(std::move(*failure_));
    if (transcripts_.size() > 1) {
      log::info(kChunkedLogTarget, "Decoded {:.1f}s of audio in {} chunks",
                static_cast<double>(chunker_.end()) / 16000.0, transcripts_.size());
    }
    Run run = prepared({});
    return Decoded{std::move(transcripts_), std::move(run)};
  }

  std::size_t decoded_chunks() const { return transcripts_.size(); }
  bool failed() const { return failure_.has_value(); }

 private:
  Run& prepared(std::span<const float> first_chunk) {
    if (auto* pending = std::get_if<PrepareRun>(&plan_)) {
      Run run = (*pending)(first_chunk);
      plan_ = std::move(run);
    }
    return std::get<Run>(plan_);
  }

  void decode(std::vector<chunking::LongFormChunker::Chunk> chunks) {
    for (auto& chunk : chunks) {
      if (failure_) return;
      const engine::RunOptions options = prepared(chunk).run_options;
      const double chunk_secs = static_cast<double>(chunk.size()) / 16000.0;
      const auto started = std::chrono::steady_clock::now();
      auto transcript = run_chunk_(std::move(chunk), options);
      if (!transcript) {
        log::info(kChunkedLogTarget, "Chunk decoding stopped: {}", transcript.error().to_string());
        failure_ = std::move(transcript.error());
        return;
      }
      transcripts_.push_back(std::move(*transcript));
      const double elapsed =
          std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 0.000001);
      log::info(kChunkedLogTarget, "Decoded long-form chunk {} ({:.1f}s of audio) in {:.2f}s ({:.0f}x real time)",
                transcripts_.size(), chunk_secs, elapsed, chunk_secs / elapsed);
    }
  }

  std::variant<Run, PrepareRun> plan_;
  RunChunk run_chunk_;
  chunking::LongFormChunker chunker_;
  std::vector<engine::Transcript> transcripts_;
  std::optional<ChunkError> failure_;
};

}  // namespace vumo::transcription
