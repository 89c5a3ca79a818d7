// Metadata keys of the "fixture" model architecture: a model file whose
// behaviour is scripted by its GGUF metadata, for tests of everything above
// the engine (binding, worker, supervisor, detectors). Write such a file with
// the GGUF writer in tools/gguf. Every key is optional.
//
//   general.architecture         "fixture"
//   general.languages            string array: the model's languages
//   stt.variant                  string
//   stt.capability.streaming     bool (default true)
//   stt.capability.translate     bool
//   stt.capability.lang_detect   bool
//   fixture.text                 string: the transcript of every run
//   fixture.words                string array: its words (default: the text split at blanks)
//   fixture.language             string: the detected language (default: none)
//   fixture.word_ms              u32: duration of one word in timestamps and streams (default 300)
//   fixture.fail.<call>          u32: the status <call> fails with
//   fixture.delay_ms.<call>      u32: milliseconds <call> waits before it answers
//   fixture.gate.<call>          string: a file path; <call> first waits until that file exists
//                                and takes it away (one file lets one call through), with
//                                "<path>.waiting" present while it waits; it fails
//                                (status 8) when no file came within minutes
//   fixture.abort_at             string: the <call> at which the process aborts
//   fixture.stream.end_after_feeds  u32: the stream reports "ended" after this many feeds
//   fixture.supports.initial_prompt / .long_form / .vocabulary   bool
//   fixture.vad.frame_size       u32: samples per voice-activity frame (default 512)
//   fixture.vad.probs            f32 array: probability of frame 0, 1, ... (0 past the end)
//   fixture.langid.labels        string array: candidates in order
//   fixture.langid.probs         f32 array: their probabilities
//   fixture.langid.speech_ratio  f32: the result's value beside the candidate count
//
// <call> is one of: load, load_gpu (a load on the simulated GPU), session,
// capabilities, run, stream_begin, stream_feed, stream_finalize, langid,
// vad. A failing run still leaves a partial result (the first half of the
// words) in the session. Voice activity and language identification are
// refused (status 20) unless their keys are present.
#pragma once

namespace transcribe_fixture {

inline constexpr const char* kArchitecture = "fixture";
inline constexpr const char* kText = "fixture.text";
inline constexpr const char* kWords = "fixture.words";
inline constexpr const char* kLanguage = "fixture.language";
inline constexpr const char* kWordMs = "fixture.word_ms";
inline constexpr const char* kFailPrefix = "fixture.fail.";
inline constexpr const char* kDelayPrefix = "fixture.delay_ms.";
inline constexpr const char* kGatePrefix = "fixture.gate.";
inline constexpr const char* kAbortAt = "fixture.abort_at";
inline constexpr const char* kStreamEndAfterFeeds = "fixture.stream.end_after_feeds";
inline constexpr const char* kSupportsInitialPrompt = "fixture.supports.initial_prompt";
inline constexpr const char* kSupportsLongForm = "fixture.supports.long_form";
inline constexpr const char* kSupportsVocabulary = "fixture.supports.vocabulary";
inline constexpr const char* kVadFrameSize = "fixture.vad.frame_size";
inline constexpr const char* kVadProbs = "fixture.vad.probs";
inline constexpr const char* kLangidLabels = "fixture.langid.labels";
inline constexpr const char* kLangidProbs = "fixture.langid.probs";
inline constexpr const char* kLangidSpeechRatio = "fixture.langid.speech_ratio";

}  // namespace transcribe_fixture
