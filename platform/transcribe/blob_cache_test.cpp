// Unpacking blobs into the cache: names from the file never leave the cache,
// and an entry appears whole or not at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/transcribe/blob_cache.h"
#include "tests/support/temp_dir.h"
#include "tools/gguf/gguf_writer.h"

namespace fs = std::filesystem;
using namespace transcribe_impl;

namespace {

fs::path fresh_dir(const std::string& name) {
  auto dir = vumo::testing::process_test_dir("blob_cache_test") / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::optional<vumo::gguf::File> model_with(const fs::path& path, const std::vector<std::string>& names) {
  vumo::gguf::Writer w;
  w.set_string("general.architecture", "pocketsphinx");
  for (const auto& n : names) w.add_blob(n, std::vector<std::uint8_t>(n.begin(), n.end()));
  EXPECT_TRUE(w.write(path));
  auto file = vumo::gguf::File::open(path.string());
  if (!file) return std::nullopt;
  return std::move(*file);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

TEST(BlobCache, NameRules) {
  for (const char* ok : {"mdef", "en-us/mdef", "a/b/c.bin", "cmudict-en-us.dict", "..x", "x.."}) {
    EXPECT_TRUE(is_safe_blob_name(ok)) << ok;
  }
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "a/", ".", "a/./b", "a\\b", "a b",
                          "tab\tname", "caf\xc3\xa9"}) {
    EXPECT_FALSE(is_safe_blob_name(bad)) << bad;
  }
}

TEST(BlobCache, UnpacksOnceUnderTheDigest) {
  auto dir = fresh_dir("good");
  auto file = model_with(dir / "m.gguf", {"en-us/mdef", "dict"});
  ASSERT_TRUE(file);
  auto root = dir / "cache";
  auto first = unpack_blobs(*file, root.string());
  ASSERT_TRUE(first) << first.error();
  auto digest = file_sha256((dir / "m.gguf").string());
  ASSERT_TRUE(digest);
  EXPECT_EQ(*first, (root / *digest).string());
  EXPECT_EQ(read_all(fs::path(*first) / "en-us/mdef"), "en-us/mdef");
  EXPECT_EQ(read_all(fs::path(*first) / "dict"), "dict");

  // A second unpack reuses the entry and leaves no temporary directories.
  fs::remove(fs::path(*first) / "dict");
  auto second = unpack_blobs(*file, root.string());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  int entries = 0;
  for (auto& e : fs::directory_iterator(root)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(BlobCache, RefusesEscapingNamesWithoutWritingAnything) {
  auto dir = fresh_dir("evil");
  auto file = model_with(dir / "m.gguf", {"ok", "../escaped"});
  ASSERT_TRUE(file);
  auto root = dir / "cache";
  auto result = unpack_blobs(*file, root.string());
  EXPECT_FALSE(result);
  EXPECT_FALSE(fs::exists(dir / "escaped"));
  EXPECT_FALSE(fs::exists(root));
}

// A few damaged bytes inside a blob, or a file without its blob digests,
// must never reach the engine's parsers: the unpack refuses the file and
// names it, and leaves nothing in the cache.
TEST(BlobCache, DamagedBlobsAreRefused) {
  auto dir = fresh_dir("damaged");
  const fs::path path = dir / "m.gguf";
  auto good = model_with(path, {"en-us/mdef", "dict"});
  ASSERT_TRUE(good);
  const auto& dict = *good->tensor("dict");
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(dict.offset + 1));
    f.put('X');
  }
  auto damaged = vumo::gguf::File::open(path.string());
  ASSERT_TRUE(damaged);
  auto root = dir / "cache";
  auto result = unpack_blobs(*damaged, root.string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "model file is damaged: " + path.string() + " (blob dict does not match its digest)");
  EXPECT_TRUE(!fs::exists(root) || fs::is_empty(root));

  // A file that lists no digests cannot be checked, so it is not used.
  vumo::gguf::Writer w;
  w.set_string("general.architecture", "pocketsphinx");
  w.add_blob("dict", {'d'});
  ASSERT_TRUE(w.write(dir / "bare.gguf"));
  auto bare_written = vumo::gguf::File::open((dir / "bare.gguf").string());
  ASSERT_TRUE(bare_written);
  // Rewrite the header without the digest key by dropping it from a copy.
  std::string bytes = read_all(dir / "bare.gguf");
  const std::string key = std::string(vumo::gguf::kBlobDigestsKey);
  auto at = bytes.find(key);
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'x';  // the key is now some other key
  std::ofstream(dir / "bare.gguf", std::ios::binary | std::ios::trunc) << bytes;
  auto bare = vumo::gguf::File::open((dir / "bare.gguf").string());
  ASSERT_TRUE(bare);
  auto refused = unpack_blobs(*bare, root.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "model file is damaged: " + (dir / "bare.gguf").string() + " (its blob digests are missing)");
}
