/*
 * Checks the embedded table against the web build on disk and against itself. Files are decoded
 * and compared byte for byte, and the script hashes, style hash and background colours are derived
 * again from the decoded contents. The last test feeds altered entries to decode() to see them
 * refused.
 */
#include "ui/native/ui_assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

namespace vumo::ui_assets {
namespace {

namespace fs = std::filesystem;

const fs::path kDist = VUMO_UI_DIST_DIR;

std::vector<unsigned char> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds a hash source as a content security policy spells it, quotes included, from the exact
// bytes given.
std::string hash_source(std::span<const unsigned char> bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  // Base64 turns the 32 digest bytes into 4 * ((32 + 2) / 3) = 44 characters; the extra byte is
  // for the terminator EVP_EncodeBlock writes.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// Compares in both directions: the loop shows that each built file is embedded with the right
// bytes, and the comparison of the two sets shows that the table has no entry without a built
// file.
TEST(UiAssets, EveryBuiltFileDecodesBackToItsBytes) {
  const EmbeddedAssets table = embedded();
  std::set<std::string> built;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (!entry.is_regular_file()) continue;
    // Table paths start with a slash and use forward slashes, which generic_string() gives on
    // every platform.
    const std::string path = "/" + fs::relative(entry.path(), kDist).generic_string();
    built.insert(path);
    const Asset* asset = find(table, path);
    ASSERT_NE(asset, nullptr) << path << " is not embedded";
    auto plain = decode(*asset);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(*plain, read_file(entry.path())) << path;
  }
  std::set<std::string> embedded_paths;
  for (const Asset& asset : table.assets) embedded_paths.insert(std::string(asset.path));
  EXPECT_EQ(embedded_paths, built);
  EXPECT_TRUE(built.contains("/index.html"));
  EXPECT_TRUE(built.contains("/src/overlay/index.html"));
}

TEST(UiAssets, TableIsSortedSoLookupsFindEveryPath) {
  const EmbeddedAssets table = embedded();
  for (std::size_t i = 1; i < table.assets.size(); ++i) {
    // Strictly less, so a path listed twice fails as well as one out of order.
    EXPECT_LT(table.assets[i - 1].path, table.assets[i].path);
  }
  EXPECT_EQ(find(table, "/nowhere.js"), nullptr);
  // Lookups are exact: without the leading slash the path is a different one.
  EXPECT_EQ(find(table, "index.html"), nullptr);
  EXPECT_EQ(find(table, ""), nullptr);
}

TEST(UiAssets, ScriptHashesAreTheDigestsOfThePlainScriptsInPathOrder) {
  const EmbeddedAssets table = embedded();
  std::vector<std::string> expected;
  std::vector<std::string> names;
  // Walking the table gives path order, the order the hashes must have, so the two lists can be
  // compared element by element.
  for (const Asset& asset : table.assets) {
    if (!asset.path.ends_with(".js")) continue;
    auto plain = decode(asset);
    ASSERT_TRUE(plain.has_value());
    expected.push_back(hash_source(*plain));
    names.push_back(fs::path(asset.path).filename().string());
  }
  // The two pages' entries, the shared chunk, and the chunks loaded later
  // (sections, screens, languages, the catalogue): every one is pinned.
  for (const std::string prefix : {"main-", "overlay-", "notices-", "locale-de-", "catalog-", "GeneralPage-"}) {
    // Exactly one match: zero means the chunk is gone or renamed, two that the prefix no longer
    // singles it out.
    EXPECT_EQ(std::ranges::count_if(names, [&](const std::string& n) { return n.starts_with(prefix); }), 1) << prefix;
  }
  std::vector<std::string> actual(table.script_hashes.begin(), table.script_hashes.end());
  EXPECT_EQ(actual, expected);
  // 8 characters for the opening quote and "sha256-", 44 of base64 and the closing quote make 53.
  for (const auto& hash : actual) EXPECT_EQ(hash.size(), 53u) << hash;
}

TEST(UiAssets, StyleHashCoversTheOverlayPagesInlineStyleSheet) {
  const EmbeddedAssets table = embedded();
  auto page = decode(*find(table, "/src/overlay/index.html"));
  ASSERT_TRUE(page.has_value());
  const std::string html(page->begin(), page->end());
  std::smatch m;
  // The capture is the text between the tags with its whitespace untouched, because a browser
  // hashes exactly that text.
  ASSERT_TRUE(std::regex_search(html, m, std::regex("<style>([^<]*)</style>")));
  const std::string css = m[1].str();
  ASSERT_EQ(table.style_hashes.size(), 1u);
  EXPECT_EQ(table.style_hashes[0],
            hash_source({reinterpret_cast<const unsigned char*>(css.data()), css.size()}));
}

TEST(UiAssets, BackgroundsAreTheMainStyleSheetsThemeColours) {
  const EmbeddedAssets table = embedded();
  std::string css;
  for (const Asset& asset : table.assets) {
    if (!asset.path.ends_with(".css") || !asset.path.starts_with("/assets/main-")) continue;
    auto plain = decode(asset);
    ASSERT_TRUE(plain.has_value());
    css.assign(plain->begin(), plain->end());
  }
  ASSERT_FALSE(css.empty());
  // Reads a custom property written as six lowercase hex digits, so "#1a2b3c" becomes 0x1a2b3c,
  // the 0xRRGGBB form of the table.
  const auto token = [&](const std::string& name) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(css, m, std::regex("--" + name + ":\\s*#([0-9a-f]{6})"))) << name;
    return static_cast<std::uint32_t>(std::stoul(m[1].str(), nullptr, 16));
  };
  EXPECT_EQ(table.background.light, token("light-color-background"));
  EXPECT_EQ(table.background.dark, token("dark-color-background"));
  // Both fields default to 0, so this also catches a background that was never filled in.
  EXPECT_NE(table.background.light, table.background.dark);
}

TEST(UiAssets, DamagedOrMislabelledStreamsAreRefused) {
  const EmbeddedAssets table = embedded();
  const Asset* page = find(table, "/index.html");
  ASSERT_NE(page, nullptr);

  std::vector<unsigned char> damaged(page->stored.begin(), page->stored.end());
  // Half a stream leaves the decoder waiting for more input, which counts as a failure.
  damaged.resize(damaged.size() / 2);
  EXPECT_FALSE(decode(Asset{page->path, damaged, page->plain_size}).has_value());

  // Both wrong sizes get past the decoder and fail on the length. For a 100-byte page, a recorded
  // 99 gives a 100-byte buffer that the page just fits, and 100 is not 99; a recorded 101 leaves
  // room to spare, and 100 is not 101.
  auto shorter = decode(Asset{page->path, page->stored, page->plain_size - 1});
  ASSERT_FALSE(shorter.has_value());
  auto longer = decode(Asset{page->path, page->stored, page->plain_size + 1});
  ASSERT_FALSE(longer.has_value());
  // The message has to name the asset, so a failure can be traced to its file.
  EXPECT_NE(longer.error().find("/index.html"), std::string::npos);
}

}  // namespace
}  // namespace vumo::ui_assets
