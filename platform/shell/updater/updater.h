// Updates of the installed program.
//
//   Updater updater(config);
//   auto offer = updater.check();            // a newer version, none, or why not
//   if (offer && *offer) updater.download_and_install(**offer, on_progress);
//
// The check reads a JSON manifest from the configured endpoint:
//   {"version": "1.2.0", "notes": "...", "pub_date": "2026-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64>"}}}
// An offer is made only when the manifest's version is newer than the
// running one. The archive (a gzip-compressed tar of the program's folder)
// is downloaded whole, its Ed25519 signature (base64 of the 64 signature
// bytes) checked against the public key built into the program (base64 of
// the 32 key bytes), and only then unpacked next to the installed folder and
// swapped in by rename. A bad signature, a broken download or a failed
// unpack leaves the installed folder as it was.
//
// Blocking; call from a worker thread. Progress callbacks run on that thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.h"

namespace vumo::shell {

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // empty: updates are not configured
  std::string public_key;              // base64 of the raw Ed25519 key
  std::string current_version;
  std::string target = "linux-x86_64";
  std::filesystem::path install_dir;   // the folder the program runs from
  std::uint64_t max_archive_bytes = 1ull << 30;
};

struct Update {
  std::string version;
  std::string notes;
  std::string date;
  std::string url;
  std::string signature;
  json::Value raw;
};

struct DownloadEvent {
  enum class Kind { Started, Progress, Finished } kind;
  std::optional<std::uint64_t> content_length;  // Started
  std::uint64_t chunk_length = 0;               // Progress
};

// The texts of a check without an endpoint.
inline constexpr std::string_view kNotConfigured = "update endpoint not configured";

class Updater {
 public:
  explicit Updater(UpdaterConfig config);

  std::expected<std::optional<Update>, std::string> check() const;
  std::expected<void, std::string> download_and_install(
      const Update& update, const std::function<void(const DownloadEvent&)>& progress) const;

 private:
  UpdaterConfig config_;
};

// Whether version `a` is newer than `b` ("1.10.0" > "1.9.3"; a leading "v"
// is ignored; a pre-release is older than its release). False when either
// is not a version.
bool version_newer(std::string_view a, std::string_view b);

// Ed25519 check of `message` against base64 `signature` and base64 `public_key`.
std::expected<void, std::string> verify_signature(std::string_view message, std::string_view signature,
                                                  std::string_view public_key);

}  // namespace vumo::shell
