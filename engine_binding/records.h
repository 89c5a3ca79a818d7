// Data crossing the engine boundary: run and stream parameters built from
// the options, and the application's copies of results, capabilities, stream
// progress and compute devices.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_binding/engine_error.h"
#include "engine_binding/options.h"
#include "platform/transcribe/transcribe.h"

namespace vumo::engine {

struct Segment {
  std::int64_t t0_ms = 0;
  std::int64_t t1_ms = 0;
  std::int32_t first_word = 0;
  std::int32_t n_words = 0;
  std::int32_t first_token = 0;
  std::int32_t n_tokens = 0;
  std::string text;
  std::int32_t speaker_id = 0;
  bool operator==(const Segment&) const = default;
};

struct SpeakerSegment {
  std::int64_t t0_ms = 0;
  std::int64_t t1_ms = 0;
  std::int32_t speaker_id = 0;
  float p = 0;
  bool operator==(const SpeakerSegment&) const = default;
};

struct Word {
  std::int64_t t0_ms = 0;
  std::int64_t t1_ms = 0;
  std::int32_t seg_index = 0;
  std::int32_t first_token = 0;
  std::int32_t n_tokens = 0;
  std::string text;
  bool operator==(const Word&) const = default;
};

struct Token {
  std::int32_t id = 0;
  float p = 0;
  std::int64_t t0_ms = 0;
  std::int64_t t1_ms = 0;
  std::int32_t seg_index = 0;
  std::int32_t word_index = 0;
  std::string text;
  bool operator==(const Token&) const = default;
};

struct Timings {
  float load_ms = 0;
  float mel_ms = 0;
  float encode_ms = 0;
  float decode_ms = 0;
  bool operator==(const Timings&) const = default;
};

struct Transcript {
  std::string text;
  std::string raw_text;
  std::optional<std::string> language;
  TimestampKind timestamp_kind = TimestampKind::None;
  std::vector<Segment> segments;
  std::vector<SpeakerSegment> speaker_segments;
  std::vector<Word> words;
  std::vector<Token> tokens;
  Timings timings;
  bool operator==(const Transcript&) const = default;

  // Reads the session's last result; never fails (missing parts are empty).
  static Transcript from_session(transcribe_session* session);
};

struct Capabilities {
  std::int32_t native_sample_rate = 0;
  std::vector<std::string> languages;
  std::vector<std::string> translate_target_languages;
  TimestampKind max_timestamp_kind = TimestampKind::None;
  bool supports_language_detect = false;
  bool supports_translate = false;
  bool supports_streaming = false;
  bool supports_spec_decode = false;
  std::int64_t max_audio_ms = 0;
  bool operator==(const Capabilities&) const = default;

  static Capabilities from_record(const transcribe_capabilities& record);
};

struct StreamUpdate {
  bool result_changed = false;
  bool is_final = false;
  std::int32_t revision = 0;
  std::int64_t input_received_ms = 0;
  std::int64_t audio_committed_ms = 0;
  std::int64_t buffered_ms = 0;
  bool committed_changed = false;
  bool tentative_changed = false;
  bool operator==(const StreamUpdate&) const = default;

  static StreamUpdate from_record(const transcribe_stream_update& record);
};

struct StreamText {
  std::string full;
  std::string committed;
  std::string tentative;
  bool operator==(const StreamText&) const = default;

  static StreamText from_record(const transcribe_stream_text& record);
};

enum class DeviceType : std::uint8_t { Cpu = 0, Gpu = 1, Igpu = 2, Accel = 3, Unknown = 4 };
DeviceType device_type_from_code(std::uint32_t code);

struct DeviceInfo {
  std::string name = {};
  std::string description = {};
  std::string kind = {};
  DeviceType device_type = DeviceType::Unknown;
  std::optional<std::string> device_id = std::nullopt;
  std::uint64_t memory_total = 0;
  std::optional<std::uint64_t> index = std::nullopt;
  std::string key = {};
  bool operator==(const DeviceInfo&) const = default;

  // Every member but index and key.
  static DeviceInfo from_record(const transcribe_device_info& record);
};

TimestampKind timestamp_kind_from_code(std::uint32_t code);

// The engine's devices in index order (a device whose information cannot be
// read is left out, leaving a gap in the indices); key is left empty.
std::vector<DeviceInfo> enumerate_engine_devices();
// Fills key: the compact JSON array [kind, "id", device_id] or
// [kind, "name", name] when the device has no id.
DeviceInfo device_key(DeviceInfo device);

// A run parameter record with everything its pointers reach; it must outlive
// the engine call that uses it.
class RunParams {
 public:
  const transcribe_run_params* get() const { return &record_; }
  const transcribe_whisper_run_ext* whisper() const { return whisper_.get(); }

 private:
  friend std::expected<RunParams, EngineError> build_run_params(const RunOptions& options);
  transcribe_run_params record_{};
  std::unique_ptr<std::string> language_, target_language_, prompt_, prefix_, initial_prompt_;
  std::unique_ptr<transcribe_whisper_run_ext> whisper_;
  std::vector<std::unique_ptr<std::string>> vocabulary_;
  std::vector<const char*> vocabulary_ptrs_;
};

std::expected<RunParams, EngineError> build_run_params(const RunOptions& options);

// The stream parameter record with its family extension.
class StreamParams {
 public:
  const transcribe_stream_params* get() const { return &record_; }

 private:
  friend StreamParams build_stream_params(const StreamOptions& options);
  transcribe_stream_params record_{};
  std::shared_ptr<void> ext_;
};

StreamParams build_stream_params(const StreamOptions& options);

// The largest list the engine's 32-bit counts can carry.
inline constexpr std::uint64_t kMaxEngineList = 2147483647;

}  // namespace vumo::engine
