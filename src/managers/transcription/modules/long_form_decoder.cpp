/*
 * Builds two callables around one voice-activity model resolver: one decodes a whole recording
 * chunk by chunk and joins the texts, the other hands out detector factories.
 */
#include "managers/transcription/modules/long_form_decoder.h"

#include "managers/transcription/chunked/chunked_decoder.h"
#include "managers/transcription/chunked/join_transcripts.h"

namespace vumo::transcription {

LongFormDecoder make_long_form_decoder(vad::ResourceResolver resolve) {
  return [resolve = std::move(resolve)](const TranscriptionManager& manager, std::uint64_t generation,
                                        const PreparedRun& run, const std::string& model_id,
                                        settings::VadBackend vad_backend,
                                        std::vector<float> samples) -> std::expected<JoinedTranscript, TranscribeError> {
    ChunkedDecoder<PreparedRun> decoder(
        run,
        [&](std::vector<float> chunk, const engine::RunOptions& options) {
          // Every chunk runs under the caller's generation and model id, so one recording reaches
          // the manager with the same pair throughout.
          return manager.transcribe_single(generation, std::move(chunk), options, model_id);
        },
        [&resolve, vad_backend] { return vad::create_vad(vad_backend, resolve); });
    decoder.push(std::move(samples));
    auto decoded = std::move(decoder).finish();
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return join_transcripts(decoded->transcripts);
  };
}

ChunkDetectors make_chunk_detectors(vad::ResourceResolver resolve) {
  return [resolve = std::move(resolve)](settings::VadBackend backend) -> chunking::LongFormChunker::DetectorFactory {
    // The factory takes its own copy of `resolve` because it can outlive this call; above, a
    // reference is enough, as the decoder ends with the call.
    return [resolve, backend] { return vad::create_vad(backend, resolve); };
  };
}

}  // namespace vumo::transcription
