// Putting one file of a model-hub repository on the local disk, with the
// policy around the hub client: up to four attempts (4 parallel streams, then
// 1, 1, 1) with a 2, 4, 8 s back-off, a stall watchdog per attempt, prompt
// reaction to the download's cancellation, and, when every hub attempt has
// failed, the model host's mirrors, whose files land in the models folder
// and are verified against their SHA-256.
//
//   HubDownloader hub(options);
//   auto done = hub.download(request, cancel);   // true: on disk, false: cancelled
//
// A cancelled download always ends with `false`, never with an error: the
// download's token is checked before an attempt's outcome is classified.
//
// Threading: `download` blocks the calling thread. Each attempt runs the hub
// transfer and its watchdog on threads of their own; a transfer that does not
// end within the grace period after its attempt was cancelled is left to
// finish on its thread, which the downloader joins when it is destroyed.
// Several downloads may run on one downloader at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/events/event_sink.h"
#include "base/sync/cancel.h"
#include "base/sync/clock.h"
#include "hub-client/src/api/hub_api.h"
#include "managers/model/download/download.h"

namespace vumo::model {

// Concurrent chunk streams per hub attempt; its length is the number of attempts.
inline constexpr std::array<std::size_t, 4> HUB_ATTEMPT_STREAMS{4, 1, 1, 1};
inline constexpr std::uint64_t kHubChunkSize = 10'000'000;

// One fallback location of a file on the model host.
struct MirrorSource {
  std::string url;
  std::string sha256;  // lower-case hexadecimal
  std::uint64_t size = 0;
  bool operator==(const MirrorSource&) const = default;
};

struct HubDownloadRequest {
  std::optional<std::uint64_t> total_override;  // the total of every progress event when set
  std::string model_id;                         // carried by the progress events
  std::uint64_t bytes_before = 0;               // counted as done before this file
  std::vector<MirrorSource> mirrors;            // tried in order after the hub attempts
  std::string label;                            // names the download in log lines
  std::string repo_id;
  std::string revision;
  std::string filename;
  // The file's known SHA-256: a file the hub delivers is checked against it
  // too (a mismatch removes it and goes on with the mirrors).
  std::optional<std::string> sha256;
};

// The one mirror of a file: "<base>/<repo_id>/<revision>/<filename>".
std::vector<MirrorSource> mirror_urls(std::string_view base_url, std::string_view repo_id, std::string_view revision,
                                      std::string_view filename, std::string_view sha256, std::uint64_t size);

struct HubDownloadOptions {
  std::filesystem::path models_dir;  // where mirror downloads land
  EventSink* events = nullptr;       // progress events; dropped when null
  // Progress pacing, the watchdog and the grace period run on this clock.
  Clock* clock = &SystemClock::instance();
  // The back-off between attempts; returns false when `cancel` ended it.
  // Sleeps on `clock` when empty.
  std::function<bool(Clock::duration, const CancelToken&)> backoff_sleep;
  Clock::duration watchdog_period = std::chrono::seconds(1);
  Clock::duration stall_limit = std::chrono::seconds(60);
  Clock::duration grace = std::chrono::seconds(5);
  // The hub client's configuration before this policy's settings are
  // applied; `HubApiBuilder::from_env` when empty.
  std::function<std::expected<hub::HubApiBuilder, hub::HubError>()> hub_builder;
  // One hub transfer; `HubApi::download` when empty.
  using Transfer = std::function<std::expected<std::filesystem::path, hub::HubError>(
      const hub::HubApi&, const hub::HubRepo&, std::string_view, std::shared_ptr<hub::HubProgressReporter>,
      const CancelToken&)>;
  Transfer transfer;
  DownloadLimits mirror_limits{};  // of the mirror downloads
};

class HubDownloader {
 public:
  explicit HubDownloader(HubDownloadOptions options);
  ~HubDownloader();
  HubDownloader(const HubDownloader&) = delete;
  HubDownloader& operator=(const HubDownloader&) = delete;

  // True when the file is now in the hub cache or (from a mirror) in the
  // models folder; false when `cancel` stopped it. Errors:
  // "Failed to init Hugging Face API: <error>",
  // "Hugging Face download failed after <n> attempt(s): <last error>",
  // "Download failed from Hugging Face (<last hub error>) and <k> mirror(s)".
  std::expected<bool, std::string> download(const HubDownloadRequest& request, const CancelToken& cancel);

  const HubDownloadOptions& options() const { return options_; }

 private:
  std::expected<bool, std::string> try_mirrors(const HubDownloadRequest& request, const CancelToken& cancel,
                                               const std::string& hub_error);
  void keep_running(std::jthread thread);

  HubDownloadOptions options_;
  std::mutex leftovers_mutex_;
  std::vector<std::jthread> leftovers_;  // transfers abandoned after their grace period
};

}  // namespace vumo::model
