// Run and stream options in JSON: canonical writing and the strict reader's
// answers to the forms a request may hold.
#include <gtest/gtest.h>

#include <cmath>

#include "base/json/strict_reader.h"
#include "base/json/value.h"
#include "engine_supervisor/protocol/options_json.h"

using namespace vumo;
using namespace vumo::engine;
using namespace vumo::engine_supervisor::protocol;

namespace {

// Parsing and reading can each fail. Both failures are reduced to their text, so a case compares
// one string whichever step refused the input.
std::expected<RunOptions, std::string> run(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return std::unexpected(node.error().text());
  json::Reader r(json::Dialect::Text);
  auto out = read_run_options(r, *node);
  if (!out) return std::unexpected(out.error().text());
  return *out;
}

std::expected<StreamOptions, std::string> stream(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return std::unexpected(node.error().text());
  json::Reader r(json::Dialect::Text);
  auto out = read_stream_options(r, *node);
  if (!out) return std::unexpected(out.error().text());
  return *out;
}

// An accepted input yields "(ok)", so a case that was meant to be refused shows up as a plain text
// mismatch.
std::string message(const std::expected<RunOptions, std::string>& r) { return r ? "(ok)" : r.error(); }

}  // namespace

// A record may be written as an object or as an array of its members in order. Members left out
// keep their defaults, which is why {} and [] give the same result.
TEST(RunOptionsJson, DefaultsAndAcceptedForms) {
  EXPECT_EQ(run("{}"), RunOptions{});
  EXPECT_EQ(run("[]"), RunOptions{});
  EXPECT_EQ(run(R"(["Translate"])")->task, Task::Translate);
  EXPECT_EQ(run(R"({"task":{"Translate":null}})")->task, Task::Translate);
  EXPECT_EQ(run(R"({"language":null})")->language, std::nullopt);
  // An empty string is a set value and must not collapse into null, which leaves the language
  // unset.
  EXPECT_EQ(run(R"({"language":""})")->language, "");
  EXPECT_EQ(run(R"({"vocabulary":[]})")->vocabulary, std::vector<std::string>{});
  EXPECT_EQ(run(R"({"spec_k_drafts":-5})")->spec_k_drafts, -5);
  EXPECT_EQ(run(R"({"Task":"Translate"})")->task, Task::Transcribe);  // other case: undeclared, skipped
  auto whisper = run(R"({"family":{"Whisper":{}}})");
  ASSERT_TRUE(whisper);
  // An empty Whisper object still sets the family, with its inner members at their defaults. That
  // differs from a null family, which stays unset.
  EXPECT_EQ(whisper->family, RunFamilyOptions{});
  auto temp = run(R"({"family":{"Whisper":{"temperature":0}}})");
  ASSERT_TRUE(temp);
  // The integer 0 is accepted for a float member, and it counts as an explicit temperature, not as
  // an unset one.
  EXPECT_EQ(temp->family->whisper.temperature, 0.0f);
}

TEST(RunOptionsJson, RefusedFormsAndTheirTexts) {
  // The column is that of the last character of the offending token. In the first case the string
  // "auto" fills columns 15 to 20, so the error says 20. The duplicate key is reported at the end
  // of its second appearance, column 17. The array case holds 14 elements for 13 members, and the
  // error points at the extra one.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"timestamps":"auto"})",
       "unknown variant `auto`, expected one of `None`, `Auto`, `Segment`, `Word`, `Token` at line 1 column 20"},
      {R"({"task":1})", "expected value at line 1 column 9"},
      {R"({"keep_special_tags":null})", "invalid type: null, expected a boolean at line 1 column 25"},
      {R"({"vocabulary":null})", "invalid type: null, expected a sequence at line 1 column 18"},
      {R"({"spec_k_drafts":2.0})", "invalid type: floating point `2.0`, expected i32 at line 1 column 20"},
      {R"({"spec_k_drafts":3000000000})", "invalid value: integer `3000000000`, expected i32 at line 1 column 27"},
      {R"({"family":{"Whisper":{"seed":-1}}})", "invalid value: integer `-1`, expected u32 at line 1 column 31"},
      {R"({"family":"Whisper"})", "invalid type: unit variant, expected newtype variant at line 1 column 19"},
      {R"({"family":{"Whisper":null}})", "invalid type: null, expected struct WhisperRunOptions at line 1 column 25"},
      {R"({"family":{"Parakeet":{}}})", "unknown variant `Parakeet`, expected `Whisper` at line 1 column 21"},
      {R"({"pnc":"On","pnc":"On"})", "duplicate field `pnc` at line 1 column 17"},
      {R"(["Transcribe","Auto","Default","Default","Default",null,null,false,-1,null,[],null,null,1])",
       "trailing characters at line 1 column 89"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(message(run(text)), expected) << text;
}

TEST(StreamOptionsJson, ReadsFamiliesAndLimits) {
  auto s = stream(R"({"family":{"ParakeetBuffered":{"chunk_ms":320}}})");
  ASSERT_TRUE(s);
  // The pointer refers to the variant held inside s, so s has to stay alive while buffered is
  // used.
  auto* buffered = std::get_if<ParakeetBufferedStreamOptions>(&*s->family);
  ASSERT_NE(buffered, nullptr);
  EXPECT_EQ(buffered->chunk_ms, 320);
  EXPECT_EQ(buffered->left_ms, std::nullopt);
  EXPECT_EQ(stream("{}")->stable_prefix_agreement_n, 0u);
  // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit count can hold, so it is
  // refused and not wrapped to 0.
  EXPECT_FALSE(stream(R"({"stable_prefix_agreement_n":4294967296})"));
  EXPECT_EQ(stream(R"({"commit_policy":"StablePrefix"})")->commit_policy, CommitPolicy::StablePrefix);
}

TEST(OptionsJson, CanonicalWritingRoundTrips) {
  // The whole text is compared, so a change in member order, in a default or in how an absent
  // value is written fails here.
  EXPECT_EQ(json::write(run_options_value(RunOptions{})),
            R"({"task":"Transcribe","timestamps":"Auto","pnc":"Default","itn":"Default","diarize":"Default",)"
            R"("language":null,"target_language":null,"keep_special_tags":false,"spec_k_drafts":-1,"family":null,)"
            R"("vocabulary":[],"prompt":null,"prefix":null})");

  RunOptions full;
  full.task = Task::Instruct;
  full.timestamps = TimestampKind::Token;
  full.pnc = TriState::On;
  full.language = "de";
  full.target_language = "en";
  full.keep_special_tags = true;
  full.spec_k_drafts = 4;
  full.family = RunFamilyOptions{};
  full.family->whisper.temperature = 0.1f;
  full.family->whisper.seed = 9;
  full.family->whisper.initial_prompt = "say \"hi\"";
  full.vocabulary = {"Vumo", "naïve"};
  full.prompt = "p";
  std::string text = json::write(run_options_value(full));
  // The float must be written in its short form. Widened to double it would print as
  // 0.10000000149011612, and the comma in the search text rules out such extra digits.
  EXPECT_NE(text.find(R"("temperature":0.1,)"), std::string::npos) << text;
  EXPECT_EQ(run(text), full);

  // JSON has no NaN, so it is written as null and comes back as an unset temperature. This one
  // value therefore does not survive the round trip, and it is tested apart from the equality
  // check above.
  RunOptions nan;
  nan.family = RunFamilyOptions{};
  nan.family->whisper.temperature = std::nanf("");
  auto back = run(json::write(run_options_value(nan)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->family->whisper.temperature, std::nullopt);

  for (const auto& family : std::vector<StreamFamilyOptions>{
           ParakeetStreamOptions{5}, ParakeetBufferedStreamOptions{1, 2, std::nullopt},
           MoonshineStreamingOptions{100}, VoxtralRealtimeStreamOptions{std::nullopt, 7}}) {
    // The families mix set and unset members, so the round trip also covers nulls inside a family
    // object.
    StreamOptions o{CommitPolicy::OnFinalize, 3, family};
    auto node = json::write(stream_options_value(o));
    EXPECT_EQ(stream(node), o) << node;
  }
}
