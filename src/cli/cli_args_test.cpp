/*
 * Checks how `parse_cli_args` turns a word list into a record and which records `is_headless`
 * accepts. A helper supplies the program word and captures both streams, so a case sees the result
 * next to the text it produced. A good command line gives a record, compared whole or field by
 * field. Help and bad input give an exit code in the error slot instead, help writing to standard
 * output and bad input to standard error. The cases share no state, so their order does not
 * matter.
 */
#include "cli/cli_args.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace vumo::cli {
namespace {

struct Outcome {
  std::expected<CliArgs, int> result;
  std::string out;
  std::string err;
};

// `words` leaves the program name out; it is put in front here because the parser takes it from
// the first element. `{"-f", "x.wav"}` thus reaches the parser as three words. The streams are
// local, so an Outcome holds the text of a single parse.
Outcome parse(std::vector<std::string> words, std::string program = "/opt/vumo/bin/vumo") {
  words.insert(words.begin(), std::move(program));
  std::ostringstream out;
  std::ostringstream err;
  auto result = parse_cli_args(words, out, err);
  return {std::move(result), out.str(), err.str()};
}

TEST(CliArgsTest, NoArgumentsGiveAnEmptyRecord) {
  Outcome o = parse({});
  ASSERT_TRUE(o.result.has_value());
  EXPECT_EQ(*o.result, CliArgs{});
  EXPECT_FALSE(is_headless(*o.result));
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

TEST(CliArgsTest, EveryOptionFillsItsField) {
  // The file name holds a space to show that a word is taken whole and not split again.
  Outcome o = parse({"--start-hidden", "--no-tray", "--toggle-transcription", "--toggle-post-process",
                     "--cancel", "--debug", "--transcribe-file", "a b.wav", "--model", "base-en",
                     "--device-index", "2", "--list-devices", "--list-models", "--repeat", "3",
                     "--json"});
  ASSERT_TRUE(o.result.has_value()) << o.err;
  CliArgs expected{.start_hidden = true,
                   .no_tray = true,
                   .toggle_transcription = true,
                   .toggle_post_process = true,
                   .cancel = true,
                   .debug = true,
                   .transcribe_file = std::filesystem::path("a b.wav"),
                   .model = "base-en",
                   .device_index = 2,
                   .list_devices = true,
                   .list_models = true,
                   .repeat = 3,
                   .json = true};
  EXPECT_EQ(*o.result, expected);
}

TEST(CliArgsTest, ValueFormsAreEquivalent) {
  // One value spelled four ways: after a short or long name as its own word, joined with "=", and
  // attached directly to the short name.
  const std::vector<std::vector<std::string>> forms = {
      {"-f", "x.wav"}, {"--transcribe-file=x.wav"}, {"--transcribe-file", "x.wav"}, {"-fx.wav"}};
  for (const auto& form : forms) {
    Outcome o = parse(form);
    ASSERT_TRUE(o.result.has_value()) << form.front() << ": " << o.err;
    EXPECT_EQ(o.result->transcribe_file, std::filesystem::path("x.wav")) << form.front();
    EXPECT_TRUE(is_headless(*o.result));
  }
}

TEST(CliArgsTest, NumbersAreDecimalWithAnOptionalPlus) {
  struct Case {
    std::string value;
    std::uint64_t expected;
  };
  // A leading zero does not select octal, so "010" is ten and not eight. The last value is the
  // largest 64-bit number; one more is refused in the error table below.
  for (const Case& c : {Case{"+3", 3}, Case{"0", 0}, Case{"010", 10},
                        Case{"18446744073709551615", std::numeric_limits<std::uint64_t>::max()}}) {
    // One option gets its value after "=" and the other as a separate word, so both spellings
    // reach the number check.
    Outcome o = parse({"--repeat=" + c.value, "--device-index", c.value});
    ASSERT_TRUE(o.result.has_value()) << c.value << ": " << o.err;
    EXPECT_EQ(o.result->repeat, c.expected) << c.value;
    EXPECT_EQ(o.result->device_index, c.expected) << c.value;
  }
}

TEST(CliArgsTest, HeadlessWhenAFileOrAListingIsAsked) {
  EXPECT_TRUE(is_headless(*parse({"--list-devices"}).result));
  EXPECT_TRUE(is_headless(*parse({"--list-models"}).result));
  // These options only shape a run or its output, so without a file or a listing they do not make
  // the call headless.
  EXPECT_FALSE(is_headless(*parse({"--json", "--model", "m", "--repeat", "2", "--debug"}).result));
}

TEST(CliArgsTest, HelpGoesToStandardOutputWithTheProgramFileName) {
  for (const std::string help : {"--help", "-h"}) {
    // A valid option before the help flag does not turn the outcome into a record.
    Outcome o = parse({"--debug", help});
    ASSERT_FALSE(o.result.has_value());
    EXPECT_EQ(o.result.error(), kExitHelp);
    EXPECT_TRUE(o.out.starts_with("Vumo - Speech to Text\nUsage: vumo [OPTIONS]\n")) << o.out;
    EXPECT_NE(o.out.find("  -f,--transcribe-file WAV "), std::string::npos);
    EXPECT_EQ(o.err, "");
  }
  // Usage names the program as it was started, without its directory.
  Outcome renamed = parse({"--help"}, "./build/bin/vumo-dev");
  EXPECT_NE(renamed.out.find("Usage: vumo-dev [OPTIONS]"), std::string::npos) << renamed.out;
  // Without a program name the command is called "vumo".
  Outcome unnamed = parse({"--help"}, "");
  EXPECT_NE(unnamed.out.find("Usage: vumo [OPTIONS]"), std::string::npos) << unnamed.out;
  std::ostringstream out, err;
  // An empty span lacks even the program word, so the parser must cope without a first element.
  // The comparison holds only if the result carries a value.
  EXPECT_EQ(parse_cli_args(std::span<const std::string>{}, out, err), CliArgs{});
}

TEST(CliArgsTest, ParseErrorsGoToStandardErrorWithExitCodeTwo) {
  struct Case {
    std::vector<std::string> words;
    std::string message;  // a part of the parser's message
  };
  // Some refusals are easy to lose in a parser change: 18446744073709551616 is one past the 64-bit
  // maximum and must not wrap to 0, a second `--model` does not replace the first, and a flag
  // accepts no value, not even an empty one after "=".
  const std::vector<Case> cases = {
      {{"--bogus"}, "--bogus"},
      {{"--version"}, "--version"},
      {{"--debug", "--transcribe-worker"}, "--transcribe-worker"},
      {{"--transcribe-worker"}, "--transcribe-worker"},  // the entry point decides it before us
      {{"--Transcribe-Worker"}, "--Transcribe-Worker"},
      {{"stray.wav"}, "stray.wav"},
      {{"--repeat", "-1"}, "--repeat"},
      {{"--repeat="}, "--repeat"},
      {{"--repeat", "3x"}, "--repeat"},
      {{"--repeat", "0x10"}, "--repeat"},
      {{"--repeat", " 3"}, "--repeat"},
      {{"--repeat", "++3"}, "--repeat"},
      {{"--device-index", "18446744073709551616"}, "--device-index"},
      {{"--device-index"}, "--device-index"},
      {{"--model"}, "--model"},
      {{"--model", "a", "--model", "b"}, "--model"},
      {{"--debug=false"}, "--debug"},
      {{"--json="}, "--json"},
  };
  for (const Case& c : cases) {
    Outcome o = parse(c.words);
    ASSERT_FALSE(o.result.has_value()) << c.words.front();
    EXPECT_EQ(o.result.error(), kExitParseError) << c.words.front();
    EXPECT_EQ(o.out, "") << c.words.front();
    // Only the offending word is looked for, so the rest of the message may be reworded freely.
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.words.front() << ": " << o.err;
    EXPECT_NE(o.err.find("--help"), std::string::npos) << "usage hint missing: " << o.err;
  }
}

TEST(CliArgsTest, AValueThatLooksLikeAFlagBelongsToItsOption) {
  // `--json=x` would be an error as a flag, since flags take no value. Success therefore proves
  // that `--model` consumed it, while the last word still sets the flag.
  Outcome o = parse({"--model", "--json=x", "--json"});
  ASSERT_TRUE(o.result.has_value()) << o.err;
  EXPECT_EQ(o.result->model, "--json=x");
  EXPECT_TRUE(o.result->json);
}

}  // namespace
}  // namespace vumo::cli
