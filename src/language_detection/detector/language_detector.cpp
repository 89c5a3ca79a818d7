/*
 * Turns a language plan and a recording into a language and its source, running the identification
 * model only when the plan asks for it. Control goes from decide_language to
 * detect_spoken_language, which gathers speech with collect_speech, passes it to
 * LanguageDetector::identify and maps the top label back to a candidate through
 * choose_detected_language. The loaded model and session are shared under mutex_, while
 * unload_requested_ is set without that lock, so unload need not wait for a running
 * identification.
 */
#include "language_detection/detector/language_detector.h"

#include <chrono>
#include <cmath>

#include <fmt/core.h>

#include "base/log/log.h"
#include "engine_binding/engine_process.h"

namespace vumo::language_detection {
namespace {

constexpr std::string_view kTranscriptionLogTarget = "vumo_app_lib::managers::transcription";
constexpr double kSampleRate = 16000.0;

// Fractions are cut off, so 1.9 ms gives 1; the steady clock keeps the figure free of system clock
// changes.
std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

LanguageDetector::LanguageDetector(BackendInit backend_init) : backend_init_(std::move(backend_init)) {
  // Calling an empty std::function throws, so a missing set-up is replaced here and load_locked
  // can call it unchecked.
  if (!backend_init_) backend_init_ = [] { return engine::in_process_cpu_backend_failure(); };
}

// The caller holds mutex_ and has found loaded_ empty. loaded_ is filled only after the last step
// that can return an error, so a failed load leaves it empty.
std::expected<void, std::string> LanguageDetector::load_locked(const std::filesystem::path& path) {
  // A value here means failure, the reverse of the expected checks below.
  if (auto failure = backend_init_()) {
    return std::unexpected("Failed to initialize transcribe.cpp CPU backend: " + *failure);
  }
  const auto start = std::chrono::steady_clock::now();
  engine::LoadOptions options;
  options.backend = engine::Backend::Cpu;
  auto model = engine::EngineModel::load(path.string(), options);
  if (!model) return std::unexpected("Failed to load the language detector: " + model.error().to_string());
  auto session = engine::LangidSession::open(*model);
  if (!session) return std::unexpected("Model is not a language detector: " + session.error().to_string());
  log::info(kDetectorLogTarget, "Loaded the language detector {} in {} ms", path.string(), whole_ms_since(start));
  loaded_.emplace(Loaded{path, std::move(*model), std::move(*session)});
  return {};
}

// Needs mutex_ held. The closing order comes from Loaded declaring session after model, since
// members are destroyed in reverse; swapping those fields would break it.
void LanguageDetector::unload_locked() {
  if (!loaded_) return;
  loaded_.reset();  // the session closes before the model is let go
  log::debug(kDetectorLogTarget, "Language detector unloaded");
}

// Must be called without mutex_ held, as try_lock on a std::mutex the same thread owns is
// undefined. The lock is released at the end of each pass, before the flag is read again, so a
// request that arrives just after the exchange is still seen.
void LanguageDetector::settle_unload_request() {
  // Whoever holds the lock when the flag is seen does the unload; a holder
  // that is busy now checks the flag itself when it is done.
  while (unload_requested_.load()) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock) return;
    // Testing and clearing in one step lets one request cause one unload, even when several
    // threads saw the flag set.
    if (unload_requested_.exchange(false)) unload_locked();
  }
}

std::expected<LanguageDetector::Identification, std::string> LanguageDetector::identify(
    const std::filesystem::path& path, std::span<const float> speech, const std::vector<std::string>& allowed_labels) {
  // Starts as a success holding an empty result, so each path below has to overwrite it: a failed
  // load with its error, a loaded detector with the outcome of its run.
  std::expected<Identification, std::string> outcome;
  {
    std::lock_guard lock(mutex_);
    // The old model is freed before the new one loads, so the two never take up memory together;
    // if the new load then fails, no model is left.
    if (loaded_ && loaded_->path != path) loaded_.reset();
    if (!loaded_) {
      if (auto loaded = load_locked(path); !loaded) outcome = std::unexpected(std::move(loaded.error()));
    }
    if (loaded_) {
      const auto start = std::chrono::steady_clock::now();
      auto run = loaded_->session.run(speech, static_cast<std::uint32_t>(speech.size()), allowed_labels);
      const auto elapsed = whole_ms_since(start);
      if (run) {
        outcome = Identification{std::move(*run), elapsed};
      } else {
        outcome = std::unexpected(run.error().to_string());
      }
    }
    // Serves a request that came in during the run, once the session is no longer in use.
    if (unload_requested_.exchange(false)) unload_locked();
  }
  // Catches a request made between the exchange above and the release of the lock, which is why it
  // stands outside the inner block.
  settle_unload_request();
  return outcome;
}

void LanguageDetector::unload() {
  // The flag is set before the lock is tried, so a detection that makes the try fail can still
  // find the request when it finishes.
  unload_requested_ = true;
  settle_unload_request();
}

bool LanguageDetector::is_loaded() {
  std::lock_guard lock(mutex_);
  return loaded_.has_value();
}

// Only a momentary answer: the lock may change hands before the caller acts on it.
bool LanguageDetector::detecting() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  return !lock.owns_lock();
}

std::vector<float> collect_speech(std::span<const float> recording, std::uint64_t window_samples,
                                  const DetectionServices& services) {
  auto failed = [](const std::string& error) {
    log::warn(kTranscriptionLogTarget, "Language detection: VAD failed: {}", error);
    return std::vector<float>{};
  };
  if (!services.make_vad) return failed("no voice activity detector");
  auto vad = services.make_vad();
  if (!vad) return failed(vad.error());
  if (!*vad) return failed("no voice activity detector");
  const std::size_t frame = (*vad)->frame_size();
  // With a zero frame the loop below would never advance.
  if (frame == 0) return failed("VAD frame size must be non-zero");

  std::vector<float> speech;
  // A trailing part frame is dropped: with frames of 480, a recording of 1000 samples is read at 0
  // and 480 and its last 40 are left out.
  for (std::size_t at = 0; at + frame <= recording.size() && speech.size() < window_samples; at += frame) {
    auto verdict = (*vad)->push_frame(recording.subspan(at, frame));
    // A failure midway discards the speech gathered so far.
    if (!verdict) return failed(verdict.error());
    if (verdict->is_speech()) speech.insert(speech.end(), verdict->samples.begin(), verdict->samples.end());
  }
  // The last verdict can overshoot the window: three verdicts of 480 samples against a window of
  // 1000 give 1440, cut here to 1000.
  if (speech.size() > window_samples) speech.resize(window_samples);
  return speech;
}

std::optional<std::string> choose_detected_language(const LanguagePlan::Detect& plan,
                                                    const engine::LangidResult& result) {
  if (result.candidates.empty()) return std::nullopt;
  const auto& top = result.candidates.front();
  if (!std::isfinite(top.p)) return std::nullopt;
  // The two lists are paired by index, so a match on the second label gives the second candidate.
  // The loop ends with the shorter list, and the first of any duplicate labels wins.
  for (std::size_t i = 0; i < plan.detector_labels.size() && i < plan.candidates.size(); ++i) {
    if (plan.detector_labels[i] == top.label) return plan.candidates[i];
  }
  return std::nullopt;
}

// For example, 0.4 behind 0.5 is uncertain (0.6 > 0.5), while 0.3 behind 0.6 is not (0.45 < 0.6).
// It only adds a word to the log line and leaves the choice alone.
bool is_uncertain(const engine::LangidResult& result) {
  return result.candidates.size() >= 2 && result.candidates[1].p * 1.5f > result.candidates[0].p;
}


LanguageDecision detect_spoken_language(const LanguagePlan::Detect& plan, std::span<const float> recording,
                                        std::uint64_t window_samples, const DetectionServices& services) {
  LanguageDecision fallback{std::nullopt, LanguageSource::Fallback};
  std::string note;
  // The empty check also guards the front() call in the other branch.
  if (plan.model_can_detect || plan.candidates.empty()) {
    note = "using the model's own detection";
  } else {
    fallback.language = plan.candidates.front();
    note = fmt::format("transcribing as {}, the first preferred language", plan.candidates.front());
  }
  auto not_downloaded = [&] {
    log::info(kDetectionLogTarget, "Language detection: the detector isn't downloaded; {}", note);
    return fallback;
  };

  // Looked up before any speech is collected, so a missing model costs no voice-activity pass.
  if (!services.detector_path || !services.detector_path()) return not_downloaded();
  const auto speech = collect_speech(recording, window_samples, services);
  const double secs = static_cast<double>(speech.size()) / kSampleRate;
  // A failed voice-activity pass returns no samples and so ends here too, logged as 0.00 s after
  // its own warning.
  if (speech.size() < kMinSpeechSamples) {
    log::info(kDetectionLogTarget, "Language detection: skipped, {:.2f} s of speech is under the 0.5 s minimum; {}",
              secs, note);
    return fallback;
  }
  // The file may have gone while the speech was collected.
  const auto path = services.detector_path();
  if (!path) return not_downloaded();
  if (!services.detector) {
    log::warn(kDetectionLogTarget, "Language detection failed: no language detector; {}", note);
    return fallback;
  }
  auto identified = services.detector->identify(*path, speech, plan.detector_labels);
  if (!identified) {
    log::warn(kDetectionLogTarget, "Language detection failed: {}; {}", identified.error(), note);
    return fallback;
  }
  const auto& result = identified->result;
  const auto chosen = choose_detected_language(plan, result);
  std::string candidates;
  for (const auto& c : result.candidates) {
    if (!candidates.empty()) candidates += ", ";
    candidates += fmt::format("{} {:.1f}%", c.label, static_cast<double>(c.p) * 100.0);
  }
  // Logged before the choice is checked, so the candidates and their percentages are on record
  // even when none was usable.
  log::info(kDetectionLogTarget, "Language detection: {} ({}; {:.2f} s of speech, allowed mass {:.1f}%{}, {} ms)",
            chosen.value_or("none"), candidates, secs, static_cast<double>(result.value) * 100.0,
            is_uncertain(result) ? ", uncertain" : "", identified->elapsed_ms);
  if (!chosen) {
    log::warn(kDetectionLogTarget, "Language detection returned no usable language; {}", note);
    return fallback;
  }
  return {*chosen, LanguageSource::Detected};
}

LanguageDecision decide_language(const LanguagePlan& plan, std::span<const float> recording,
                                 std::uint64_t window_samples, const DetectionServices& services) {
  LanguageDecision decision;
  if (const auto* fixed = std::get_if<LanguagePlan::Fixed>(&plan.value)) {
    decision = {fixed->language, fixed->source};
  } else if (const auto* detect = std::get_if<LanguagePlan::Detect>(&plan.value)) {
    decision = detect_spoken_language(*detect, recording, window_samples, services);
  } else {
    // Any other kind of plan names no language and leaves the choice to the model.
    decision = {std::nullopt, LanguageSource::Model};
  }
  // "auto" is only log text; the decision itself keeps an empty language.
  log::info(kTranscriptionLogTarget, "Transcription language: {} ({})", decision.language.value_or("auto"),
            debug_name(decision.source));
  return decision;
}

}  // namespace vumo::language_detection
