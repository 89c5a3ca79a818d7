/*
 * Computes SHA-256 through OpenSSL's EVP interface, for bytes in memory, bytes that arrive in
 * pieces, or a whole file. Failures are not reported at once but kept in the state's ok flag:
 * after a failed start or update, later updates do nothing and hex() returns an empty string. The
 * file version feeds update() from read_some() until that returns 0.
 */
#include "base/file/digest.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/file/file.h"

namespace vumo::file {

namespace {

std::string to_hex(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte comes first: 0x3f gives "3f".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  bool ok = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ok = state_->ctx && EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) == 1;
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const unsigned char> bytes) {
  if (state_->ok && !bytes.empty())
    state_->ok = EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) == 1;
}

std::string Sha256::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // A digest the library could not compute matches no published one.
  if (!state_->ok || EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &len) != 1) return "";
  // The context is finalised now, so clearing ok turns a later update() into a no-op and makes a
  // second hex() return an empty string.
  state_->ok = false;
  return to_hex(digest.data(), len);
}

std::string sha256_hex(std::span<const unsigned char> bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex();
}

std::expected<std::string, int> sha256_hex_of_file(const std::filesystem::path& path) {
  auto fd = open(path, OpenFor::Read);
  if (!fd) return std::unexpected(fd.error().code);
  Sha256 digest;
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    auto n = read_some(fd->get(), buffer);
    if (!n) return std::unexpected(n.error().code);
    if (*n == 0) break;
    digest.update(std::span(buffer.data(), *n));
  }
  std::string hex = digest.hex();
  // A computed digest has 64 digits, so an empty one means that OpenSSL failed. That leaves no
  // errno to pass on, and ENOMEM stands for it.
  if (hex.empty()) return std::unexpected(ENOMEM);
  return hex;
}

}  // namespace vumo::file
