// The spoken-language detection the transcription manager runs for plans
// that ask for it: the detector file from the manager's model registry, a
// fresh voice-activity detector of the `vad_backend` setting in its
// smoothing stage, and one language detector kept loaded between runs and
// unloaded with the speech model.
#pragma once

#include <memory>

#include "audio_toolkit/vad/create_vad.h"
#include "managers/transcription/transcription_manager.h"

namespace vumo::transcription {

// `resolve` finds the voice-activity model file among the program's resources.
std::shared_ptr<SpeechLanguageDetection> make_speech_language_detection(
    vad::ResourceResolver resolve = vad::resolve_beside_executable);

}  // namespace vumo::transcription
