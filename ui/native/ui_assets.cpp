/*
 * Finds an embedded file by its path and unpacks it on request. find() returns a pointer into the
 * caller's table, and decode() turns such an entry into a fresh buffer; neither keeps any state.
 */
#include "ui/native/ui_assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace vumo::ui_assets {

const Asset* find(const EmbeddedAssets& table, std::string_view path) {
  // The binary search yields the first path not less than the one asked for, which may be a
  // different, later one, hence the equality test.
  auto it = std::lower_bound(table.assets.begin(), table.assets.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == table.assets.end() || it->path != path) {
    return nullptr;
  }
  return &*it;
}

std::expected<std::vector<unsigned char>, std::string> decode(const Asset& asset) {
  // One byte more than expected, so a stream that decodes to a longer file is
  // told apart from one that fits exactly.
  std::vector<unsigned char> plain(asset.plain_size + 1);
  // Holds the capacity going in and the decoded length coming out.
  std::size_t decoded = plain.size();
  BrotliDecoderResult result = BrotliDecoderDecompress(asset.stored.size(), asset.stored.data(),
                                                       &decoded, plain.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    return std::unexpected("the embedded asset " + std::string(asset.path) + " cannot be decoded (corrupt, or longer than its recorded size)");
  }
  // With a recorded size of 100 the buffer holds 101 bytes: a 101-byte file decodes and is refused
  // here, while a longer one already fails in the decoder.
  if (decoded != asset.plain_size) {
    return std::unexpected("the embedded asset " + std::string(asset.path) + " decodes to " +
                           std::to_string(decoded) + " bytes instead of " +
                           std::to_string(asset.plain_size));
  }
  plain.resize(decoded);
  return plain;
}

}  // namespace vumo::ui_assets
