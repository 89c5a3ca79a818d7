/*
 * Tests the cache's path rules and ref files together with the hub API's builder, URL building,
 * name checks, redirect policy and retry delay. Tests that touch the disk share a fixture whose
 * folder is removed afterwards; the others use made-up roots such as "/c" and compare values.
 * Environment variables are process-wide, so tests that depend on them hold a ScopedEnv while the
 * code under test reads them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "hub-client/src/api/hub_api.h"
#include "hub-client/src/cache.h"
#include "tests/support/temp_dir.h"

namespace vumo::hub {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value unsets the variable. The name is kept as a bare pointer, so it must outlive the
  // object, as string literals do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string because the pointer from getenv may stop being valid
    // once setenv changes the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Tells a variable that was unset from one that was set to an empty string, and restores either
  // state.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class HubCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = vumo::testing::fresh_test_dir("vumo-hubcache");
  }
  // Runs even after a failed ASSERT, so a broken test does not leave its folder behind.
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST(HubRepo, FolderNamesAndUrlPaths) {
  EXPECT_EQ((HubRepo{"owner/name", "main", RepoType::Model}).folder_name(), "models--owner--name");
  EXPECT_EQ((HubRepo{"owner/name", "main", RepoType::Dataset}).folder_name(), "datasets--owner--name");
  EXPECT_EQ((HubRepo{"owner/name", "main", RepoType::Space}).folder_name(), "spaces--owner--name");
  // Every slash is replaced, not just the one between owner and name.
  EXPECT_EQ((HubRepo{"a/b/c", "main", RepoType::Model}).folder_name(), "models--a--b--c");
  EXPECT_EQ((HubRepo{"owner/name", "main", RepoType::Dataset}).url_path(), "datasets/owner/name");
  EXPECT_EQ(HubCache("/c").repo_path({"owner/name", "main"}), fs::path("/c/models--owner--name"));
}

TEST_F(HubCacheTest, RootComesFromHfHomeOrTheHomeFolder) {
  {
    ScopedEnv hf("HF_HOME", "/data/hf");
    EXPECT_EQ(*hub_cache_from_env(), fs::path("/data/hf/hub"));
    // The token sits beside the "hub" folder, not in it, so the path steps up one level from the
    // root.
    EXPECT_EQ(HubCache(*hub_cache_from_env()).token_path(), fs::path("/data/hf/token"));
  }
  {
    ScopedEnv hf("HF_HOME", "/data/\xff");  // not UTF-8: as if unset
    // HOME is pinned as well because the fallback path is built from the home folder.
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(*hub_cache_from_env(), fs::path("/home/u/.cache/huggingface/hub"));
    EXPECT_EQ(*default_hub_cache_dir(), fs::path("/home/u/.cache/huggingface/hub"));
  }
}

TEST_F(HubCacheTest, TokenFileIsTrimmedAndBlankMeansNone) {
  fs::create_directories(dir / "hub");
  HubCache cache(dir / "hub");
  EXPECT_FALSE(HubApiBuilder(cache).token());
  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // next builder is made. Opening it again below truncates the file.
  std::ofstream(dir / "token") << "  hf_secret \n";
  EXPECT_EQ(HubApiBuilder(cache).token(), "hf_secret");
  std::ofstream(dir / "token") << " \n\t";
  EXPECT_FALSE(HubApiBuilder(cache).token());
}

TEST_F(HubCacheTest, RefFilesHoldTheTrimmedCommit) {
  HubCache cache(dir);
  // A revision may contain slashes. This one gives refs/refs/pr/1 below the repository folder, so
  // write_ref has to create the nested folders before it opens the file.
  HubRepo repo{"owner/name", "refs/pr/1"};
  ASSERT_TRUE(cache.write_ref(repo, " abc123\n"));
  std::ifstream in(dir / "models--owner--name" / "refs" / "refs" / "pr" / "1");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "abc123");

  fs::create_directories(dir / "blocked");
  // A regular file occupies the repository folder's name, so creating "refs" beneath it fails and
  // the error must come back as a value.
  std::ofstream(dir / "blocked" / "models--x--y") << "a file where the folder should be";
  auto r = HubCache(dir / "blocked").write_ref({"x/y", "main"}, "c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HubError::Kind::IoError);
}

TEST(HubApi, FileUrlsAndBuilderDefaults) {
  // Must be set before build() so that the endpoint checked below is the local one.
  ScopedEnv endpoint("HF_ENDPOINT", "http://127.0.0.1:1");
  auto api = HubApiBuilder(HubCache("/c")).with_token(std::nullopt).build();
  ASSERT_TRUE(api);
  EXPECT_EQ(api->endpoint(), "http://127.0.0.1:1");
  EXPECT_EQ(api->chunk_size(), 10'000'000u);
  EXPECT_EQ(api->max_streams(), 1u);
  EXPECT_EQ(api->parallel_failures(), 0u);
  EXPECT_EQ(api->max_retries(), 0u);
  EXPECT_TRUE(api->progress());
  // Slashes in the revision become %2F, which keeps it a single URL segment, while slashes in the
  // file name stay as separators.
  EXPECT_EQ(api->file_url({"owner/name", "refs/pr/1"}, "sub/model.gguf"),
            "http://127.0.0.1:1/owner/name/resolve/refs%2Fpr%2F1/sub/model.gguf");
  EXPECT_EQ(api->file_url({"owner/name", "main", RepoType::Space}, "f"), "http://127.0.0.1:1/spaces/owner/name/resolve/main/f");

  auto bad = HubApiBuilder(HubCache("/c")).with_token("abc\x01").build();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Invalid header value failed to parse header value");
  // A tab is legal inside an HTTP header value, unlike the control character 0x01 above.
  EXPECT_TRUE(HubApiBuilder(HubCache("/c")).with_token("abc\tdef").build());
}

TEST(HubApi, HubAnswersThatCanBecomePaths) {
  EXPECT_TRUE(is_valid_commit("0123456789abcdef0123456789ABCDEF01234567"));
  // A commit is exactly 40 hex digits in either case: the bad ones include 39 digits, 41 digits,
  // and 40 characters ending in "g".
  for (auto bad : {"", "0123456789abcdef0123456789abcdef0123456", "../../../../../../../../../../../../../etc",
                   "0123456789abcdef0123456789abcdef0123456g", "0123456789abcdef0123456789abcdef012345678"})
    EXPECT_FALSE(is_valid_commit(bad)) << bad;
  // "..." passes because just "." and ".." have a special meaning as path components.
  for (auto good : {"abc", "e3b0c442-98fc.1c_14", "..."}) EXPECT_TRUE(is_valid_etag(good)) << good;
  for (auto bad : {"", ".", "..", "../x", "a/b", "a\\b", "W/abc", "a b"}) EXPECT_FALSE(is_valid_etag(bad)) << bad;
  for (auto good : {"model.gguf", "sub/model.gguf", "main", "refs/pr/1"}) EXPECT_TRUE(is_confined_relative_path(good));
  for (auto bad : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "./a", "a/"})
    EXPECT_FALSE(is_confined_relative_path(bad)) << bad;
}

TEST(HubApi, MetadataRedirectPolicy) {
  auto policy = metadata_redirect_policy();
  using A = http::RedirectPolicy::Action;
  EXPECT_EQ(policy.decide({"http://hub:1/a"}, "http://hub:1/b").action, A::Follow);
  // Another host, port or scheme each stops the redirect, although the rest of the URL's origin is
  // the same.
  EXPECT_EQ(policy.decide({"http://hub:1/a"}, "http://cdn:1/b").action, A::Stop);
  EXPECT_EQ(policy.decide({"http://hub:1/a"}, "http://hub:2/b").action, A::Stop);
  EXPECT_EQ(policy.decide({"http://hub:1/a"}, "https://hub:1/b").action, A::Stop);
  // The limit lies between the two lists: ten entries still follow, eleven fail.
  std::vector<std::string> eleven(11, "http://hub:1/a");
  auto fail = policy.decide(eleven, "http://hub:1/b");
  EXPECT_EQ(fail.action, A::Fail);
  EXPECT_EQ(fail.message, "too many redirects");
  EXPECT_EQ(policy.decide(std::vector<std::string>(10, "http://hub:1/a"), "http://hub:1/b").action, A::Follow);
}

TEST(HubApi, ChunkRetryDelayStaysInItsBounds) {
  for (std::uint64_t i : {0u, 1u, 9u, 50u, 98u, 99u, 1000u}) {
    // The delay may vary from call to call, so each index is sampled 50 times.
    for (int k = 0; k < 50; ++k) {
      auto d = chunk_retry_delay(i);
      // The range is 300 + i*i to 800 + i*i, both capped at 10,000. For i = 98 that is 9,904 to
      // 10,000, since 10,404 is over the cap.
      EXPECT_GE(d, std::min<std::uint64_t>(300 + i * i, 10'000));
      EXPECT_LE(d, std::min<std::uint64_t>(800 + i * i, 10'000));
    }
  }
  // 300 + 99*99 is 10,101, already above the cap, so the result is exact from here on.
  EXPECT_EQ(chunk_retry_delay(99), 10'000u);
}

}  // namespace
}  // namespace vumo::hub
