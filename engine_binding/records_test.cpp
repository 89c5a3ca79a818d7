// Options become the engine's run and stream records exactly as laid out;
// device records become stable keys.
#include <gtest/gtest.h>

#include <cstring>

#include "engine_binding/engine_api.h"
#include "engine_binding/records.h"

using namespace vumo::engine;

namespace {

// Zeroing before the engine's init gives every byte that init leaves alone a known value, which
// the whole-record memcmp in WhisperWritesOnlyPresentMembers depends on.
transcribe_whisper_run_ext fresh_whisper_ext() {
  transcribe_whisper_run_ext ext;
  std::memset(&ext, 0, sizeof ext);
  engine_api()->transcribe_whisper_run_ext_init(&ext);
  return ext;
}

}  // namespace

// Pins what an options object with nothing set turns into. Absent strings, the vocabulary and the
// family extension must arrive as null pointers rather than as empty values, because
// EveryMemberIsCopied shows that an empty string is passed on as a value of its own.
TEST(RunParams, DefaultsReachTheRecord) {
  ASSERT_NE(engine_api(), nullptr) << engine_api_error();
  auto p = build_run_params(RunOptions{});
  ASSERT_TRUE(p);
  const auto* r = p->get();
  EXPECT_EQ(r->task, 0u);
  EXPECT_EQ(r->timestamps, 1u);
  EXPECT_EQ(r->pnc, 0u);
  EXPECT_EQ(r->itn, 0u);
  EXPECT_EQ(r->diarize, 0u);
  EXPECT_EQ(r->language, nullptr);
  EXPECT_EQ(r->target_language, nullptr);
  EXPECT_EQ(r->keep_special_tags, 0);
  EXPECT_EQ(r->whisper, nullptr);
  EXPECT_EQ(r->spec_k_drafts, -1);
  EXPECT_EQ(r->vocabulary, nullptr);
  EXPECT_EQ(r->n_vocabulary, 0u);
  EXPECT_EQ(r->prompt, nullptr);
  EXPECT_EQ(r->prefix, nullptr);
}

// Gives the members values that differ from the defaults checked above, so one that is not copied
// shows up. The three-way switches use both settings: On arrives as 2 and Off as 1, while an
// untouched switch stays 0.
TEST(RunParams, EveryMemberIsCopied) {
  RunOptions o;
  o.task = Task::Translate;
  o.timestamps = TimestampKind::Word;
  o.pnc = TriState::On;
  o.itn = TriState::Off;
  o.diarize = TriState::On;
  o.language = "en";
  o.target_language = "";
  o.keep_special_tags = true;
  o.spec_k_drafts = 3;
  o.vocabulary = {"alpha", "beta"};
  o.prompt = "p";
  o.prefix = "x";
  auto p = build_run_params(o);
  ASSERT_TRUE(p);
  const auto* r = p->get();
  EXPECT_EQ(r->task, 1u);
  EXPECT_EQ(r->timestamps, 3u);
  EXPECT_EQ(r->pnc, 2u);
  EXPECT_EQ(r->itn, 1u);
  EXPECT_EQ(r->diarize, 2u);
  EXPECT_STREQ(r->language, "en");
  ASSERT_NE(r->target_language, nullptr);  // present and empty is not absent
  EXPECT_STREQ(r->target_language, "");
  EXPECT_EQ(r->keep_special_tags, 1);
  EXPECT_EQ(r->spec_k_drafts, 3);
  ASSERT_EQ(r->n_vocabulary, 2u);
  EXPECT_STREQ(r->vocabulary[0], "alpha");
  EXPECT_STREQ(r->vocabulary[1], "beta");
  EXPECT_STREQ(r->prompt, "p");
  EXPECT_STREQ(r->prefix, "x");

  // The holder keeps everything alive when it moves.
  RunParams moved = std::move(*p);
  // The record holds raw pointers into the holder's strings, so a move must not relocate the
  // characters. Short strings such as "en" usually live inside the string object itself; they stay
  // put because each string is owned through a unique_ptr and only that pointer moves.
  EXPECT_STREQ(moved.get()->vocabulary[1], "beta");
  EXPECT_STREQ(moved.get()->language, "en");
}

TEST(RunParams, WhisperWritesOnlyPresentMembers) {
  RunOptions o;
  o.family = RunFamilyOptions{};
  o.family->whisper.temperature = 0.5f;
  auto p = build_run_params(o);
  ASSERT_TRUE(p);
  ASSERT_NE(p->get()->whisper, nullptr);
  auto expected = fresh_whisper_ext();
  expected.temperature = 0.5f;
  // Comparing all bytes catches an extra member being written, even one this test does not name.
  // It works here because no string is set; a prompt would put differing pointers into the
  // records, so the second half checks members one by one.
  EXPECT_EQ(std::memcmp(p->get()->whisper, &expected, sizeof expected), 0);

  // A new WhisperRunOptions drops the temperature set above, so the second build starts from unset
  // members again.
  o.family->whisper = WhisperRunOptions{};
  o.family->whisper.initial_prompt = "hello";
  o.family->whisper.seed = 7;
  // False is a present value and must be written as 0, unlike an unset member, which keeps what
  // the engine's init chose.
  o.family->whisper.condition_on_prev_tokens = false;
  p = build_run_params(o);
  ASSERT_TRUE(p);
  EXPECT_STREQ(p->get()->whisper->initial_prompt, "hello");
  EXPECT_EQ(p->get()->whisper->seed, 7u);
  EXPECT_EQ(p->get()->whisper->condition_on_prev_tokens, 0);
}

// A C string ends at its first zero byte, so passing such text on would silently cut it short.
// Each case breaks one option and expects the index of that byte within its own string: "en\0x"
// gives 2.
TEST(RunParams, InteriorZeroBytesAreRefused) {
  struct Case {
    const char* what;
    RunOptions options;
    std::size_t position;
  };
  std::vector<Case> cases;
  RunOptions language;
  // The explicit length is needed, since building from the bare literal would stop at the zero
  // byte and leave a valid "en".
  language.language = std::string("en\0x", 4);
  cases.push_back({"language", language, 2});
  RunOptions vocabulary;
  // The first entry is valid, so the check has to reach later ones, and the position 3 counts from
  // the start of "abc\0", not from the start of the list.
  vocabulary.vocabulary = {"fine", std::string("abc\0", 4)};
  cases.push_back({"vocabulary", vocabulary, 3});
  RunOptions initial;
  initial.family = RunFamilyOptions{};
  initial.family->whisper.initial_prompt = std::string("\0", 1);
  cases.push_back({"initial prompt", initial, 0});
  RunOptions prefix;
  prefix.prefix = std::string("pr\0", 3);
  cases.push_back({"prefix", prefix, 2});
  for (const auto& c : cases) {
    auto p = build_run_params(c.options);
    ASSERT_FALSE(p) << c.what;
    EXPECT_EQ(p.error().kind(), EngineError::Kind::Nul) << c.what;
    EXPECT_EQ(p.error().to_string(), fmt::format("string contains an interior NUL byte: nul byte found in provided "
                                                 "data at position: {}",
                                                 c.position))
        << c.what;
  }
}

TEST(StreamParams, PolicyAndFamilyExtension) {
  StreamOptions o;
  o.commit_policy = CommitPolicy::StablePrefix;
  o.stable_prefix_agreement_n = 4;
  EXPECT_EQ(build_stream_params(o).get()->family_ext, nullptr);
  // Only the middle value, the chunk length, is given; the two absent ones must keep the engine's
  // defaults.
  o.family = ParakeetBufferedStreamOptions{std::nullopt, 320, std::nullopt};
  auto p = build_stream_params(o);
  EXPECT_EQ(p.get()->commit_policy, 2u);
  EXPECT_EQ(p.get()->stable_prefix_agreement_n, 4u);
  // The extension's concrete type follows from the family chosen in the options, so this cast
  // holds only while the parakeet buffered variant is set above.
  auto* ext = static_cast<const transcribe_parakeet_buffered_stream_ext*>(p.get()->family_ext);
  ASSERT_NE(ext, nullptr);
  transcribe_parakeet_buffered_stream_ext fresh;
  std::memset(&fresh, 0, sizeof fresh);
  // The expected left and right values come from the engine's own init, so the test does not
  // depend on particular defaults.
  engine_api()->transcribe_parakeet_buffered_stream_ext_init(&fresh);
  EXPECT_EQ(ext->chunk_ms, 320);
  EXPECT_EQ(ext->left_ms, fresh.left_ms);
  EXPECT_EQ(ext->right_ms, fresh.right_ms);
}

TEST(EngineRecords, CapabilitiesAndTextsDecode) {
  // A null entry becomes an empty string instead of being dropped, so the list keeps its three
  // positions, and the invalid UTF-8 byte 0xFF becomes U+FFFD, the bytes EF BF BD.
  const char* langs[] = {"en", nullptr, "d\xff"};
  transcribe_capabilities caps{};
  caps.native_sample_rate = 16000;
  caps.n_languages = 3;
  caps.languages = langs;
  // A code that names no timestamp kind must decode to None. Likewise, flags count as true for
  // nonzero values other than 1, here 2 and below 7.
  caps.max_timestamps = 9;
  caps.supports_streaming = 2;
  caps.max_audio_ms = -5;
  auto c = Capabilities::from_record(caps);
  EXPECT_EQ(c.languages, (std::vector<std::string>{"en", "", "d\xEF\xBF\xBD"}));
  EXPECT_TRUE(c.translate_target_languages.empty());
  EXPECT_EQ(c.max_timestamp_kind, TimestampKind::None);
  EXPECT_TRUE(c.supports_streaming);
  EXPECT_FALSE(c.supports_translate);
  EXPECT_EQ(c.max_audio_ms, -5);

  transcribe_stream_update u{};
  u.result_changed = 1;
  u.revision = 4;
  u.input_received_ms = 500;
  u.tentative_changed = 7;
  auto update = StreamUpdate::from_record(u);
  EXPECT_TRUE(update.result_changed);
  EXPECT_FALSE(update.is_final);
  EXPECT_EQ(update.revision, 4);
  EXPECT_EQ(update.input_received_ms, 500);
  EXPECT_TRUE(update.tentative_changed);
  EXPECT_FALSE(update.committed_changed);
}

TEST(DeviceKey, StableJsonArray) {
  transcribe_device_info r{};
  r.name = "Vulkan0";
  r.description = "GPU";
  // The quote and the backslash both need escaping for the key to remain valid JSON.
  r.kind = "Vul\"kan\\";
  r.device_id = "id-1";
  // Type 7 lies outside the known codes 0 to 4, so it decodes to Unknown.
  r.type = 7;
  auto d = device_key(DeviceInfo::from_record(r));
  EXPECT_EQ(d.device_type, DeviceType::Unknown);
  EXPECT_EQ(d.key, R"(["Vul\"kan\\","id","id-1"])");

  r.device_id = "";  // an empty id counts as none
  d = device_key(DeviceInfo::from_record(r));
  EXPECT_EQ(d.device_id, std::nullopt);
  EXPECT_EQ(d.key, R"(["Vul\"kan\\","name","Vulkan0"])");
}
