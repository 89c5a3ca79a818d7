// The spoken-language detector: a small language-identification model run
// inside this process through the speech engine, and the decision of a
// run's language from a `LanguagePlan`.
//
// `LanguageDetector` keeps the detector model loaded between runs; it is
// unloaded together with the speech model. `decide_language` turns a plan
// into a language and its source: a plan that asks for detection collects
// speech from the recording with a fresh voice-activity detector and lets
// the language detector choose among the candidates. Nothing here fails a
// transcription: every problem ends in the plan's fallback with a log line.
//
// Thread safety: `LanguageDetector` may be shared by threads; detections are
// serialised by its lock, and an unload that meets a running detection
// returns at once and leaves the unload to that detection.
#pragma once

#include <atomic>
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
#include <vector>

#include "audio_toolkit/vad/vad.h"
#include "engine_binding/engine_model.h"
#include "engine_binding/langid_session.h"
#include "language_detection/policy/language_policy.h"

namespace vumo::language_detection {

inline constexpr std::string_view kDetectionLogTarget = "vumo_app_lib::language_detection";
inline constexpr std::string_view kDetectorLogTarget = "vumo_app_lib::language_detection::detector";

// Speech shorter than this (0.5 s) is not identified.
inline constexpr std::uint64_t kMinSpeechSamples = 8'000;

class LanguageDetector {
 public:
  // The engine's CPU backend is initialised once per process, before the
  // first in-process model load; `backend_init` runs (or looks up) that
  // set-up and gives its failure text, if any. The process-wide set-up the
  // voice-activity detector shares by default.
  using BackendInit = std::function<std::optional<std::string>()>;
  explicit LanguageDetector(BackendInit backend_init = {});

  LanguageDetector(const LanguageDetector&) = delete;
  LanguageDetector& operator=(const LanguageDetector&) = delete;

  struct Identification {
    engine::LangidResult result;
    std::uint64_t elapsed_ms = 0;  // the identification alone, without a load
  };

  // Identifies the language of `speech` among `allowed_labels`, loading the
  // detector from `path` first when it is not loaded from there. The error
  // text carries its causes ("Failed to load the language detector: ...").
  std::expected<Identification, std::string> identify(const std::filesystem::path& path,
                                                            std::span<const float> speech,
                                                            const std::vector<std::string>& allowed_labels);

  // Frees the detector now, or, while a detection runs, as that detection ends.
  void unload();

  bool is_loaded();
  // Whether a detection (or a load or unload) holds the detector now.
  bool detecting();

 private:
  struct Loaded {
    std::filesystem::path path;
    engine::EngineModel model;
    engine::LangidSession session;
  };
  std::expected<void, std::string> load_locked(const std::filesystem::path& path);
  void unload_locked();
  // Performs an unload asked for while this thread held the lock.
  void settle_unload_request();

  BackendInit backend_init_;
  std::mutex mutex_;
  std::optional<Loaded> loaded_;
  std::atomic<bool> unload_requested_{false};
};

// The language a run goes with, and how it was chosen, before the loaded
// model's own list may still clear the language; no language lets the model
// decide.
struct LanguageDecision {
  std::optional<std::string> language;
  LanguageSource source = LanguageSource::Model;
  bool operator==(const LanguageDecision&) const = default;
};

// What the detection needs around it.
struct DetectionServices {
  // Where the downloaded detector model is, or nothing.
  std::function<std::optional<std::filesystem::path>()> detector_path;
  // A fresh voice-activity detector in its smoothing stage, for the
  // `vad_backend` setting.
  std::function<std::expected<std::unique_ptr<vad::VoiceActivityDetector>, std::string>()> make_vad;
  LanguageDetector* detector = nullptr;
};

// The first speech of `recording`, at most `window_samples` of it, as the
// voice-activity detector passes it on; empty (after a logged warning) when
// the detector cannot be made or fails.
std::vector<float> collect_speech(std::span<const float> recording, std::uint64_t window_samples,
                                  const DetectionServices& services);

// The language of a `Detect` plan for `recording` (possibly empty): the
// detected candidate (source `Detected`), or the plan's fallback with a
// logged reason. `window_samples`: the detection window (the setting's
// seconds clamped to 2..30, in samples).
LanguageDecision detect_spoken_language(const LanguagePlan::Detect& plan, std::span<const float> recording,
                                        std::uint64_t window_samples, const DetectionServices& services);

// The language decision of a run under any plan, logged as "Transcription
// language: ..."; `Detect` plans go through `detect_spoken_language`.
LanguageDecision decide_language(const LanguagePlan& plan, std::span<const float> recording,
                                 std::uint64_t window_samples, const DetectionServices& services);

// The choice among the plan's candidates from an identification result:
// the candidate whose label the top result carries, when its probability is
// a finite number; nothing otherwise.
std::optional<std::string> choose_detected_language(const LanguagePlan::Detect& plan,
                                                    const engine::LangidResult& result);

// Whether the runner-up comes close to the top (runner-up × 1.5 > top).
bool is_uncertain(const engine::LangidResult& result);

}  // namespace vumo::language_detection
