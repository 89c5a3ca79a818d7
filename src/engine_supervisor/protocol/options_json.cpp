/*
 * Converts the engine's run and stream options between C++ structs and JSON. Readers walk a node
 * through json::Reader: a record or variant hands an index to a callback, which parses the value
 * and lets json::store put it into the result or pass the error on. Writers build an OrderedValue
 * with the same keys. Both directions share the name tables for plain enums, but field and family
 * names are spelled once for reading and again for writing, so a rename has to be made in both
 * places.
 */
#include "engine_supervisor/protocol/options_json.h"

#include <array>

#include "base/json/value.h"

namespace vumo::engine_supervisor::protocol {
namespace {

using engine::CommitPolicy;
using engine::RunOptions;
using engine::StreamOptions;
using engine::Task;
using engine::TimestampKind;
using engine::TriState;
using json::Node;
using json::Reader;
using json::Result;
using json::Status;

// In these enum tables a name's position is the enumerator's numeric value, in both directions:
// "Translate" at index 1 is read as static_cast<Task>(1), and task_name looks up index 1 to write
// it. Reordering names without the same change in the enum would silently change their meaning.
constexpr std::array<std::string_view, 3> kTaskNames{"Transcribe", "Translate", "Instruct"};
constexpr std::array<std::string_view, 5> kTimestampNames{"None", "Auto", "Segment", "Word", "Token"};
constexpr std::array<std::string_view, 3> kTriStateNames{"Default", "Off", "On"};
constexpr std::array<std::string_view, 3> kCommitNames{"Auto", "OnFinalize", "StablePrefix"};
constexpr std::array<std::string_view, 7> kBackendNames{"Auto", "Cpu", "CpuAccel", "Metal", "Vulkan", "Cuda", "Rocm"};
constexpr std::array<std::string_view, 1> kRunFamilyNames{"Whisper"};
// The order selects the case in read_stream_family: "ParakeetBuffered" is index 1 and runs case 1.
// stream_options_value holds its own copies of these strings.
constexpr std::array<std::string_view, 4> kStreamFamilyNames{"ParakeetStream", "ParakeetBuffered",
                                                             "MoonshineStreaming", "VoxtralRealtime"};

// The cast is unchecked, so `names` must match E in order and must not be longer than the enum.
// "Word" in kTimestampNames gives index 3 and so the TimestampKind with value 3.
template <class E, std::size_t N>
Result<E> read_enum(const Reader& r, const Node& n, const std::array<std::string_view, N>& names) {
  auto index = r.unit_variant(n, names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// Gives back a reader to be called on a node. It holds `r` by reference and must not outlive it,
// which is why callers invoke it on the spot.
auto opt_string(const Reader& r) {
  return [&r](const Node& n) { return r.optional(n, [&r](const Node& v) { return r.string(v); }); };
}
auto opt_f32(const Reader& r) {
  return [&r](const Node& n) { return r.optional(n, [&r](const Node& v) { return r.f32(v); }); };
}
template <class T>
auto opt_int(const Reader& r) {
  return [&r](const Node& n) { return r.optional(n, [&r](const Node& v) { return r.integer<T>(v); }); };
}

Result<engine::WhisperRunOptions> read_whisper(const Reader& r, const Node& n) {
  // The callback's `field` is the position in this list, counted from 0 across the rows:
  // "max_prev_context_tokens" is 7 and "seed" is 8. List and switch must change together; two
  // float names swapped here would still compile and fill each other's members.
  static constexpr json::FieldSpec kFields[] = {
      {"initial_prompt"}, {"condition_on_prev_tokens"}, {"temperature"},   {"temperature_inc"},
      {"compression_ratio_thold"}, {"logprob_thold"},  {"no_speech_thold"}, {"max_prev_context_tokens"},
      {"seed"},           {"max_initial_timestamp"},
  };
  static constexpr json::RecordSpec kSpec{"struct WhisperRunOptions", kFields};
  engine::WhisperRunOptions out;
  Status s = r.record(n, kSpec, [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      case 0: return json::store(opt_string(r)(v), out.initial_prompt);
      case 1: return json::store(r.optional(v, [&](const Node& b) { return r.boolean(b); }), out.condition_on_prev_tokens);
      case 2: return json::store(opt_f32(r)(v), out.temperature);
      case 3: return json::store(opt_f32(r)(v), out.temperature_inc);
      case 4: return json::store(opt_f32(r)(v), out.compression_ratio_thold);
      case 5: return json::store(opt_f32(r)(v), out.logprob_thold);
      case 6: return json::store(opt_f32(r)(v), out.no_speech_thold);
      case 7: return json::store(opt_int<std::int32_t>(r)(v), out.max_prev_context_tokens);
      case 8: return json::store(opt_int<std::uint32_t>(r)(v), out.seed);
      // Takes index 9, the last field. A name added to the list without a case of its own would
      // land here too and overwrite this member.
      default: return json::store(opt_f32(r)(v), out.max_initial_timestamp);
    }
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

Result<engine::RunFamilyOptions> read_run_family(const Reader& r, const Node& n) {
  engine::RunFamilyOptions out;
  Status s = r.variant(n, kRunFamilyNames, [&](const json::Variant& v) -> Status {
    // With a single name in the table `v.index` can only be 0 and is not looked at; a second
    // family would need a switch as in read_stream_family.
    auto payload = r.newtype(v);
    if (!payload) return std::unexpected(std::move(payload.error()));
    return json::store(read_whisper(r, **payload), out.whisper);
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

// Shared by the stream families, whose fields are all optional 32-bit integers. `fields` and
// `members` run in parallel: in the buffered options "chunk_ms" is index 1 and is stored through
// members[1]. The common N keeps the lengths equal at compile time, but nothing checks the order.
template <class T, std::size_t N>
Result<T> read_i32_record(const Reader& r, const Node& n, std::string_view expecting,
                          const std::array<json::FieldSpec, N>& fields,
                          std::array<std::optional<std::int32_t> T::*, N> members) {
  json::RecordSpec record{expecting, fields};
  T out;
  Status s = r.record(n, record, [&](std::size_t field, const Node& v) -> Status {
    return json::store(opt_int<std::int32_t>(r)(v), out.*members[field]);
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

Result<engine::StreamFamilyOptions> read_stream_family(const Reader& r, const Node& n) {
  engine::StreamFamilyOptions out;
  Status s = r.variant(n, kStreamFamilyNames, [&](const json::Variant& v) -> Status {
    auto payload = r.newtype(v);
    if (!payload) return std::unexpected(std::move(payload.error()));
    const Node& p = **payload;
    // Each case parses a different struct, and storing it in `out` decides which alternative of
    // the variant is active, the one stream_options_value later visits.
    switch (v.index) {
      case 0: {
        static constexpr std::array<json::FieldSpec, 1> kF{{{"att_context_right"}}};
        return json::store(read_i32_record<engine::ParakeetStreamOptions, 1>(
                               r, p, "struct ParakeetStreamOptions", kF,
                               {&engine::ParakeetStreamOptions::att_context_right}),
                           out);
      }
      case 1: {
        static constexpr std::array<json::FieldSpec, 3> kF{{{"left_ms"}, {"chunk_ms"}, {"right_ms"}}};
        return json::store(read_i32_record<engine::ParakeetBufferedStreamOptions, 3>(
                               r, p, "struct ParakeetBufferedStreamOptions", kF,
                               {&engine::ParakeetBufferedStreamOptions::left_ms,
                                &engine::ParakeetBufferedStreamOptions::chunk_ms,
                                &engine::ParakeetBufferedStreamOptions::right_ms}),
                           out);
      }
      case 2: {
        static constexpr std::array<json::FieldSpec, 1> kF{{{"min_decode_interval_ms"}}};
        return json::store(read_i32_record<engine::MoonshineStreamingOptions, 1>(
                               r, p, "struct MoonshineStreamingOptions", kF,
                               {&engine::MoonshineStreamingOptions::min_decode_interval_ms}),
                           out);
      }
      // Index 3, the last name in kStreamFamilyNames; a fifth name would be parsed as this struct
      // until it had its own case.
      default: {
        static constexpr std::array<json::FieldSpec, 2> kF{{{"num_delay_tokens"}, {"min_decode_interval_ms"}}};
        return json::store(read_i32_record<engine::VoxtralRealtimeStreamOptions, 2>(
                               r, p, "struct VoxtralRealtimeStreamOptions", kF,
                               {&engine::VoxtralRealtimeStreamOptions::num_delay_tokens,
                                &engine::VoxtralRealtimeStreamOptions::min_decode_interval_ms}),
                           out);
      }
    }
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

json::OrderedValue opt(const std::optional<std::string>& v) { return v ? json::OrderedValue(*v) : json::OrderedValue(); }
// Overload resolution prefers this function to the template below, so optional floats go through
// json::f32_value like those of the cepstral mean. Without it the template would accept them
// unnoticed.
json::OrderedValue opt(const std::optional<float>& v) {
  return v ? json::OrderedValue(json::f32_value(*v)) : json::OrderedValue();
}
template <class T>
json::OrderedValue opt(const std::optional<T>& v) {
  return v ? json::OrderedValue(*v) : json::OrderedValue();
}

}  // namespace

json::Result<std::optional<std::vector<float>>> read_cepstral_mean(const Reader& r, const Node& n) {
  return r.optional(n, [&r](const Node& list) { return r.sequence(list, [&r](const Node& v) { return r.f32(v); }); });
}

// A missing mean and an empty one stay distinct: no vector gives a default OrderedValue, an empty
// vector gives an empty array.
json::OrderedValue cepstral_mean_value(const std::optional<std::vector<float>>& mean) {
  if (!mean) return json::OrderedValue();
  json::OrderedValue list = json::OrderedValue::array();
  for (float v : *mean) list.push_back(json::OrderedValue(json::f32_value(v)));
  return list;
}

// These lookups have no bounds check, so the argument must be an enumerator that its table covers.
// The returned views point at string literals and stay valid for the whole run.
std::string_view task_name(Task v) { return kTaskNames[static_cast<std::size_t>(v)]; }
std::string_view timestamp_kind_name(TimestampKind v) { return kTimestampNames[static_cast<std::size_t>(v)]; }
std::string_view tristate_name(TriState v) { return kTriStateNames[static_cast<std::size_t>(v)]; }
std::string_view commit_policy_name(CommitPolicy v) { return kCommitNames[static_cast<std::size_t>(v)]; }
std::string_view backend_name(engine::Backend v) { return kBackendNames[static_cast<std::size_t>(v)]; }

Result<TimestampKind> read_timestamp_kind(const Reader& r, const Node& n) {
  return read_enum<TimestampKind>(r, n, kTimestampNames);
}

Result<engine::Backend> read_backend(const Reader& r, const Node& n) {
  return read_enum<engine::Backend>(r, n, kBackendNames);
}

Result<RunOptions> read_run_options(const Reader& r, const Node& n) {
  // Indexes run on across both rows: "family" is 9, "vocabulary" is 10 and "prefix", left to the
  // default case, is 12.
  static constexpr json::FieldSpec kFields[] = {
      {"task"},     {"timestamps"}, {"pnc"},    {"itn"},        {"diarize"}, {"language"}, {"target_language"},
      {"keep_special_tags"}, {"spec_k_drafts"}, {"family"}, {"vocabulary"}, {"prompt"}, {"prefix"},
  };
  static constexpr json::RecordSpec kSpec{"struct RunOptions", kFields};
  RunOptions out;
  Status s = r.record(n, kSpec, [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      case 0: return json::store(read_enum<Task>(r, v, kTaskNames), out.task);
      case 1: return json::store(read_enum<TimestampKind>(r, v, kTimestampNames), out.timestamps);
      case 2: return json::store(read_enum<TriState>(r, v, kTriStateNames), out.pnc);
      case 3: return json::store(read_enum<TriState>(r, v, kTriStateNames), out.itn);
      case 4: return json::store(read_enum<TriState>(r, v, kTriStateNames), out.diarize);
      case 5: return json::store(opt_string(r)(v), out.language);
      case 6: return json::store(opt_string(r)(v), out.target_language);
      case 7: return json::store(r.boolean(v), out.keep_special_tags);
      case 8: return json::store(r.integer<std::int32_t>(v), out.spec_k_drafts);
      case 9: return json::store(r.optional(v, [&](const Node& f) { return read_run_family(r, f); }), out.family);
      case 10:
        return json::store(r.sequence(v, [&](const Node& e) { return r.string(e); }), out.vocabulary);
      case 11: return json::store(opt_string(r)(v), out.prompt);
      default: return json::store(opt_string(r)(v), out.prefix);
    }
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

Result<StreamOptions> read_stream_options(const Reader& r, const Node& n) {
  static constexpr json::FieldSpec kFields[] = {{"commit_policy"}, {"stable_prefix_agreement_n"}, {"family"}};
  static constexpr json::RecordSpec kSpec{"struct StreamOptions", kFields};
  StreamOptions out;
  Status s = r.record(n, kSpec, [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      case 0: return json::store(read_enum<CommitPolicy>(r, v, kCommitNames), out.commit_policy);
      case 1: return json::store(r.integer<std::uint32_t>(v), out.stable_prefix_agreement_n);
      // Index 2. The family's own reader runs inside r.optional because stream_options_value
      // writes null when there is no family.
      default:
        return json::store(r.optional(v, [&](const Node& f) { return read_stream_family(r, f); }), out.family);
    }
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

// Writes the keys that read_run_options lists, in the same order. Only matching strings tie the
// two together, so a new field needs a line here as well as a name and a case there.
json::OrderedValue run_options_value(const RunOptions& o) {
  json::OrderedValue v = json::OrderedValue::object();
  v["task"] = task_name(o.task);
  v["timestamps"] = timestamp_kind_name(o.timestamps);
  v["pnc"] = tristate_name(o.pnc);
  v["itn"] = tristate_name(o.itn);
  v["diarize"] = tristate_name(o.diarize);
  v["language"] = opt(o.language);
  v["target_language"] = opt(o.target_language);
  v["keep_special_tags"] = o.keep_special_tags;
  v["spec_k_drafts"] = o.spec_k_drafts;
  if (o.family) {
    const auto& w = o.family->whisper;
    json::OrderedValue whisper = json::OrderedValue::object();
    whisper["initial_prompt"] = opt(w.initial_prompt);
    whisper["condition_on_prev_tokens"] = opt(w.condition_on_prev_tokens);
    whisper["temperature"] = opt(w.temperature);
    whisper["temperature_inc"] = opt(w.temperature_inc);
    whisper["compression_ratio_thold"] = opt(w.compression_ratio_thold);
    whisper["logprob_thold"] = opt(w.logprob_thold);
    whisper["no_speech_thold"] = opt(w.no_speech_thold);
    whisper["max_prev_context_tokens"] = opt(w.max_prev_context_tokens);
    whisper["seed"] = opt(w.seed);
    whisper["max_initial_timestamp"] = opt(w.max_initial_timestamp);
    json::OrderedValue family = json::OrderedValue::object();
    // The single key names the variant, which gives the shape that read_run_family takes apart:
    // the name outside, the record inside.
    family["Whisper"] = std::move(whisper);
    v["family"] = std::move(family);
  } else {
    v["family"] = nullptr;
  }
  // Set before the loop so that an empty vocabulary is still written as an array; read_run_options
  // reads this field as a plain sequence, not as an optional one.
  v["vocabulary"] = json::OrderedValue::array();
  for (const auto& word : o.vocabulary) v["vocabulary"].push_back(word);
  v["prompt"] = opt(o.prompt);
  v["prefix"] = opt(o.prefix);
  return v;
}

json::OrderedValue stream_options_value(const StreamOptions& o) {
  json::OrderedValue v = json::OrderedValue::object();
  v["commit_policy"] = commit_policy_name(o.commit_policy);
  v["stable_prefix_agreement_n"] = o.stable_prefix_agreement_n;
  if (!o.family) {
    v["family"] = nullptr;
    return v;
  }
  json::OrderedValue family = json::OrderedValue::object();
  // F is the bare struct type: `f` is a const reference, and without decay_t none of the
  // comparisons would match. The branches need if constexpr because they name members that the
  // other structs lack, which a plain if would not compile.
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        json::OrderedValue r = json::OrderedValue::object();
        if constexpr (std::is_same_v<F, engine::ParakeetStreamOptions>) {
          r["att_context_right"] = opt(f.att_context_right);
          family["ParakeetStream"] = std::move(r);
        } else if constexpr (std::is_same_v<F, engine::ParakeetBufferedStreamOptions>) {
          r["left_ms"] = opt(f.left_ms);
          r["chunk_ms"] = opt(f.chunk_ms);
          r["right_ms"] = opt(f.right_ms);
          family["ParakeetBuffered"] = std::move(r);
        } else if constexpr (std::is_same_v<F, engine::MoonshineStreamingOptions>) {
          r["min_decode_interval_ms"] = opt(f.min_decode_interval_ms);
          family["MoonshineStreaming"] = std::move(r);
        } else {
          // Reached by any alternative not tested above. A new one fails to compile here unless it
          // has both members, and if it has them it is written as "VoxtralRealtime" until it gets
          // a branch of its own.
          r["num_delay_tokens"] = opt(f.num_delay_tokens);
          r["min_decode_interval_ms"] = opt(f.min_decode_interval_ms);
          family["VoxtralRealtime"] = std::move(r);
        }
      },
      *o.family);
  v["family"] = std::move(family);
  return v;
}

}  // namespace vumo::engine_supervisor::protocol
