// The records that travel through the transcription manager: what one run
// asks of the engine with the language facts that decided it, what a run
// yields before clean-up, and what a batch transcription returns.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine_binding/options.h"
#include "engine_supervisor/supervisor/supervisor.h"
#include "language_detection/detector/language_detector.h"
#include "language_detection/policy/language_policy.h"

namespace vumo::transcription {

using LanguageSource = language_detection::LanguageSource;
using LanguagePlan = language_detection::LanguagePlan;
using LoadedInfo = engine_supervisor::protocol::LoadedInfo;

// The error of one engine run as the supervisor answers it: cancelled
// ("transcription was cancelled"), or failed with a message. Batch
// transcription returns the same type, its failure messages prefixed.
using TranscribeError = engine_supervisor::supervisor::TranscribeError;

// The language a run goes with, and how it was chosen; no language lets the
// model decide.
using LanguageDecision = language_detection::LanguageDecision;

// What one run of one recording asks of the engine, with the language facts
// that decided it.
struct PreparedRun {
  engine::RunOptions run_options;
  std::vector<std::string> model_languages;   // what the loaded model advertises
  std::optional<std::string> evidence_language;  // kept only when advertised
  LanguageSource language_source = LanguageSource::Model;
  std::optional<std::string> run_language;  // always run_options.language
  bool translating = false;
  bool operator==(const PreparedRun&) const = default;
};

// A finished run (or a live stream's final answer) before language
// resolution and clean-up.
struct RawTranscript {
  PreparedRun run;
  std::string text;
  std::optional<std::string> language;  // what the engine reported
  bool operator==(const RawTranscript&) const = default;
};

// The result of a batch transcription. Empty audio has neither language nor
// source; every other result has a source.
struct TranscriptionResult {
  std::string text;
  std::optional<std::string> language;
  std::optional<LanguageSource> language_source;
  bool operator==(const TranscriptionResult&) const = default;
};

// The facts one transcription works with, taken once.
struct LoadedModelSnapshot {
  LoadedInfo info;
  settings::AppSettings settings;
  std::string model_id;
  PreparedRun run;
};

}  // namespace vumo::transcription
