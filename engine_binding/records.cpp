/*
 * Translates between the engine's C records and the application's own types, in both directions.
 * Results are copied out of the engine into owned strings and vectors. Options go the other way
 * through build_run_params and build_stream_params, whose return values own the record together
 * with the texts, arrays and extensions it points to. A record is zeroed, set up by the engine's
 * init call and only then filled, and that order has to be kept because a later step may overwrite
 * an earlier one.
 */
#include "engine_binding/records.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "engine_binding/engine_api.h"

namespace vumo::engine {
namespace {

// A NUL-terminated copy of a text handed to the engine; a zero byte inside
// is refused.
std::expected<std::unique_ptr<std::string>, EngineError> engine_text(const std::string& text) {
  // A C string ends at its first zero byte, so five bytes "ab", zero, "cd" would be read as "ab";
  // the error carries the position, here 2.
  if (auto pos = text.find('\0'); pos != std::string::npos) return std::unexpected(EngineError::nul(text, pos));
  // On the heap so that the address of the characters survives a move of the owner, even for a
  // short text stored inside the string object itself.
  return std::make_unique<std::string>(text);
}

// Unset gives a null pointer, which ptr passes on as a null text; a set but empty text gives a
// pointer to an empty string, so the engine can tell the two apart.
std::expected<std::unique_ptr<std::string>, EngineError> optional_text(const std::optional<std::string>& text) {
  if (!text) return std::unique_ptr<std::string>();
  return engine_text(*text);
}

const char* ptr(const std::unique_ptr<std::string>& s) { return s ? s->c_str() : nullptr; }

std::vector<std::string> text_array(const char* const* items, std::int32_t count) {
  std::vector<std::string> out;
  // A null array or a zero or negative count gives an empty list.
  if (!items || count < 1) return out;
  for (std::int32_t i = 0; i < count; ++i) out.push_back(lossy_utf8(items[i]));
  return out;
}

}  // namespace

TimestampKind timestamp_kind_from_code(std::uint32_t code) {
  // Codes 0 to 4 match the enumeration; 5 and above become None.
  return code <= 4 ? static_cast<TimestampKind>(code) : TimestampKind::None;
}

DeviceType device_type_from_code(std::uint32_t code) {
  // Codes 0 to 3 are cast; 4 and above become Unknown, so a device type not listed here still
  // yields a valid value.
  return code < 4 ? static_cast<DeviceType>(code) : DeviceType::Unknown;
}

std::uint32_t backend_code(Backend backend) {
  // There is no default label, so a compiler can warn about a Backend added without a code. The
  // return after the switch covers values outside the enumeration and treats them as Auto.
  switch (backend) {
    case Backend::Auto: return 0;
    case Backend::Cpu: return 1;
    case Backend::CpuAccel: return 4;
    case Backend::Metal: return 2;
    case Backend::Vulkan: return 3;
    case Backend::Cuda: return 5;
    case Backend::Rocm: return 6;
  }
  return 0;
}

// Copies everything a session holds after a run into owned values; without a function table or a
// session the Transcript stays empty. The rows refer to one another by index (first_word,
// seg_index, word_index), so each list keeps the engine's order and no row may be left out or
// sorted.
Transcript Transcript::from_session(transcribe_session* session) {
  Transcript t;
  const EngineApi* api = engine_api();
  if (!api || !session) return t;
  std::int32_t n_segments = api->transcribe_n_segments(session);
  std::int32_t n_words = api->transcribe_n_words(session);
  std::int32_t n_tokens = api->transcribe_n_tokens(session);
  std::int32_t n_speakers = api->transcribe_n_speaker_segments(session);
  t.text = lossy_utf8(api->transcribe_full_text(session));
  t.raw_text = lossy_utf8(api->transcribe_raw_text(session));
  if (const char* lang = api->transcribe_detected_language(session)) {
    std::string decoded = lossy_utf8(lang);
    // An empty text counts the same as a null pointer: language keeps its initial value in both
    // cases.
    if (!decoded.empty()) t.language = std::move(decoded);
  }
  t.timestamp_kind = timestamp_kind_from_code(api->transcribe_returned_timestamp_kind(session));
  for (std::int32_t i = 0; i < n_segments; ++i) {
    transcribe_segment r;
    // Set up anew for each row, so a field the engine leaves alone holds its init value and not
    // the previous row's.
    zero_record(r);
    api->transcribe_segment_init(&r);
    api->transcribe_get_segment(session, i, &r);
    // Filled by position, so the order must follow the struct's fields; two values of the same
    // type swapped here would still compile.
    t.segments.push_back({r.t0_ms, r.t1_ms, r.first_word, r.n_words, r.first_token, r.n_tokens, lossy_utf8(r.text),
                          r.speaker_id});
  }
  for (std::int32_t i = 0; i < n_speakers; ++i) {
    transcribe_speaker_segment r;
    zero_record(r);
    api->transcribe_speaker_segment_init(&r);
    api->transcribe_get_speaker_segment(session, i, &r);
    t.speaker_segments.push_back({r.t0_ms, r.t1_ms, r.speaker_id, r.p});
  }
  for (std::int32_t i = 0; i < n_words; ++i) {
    transcribe_word r;
    zero_record(r);
    api->transcribe_word_init(&r);
    api->transcribe_get_word(session, i, &r);
    t.words.push_back({r.t0_ms, r.t1_ms, r.seg_index, r.first_token, r.n_tokens, lossy_utf8(r.text)});
  }
  for (std::int32_t i = 0; i < n_tokens; ++i) {
    transcribe_token r;
    zero_record(r);
    api->transcribe_token_init(&r);
    api->transcribe_get_token(session, i, &r);
    t.tokens.push_back({r.id, r.p, r.t0_ms, r.t1_ms, r.seg_index, r.word_index, lossy_utf8(r.text)});
  }
  transcribe_timings timings;
  zero_record(timings);
  api->transcribe_timings_init(&timings);
  api->transcribe_get_timings(session, &timings);
  t.timings = {timings.load_ms, timings.mel_ms, timings.encode_ms, timings.decode_ms};
  return t;
}

Capabilities Capabilities::from_record(const transcribe_capabilities& r) {
  Capabilities c;
  c.native_sample_rate = static_cast<std::int32_t>(r.native_sample_rate);
  c.languages = text_array(r.languages, r.n_languages);
  c.translate_target_languages = text_array(r.translate_targets, r.n_translate_targets);
  c.max_timestamp_kind = timestamp_kind_from_code(r.max_timestamps);
  c.supports_language_detect = r.supports_language_detect != 0;
  c.supports_translate = r.supports_translate != 0;
  c.supports_streaming = r.supports_streaming != 0;
  c.supports_spec_decode = r.supports_spec_decode != 0;
  c.max_audio_ms = r.max_audio_ms;
  return c;
}

StreamUpdate StreamUpdate::from_record(const transcribe_stream_update& r) {
  // Also by position: the last two flags come after the revision and the three millisecond values,
  // not beside the first two flags.
  return {r.result_changed != 0, r.is_final != 0,          r.revision,           r.input_received_ms,
          r.audio_committed_ms,  r.buffered_ms,            r.committed_changed != 0, r.tentative_changed != 0};
}

StreamText StreamText::from_record(const transcribe_stream_text& r) {
  return {lossy_utf8(r.full), lossy_utf8(r.committed), lossy_utf8(r.tentative)};
}

// Leaves index and key alone: enumerate_engine_devices sets the index, device_key the key.
DeviceInfo DeviceInfo::from_record(const transcribe_device_info& r) {
  DeviceInfo d;
  d.name = lossy_utf8(r.name);
  d.description = lossy_utf8(r.description);
  d.kind = lossy_utf8(r.kind);
  if (r.device_id) {
    std::string id = lossy_utf8(r.device_id);
    // An empty id is left unset, which makes device_key fall back to the name.
    if (!id.empty()) d.device_id = std::move(id);
  }
  d.memory_total = r.memory_total;
  d.device_type = device_type_from_code(r.type);
  return d;
}

std::vector<DeviceInfo> enumerate_engine_devices() {
  std::vector<DeviceInfo> out;
  const EngineApi* api = engine_api();
  if (!api) return out;
  std::uint32_t count = api->transcribe_device_count();
  for (std::uint32_t i = 0; i < count; ++i) {
    transcribe_device* device = api->transcribe_device_get(i);
    if (!device) continue;
    transcribe_device_info info;
    zero_record(info);
    api->transcribe_device_info_init(&info);
    // A device whose details cannot be read is skipped and the rest are still listed.
    if (api->transcribe_device_get_info(device, &info) != 0) continue;
    DeviceInfo d = DeviceInfo::from_record(info);
    // The engine's own number, not the place in the list: if device 1 is skipped, the two entries
    // from 0 and 2 carry the indices 0 and 2.
    d.index = i;
    out.push_back(std::move(d));
  }
  return out;
}

// Derives a text key from the kind plus the id, or the name when there is no id. Kind "gpu" with
// id "0" gives ["gpu","id","0"]. The middle word keeps an id and an equal name apart, and the JSON
// quoting keeps the parts from running together. Two devices of one kind and name, both without an
// id, get the same key.
DeviceInfo device_key(DeviceInfo device) {
  nlohmann::json key = nlohmann::json::array();
  key.push_back(device.kind);
  if (device.device_id) {
    key.push_back("id");
    key.push_back(*device.device_id);
  } else {
    key.push_back("name");
    key.push_back(device.name);
  }
  // The replace handler puts a replacement character where the text is not valid UTF-8; the
  // library's default would throw. The output is compact, with non-ASCII characters left as they
  // are.
  device.key = key.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return device;
}

// Builds the record for one run, stopping at the first text that is refused. The record points
// into heap memory owned by the RunParams, which is why the pointers outlast the move to the
// caller, and why the RunParams must outlive the engine's use of the record.
std::expected<RunParams, EngineError> build_run_params(const RunOptions& o) {
  const EngineApi* api = engine_api();
  if (!api) return std::unexpected(EngineError(EngineError::Kind::Backend, engine_api_error()));
  RunParams p;
  zero_record(p.record_);
  api->transcribe_run_params_init(&p.record_);
  p.record_.task = static_cast<std::uint32_t>(o.task);
  p.record_.timestamps = static_cast<std::uint32_t>(o.timestamps);
  p.record_.pnc = static_cast<std::uint32_t>(o.pnc);
  p.record_.itn = static_cast<std::uint32_t>(o.itn);
  p.record_.diarize = static_cast<std::uint32_t>(o.diarize);
  p.record_.keep_special_tags = o.keep_special_tags ? 1 : 0;
  p.record_.spec_k_drafts = o.spec_k_drafts;

  auto language = optional_text(o.language);
  if (!language) return std::unexpected(language.error());
  p.language_ = std::move(*language);
  auto target = optional_text(o.target_language);
  if (!target) return std::unexpected(target.error());
  p.target_language_ = std::move(*target);
  p.record_.language = ptr(p.language_);
  p.record_.target_language = ptr(p.target_language_);

  if (o.family) {
    const WhisperRunOptions& w = o.family->whisper;
    auto ext = std::make_unique<transcribe_whisper_run_ext>();
    zero_record(*ext);
    api->transcribe_whisper_run_ext_init(ext.get());
    auto initial = optional_text(w.initial_prompt);
    if (!initial) return std::unexpected(initial.error());
    p.initial_prompt_ = std::move(*initial);
    // An unset prompt leaves whatever the engine's init chose, as do the unset options below.
    if (p.initial_prompt_) ext->initial_prompt = p.initial_prompt_->c_str();
    if (w.condition_on_prev_tokens) ext->condition_on_prev_tokens = *w.condition_on_prev_tokens ? 1 : 0;
    if (w.max_prev_context_tokens) ext->max_prev_context_tokens = *w.max_prev_context_tokens;
    if (w.temperature) ext->temperature = *w.temperature;
    if (w.temperature_inc) ext->temperature_inc = *w.temperature_inc;
    if (w.compression_ratio_thold) ext->compression_ratio_thold = *w.compression_ratio_thold;
    if (w.logprob_thold) ext->logprob_thold = *w.logprob_thold;
    if (w.no_speech_thold) ext->no_speech_thold = *w.no_speech_thold;
    if (w.seed) ext->seed = *w.seed;
    if (w.max_initial_timestamp) ext->max_initial_timestamp = *w.max_initial_timestamp;
    p.whisper_ = std::move(ext);
  }
  // Null when no family was given.
  p.record_.whisper = p.whisper_.get();

  for (const auto& entry : o.vocabulary) {
    auto copy = engine_text(entry);
    if (!copy) return std::unexpected(copy.error());
    // Taken before the move, which leaves copy's pointer null; the heap string itself stays where
    // it is, so the address remains good.
    p.vocabulary_ptrs_.push_back((*copy)->c_str());
    p.vocabulary_.push_back(std::move(*copy));
  }
  // Read only after the loop, because adding entries can move the pointer array.
  p.record_.vocabulary = p.vocabulary_ptrs_.empty() ? nullptr : p.vocabulary_ptrs_.data();

  auto prompt = optional_text(o.prompt);
  if (!prompt) return std::unexpected(prompt.error());
  p.prompt_ = std::move(*prompt);
  auto prefix = optional_text(o.prefix);
  if (!prefix) return std::unexpected(prefix.error());
  p.prefix_ = std::move(*prefix);
  p.record_.prompt = ptr(p.prompt_);
  p.record_.prefix = ptr(p.prefix_);

  // Guards the narrowing to 32 bits below. The entries are already copied by now, so a zero byte
  // in one of them is reported ahead of an overlong list.
  if (o.vocabulary.size() > kMaxEngineList) {
    return std::unexpected(EngineError(
        EngineError::Kind::InvalidArgument,
        fmt::format("length {} exceeds the largest signed 32-bit value {}", o.vocabulary.size(), kMaxEngineList)));
  }
  p.record_.n_vocabulary = static_cast<std::uint32_t>(o.vocabulary.size());
  return p;
}

// Has no texts to refuse, so it returns the params directly; without a function table they come
// back as constructed.
StreamParams build_stream_params(const StreamOptions& o) {
  StreamParams p;
  const EngineApi* api = engine_api();
  if (!api) return p;
  zero_record(p.record_);
  api->transcribe_stream_params_init(&p.record_);
  p.record_.commit_policy = static_cast<std::uint32_t>(o.commit_policy);
  p.record_.stable_prefix_agreement_n = o.stable_prefix_agreement_n;
  if (o.family) {
    std::visit(
        [&](const auto& family) {
          using F = std::decay_t<decltype(family)>;
          // The last branch takes whatever the first three do not, today
          // VoxtralRealtimeStreamOptions. A new alternative needs its own branch before it, or it
          // would be handled as that one or fail to compile.
          if constexpr (std::is_same_v<F, ParakeetStreamOptions>) {
            auto ext = std::make_shared<transcribe_parakeet_stream_ext>();
            zero_record(*ext);
            api->transcribe_parakeet_stream_ext_init(ext.get());
            if (family.att_context_right) ext->att_context_right = *family.att_context_right;
            // ext_ can hold any of the four record types, since a shared_ptr remembers how to
            // delete the type it was created with.
            p.ext_ = ext;
          } else if constexpr (std::is_same_v<F, ParakeetBufferedStreamOptions>) {
            auto ext = std::make_shared<transcribe_parakeet_buffered_stream_ext>();
            zero_record(*ext);
            api->transcribe_parakeet_buffered_stream_ext_init(ext.get());
            if (family.left_ms) ext->left_ms = *family.left_ms;
            if (family.chunk_ms) ext->chunk_ms = *family.chunk_ms;
            if (family.right_ms) ext->right_ms = *family.right_ms;
            p.ext_ = ext;
          } else if constexpr (std::is_same_v<F, MoonshineStreamingOptions>) {
            auto ext = std::make_shared<transcribe_moonshine_streaming_stream_ext>();
            zero_record(*ext);
            api->transcribe_moonshine_streaming_stream_ext_init(ext.get());
            if (family.min_decode_interval_ms) ext->min_decode_interval_ms = *family.min_decode_interval_ms;
            p.ext_ = ext;
          } else {
            auto ext = std::make_shared<transcribe_voxtral_realtime_stream_ext>();
            zero_record(*ext);
            api->transcribe_voxtral_realtime_stream_ext_init(ext.get());
            if (family.num_delay_tokens) ext->num_delay_tokens = *family.num_delay_tokens;
            if (family.min_decode_interval_ms) ext->min_decode_interval_ms = *family.min_decode_interval_ms;
            p.ext_ = ext;
          }
        },
        *o.family);
  }
  // Null when no family is set; otherwise valid for as long as ext_ keeps the extension alive, so
  // the StreamParams must outlive the engine's use of the record.
  p.record_.family_ext = p.ext_.get();
  return p;
}

}  // namespace vumo::engine
