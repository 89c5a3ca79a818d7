// The web application's files, embedded in the program.
//
// The build compresses every file of the web build into one Brotli stream and
// compiles the lot into a table sorted by path (ui_assets_data.cpp, generated
// by ui/scripts/embed-assets.mjs). The table is constant data: any thread may
// read it at any time. Decoding allocates the plain bytes on request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::ui_assets {

struct Asset {
  std::string_view path;                  // absolute, e.g. "/index.html"
  std::span<const unsigned char> stored;  // one Brotli stream of the whole file
  std::size_t plain_size;                 // length of the file itself
};

// The main page's background colour in each theme (0xRRGGBB).
struct PageBackground {
  std::uint32_t light = 0;
  std::uint32_t dark = 0;
};

struct EmbeddedAssets {
  std::span<const Asset> assets;  // sorted by path
  // Content-security-policy hash sources ("'sha256-<base64>'") of the
  // scripts, in the order of their paths, and of the pages' inline style
  // sheets.
  std::span<const std::string_view> script_hashes;
  std::span<const std::string_view> style_hashes;
  // What a window shows before its page has drawn.
  PageBackground background;
};

// The table compiled into this program.
EmbeddedAssets embedded();

// The entry with exactly this path, or nullptr.
const Asset* find(const EmbeddedAssets& table, std::string_view path);

// The plain bytes of an entry. Fails (with a description) when the stream is
// corrupt or does not decode to exactly `plain_size` bytes.
std::expected<std::vector<unsigned char>, std::string> decode(const Asset& asset);

}  // namespace vumo::ui_assets
