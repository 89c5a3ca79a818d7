// Batch transcription: a finished recording through the loaded model into
// cleaned text, and the pieces the other roads into the engine share (the
// loaded-model snapshot, one engine run, the language of a result).
#include <chrono>

#include "base/log/log.h"
#include "base/text/debug_format.h"
#include "managers/transcription/text_filters.h"
#include "managers/transcription/transcription_manager.h"
#include "system_languages/system_languages.h"

namespace vumo::transcription {

namespace {

// Log target shared by the messages of this code.
constexpr std::string_view kTarget = kTranscriptionLogTarget;
// Samples per second used to turn a sample count into seconds: 480000 samples count as 30 s of
// audio.
constexpr double kSampleRate = 16000.0;
constexpr std::string_view kNotLoaded = "Model is not loaded for transcription.";
constexpr std::string_view kEngineStopped = "the transcription engine has stopped";

// An absent code, an empty one and "auto" all mean that no particular language is known, so
// callers may dereference the optional once this returns true.
bool usable_language(const std::optional<std::string>& code) {
  return code && !code->empty() && *code != "auto";
}

std::string languages_debug(const std::vector<std::string>& languages) {
  text::DebugList list;
  for (const auto& code : languages) list.entry(text::debug_str(code));
  return list.finish();
}

std::string task_debug(engine::Task task) {
  switch (task) {
    case engine::Task::Translate: return "Translate";
    case engine::Task::Instruct: return "Instruct";
    case engine::Task::Transcribe: break;
  }
  return "Transcribe";
}

// The language decision of a plan when nothing is detected: the first
// candidate, or the model's own detection when the plan exists only because
// detection is set to always.
LanguageDecision detect_plan_fallback(const LanguagePlan::Detect& plan) {
  // The emptiness test must come before `front()`, which is undefined on an empty list. The source
  // is Fallback either way, so `fill_prepared_run` warns when the chosen candidate is not one the
  // model advertises.
  if (plan.model_can_detect || plan.candidates.empty()) return {std::nullopt, LanguageSource::Fallback};
  return {plan.candidates.front(), LanguageSource::Fallback};
}

}  // namespace

TranscribeError map_run_error(TranscribeError error) {
  // A cancellation passes through untouched, so callers can still tell it from a failure by its
  // flag; other errors get the prefix that says which step failed.
  if (error.cancelled) return error;
  return TranscribeError::failed("transcribe-cpp transcription failed: " + error.message);
}

// Picks the language reported with the result. The language the run was given wins over the one
// the engine reported, and an engine report of "auto" or an empty string counts as none. The
// source is the run's in all three cases, even when no language is returned.
std::pair<std::optional<std::string>, LanguageSource> result_language(const RawTranscript& raw) {
  if (raw.run.evidence_language) return {raw.run.evidence_language, raw.run.language_source};
  if (usable_language(raw.language)) return {raw.language, raw.run.language_source};
  return {std::nullopt, raw.run.language_source};
}

// Decides how sure the language of the text is, the strongest evidence first. Translation comes
// before everything, because the text is then English whatever was spoken. For example, a run in
// "de" gives `detected` if detection chose it, `model_constrained` if the user asked for "auto",
// and `user_selected` if the user asked for "de".
ResolvedLanguage resolve_transcript_language(const PreparedRun& run, std::string_view requested_language,
                                             std::optional<std::string> reported_language) {
  if (run.translating) return ResolvedLanguage::translated_to_english();
  if (usable_language(run.run_language)) {
    const std::string& code = *run.run_language;
    if (run.language_source == LanguageSource::Detected) return ResolvedLanguage::detected(code);
    if (requested_language == "auto") return ResolvedLanguage::model_constrained(code);
    // Both codes are made canonical first, so two spellings of one language still count as the
    // user's choice. A run language that differs from the request falls through to
    // `model_constrained`.
    if (languages::canonical_language_code(requested_language) == languages::canonical_language_code(code))
      return ResolvedLanguage::user_selected(code);
    return ResolvedLanguage::model_constrained(code);
  }
  // A model with a single language settles the question even when the run had none. This stands
  // before the engine's own report, which therefore cannot contradict it.
  if (run.model_languages.size() == 1) return ResolvedLanguage::model_constrained(run.model_languages.front());
  if (usable_language(reported_language)) return ResolvedLanguage::model_detected(std::move(*reported_language));
  return ResolvedLanguage::unknown();
}

// Turns a language decision into the options of an engine run. The language is passed on if the
// model lists it; otherwise the run goes without one. Later steps read `translating`,
// `evidence_language` and the vocabulary from the result instead of working them out again from
// the settings.
PreparedRun fill_prepared_run(const LanguageDecision& decision, const LoadedInfo& info,
                              const settings::AppSettings& settings) {
  const engine::Capabilities& caps = info.capabilities;
  log::debug(kTarget, "transcribe-cpp model '{}' on '{}': initial_prompt={}, vocabulary={}, translate={}, languages={}",
             settings.selected_model, info.backend, info.supports_initial_prompt, info.supports_vocabulary,
             caps.supports_translate, languages_debug(caps.languages));
  PreparedRun run;
  run.model_languages = caps.languages;
  run.language_source = decision.source;
  if (decision.language) {
    const std::string& wanted = *decision.language;
    // The comparison is of exact strings, with no canonical form: "en-US" does not match a listed
    // "en". "auto" is refused even if the model should list it, since it names no language.
    bool advertised = wanted != "auto" &&
                      std::find(caps.languages.begin(), caps.languages.end(), wanted) != caps.languages.end();
    if (advertised) {
      run.run_language = wanted;
      run.evidence_language = wanted;
    } else {
      // The warning is limited to languages that detection or the fallback chose; other sources
      // lose an unlisted language without a message. In both cases the source becomes Model,
      // because the decision no longer shapes the run.
      if (decision.source == LanguageSource::Detected || decision.source == LanguageSource::Fallback) {
        log::warn(kTarget, "Language '{}' isn't one the loaded model advertises ({}); it runs without a language",
                  wanted, languages_debug(caps.languages));
      }
      run.language_source = LanguageSource::Model;
    }
  }
  engine::RunOptions& o = run.run_options;
  o.task = engine::Task::Transcribe;
  o.timestamps = engine::TimestampKind::Auto;
  o.pnc = o.itn = o.diarize = engine::TriState::Default;
  o.language = run.run_language;
  o.keep_special_tags = false;
  o.spec_k_drafts = -1;
  // Translation needs the setting, a capable model and a run language other than "en". An unset
  // language compares unequal to "en", so a run without a language is translated too.
  if (settings.translate_to_english && caps.supports_translate && run.run_language != std::optional<std::string>("en")) {
    o.task = engine::Task::Translate;
    o.target_language = "en";
  }
  // Derived from the target language set just above, so it tells what the engine was really asked
  // for. With the setting on but a model that cannot translate, it stays false.
  run.translating = o.target_language == std::optional<std::string>("en");
  // Left empty for a model without vocabulary support; `transcribe` later takes a non-empty list
  // as the sign that the engine received the words.
  if (info.supports_vocabulary) o.vocabulary = settings.custom_words;
  log::debug(kTarget, "transcribe-cpp run: task={}, language={}, vocabulary_terms={}", task_debug(o.task),
             text::debug_optional(run.run_language), o.vocabulary.size());
  return run;
}

// The language facts come from the model's registry entry, while streaming support is passed in by
// the caller. When the registry does not know the id, the facts keep their defaults and the plan
// is still resolved.
LanguagePlan TranscriptionManager::language_plan_for_model(std::string_view model_id,
                                                           const settings::AppSettings& settings,
                                                           bool supports_streaming) const {
  language_detection::ModelLanguageFacts facts;
  if (auto info = model_manager().get_model_info(model_id)) {
    facts.languages = info->supported_languages;
    facts.supports_language_detection = info->supports_language_detection;
  }
  facts.supports_streaming = supports_streaming;
  return language_detection::resolve_language_plan(settings.selected_language, settings.spoken_languages, facts,
                                                   settings.language_detection,
                                                   language_detection::detector_languages());
}

// Settles the language and then builds the run; both roads end in `fill_prepared_run`. The samples
// are used only when a detection module is present to look at them.
PreparedRun TranscriptionManager::prepare_run(const LoadedInfo& info, const settings::AppSettings& settings,
                                              const LanguagePlan& plan, std::span<const float> samples) const {
  if (const auto& detection = options().language_detection) {
    return fill_prepared_run(detection->decide(*this, settings, plan, samples), info, settings);
  }
  // Without the language detection module nothing listens for the spoken
  // language: a plan that asks for detection runs on its fallback.
  LanguageDecision decision;
  if (const auto* fixed = std::get_if<LanguagePlan::Fixed>(&plan.value)) {
    decision = {fixed->language, fixed->source};
  } else if (const auto* detect = std::get_if<LanguagePlan::Detect>(&plan.value)) {
    decision = detect_plan_fallback(*detect);
  } else {
    // A plan that is neither Fixed nor Detect leaves the language to the model.
    decision = {std::nullopt, LanguageSource::Model};
  }
  log::info(kTarget, "Transcription language: {} ({})", decision.language.value_or("auto"),
            language_detection::debug_name(decision.source));
  return fill_prepared_run(decision, info, settings);
}

// Waits out a load in progress before looking at the model, so a call made during loading does not
// fail as "not loaded". The settings are read once here, and plan and run are both built from that
// one copy.
std::expected<LoadedModelSnapshot, std::string> TranscriptionManager::loaded_model_snapshot(
    std::span<const float> samples) const {
  wait_while_loading();
  std::optional<LoadedInfo> info = loaded_info();
  if (!info) return std::unexpected(std::string(kNotLoaded));
  LoadedModelSnapshot snapshot{*info, read_settings(), {}, {}};
  // The loaded model's id is preferred, since the selected one may differ from it; the setting
  // serves only when no current id is known.
  snapshot.model_id = get_current_model().value_or(snapshot.settings.selected_model);
  LanguagePlan plan =
      language_plan_for_model(snapshot.model_id, snapshot.settings, info->capabilities.supports_streaming);
  snapshot.run = prepare_run(*info, snapshot.settings, plan, samples);
  return snapshot;
}

// Sends one command to the engine's supervisor and blocks until the answer arrives. The engine is
// marked in use for the whole call. The caller supplies the cancel generation, so several runs of
// one recording can share it.
std::expected<engine::Transcript, TranscribeError> TranscriptionManager::transcribe_single(
    std::uint64_t generation, std::vector<float> samples, const engine::RunOptions& options,
    std::string_view model_id) const {
  const EngineInUse in_use = mark_engine_in_use();
  touch_activity();
  // Preset to the "stopped" error, so that a command that cannot be sent and a reply channel that
  // yields no answer both end as this failure.
  std::expected<engine::Transcript, TranscribeError> outcome =
      std::unexpected(TranscribeError::failed(std::string(kEngineStopped)));
  {
    auto [reply, rx] = make_channel<std::expected<engine::Transcript, TranscribeError>>();
    if (send_command(supervisor::command::Transcribe{options, std::move(samples), generation, std::move(reply)})) {
      if (auto answer = rx.recv()) outcome = std::move(*answer);
    }
  }
  // A cancellation says nothing about the model's health, so it is left out; any other failure is
  // passed on with its text, including the preset one.
  if (!outcome && !outcome.error().cancelled) forget_lost_model(model_id, outcome.error().message);
  return outcome;
}

// Produces the final text from a recording, or from a raw transcript already made live. Both roads
// meet in `raw`, after which language evidence, filters and timing are handled alike. With `live`
// given, the samples serve only for their count.
std::expected<TranscriptionResult, TranscribeError> TranscriptionManager::transcribe(
    std::vector<float> samples, Clock::time_point start, std::optional<RawTranscript> live) const {
  // Taken now because the samples are moved away below, while the audio length is still needed for
  // the final log line.
  const std::size_t sample_count = samples.size();
  log::debug(kTarget, "Audio vector length: {}", sample_count);
  if (samples.empty()) {
    log::debug(kTarget, "Empty audio vector");
    maybe_unload_immediately("empty audio");
    return TranscriptionResult{};
  }

  RawTranscript raw;
  if (live) {
    raw = std::move(*live);
  } else {
    // In use from the model check to the last chunk: an idle unload between
    // two chunks would leave the rest without a model.
    const EngineInUse in_use = mark_engine_in_use();
    // Read before the snapshot, which may wait for a load, and handed to the chunked decoder or
    // the single run, so the whole job carries one value.
    const std::uint64_t generation = supervisor_shared().cancel_generation();
    touch_activity();
    auto snapshot = loaded_model_snapshot(samples);
    if (!snapshot) return std::unexpected(TranscribeError::failed(std::move(snapshot.error())));
    const settings::AppSettings& s = snapshot->settings;
    // Chunking is for models that can neither take long audio nor stream. With the setting on, a
    // model that supports streaming still gets the recording in one run.
    const bool long_form = s.long_form_chunking && !snapshot->info.supports_long_form &&
                           !snapshot->info.capabilities.supports_streaming;
    const auto& decoder = options().long_form_decoder;
    JoinedTranscript joined;
    if (long_form && decoder) {
      auto decoded = decoder(*this, generation, snapshot->run, snapshot->model_id, s.vad_backend, std::move(samples));
      if (!decoded) return std::unexpected(map_run_error(std::move(decoded.error())));
      joined = std::move(*decoded);
    } else {
      // A model that takes long audio itself, a streaming model, chunking
      // switched off, or no chunked decoder in this build: one run over the
      // whole recording.
      auto one = transcribe_single(generation, std::move(samples), snapshot->run.run_options, snapshot->model_id);
      if (!one) return std::unexpected(map_run_error(std::move(one.error())));
      joined = {std::move(one->text), std::move(one->language)};
    }
    // Moved out only here, because the decoder and the single run above both read from it.
    raw.run = std::move(snapshot->run);
    raw.text = std::move(joined.text);
    raw.language = std::move(joined.language);
  }

  // Read afresh, since a live transcript comes without a snapshot. A setting changed during
  // decoding therefore affects the filters but not the run already made.
  settings::AppSettings s = read_settings();
  auto [language, source] = result_language(raw);
  ResolvedLanguage resolved = resolve_transcript_language(raw.run, s.selected_language, raw.language);
  log::debug(kTarget, "Output language evidence: {}", resolved.fmt_debug());
  // Tells the filters whether the engine already had the custom words.
  const bool vocabulary_sent = !raw.run.run_options.vocabulary.empty();
  std::string text = apply_text_filters(raw.text, s, vocabulary_sent, resolved, raw.run.model_languages);

  const auto elapsed = clock().now() - start;
  // A clock that stood still or went back gives 0 s, and the factor below then stays 0 instead of
  // dividing by zero. Otherwise 30 s of audio in 1.5 s logs as 20x.
  const double elapsed_secs =
      elapsed.count() <= 0 ? 0.0 : std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1e9;
  const double audio_secs = static_cast<double>(sample_count) / kSampleRate;
  const double factor = elapsed_secs > 0 ? audio_secs / elapsed_secs : 0.0;
  log::info(kTarget, "Transcription completed in {:.2f}s for {:.2f}s of audio ({:.2f}x real-time){}", elapsed_secs,
            audio_secs, factor, s.translate_to_english ? " (translated)" : "");
  if (!text.empty()) {
    // The log records that there was text but not the text itself, which is the user's speech.
    log::info(kTarget, "Transcription result: {}", "[REDACTED]");
  } else {
    log::info(kTarget, "Transcription result is empty");
  }
  // The in-use mark of the batch road ended with its block, so this call no longer holds the
  // engine when the unload is considered.
  maybe_unload_immediately("transcription");
  return TranscriptionResult{std::move(text), std::move(language), source};
}

}  // namespace vumo::transcription
