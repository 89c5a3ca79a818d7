/*
 * Compares a downloaded file's SHA-256 with the expected digest and removes the file when the
 * check fails. `run_download_verification` wraps the blocking check in a worker thread and reports
 * its start and success through the `Reporter`. Failures come back as text meant for the user,
 * with a request to retry.
 */
#include "managers/model/download/verify.h"

#include <future>

#include "base/file/digest.h"
#include "base/log/log.h"
#include "hub-client/src/api/hub_api.h"
#include "hub-client/src/hub_error.h"

namespace vumo::model {

std::expected<std::string, int> sha256_file(const std::filesystem::path& path) { return file::sha256_hex_of_file(path); }

std::expected<void, std::string> verify_download(const std::filesystem::path& path, std::string_view model_id,
                                                 const std::optional<std::string>& expected_sha256) {
  if (!expected_sha256) return {};
  auto actual = sha256_file(path);
  if (!actual) {
    // The `error_code` overload does not throw on a filesystem error, so a failed removal cannot
    // hide the read error being returned.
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
  // `get` blocks until the worker ends and rethrows what it threw. The handler also covers a
  // thread that could not be started, which `std::async` reports by throwing.
  try {
    // The check owns copies of its inputs, like any blocking task.
    result = std::async(std::launch::async, [path, model_id = reporter.model_id(), expected_sha256] {
               return verify_download(path, model_id, expected_sha256);
             }).get();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("SHA256 task panicked: {}", e.what()));
  }
  // A failed check sends no completion event, so a listener that saw the start must learn of the
  // failure from the caller.
  if (!result) return result;
  reporter(DownloadEvent::verification_completed());
  return {};
}

}  // namespace vumo::model
