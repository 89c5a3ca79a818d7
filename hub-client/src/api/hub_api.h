// The hub client: fetches single files of model-hub repositories into the
// hub cache (layout in ../cache.h).
//
//   auto api = HubApiBuilder::from_env()->with_token(std::nullopt).with_max_streams(4).build();
//   auto path = api->download({"owner/name", "main"}, "model.gguf", progress, cancel);
//   // path: <cache>/models--owner--name/snapshots/<commit>/model.gguf
//
// A download asks the hub what it serves (commit, content name, size), takes
// the per-blob lock, transfers the bytes in parallel ranged requests into
// blobs/<etag>.sync.part (resuming from the trailer an earlier attempt left),
// verifies a large file against its SHA-256, moves it to blobs/<etag> and links
// it under the snapshot folder. Retries and fallbacks belong to the caller.
// A failed transfer keeps its temporary file for the next attempt, except
// when the disk or the quota is full: then it is removed.
//
// Hub answers are checked before they become paths: a commit must be 40
// hexadecimal digits and an etag a plain name of [A-Za-z0-9._-]; anything else
// fails with `InvalidHeader`.
//
// Threading: a `HubApi` is immutable after `build` and may be shared by
// threads. `download` blocks the calling thread; the parallel transfer runs
// up to `max_streams` worker threads of its own and joins them before it
// returns. The cancellation token may be cancelled from any thread: waiting
// steps (lock pauses, the transfer) then end with `Cancelled`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/http/client.h"
#include "base/sync/cancel.h"
#include "hub-client/src/cache.h"
#include "hub-client/src/hub_error.h"
#include "hub-client/src/progress.h"

namespace vumo::hub {

inline constexpr std::string_view kHubLogTarget = "hub_client";
inline constexpr std::string_view kDefaultEndpoint = "https://huggingface.co";
inline constexpr std::string_view kUserAgent = "unknown/None; hub-client/0.5.0; curl/unknown";

struct HubFileMetadata {
  std::string commit_hash;
  std::string etag;
  std::uint64_t size = 0;
};

class HubApi;

class HubApiBuilder {
 public:
  // Cache root from the environment (HF_HOME), token from the token file
  // beside it, endpoint from HF_ENDPOINT. Fails when no cache root exists.
  static std::expected<HubApiBuilder, HubError> from_env();
  // The same with an explicit cache root.
  explicit HubApiBuilder(HubCache cache);

  HubApiBuilder& with_token(std::optional<std::string> token);
  HubApiBuilder& with_endpoint(std::string endpoint);
  HubApiBuilder& with_chunk_size(std::optional<std::uint64_t> size);
  // Ranged requests in flight at once; 0 counts as 1.
  HubApiBuilder& with_max_streams(std::size_t n);
  HubApiBuilder& with_parallel_failures(std::size_t n);
  HubApiBuilder& with_max_retries(std::size_t n);
  HubApiBuilder& with_progress(bool on);
  // Pause between two tries of the blob lock (1 s); tests shorten it.
  HubApiBuilder& with_lock_retry_delay(std::chrono::milliseconds d);

  const std::optional<std::string>& token() const { return token_; }

  std::expected<HubApi, HubError> build() const;

 private:
  HubCache cache_;
  std::optional<std::string> token_;
  std::string endpoint_;
  std::optional<std::uint64_t> chunk_size_ = 10'000'000;
  std::size_t max_streams_ = 1;
  std::size_t parallel_failures_ = 0;
  std::size_t max_retries_ = 0;
  bool progress_ = true;
  std::chrono::milliseconds lock_retry_delay_{1000};
};

class HubApi {
 public:
  const std::string& endpoint() const { return endpoint_; }
  const HubCache& cache() const { return cache_; }
  std::optional<std::uint64_t> chunk_size() const { return chunk_size_; }
  std::size_t max_streams() const { return max_streams_; }
  std::size_t parallel_failures() const { return parallel_failures_; }
  std::size_t max_retries() const { return max_retries_; }
  bool progress() const { return progress_; }
  const http::Client& client() const { return client_; }
  const http::Client& metadata_client() const { return metadata_client_; }

  // "{endpoint}/{repo path}/resolve/{revision, '/' as %2F}/{file}"
  std::string file_url(const HubRepo& repo, std::string_view file) const;

  // What the hub serves at `url` (one ranged request, maybe one redirect).
  // Ends with `Cancelled` as soon as `cancel` is cancelled.
  std::expected<HubFileMetadata, HubError> metadata(const std::string& url,
                                                    const CancelToken& cancel = CancelToken()) const;

  // Fetches `file` of `repo` into the cache; returns its snapshot path.
  // `progress` may be null (nothing is reported).
  std::expected<std::filesystem::path, HubError> download(const HubRepo& repo, std::string_view file,
                                                          std::shared_ptr<HubProgressReporter> progress,
                                                          const CancelToken& cancel) const;

  // Moves the bytes of one file into `temp_path` in ranged chunks, resuming
  // from the trailer; returns `temp_path`, exactly `length` bytes long.
  std::expected<std::filesystem::path, HubError> transfer(const std::filesystem::path& temp_path,
                                                          std::shared_ptr<HubProgressReporter> progress,
                                                          const std::string& url, std::string_view file_name,
                                                          const CancelToken& cancel, std::uint64_t length) const;

  // One plain request written front to back; used when ranges are refused.
  std::expected<std::filesystem::path, HubError> transfer_sequential(
      const std::filesystem::path& temp_path, std::shared_ptr<HubProgressReporter> progress, const std::string& url,
      std::string_view file_name, const CancelToken& cancel, std::uint64_t length) const;

  // One ranged request for [start, end] written at `start` of `temp_path`.
  // `abort` stops it (the transfer's way of dropping a chunk).
  std::expected<std::pair<std::uint64_t, std::uint64_t>, HubError> fetch_range(
      const std::string& url, const std::filesystem::path& temp_path, std::uint64_t start, std::uint64_t end,
      HubProgressReporter& progress, const CancelToken& abort) const;

 private:
  friend class HubApiBuilder;
  HubApi(HubCache cache, http::Client client, http::Client metadata_client)
      : cache_(std::move(cache)), client_(std::move(client)), metadata_client_(std::move(metadata_client)) {}

  std::optional<std::uint64_t> chunk_size_;
  std::string endpoint_;
  HubCache cache_;
  http::Client client_;
  http::Client metadata_client_;
  std::size_t max_streams_ = 1;
  std::size_t parallel_failures_ = 0;
  std::size_t max_retries_ = 0;
  bool progress_ = true;
  std::chrono::milliseconds lock_retry_delay_{1000};
};

// Back-off before retry number `retries_made` + 1 of a chunk, in ms:
// min(300 + i * i + J, 10000) with J drawn from 0..500.
std::uint64_t chunk_retry_delay(std::uint64_t retries_made);

// The redirect policy of metadata requests: follow within the origin, hand
// a redirect to another origin back, fail past ten URLs.
http::RedirectPolicy metadata_redirect_policy();

// The hub's error for a request that failed before an answer (a RequestError
// with the transfer's kind of failure).
HubError request_error(const http::Error& e);

// A commit id from the hub: exactly 40 hexadecimal digits.
bool is_valid_commit(std::string_view s);
// An etag from the hub that can name a file: [A-Za-z0-9._-]+, not "." or "..".
bool is_valid_etag(std::string_view s);


}  // namespace vumo::hub
