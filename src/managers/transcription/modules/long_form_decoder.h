// The chunked long-form decoding the transcription manager uses for models
// that take neither long audio nor streams: the whole recording through a
// `ChunkedDecoder` with a fresh voice-activity detector of the `vad_backend`
// setting, each chunk one run of the manager, the texts joined.
#pragma once

#include "audio_toolkit/vad/create_vad.h"
#include "managers/transcription/transcription_manager.h"

namespace vumo::transcription {

// `resolve` finds the voice-activity model file among the program's resources.
LongFormDecoder make_long_form_decoder(vad::ResourceResolver resolve = vad::resolve_beside_executable);

// The same detectors for the live worker and the background jobs
// (`TranscriptionManagerOptions::chunk_detectors`).
ChunkDetectors make_chunk_detectors(vad::ResourceResolver resolve = vad::resolve_beside_executable);

}  // namespace vumo::transcription
