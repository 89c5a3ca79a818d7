// The SHA-256 digest of a file's content, for checking downloads and model
// files against the digest they were published with.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace vumo::file {

// SHA-256 of the file at `path` as 64 lower-case hexadecimal digits, read in
// 1 MiB pieces; the errno of a failed open or read otherwise. Blocks for the
// whole read.
std::expected<std::string, int> sha256_hex_of_file(const std::filesystem::path& path);

// SHA-256 of bytes that arrive in pieces.
//
//   Sha256 digest;
//   digest.update(piece); ...
//   std::string hex = digest.hex();
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const unsigned char> bytes);
  // The digest of everything given so far, as 64 lower-case hexadecimal
  // digits. Ends the digest: call it once.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const unsigned char> bytes);

}  // namespace vumo::file
