/*
 * Turns worker responses into JSON text and back. Writing starts in response_json, which wraps a
 * payload under the response's name, with the *_value helpers building the nested objects; reading
 * starts in parse_response, which parses the text, picks the alternative by name and hands the
 * payload to the read_* helpers. The two halves share no state, only the spelling of the keys and
 * names, so a field added on one side needs its twin on the other. Reader errors travel up
 * unchanged as unexpected results and become plain text at the outermost call.
 */
#include "engine_supervisor/protocol/response.h"

#include <array>
#include <cmath>
#include <limits>

#include "base/json/strict_reader.h"
#include "base/json/value.h"
#include "engine_supervisor/protocol/options_json.h"

namespace vumo::engine_supervisor::protocol {
namespace {

using engine::DeviceInfo;
using engine::DeviceType;
using engine::StreamText;
using engine::StreamUpdate;
using engine::Transcript;
using json::Node;
using json::OrderedValue;
using json::Reader;
using json::Result;
using json::Status;

// The position of a name here is the index parse_response switches on, and it matches the order of
// the alternatives in Response. response_json spells the same names out again, so renaming one
// means editing both places.
constexpr std::array<std::string_view, 8> kResponseNames{"Hello", "Loaded", "Transcript", "Fed",
                                                         "Finalized", "Ok", "Error", "BackendError"};
// Indexed by the numeric value of DeviceType when writing and cast back to it when reading, so the
// names must stay in enumerator order. A sixth enumerator without a name here would make
// device_value read past the end of the array.
constexpr std::array<std::string_view, 5> kDeviceTypeNames{"Cpu", "Gpu", "Igpu", "Accel", "Unknown"};

// The floats of transcripts and timings take this route instead of being assigned directly,
// because a plain conversion to double exposes digits the float never had: 0.1f widens to
// 0.10000000149011612.
OrderedValue f32(float v) { return OrderedValue(json::f32_value(v)); }

// Builds the object read_device takes apart. The order of the assignments is the order of the keys
// in the output, which the header promises follows the declaration.
OrderedValue device_value(const DeviceInfo& d) {
  OrderedValue v = OrderedValue::object();
  v["name"] = d.name;
  v["description"] = d.description;
  v["kind"] = d.kind;
  v["device_type"] = kDeviceTypeNames[static_cast<std::size_t>(d.device_type)];
  // An absent id is written as an explicit null, not left out, so the set of keys is the same for
  // each device; index below works alike.
  v["device_id"] = d.device_id ? OrderedValue(*d.device_id) : OrderedValue();
  v["memory_total"] = d.memory_total;
  v["index"] = d.index ? OrderedValue(*d.index) : OrderedValue();
  v["key"] = d.key;
  return v;
}

// Nested by response_json under the "capabilities" key of Loaded. read_capabilities requires each
// of these keys, so dropping one here makes the whole Loaded response unreadable.
OrderedValue capabilities_value(const engine::Capabilities& c) {
  OrderedValue v = OrderedValue::object();
  v["native_sample_rate"] = c.native_sample_rate;
  v["languages"] = c.languages;
  v["translate_target_languages"] = c.translate_target_languages;
  // The kind travels as a name, and read_timestamp_kind is the call that reads it back.
  v["max_timestamp_kind"] = timestamp_kind_name(c.max_timestamp_kind);
  v["supports_language_detect"] = c.supports_language_detect;
  v["supports_translate"] = c.supports_translate;
  v["supports_streaming"] = c.supports_streaming;
  v["supports_spec_decode"] = c.supports_spec_decode;
  v["max_audio_ms"] = c.max_audio_ms;
  return v;
}

// Flattens a transcript into one object holding four parallel lists and the timings. Segments,
// words and tokens refer to one another by number (first_word, n_words, seg_index, word_index), so
// the lists are written in their stored order, with nothing skipped or sorted; otherwise those
// numbers would point at the wrong entries.
OrderedValue transcript_value(const Transcript& t) {
  OrderedValue v = OrderedValue::object();
  v["text"] = t.text;
  v["raw_text"] = t.raw_text;
  v["language"] = t.language ? OrderedValue(*t.language) : OrderedValue();
  v["timestamp_kind"] = timestamp_kind_name(t.timestamp_kind);
  // Starts as an explicit array so that a transcript without segments gives [] and not null. The
  // three lists after it do the same.
  OrderedValue segments = OrderedValue::array();
  for (const auto& s : t.segments) {
    segments.push_back(OrderedValue{{"t0_ms", s.t0_ms},       {"t1_ms", s.t1_ms},     {"first_word", s.first_word},
                                    {"n_words", s.n_words},   {"first_token", s.first_token},
                                    {"n_tokens", s.n_tokens}, {"text", s.text},       {"speaker_id", s.speaker_id}});
  }
  v["segments"] = std::move(segments);
  OrderedValue speakers = OrderedValue::array();
  for (const auto& s : t.speaker_segments) {
    // The probability-like value p goes through f32, while the integer fields are stored as they
    // are.
    speakers.push_back(
        OrderedValue{{"t0_ms", s.t0_ms}, {"t1_ms", s.t1_ms}, {"speaker_id", s.speaker_id}, {"p", f32(s.p)}});
  }
  v["speaker_segments"] = std::move(speakers);
  OrderedValue words = OrderedValue::array();
  for (const auto& w : t.words) {
    words.push_back(OrderedValue{{"t0_ms", w.t0_ms},           {"t1_ms", w.t1_ms},       {"seg_index", w.seg_index},
                                 {"first_token", w.first_token}, {"n_tokens", w.n_tokens}, {"text", w.text}});
  }
  v["words"] = std::move(words);
  OrderedValue tokens = OrderedValue::array();
  for (const auto& k : t.tokens) {
    tokens.push_back(OrderedValue{{"id", k.id},
                                  {"p", f32(k.p)},
                                  {"t0_ms", k.t0_ms},
                                  {"t1_ms", k.t1_ms},
                                  {"seg_index", k.seg_index},
                                  {"word_index", k.word_index},
                                  {"text", k.text}});
  }
  v["tokens"] = std::move(tokens);
  // Timings are always written as a full object, even though the reader also accepts a transcript
  // without them.
  v["timings"] = OrderedValue{{"load_ms", f32(t.timings.load_ms)},
                              {"mel_ms", f32(t.timings.mel_ms)},
                              {"encode_ms", f32(t.timings.encode_ms)},
                              {"decode_ms", f32(t.timings.decode_ms)}};
  return v;
}

// Shared by Fed and Finalized, so a change to these keys affects both responses.
OrderedValue update_value(const StreamUpdate& u) {
  return OrderedValue{{"result_changed", u.result_changed},
                      {"is_final", u.is_final},
                      {"revision", u.revision},
                      {"input_received_ms", u.input_received_ms},
                      {"audio_committed_ms", u.audio_committed_ms},
                      {"buffered_ms", u.buffered_ms},
                      {"committed_changed", u.committed_changed},
                      {"tentative_changed", u.tentative_changed}};
}

// Also shared by Fed and Finalized. In Fed the caller writes null in its place when there is no
// text.
OrderedValue text_value(const StreamText& t) {
  return OrderedValue{{"full", t.full}, {"committed", t.committed}, {"tentative", t.tentative}};
}

// ---------------------------------------------------------------- reading

auto string_of(const Reader& r) {
  // The lambda refers to the caller's Reader and does not copy it, so it must not outlive that
  // Reader. Here it is handed straight to r.optional or r.sequence and used within the call.
  return [&r](const Node& n) { return r.string(n); };
}

// Finds the name's position in kDeviceTypeNames and casts it to the enum: "Igpu" is at position 2
// and becomes the DeviceType with value 2. A failed lookup is passed on as the error, so the cast
// only sees positions within the table.
Result<DeviceType> read_device_type(const Reader& r, const Node& n) {
  auto index = r.unit_variant(n, kDeviceTypeNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<DeviceType>(*index);
}

Result<DeviceInfo> read_device(const Reader& r, const Node& n) {
  // A true flag marks a key that must be present. device_id and index lack it, so a device may
  // omit them as well as send null.
  static constexpr json::FieldSpec kF[] = {{"name", true},        {"description", true}, {"kind", true},
                                           {"device_type", true}, {"device_id"},         {"memory_total", true},
                                           {"index"},             {"key", true}};
  static constexpr json::RecordSpec kSpec{"struct DeviceInfo", kF};
  DeviceInfo d;
  // i is the position of the key in kF, not its position in the JSON, so members may arrive in a
  // different order. The case labels and the table must change together: swapping two string
  // entries in kF alone would silently swap their values.
  Status s = r.record(n, kSpec, [&](std::size_t i, const Node& v) -> Status {
    switch (i) {
      case 0: return json::store(r.string(v), d.name);
      case 1: return json::store(r.string(v), d.description);
      case 2: return json::store(r.string(v), d.kind);
      case 3: return json::store(read_device_type(r, v), d.device_type);
      case 4: return json::store(r.optional(v, string_of(r)), d.device_id);
      case 5: return json::store(r.integer<std::uint64_t>(v), d.memory_total);
      // A lambda is needed because r.integer is a template whose width has to be chosen; string_of
      // plays the same part for strings.
      case 6: return json::store(r.optional(v, [&](const Node& x) { return r.integer<std::uint64_t>(x); }), d.index);
      // The last table entry is handled by default. A field appended to kF without its own case
      // would land here too and be stored as the key.
      default: return json::store(r.string(v), d.key);
    }
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return d;
}

// All nine keys are required, unlike those of the transcript and stream records. The widths are
// part of the check: native_sample_rate is read as 32 bits, max_audio_ms as 64.
Result<engine::Capabilities> read_capabilities(const Reader& r, const Node& n) {
  static constexpr json::FieldSpec kF[] = {
      {"native_sample_rate", true}, {"languages", true},          {"translate_target_languages", true},
      {"max_timestamp_kind", true}, {"supports_language_detect", true}, {"supports_translate", true},
      {"supports_streaming", true}, {"supports_spec_decode", true}, {"max_audio_ms", true}};
  static constexpr json::RecordSpec kSpec{"struct Capabilities", kF};
  engine::Capabilities c;
  Status s = r.record(n, kSpec, [&](std::size_t i, const Node& v) -> Status {
    switch (i) {
      case 0: return json::store(r.integer<std::int32_t>(v), c.native_sample_rate);
      case 1: return json::store(r.sequence(v, string_of(r)), c.languages);
      case 2: return json::store(r.sequence(v, string_of(r)), c.translate_target_languages);
      case 3: return json::store(read_timestamp_kind(r, v), c.max_timestamp_kind);
      case 4: return json::store(r.boolean(v), c.supports_language_detect);
      case 5: return json::store(r.boolean(v), c.supports_translate);
      case 6: return json::store(r.boolean(v), c.supports_streaming);
      case 7: return json::store(r.boolean(v), c.supports_spec_decode);
      default: return json::store(r.integer<std::int64_t>(v), c.max_audio_ms);
    }
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return c;
}

// Reads the payload of Loaded; all nine keys are required, so a loaded model is never reported
// with a flag quietly left at its false default.
Result<LoadedInfo> read_loaded(const Reader& r, const Node& n) {
  static constexpr json::FieldSpec kF[] = {{"arch", true},         {"variant", true},
                                           {"backend", true},      {"device", true},
                                           {"on_gpu", true},       {"capabilities", true},
                                           {"supports_initial_prompt", true}, {"supports_long_form", true},
                                           {"supports_vocabulary", true}};
  static constexpr json::RecordSpec kSpec{"struct LoadedInfo", kF};
  LoadedInfo l;
  Status s = r.record(n, kSpec, [&](std::size_t i, const Node& v) -> Status {
    switch (i) {
      case 0: return json::store(r.string(v), l.arch);
      case 1: return json::store(r.string(v), l.variant);
      case 2: return json::store(r.string(v), l.backend);
      case 3: return json::store(r.string(v), l.device);
      case 4: return json::store(r.boolean(v), l.on_gpu);
      // The nested object has its own table and strictness, and an error inside it ends the
      // reading of the outer record as well.
      case 5: return json::store(read_capabilities(r, v), l.capabilities);
      case 6: return json::store(r.boolean(v), l.supports_initial_prompt);
      case 7: return json::store(r.boolean(v), l.supports_long_form);
      default: return json::store(r.boolean(v), l.supports_vocabulary);
    }
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return l;
}

// A 32-bit float that may be null (NaN).
Result<float> nullable_f32(const Reader& r, const Node& n) {
  // JSON has no literal for NaN, so null stands for it. Code using the result must test with
  // std::isnan, since NaN does not compare equal even to itself.
  if (n.is_null()) return std::numeric_limits<float>::quiet_NaN();
  return r.f32(n);
}

template <class T, class F>
Result<std::vector<T>> list_of(const Reader& r, const Node& n, F&& read_one) {
  return r.sequence(n, read_one);
}

// None of the keys is marked required, here or in the nested records, so a shorter transcript
// still parses and absent members keep what they held before the read. The lambdas each read one
// list element or sub-record and are used only by the final r.record call.
Result<Transcript> read_transcript(const Reader& r, const Node& n) {
  static constexpr json::FieldSpec kF[] = {{"text"},     {"raw_text"},         {"language"}, {"timestamp_kind"},
                                           {"segments"}, {"speaker_segments"}, {"words"},    {"tokens"},
                                           {"timings"}};
  static constexpr json::RecordSpec kSpec{"struct Transcript", kF};
  Transcript t;
  // Set before reading so that a transcript without the key ends up as Auto, whatever the record's
  // own default is.
  t.timestamp_kind = engine::TimestampKind::Auto;
  // Reads one element of "segments". Times are 64-bit milliseconds, while positions, counts and
  // the speaker id are 32-bit; a number has to fit the width named in its case.
  auto segment = [&](const Node& x) -> Result<engine::Segment> {
    static constexpr json::FieldSpec kS[] = {{"t0_ms"},   {"t1_ms"},       {"first_word"}, {"n_words"},
                                             {"first_token"}, {"n_tokens"}, {"text"},       {"speaker_id"}};
    static constexpr json::RecordSpec kSeg{"struct Segment", kS};
    engine::Segment s;
    Status st = r.record(x, kSeg, [&](std::size_t i, const Node& v) -> Status {
      switch (i) {
        case 0: return json::store(r.integer<std::int64_t>(v), s.t0_ms);
        case 1: return json::store(r.integer<std::int64_t>(v), s.t1_ms);
        case 2: return json::store(r.integer<std::int32_t>(v), s.first_word);
        case 3: return json::store(r.integer<std::int32_t>(v), s.n_words);
        case 4: return json::store(r.integer<std::int32_t>(v), s.first_token);
        case 5: return json::store(r.integer<std::int32_t>(v), s.n_tokens);
        case 6: return json::store(r.string(v), s.text);
        default: return json::store(r.integer<std::int32_t>(v), s.speaker_id);
      }
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return s;
  };
  auto speaker = [&](const Node& x) -> Result<engine::SpeakerSegment> {
    static constexpr json::FieldSpec kS[] = {{"t0_ms"}, {"t1_ms"}, {"speaker_id"}, {"p"}};
    static constexpr json::RecordSpec kSp{"struct SpeakerSegment", kS};
    engine::SpeakerSegment s;
    // Makes an absent p equal in meaning to a null one: both give NaN, not a number that could
    // pass for a real value.
    s.p = std::numeric_limits<float>::quiet_NaN();
    Status st = r.record(x, kSp, [&](std::size_t i, const Node& v) -> Status {
      switch (i) {
        case 0: return json::store(r.integer<std::int64_t>(v), s.t0_ms);
        case 1: return json::store(r.integer<std::int64_t>(v), s.t1_ms);
        case 2: return json::store(r.integer<std::int32_t>(v), s.speaker_id);
        default: return json::store(nullable_f32(r, v), s.p);
      }
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return s;
  };
  // Reads one element of "words". seg_index and the token range are stored as received; nothing
  // here checks them against the lengths of the other lists, so code that indexes with them has to
  // do so.
  auto word = [&](const Node& x) -> Result<engine::Word> {
    static constexpr json::FieldSpec kS[] = {{"t0_ms"}, {"t1_ms"}, {"seg_index"}, {"first_token"}, {"n_tokens"},
                                             {"text"}};
    static constexpr json::RecordSpec kW{"struct Word", kS};
    engine::Word w;
    Status st = r.record(x, kW, [&](std::size_t i, const Node& v) -> Status {
      switch (i) {
        case 0: return json::store(r.integer<std::int64_t>(v), w.t0_ms);
        case 1: return json::store(r.integer<std::int64_t>(v), w.t1_ms);
        case 2: return json::store(r.integer<std::int32_t>(v), w.seg_index);
        case 3: return json::store(r.integer<std::int32_t>(v), w.first_token);
        case 4: return json::store(r.integer<std::int32_t>(v), w.n_tokens);
        default: return json::store(r.string(v), w.text);
      }
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return w;
  };
  auto token = [&](const Node& x) -> Result<engine::Token> {
    static constexpr json::FieldSpec kS[] = {{"id"}, {"p"}, {"t0_ms"}, {"t1_ms"}, {"seg_index"}, {"word_index"},
                                             {"text"}};
    static constexpr json::RecordSpec kT{"struct Token", kS};
    engine::Token k;
    // Same rule as for speaker segments: without the key, p stays NaN.
    k.p = std::numeric_limits<float>::quiet_NaN();
    Status st = r.record(x, kT, [&](std::size_t i, const Node& v) -> Status {
      switch (i) {
        case 0: return json::store(r.integer<std::int32_t>(v), k.id);
        case 1: return json::store(nullable_f32(r, v), k.p);
        case 2: return json::store(r.integer<std::int64_t>(v), k.t0_ms);
        case 3: return json::store(r.integer<std::int64_t>(v), k.t1_ms);
        case 4: return json::store(r.integer<std::int32_t>(v), k.seg_index);
        case 5: return json::store(r.integer<std::int32_t>(v), k.word_index);
        default: return json::store(r.string(v), k.text);
      }
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return k;
  };
  // Timings use r.f32 directly and not nullable_f32, so null is given no special meaning here.
  auto timings = [&](const Node& x) -> Result<engine::Timings> {
    static constexpr json::FieldSpec kS[] = {{"load_ms"}, {"mel_ms"}, {"encode_ms"}, {"decode_ms"}};
    static constexpr json::RecordSpec kT{"struct Timings", kS};
    engine::Timings tm;
    Status st = r.record(x, kT, [&](std::size_t i, const Node& v) -> Status {
      switch (i) {
        case 0: return json::store(r.f32(v), tm.load_ms);
        case 1: return json::store(r.f32(v), tm.mel_ms);
        case 2: return json::store(r.f32(v), tm.encode_ms);
        default: return json::store(r.f32(v), tm.decode_ms);
      }
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return tm;
  };
  // Runs last because it uses the lambdas above. r.sequence applies the matching lambda to the
  // elements of a list, and the first failure makes the whole transcript fail, so no partly read
  // one is returned.
  Status s = r.record(n, kSpec, [&](std::size_t i, const Node& v) -> Status {
    switch (i) {
      case 0: return json::store(r.string(v), t.text);
      case 1: return json::store(r.string(v), t.raw_text);
      case 2: return json::store(r.optional(v, string_of(r)), t.language);
      case 3: return json::store(read_timestamp_kind(r, v), t.timestamp_kind);
      case 4: return json::store(r.sequence(v, segment), t.segments);
      case 5: return json::store(r.sequence(v, speaker), t.speaker_segments);
      case 6: return json::store(r.sequence(v, word), t.words);
      case 7: return json::store(r.sequence(v, token), t.tokens);
      default: return json::store(timings(v), t.timings);
    }
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return t;
}

// Reads the progress record of a stream. No key is required, so the "update" key demanded by Fed
// and Finalized may hold an object with members missing.
Result<StreamUpdate> read_update(const Reader& r, const Node& n) {
  static constexpr json::FieldSpec kF[] = {{"result_changed"},     {"is_final"},    {"revision"},
                                           {"input_received_ms"},  {"audio_committed_ms"}, {"buffered_ms"},
                                           {"committed_changed"},  {"tentative_changed"}};
  static constexpr json::RecordSpec kSpec{"struct StreamUpdate", kF};
  StreamUpdate u;
  Status s = r.record(n, kSpec, [&](std::size_t i, const Node& v) -> Status {
    switch (i) {
      case 0: return json::store(r.boolean(v), u.result_changed);
      case 1: return json::store(r.boolean(v), u.is_final);
      case 2: return json::store(r.integer<std::int32_t>(v), u.revision);
      case 3: return json::store(r.integer<std::int64_t>(v), u.input_received_ms);
      case 4: return json::store(r.integer<std::int64_t>(v), u.audio_committed_ms);
      case 5: return json::store(r.integer<std::int64_t>(v), u.buffered_ms);
      case 6: return json::store(r.boolean(v), u.committed_changed);
      default: return json::store(r.boolean(v), u.tentative_changed);
    }
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return u;
}

// Used for the optional text of Fed and the required text of Finalized. Whether the object itself
// may be missing is decided by those callers; its three members may be absent in either case.
Result<StreamText> read_text(const Reader& r, const Node& n) {
  static constexpr json::FieldSpec kF[] = {{"full"}, {"committed"}, {"tentative"}};
  static constexpr json::RecordSpec kSpec{"struct StreamText", kF};
  StreamText t;
  Status s = r.record(n, kSpec, [&](std::size_t i, const Node& v) -> Status {
    switch (i) {
      case 0: return json::store(r.string(v), t.full);
      case 1: return json::store(r.string(v), t.committed);
      default: return json::store(r.string(v), t.tentative);
    }
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return t;
}

}  // namespace

std::string response_json(const Response& response) {
  // Begins as null. Assigning through a key turns it into an object with that single key, as in
  // {"Error":"..."}, while Ok replaces it with a string.
  OrderedValue v;
  // The case numbers are positions in the Response variant. Reordering its alternatives breaks the
  // match: std::get would then throw std::bad_variant_access for the wrong type.
  switch (response.index()) {
    case 0: {
      const auto& hello = std::get<HelloResponse>(response);
      // Stays null when no list was given, which keeps two answers apart: null means the devices
      // were not listed, [] means they were listed and none was found.
      OrderedValue devices;
      if (hello.devices) {
        devices = OrderedValue::array();
        for (const auto& d : *hello.devices) devices.push_back(device_value(d));
      }
      v["Hello"] = OrderedValue{{"devices", std::move(devices)}};
      break;
    }
    case 1: {
      // Binds to the payload inside response without copying it, which holds because response
      // outlives this call.
      const auto& l = std::get<LoadedResponse>(response).info;
      OrderedValue p = OrderedValue::object();
      p["arch"] = l.arch;
      p["variant"] = l.variant;
      p["backend"] = l.backend;
      p["device"] = l.device;
      p["on_gpu"] = l.on_gpu;
      p["capabilities"] = capabilities_value(l.capabilities);
      p["supports_initial_prompt"] = l.supports_initial_prompt;
      p["supports_long_form"] = l.supports_long_form;
      p["supports_vocabulary"] = l.supports_vocabulary;
      v["Loaded"] = std::move(p);
      break;
    }
    case 2: v["Transcript"] = transcript_value(std::get<TranscriptResponse>(response).transcript); break;
    case 3: {
      const auto& fed = std::get<FedResponse>(response);
      OrderedValue p = OrderedValue::object();
      p["update"] = update_value(fed.update);
      p["text"] = fed.text ? text_value(*fed.text) : OrderedValue();
      v["Fed"] = std::move(p);
      break;
    }
    case 4: {
      const auto& fin = std::get<FinalizedResponse>(response);
      OrderedValue p = OrderedValue::object();
      p["update"] = update_value(fin.update);
      p["text"] = text_value(fin.text);
      p["language"] = fin.language ? OrderedValue(*fin.language) : OrderedValue();
      // The optional is passed whole, so its empty state is dealt with in cepstral_mean_value and
      // not by a conditional as for language.
      p["cmn"] = cepstral_mean_value(fin.cmn);
      v["Finalized"] = std::move(p);
      break;
    }
    // The one response without a payload: the output is the bare string "Ok", quotes included, not
    // an object.
    case 5: v = "Ok"; break;
    case 6: v["Error"] = std::get<ErrorResponse>(response).message; break;
    default: v["BackendError"] = std::get<BackendErrorResponse>(response).message; break;
  }
  return json::write(v);
}

// Works in two stages, first JSON syntax and then the shape of the response. Either stage can
// fail, and both give their error as text.
std::expected<Response, std::string> parse_response(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return std::unexpected(node.error().text());
  Reader r(json::Dialect::Text);
  // Starts as an empty HelloResponse, the first alternative. That value never reaches the caller
  // as a result unless a branch below has replaced it and s is good.
  Response out;
  Status s = r.variant(*node, kResponseNames, [&](const json::Variant& v) -> Status {
    // Must come before the payload is fetched, since Ok carries none; r.unit reports whether the
    // value had the form of a bare name.
    if (v.index == 5) {
      out = OkResponse{};
      return r.unit(v);
    }
    // Indices 6 and 7 hold a bare string and go through r.newtype; 0 to 4 hold an object and go
    // through r.payload. Inserting an alternative shifts these numbers, so this test, the check
    // for 5 and the case labels have to move with it.
    auto payload = v.index >= 6 ? r.newtype(v) : r.payload(v);
    if (!payload) return std::unexpected(std::move(payload.error()));
    // The first star unwraps the result, the second follows the pointer it holds.
    const Node& p = **payload;
    switch (v.index) {
      case 0: {
        static constexpr json::FieldSpec kF[] = {{"devices"}};
        static constexpr json::RecordSpec kSpec{"struct variant Response::Hello", kF};
        HelloResponse hello;
        Status st = r.record(p, kSpec, [&](std::size_t, const Node& f) {
          // Mirrors the writer: null or a missing key leaves devices empty, while [] gives a
          // present list of length zero.
          return json::store(
              r.optional(f, [&](const Node& list) { return r.sequence(list, [&](const Node& d) { return read_device(r, d); }); }),
              hello.devices);
        });
        // out is assigned even when st holds an error. That does no harm, because the error makes
        // s fail and out is then dropped; the later branches of this form rely on the same thing.
        out = std::move(hello);
        return st;
      }
      case 1: {
        auto loaded = read_loaded(r, p);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        out = LoadedResponse{std::move(*loaded)};
        return {};
      }
      case 2: {
        auto t = read_transcript(r, p);
        if (!t) return std::unexpected(std::move(t.error()));
        out = TranscriptResponse{std::move(*t)};
        return {};
      }
      case 3: {
        // Only update is required. A Fed without text, or with null, leaves the optional empty.
        static constexpr json::FieldSpec kF[] = {{"update", true}, {"text"}};
        static constexpr json::RecordSpec kSpec{"struct variant Response::Fed", kF};
        FedResponse fed;
        Status st = r.record(p, kSpec, [&](std::size_t i, const Node& f) -> Status {
          if (i == 0) return json::store(read_update(r, f), fed.update);
          return json::store(r.optional(f, [&](const Node& x) { return read_text(r, x); }), fed.text);
        });
        out = std::move(fed);
        return st;
      }
      case 4: {
        // Here text is required as well, whereas language and cmn may be missing.
        static constexpr json::FieldSpec kF[] = {{"update", true}, {"text", true}, {"language"}, {"cmn"}};
        static constexpr json::RecordSpec kSpec{"struct variant Response::Finalized", kF};
        FinalizedResponse fin;
        Status st = r.record(p, kSpec, [&](std::size_t i, const Node& f) -> Status {
          if (i == 0) return json::store(read_update(r, f), fin.update);
          if (i == 1) return json::store(read_text(r, f), fin.text);
          if (i == 2) return json::store(r.optional(f, string_of(r)), fin.language);
          // Given the node as it is, null included, with no r.optional around it;
          // read_cepstral_mean returns the optional itself.
          return json::store(read_cepstral_mean(r, f), fin.cmn);
        });
        out = std::move(fin);
        return st;
      }
      case 6: {
        ErrorResponse e;
        Status st = json::store(r.string(p), e.message);
        out = std::move(e);
        return st;
      }
      // Reached only for index 7, BackendError: 5 has already returned and the others have their
      // own case. It stays separate from Error so that the caller can tell the two classes apart
      // by type.
      default: {
        BackendErrorResponse e;
        Status st = json::store(r.string(p), e.message);
        out = std::move(e);
        return st;
      }
    }
  });
  if (!s) return std::unexpected(s.error().text());
  return out;
}

Response engine_error_response(const engine::EngineError& error) {
  // Both classes use the same to_string text, so the response type is what carries the distinction
  // to the other side; folding the two together would lose it.
  if (error.kind() == engine::EngineError::Kind::Backend) return BackendErrorResponse{error.to_string()};
  return ErrorResponse{error.to_string()};
}

}  // namespace vumo::engine_supervisor::protocol
