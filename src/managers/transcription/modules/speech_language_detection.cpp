/*
 * Gathers what the language decision needs, namely a model path lookup, a detector factory and a
 * kept language detector, and passes it to `decide_language` with the plan and the samples.
 */
#include "managers/transcription/modules/speech_language_detection.h"

#include "language_detection/detector/language_detector.h"

namespace vumo::transcription {
namespace {

class SpeechLanguageDetector final : public SpeechLanguageDetection {
 public:
  explicit SpeechLanguageDetector(vad::ResourceResolver resolve) : resolve_(std::move(resolve)) {}

  LanguageDecision decide(const TranscriptionManager& manager, const settings::AppSettings& settings,
                          const LanguagePlan& plan, std::span<const float> samples) override {
    const model::ModelManager& models = manager.model_manager();
    // The services borrow the registry, this object and `detector_`, so they are good only while
    // the manager and this object live.
    language_detection::DetectionServices services{
        [&models] { return models.language_detector_path(); },
        [this, backend = settings.vad_backend]()
            -> std::expected<std::unique_ptr<vad::VoiceActivityDetector>, std::string> {
          // A failure to create the detector goes back as its error, for `decide_language` to deal
          // with; on success the pointer is converted to the general detector type.
          auto vad = vad::create_smoothed_vad(backend, resolve_);
          if (!vad) return std::unexpected(std::move(vad.error()));
          return std::unique_ptr<vad::VoiceActivityDetector>(std::move(*vad));
        },
        &detector_};
    return language_detection::decide_language(plan, samples, settings.language_detection_window_samples(), services);
  }

  void unload() override { detector_.unload(); }

 private:
  vad::ResourceResolver resolve_;
  language_detection::LanguageDetector detector_;
};

}  // namespace

std::shared_ptr<SpeechLanguageDetection> make_speech_language_detection(vad::ResourceResolver resolve) {
  return std::make_shared<SpeechLanguageDetector>(std::move(resolve));
}

}  // namespace vumo::transcription
