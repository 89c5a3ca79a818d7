// What one batch run or live stream asks of the engine. The enumerations'
// values are the codes handed to the engine, so their order is fixed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vumo::engine {

enum class Task : std::uint32_t { Transcribe = 0, Translate = 1, Instruct = 2 };
// timestamp_kind_from_code casts codes 0 to 4 back to this type, so a new kind needs that bound
// raised as well.
enum class TimestampKind : std::uint32_t { None = 0, Auto = 1, Segment = 2, Word = 3, Token = 4 };
// Default has a code of its own, so a choice left open reaches the engine as 0 and stays distinct
// from Off, which is 1.
enum class TriState : std::uint32_t { Default = 0, Off = 1, On = 2 };
enum class CommitPolicy : std::uint32_t { Auto = 0, OnFinalize = 1, StablePrefix = 2 };

// The engine backend a model load asks for (declaration order; the engine's
// codes come from backend_code).
enum class Backend : std::uint8_t { Auto, Cpu, CpuAccel, Metal, Vulkan, Cuda, Rocm };
// A cast cannot replace this call: CpuAccel is declared at position 2, but its engine code is 4,
// and 2 is the code for Metal.
std::uint32_t backend_code(Backend backend);

// An unset field leaves the value the engine's init call put in its record. Unset and zero
// therefore differ: a temperature of 0 is written, an unset one is not.
struct WhisperRunOptions {
  std::optional<std::string> initial_prompt;
  std::optional<bool> condition_on_prev_tokens;
  std::optional<float> temperature;
  std::optional<float> temperature_inc;
  std::optional<float> compression_ratio_thold;
  std::optional<float> logprob_thold;
  std::optional<float> no_speech_thold;
  std::optional<std::int32_t> max_prev_context_tokens;
  std::optional<std::uint32_t> seed;
  std::optional<float> max_initial_timestamp;
  bool operator==(const WhisperRunOptions&) const = default;
};

// The one alternative of the run family union.
struct RunFamilyOptions {
  WhisperRunOptions whisper;
  bool operator==(const RunFamilyOptions&) const = default;
};

struct RunOptions {
  Task task = Task::Transcribe;
  TimestampKind timestamps = TimestampKind::Auto;
  TriState pnc = TriState::Default;
  TriState itn = TriState::Default;
  TriState diarize = TriState::Default;
  std::optional<std::string> language;
  std::optional<std::string> target_language;
  bool keep_special_tags = false;
  std::int32_t spec_k_drafts = -1;
  // Unset sends a null whisper pointer; set with every field empty still sends a record, holding
  // the engine's init values.
  std::optional<RunFamilyOptions> family;
  // One entry with a zero byte inside fails the whole build_run_params call; an empty list goes
  // out as a null pointer with count 0.
  std::vector<std::string> vocabulary;
  std::optional<std::string> prompt;
  std::optional<std::string> prefix;
  bool operator==(const RunOptions&) const = default;
};

struct ParakeetStreamOptions {
  std::optional<std::int32_t> att_context_right;
  bool operator==(const ParakeetStreamOptions&) const = default;
};
struct ParakeetBufferedStreamOptions {
  std::optional<std::int32_t> left_ms;
  std::optional<std::int32_t> chunk_ms;
  std::optional<std::int32_t> right_ms;
  bool operator==(const ParakeetBufferedStreamOptions&) const = default;
};
struct MoonshineStreamingOptions {
  std::optional<std::int32_t> min_decode_interval_ms;
  bool operator==(const MoonshineStreamingOptions&) const = default;
};
struct VoxtralRealtimeStreamOptions {
  std::optional<std::int32_t> num_delay_tokens;
  std::optional<std::int32_t> min_decode_interval_ms;
  bool operator==(const VoxtralRealtimeStreamOptions&) const = default;
};

// ParakeetStream, ParakeetBuffered, MoonshineStreaming, VoxtralRealtime.
using StreamFamilyOptions = std::variant<ParakeetStreamOptions, ParakeetBufferedStreamOptions,
                                         MoonshineStreamingOptions, VoxtralRealtimeStreamOptions>;

struct StreamOptions {
  CommitPolicy commit_policy = CommitPolicy::Auto;
  // Handed to the engine whichever commit_policy is chosen.
  std::uint32_t stable_prefix_agreement_n = 0;
  // Holds at most one family's options; build_stream_params picks the extension record from the
  // alternative held.
  std::optional<StreamFamilyOptions> family;
  bool operator==(const StreamOptions&) const = default;
};

}  // namespace vumo::engine
