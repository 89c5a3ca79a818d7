/*
 * Builds small hub caches in a temporary folder and checks which snapshot a lookup picks. linked()
 * and plain() create a file under a chosen root and revision, as a link to a blob or as a file of
 * its own, and the tests compare the returned paths with the ones they created. Several tests add
 * better matches step by step and repeat the same lookup, so the order of the writes matters.
 */
#include "managers/model/hub_cache_lookup.h"

#include <gtest/gtest.h>

#include "tests/support/model_fixtures.h"

namespace vumo::model {
namespace {

using namespace vumo::model::testing;

constexpr const char* kRepo = "acme/tiny-asr-gguf";
constexpr const char* kPinned = "1111111111111111111111111111111111111111";
constexpr const char* kMain = "2222222222222222222222222222222222222222";

class HubCacheLookupTest : public ::testing::Test {
 protected:
  fs::path root(int i) { return dir_.path() / ("root" + std::to_string(i)); }
  fs::path repo(int i) { return root(i) / "models--acme--tiny-asr-gguf"; }
  // A snapshot entry linked to a blob, as the hub client stores files.
  fs::path linked(int i, const std::string& rev, const std::string& file, const std::string& blob = "b1") {
    fs::path b = repo(i) / "blobs" / blob;
    // The blob is written once; links that share a blob name share its content.
    if (!fs::exists(b)) write_file(b, "content " + blob);
    fs::path s = repo(i) / "snapshots" / rev / file;
    relative_link(b, s);
    return s;
  }
  fs::path plain(int i, const std::string& rev, const std::string& file) {
    fs::path s = repo(i) / "snapshots" / rev / file;
    write_file(s, "plain");
    return s;
  }
  TempDir dir_;
};

TEST_F(HubCacheLookupTest, PinnedRevisionThenMainThenAnyOther) {
  std::vector<fs::path> roots{root(0)};
  // Created in reverse order, so that getting "aaa" shows the path order at work and not the order
  // of creation.
  plain(0, "zzz", "m.gguf");
  plain(0, "aaa", "m.gguf");
  EXPECT_EQ(find_in_hub_cache(roots, kRepo, kPinned, "m.gguf"), repo(0) / "snapshots/aaa/m.gguf");

  plain(0, kMain, "m.gguf");
  // The newline checks that the ref text is trimmed before it is used as a folder name.
  write_file(repo(0) / "refs/main", std::string(kMain) + "\n");
  EXPECT_EQ(find_in_hub_cache(roots, kRepo, kPinned, "m.gguf"), repo(0) / "snapshots" / kMain / "m.gguf");

  fs::path pinned = linked(0, kPinned, "m.gguf");
  EXPECT_EQ(find_in_hub_cache(roots, kRepo, kPinned, "m.gguf"), pinned);
  EXPECT_EQ(hub_snapshot_dirs(roots, kRepo, kPinned),
            (std::vector<fs::path>{repo(0) / "snapshots" / kPinned, repo(0) / "snapshots" / kMain,
                                   repo(0) / "snapshots/aaa", repo(0) / "snapshots/zzz"}));
}

TEST_F(HubCacheLookupTest, ARefFileNamesTheRevisionsSnapshot) {
  plain(0, kMain, "m.gguf");
  write_file(repo(0) / "refs/main", kMain);
  // No folder is called "main"; the snapshot is reached only through the commit in the ref file.
  EXPECT_EQ(find_in_hub_cache({root(0)}, kRepo, "main", "m.gguf"), repo(0) / "snapshots" / kMain / "m.gguf");
}

TEST_F(HubCacheLookupTest, RankBeforeRoot) {
  plain(0, "other", "m.gguf");
  fs::path second = plain(1, kPinned, "m.gguf");
  EXPECT_EQ(find_in_hub_cache({root(0), root(1)}, kRepo, kPinned, "m.gguf"), second);
  // Within one rank the first root wins.
  fs::path first = plain(0, kPinned, "m.gguf");
  EXPECT_EQ(find_in_hub_cache({root(0), root(1)}, kRepo, kPinned, "m.gguf"), first);
}

TEST_F(HubCacheLookupTest, DanglingLinksAreCandidatesButNeverResults) {
  fs::path dangling = linked(0, kPinned, "m.gguf");
  // The link stays behind without its target, which makes it a candidate but not a result.
  fs::remove(repo(0) / "blobs/b1");
  fs::path fallback = plain(0, "other", "m.gguf");
  fs::create_directories(repo(0) / "snapshots/third/m.gguf");  // a folder of that name
  EXPECT_EQ(hub_cache_candidates({root(0)}, kRepo, kPinned, "m.gguf"), (std::vector<fs::path>{dangling, fallback}));
  EXPECT_EQ(find_in_hub_cache({root(0)}, kRepo, kPinned, "m.gguf"), fallback);
}

TEST_F(HubCacheLookupTest, NamesFromOutsideStayInsideTheCache) {
  // A ref file pointing out of "snapshots" is ignored, and so is a file name
  // that would leave the snapshot folder.
  write_file(dir_.path() / "outside/m.gguf", "x");
  // From "snapshots" the three ".." steps lead to the repository, the root and the temporary
  // folder, so following this text would find outside/m.gguf. That file exists, and so does
  // "snapshots", so an empty result shows that the ref was ignored.
  write_file(repo(0) / "refs/main", "../../../outside");
  fs::create_directories(repo(0) / "snapshots");
  EXPECT_FALSE(find_in_hub_cache({root(0)}, kRepo, "main", "m.gguf"));
  plain(0, kPinned, "m.gguf");
  // This path leads back to the file just created, so it is refused for its ".." and not because
  // the file is missing.
  EXPECT_FALSE(find_in_hub_cache({root(0)}, kRepo, kPinned, "../" + std::string(kPinned) + "/m.gguf"));
  EXPECT_FALSE(find_in_hub_cache({root(0)}, kRepo, kPinned, ""));
  EXPECT_FALSE(find_in_hub_cache({root(0)}, kRepo, kPinned, "/etc/passwd"));
}

TEST_F(HubCacheLookupTest, MissingRootsAndReposGiveNothing) {
  // root(5) is a path that was never created.
  EXPECT_TRUE(hub_cache_candidates({root(5)}, kRepo, kPinned, "m.gguf").empty());
  EXPECT_TRUE(hub_snapshot_dirs({}, kRepo, kPinned).empty());
}

TEST(HubCacheRoots, UniqueByComponents) {
  EXPECT_EQ(unique_roots({fs::path("/a/hub"), std::nullopt, fs::path("/a//hub"), fs::path("/b/hub")}),
            (std::vector<fs::path>{"/a/hub", "/b/hub"}));
}

}  // namespace
}  // namespace vumo::model
