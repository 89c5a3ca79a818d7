/*
 * Runs the verification against real files in a test directory and checks three things: the
 * returned text, the events sent, and whether the file survives. The tests go through
 * `run_download_verification`, so the worker thread and the events are exercised together with the
 * digest check.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "managers/model/download/verify.h"
#include "tests/support/temp_dir.h"

namespace vumo::model {
namespace {

namespace fs = std::filesystem;

// Both digests are in lower case because the check compares strings exactly.
constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = vumo::testing::fresh_test_dir("vumo-verify");
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path write(std::string_view name, std::string_view content) {
    auto p = dir / name;
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the check opens the file.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : sink.events()) out.push_back(e.name);
    return out;
  }
  // `reporter` keeps references to `sink` and `ctx`, so both are declared before it and outlive
  // it.
  fs::path dir;
  RecordingEventSink sink;
  ProgressContext ctx{std::nullopt, "tiny", 0};
  Reporter reporter{sink, ctx};
};

TEST_F(VerifyTest, MatchingDigestsAndNoDigest) {
  auto abc = write("abc.partial", "abc");
  EXPECT_TRUE(run_download_verification(abc, std::string(kAbcSha), reporter));
  EXPECT_TRUE(fs::exists(abc));
  auto empty = write("empty.partial", "");
  EXPECT_TRUE(run_download_verification(empty, std::string(kEmptySha), reporter));
  // Without a digest the file is not even opened.
  EXPECT_TRUE(run_download_verification(dir / "missing", std::nullopt, reporter));
  EXPECT_EQ(names(), (std::vector<std::string>{"model-verification-started", "model-verification-completed",
                                                "model-verification-started", "model-verification-completed",
                                                "model-verification-started", "model-verification-completed"}));
}

TEST_F(VerifyTest, AMismatchDeletesTheFile) {
  std::string upper(kAbcSha);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each value is a digest that is present but differs from the right one, be it only by letter
  // case or a trailing space. The file is written anew in each round because the failed check
  // before it deleted it.
  for (std::string expected : {upper, std::string(), std::string(kEmptySha), std::string(kAbcSha) + " "}) {
    auto p = write("abc.partial", "abc");
    auto r = run_download_verification(p, expected, reporter);
    ASSERT_FALSE(r) << expected;
    EXPECT_EQ(r.error(), "Download verification failed for model tiny: file is corrupt. Please retry.");
    EXPECT_FALSE(fs::exists(p));
  }
  // Four failed checks leave four start events without a completion.
  EXPECT_EQ(sink.payloads("model-verification-completed").size(), 0u);
  EXPECT_EQ(sink.payloads("model-verification-started").size(), 4u);
}

TEST_F(VerifyTest, AnUnreadableFileIsReportedWithTheSystemText) {
  auto r = run_download_verification(dir / "gone.partial", std::string(kAbcSha), reporter);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Failed to verify download for model tiny: No such file or directory (os error 2). Please retry.");
  // On Linux a directory can be opened for reading but not read, so this case covers a failing
  // read, while the missing file above covers a failing open.
  auto d = dir / "a-directory";
  fs::create_directories(d);
  r = run_download_verification(d, std::string(kAbcSha), reporter);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to verify download for model tiny: Is a directory (os error 21). Please retry.");
}

}  // namespace
}  // namespace vumo::model
