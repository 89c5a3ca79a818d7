// The engine's inside: what every model backend (pocketsphinx, the voice
// activity detector, and in the test build the scripted fixture) implements,
// and the plain C++ values that travel between the C entry points
// (engine.cpp) and the backends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/gguf/gguf_file.h"
#include "platform/transcribe/transcribe.h"

namespace transcribe_impl {

namespace gguf = vumo::gguf;

// Logging through the callback installed with transcribe_log_set.
void log_message(std::uint32_t level, const std::string& text);

struct Word {
  std::int64_t t0_ms = 0, t1_ms = 0;
  std::int32_t seg_index = 0;
  std::string text;
};

struct Segment {
  std::int64_t t0_ms = 0, t1_ms = 0;
  std::int32_t first_word = 0, n_words = 0;
  std::string text;
};

struct LangidCandidate {
  std::string label;
  float p = 0;
};

// A finished batch result (or the result of a finalised stream).
struct Result {
  std::string text;
  std::string raw_text;
  std::optional<std::string> language;
  std::uint32_t timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  std::vector<Segment> segments;
  std::vector<Word> words;
  transcribe_timings timings{};
};

// Run parameters as the backends see them (owned copies).
struct RunConfig {
  std::uint32_t task = TRANSCRIBE_TASK_TRANSCRIBE;
  std::uint32_t timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
  std::optional<std::string> language;
  std::optional<std::string> target_language;
  std::vector<std::string> vocabulary;
  std::optional<std::string> prompt;
};

struct StreamConfig {
  std::uint32_t commit_policy = TRANSCRIBE_COMMIT_AUTO;
  std::uint32_t stable_prefix_agreement_n = 0;
};

// What a stream looks like after a feed: the committed text never changes
// once given; the tentative text is the current guess for the rest.
struct StreamProgress {
  std::string committed;
  std::string tentative;
  std::int64_t audio_committed_ms = 0;
  bool ended = false;
};

class SessionBackend {
 public:
  virtual ~SessionBackend() = default;
  virtual std::uint32_t run(std::span<const float> samples, const RunConfig& config, Result& out) = 0;
  virtual std::uint32_t stream_begin(const RunConfig& run, const StreamConfig& stream) = 0;
  virtual std::uint32_t stream_feed(std::span<const float> samples, StreamProgress& progress) = 0;
  virtual std::uint32_t stream_finalize(StreamProgress& progress, Result& out) = 0;
  virtual void stream_reset() = 0;
  // The speaker's cepstral mean as the session knows it (see
  // transcribe_session_get_cmn); the statuses are that call's.
  virtual std::uint32_t cmn_estimate(std::vector<float>&) const { return TRANSCRIBE_ERR_UNSUPPORTED_FEATURE; }
  virtual std::uint32_t set_cmn_estimate(std::span<const float>) { return TRANSCRIBE_ERR_UNSUPPORTED_FEATURE; }
};

class LangidBackend {
 public:
  virtual ~LangidBackend() = default;
  virtual std::uint32_t run(std::span<const float> samples, const std::vector<std::string>* allowed,
                            std::vector<LangidCandidate>& out, float& speech_ratio) = 0;
};

class VadBackend {
 public:
  virtual ~VadBackend() = default;
  // Appends one probability per completed frame to probs.
  virtual std::uint32_t feed(std::span<const float> samples, std::vector<float>& probs) = 0;
  virtual void reset() = 0;
};

struct ModelDescription {
  std::string arch;
  std::string variant;
  std::uint32_t sample_rate = 16000;
  std::vector<std::string> languages;
  std::vector<std::string> translate_targets;
  std::uint32_t max_timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  bool language_detect = false;
  bool translate = false;
  bool streaming = false;
  std::int64_t max_audio_ms = 0;
  bool initial_prompt = false;
  bool long_form = false;
  bool vocabulary = false;
};

// Where a model was asked to run.
struct LoadTarget {
  bool on_gpu = false;
};

class ModelBackend {
 public:
  virtual ~ModelBackend() = default;
  virtual const ModelDescription& description() const = 0;
  virtual std::uint32_t capabilities_status() { return TRANSCRIBE_OK; }
  virtual std::uint32_t new_session(std::unique_ptr<SessionBackend>& out) = 0;
  virtual std::uint32_t new_langid(std::unique_ptr<LangidBackend>&) { return TRANSCRIBE_ERR_NOT_IMPLEMENTED; }
  // Frame size in samples for the voice-activity calls.
  virtual std::uint32_t vad_frame_size(std::int32_t&) { return TRANSCRIBE_ERR_UNSUPPORTED_ROLE; }
  virtual std::uint32_t new_vad(std::unique_ptr<VadBackend>&) { return TRANSCRIBE_ERR_UNSUPPORTED_ROLE; }
};

std::uint32_t load_pocketsphinx(const gguf::File& file, const LoadTarget& target, std::unique_ptr<ModelBackend>& out);
std::uint32_t load_silero_vad(const gguf::File& file, const LoadTarget& target, std::unique_ptr<ModelBackend>& out);

// An architecture that one build of the library adds to the built-in ones.
struct ExtraArchitecture {
  std::string_view name;  // the value of general.architecture
  std::uint32_t (*load)(const gguf::File& file, const LoadTarget& target, std::unique_ptr<ModelBackend>& out);
};
// The shipped library adds none (shipped_architectures.cpp); the test build
// adds the scripted "fixture" architecture (fixture_backend.cpp).
std::span<const ExtraArchitecture> extra_architectures();

// Joins words with single blanks.
std::string join_words(const std::vector<Word>& words, std::size_t from = 0);

}  // namespace transcribe_impl
