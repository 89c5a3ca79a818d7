#include "base/file/digest.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

#include "base/file/file.h"

namespace vumo::file {

std::expected<std::string, int> sha256_hex_of_file(const std::filesystem::path& path) {
  auto fd = open(path, OpenFor::Read);
  if (!fd) return std::unexpected(fd.error().code);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::unexpected(ENOMEM);
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    auto n = read_some(fd->get(), buffer);
    if (!n) return std::unexpected(n.error().code);
    if (*n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), *n) != 1) return std::unexpected(ENOMEM);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) return std::unexpected(ENOMEM);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace vumo::file
