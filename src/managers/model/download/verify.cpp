#include "managers/model/download/verify.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <future>
#include <memory>
#include <vector>

#include "base/log/log.h"
#include "hub-client/src/hub_error.h"

namespace vumo::model {

std::expected<std::string, int> sha256_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buffer(65536, 0);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

std::expected<void, std::string> verify_download(const std::filesystem::path& path, std::string_view model_id,
                                                 const std::optional<std::string>& expected_sha256) {
  if (!expected_sha256) return {};
  auto actual = sha256_file(path);
  if (!actual) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return std::unexpected(fmt::format("Failed to verify download for model {}: {}. Please retry.", model_id,
                                       hub::os_error_text(actual.error())));
  }
  if (*actual == *expected_sha256) {
    log::info(kDownloadLogTarget, "SHA256 verified for model {}", model_id);
    return {};
  }
  log::warn(kDownloadLogTarget, "SHA256 mismatch for model {}: expected {}, got {}", model_id, *expected_sha256,
            *actual);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return std::unexpected(
      fmt::format("Download verification failed for model {}: file is corrupt. Please retry.", model_id));
}

std::expected<void, std::string> run_download_verification(const std::filesystem::path& path,
                                                           const std::optional<std::string>& expected_sha256,
                                                           const Reporter& reporter) {
  reporter(DownloadEvent::verification_started());
  std::expected<void, std::string> result;
  try {
    // The check owns copies of its inputs, like any blocking task.
    result = std::async(std::launch::async, [path, model_id = reporter.model_id(), expected_sha256] {
               return verify_download(path, model_id, expected_sha256);
             }).get();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("SHA256 task panicked: {}", e.what()));
  }
  if (!result) return result;
  reporter(DownloadEvent::verification_completed());
  return {};
}

}  // namespace vumo::model
