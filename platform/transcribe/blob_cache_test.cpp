// Unpacking blobs into the cache: names from the file never leave the cache,
// and an entry appears whole or not at all.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/transcribe/blob_cache.h"
#include "tools/gguf/gguf_writer.h"

namespace fs = std::filesystem;
using namespace transcribe_impl;

namespace {

fs::path fresh_dir(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("blob_cache_test_" + std::to_string(::getpid())) / name;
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
