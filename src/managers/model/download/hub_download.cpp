/*
 * Brings one file to disk by running each hub attempt as a race between a transfer thread and the
 * attempt's cancellation, then sorting the end into success, cancellation, stall or failure.
 * Tokens carry the control: the caller's token is the parent of the attempt's, and that one is the
 * parent of the watchdog's stop token, so a stall ends one attempt while a cancel ends the whole
 * download. The transfer thread answers through a shared slot that may outlive its attempt. When
 * the attempts are used up, the mirrors are tried in order, each writing a partial file that is
 * renamed once complete.
 */
#include "managers/model/download/hub_download.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/sync/thread.h"
#include "managers/model/download/hub_progress.h"
#include "managers/model/download/verify.h"
#include "managers/model/model_fs.h"

namespace vumo::model {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kAttempts = HUB_ATTEMPT_STREAMS.size();

// Takes the place of a null event sink, so the download code can emit without testing the pointer
// each time.
class NullSink final : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

// Truncates toward zero: 1500 ms gives "1".
std::string whole_seconds(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Blocks until `token` is cancelled (no deadline: the attempt's watchdog
// bounds how long that takes).
void wait_cancelled(const CancelToken& token) {
  while (!token.wait_for(std::chrono::hours(1))) {
  }
}

// What the transfer thread hands back.
struct TransferSlot {
  // Guards `result`, which the transfer thread writes and the downloading thread moves out.
  std::mutex mutex;
  std::optional<std::expected<fs::path, hub::HubError>> result;
  // Serves as a one-shot "transfer ended" event, not as a request to stop; a token is used so that
  // it can end a clock sleep and trigger a callback.
  CancelToken done;
};

enum class Outcome { Success, Abandoned, Failed };

// Checks a file the hub delivered against its known digest. The blob's name
// is its etag; when that is the expected digest the hub client has already
// verified the content. A mismatching file leaves the cache.
std::expected<void, std::string> verify_hub_file(const fs::path& snapshot_path, const HubDownloadRequest& request,
                                                 EventSink& sink) {
  // Without a known digest there is nothing to compare, so the delivered file is accepted.
  if (!request.sha256) return {};
  std::error_code ec;
  // The snapshot path is normally a link into the cache's blobs; resolving it yields the blob
  // whose file name can be compared with the digest.
  const fs::path blob = fs::canonical(snapshot_path, ec);
  if (ec) return std::unexpected(io_error_text(ec));
  if (blob.filename().string() == *request.sha256) return {};

  const ProgressContext context{request.total_override, request.model_id, request.bytes_before};
  const Reporter reporter(sink, context);
  reporter(DownloadEvent::verification_started());
  auto checked = verify_download(blob, request.model_id, request.sha256);
  if (!checked) {
    // verify_download removed the content file; its link goes too, so the
    // cache never offers a file that failed its check.
    fs::remove(snapshot_path, ec);
    return checked;
  }
  reporter(DownloadEvent::verification_completed());
  return {};
}

}  // namespace

// The parts are joined with "/" exactly as given, so a base URL that ended in a slash would
// produce a doubled one.
std::vector<MirrorSource> mirror_urls(std::string_view base_url, std::string_view repo_id, std::string_view revision,
                                      std::string_view filename, std::string_view sha256, std::uint64_t size) {
  return {MirrorSource{fmt::format("{}/{}/{}/{}", base_url, repo_id, revision, filename), std::string(sha256), size}};
}

// Fills every empty hook here, so that `download` can call the builder, the back-off and the
// transfer without checking them first.
HubDownloader::HubDownloader(HubDownloadOptions options) : options_(std::move(options)) {
  if (!options_.events) {
    // Static because `options_` keeps only a pointer; the sink has no state, so all downloaders
    // can share it.
    static NullSink null_sink;
    options_.events = &null_sink;
  }
  if (!options_.clock) options_.clock = &SystemClock::instance();
  if (!options_.backoff_sleep) {
    // The pointer is copied into the lambda, so the stored function refers to the clock itself and
    // not to this object.
    Clock* clock = options_.clock;
    options_.backoff_sleep = [clock](Clock::duration d, const CancelToken& cancel) { return clock->sleep_for(d, cancel); };
  }
  if (!options_.hub_builder) options_.hub_builder = [] { return hub::HubApiBuilder::from_env(); };
  if (!options_.transfer) {
    options_.transfer = [](const hub::HubApi& api, const hub::HubRepo& repo, std::string_view file,
                           std::shared_ptr<hub::HubProgressReporter> progress, const CancelToken& cancel) {
      return api.download(repo, file, std::move(progress), cancel);
    };
  }
}

HubDownloader::~HubDownloader() {
  std::vector<std::jthread> leftovers;
  {
    // The list is swapped out under the lock and joined outside it, so the mutex is not held while
    // a slow request winds down. The abandoned transfers still use the event sink and the clock
    // through pointers, so both must outlive this destructor.
    std::lock_guard lock(leftovers_mutex_);
    leftovers.swap(leftovers_);
  }
  // Their tokens are cancelled; each ends as soon as its request notices.
  for (auto& t : leftovers)
    if (t.joinable()) t.join();
}

// Takes ownership of a transfer that outstayed its grace period. The thread stays in the list
// until the destructor joins it, even if it ends earlier.
void HubDownloader::keep_running(std::jthread thread) {
  std::lock_guard lock(leftovers_mutex_);
  leftovers_.push_back(std::move(thread));
}

std::expected<bool, std::string> HubDownloader::download(const HubDownloadRequest& request,
                                                         const CancelToken& cancel) {
  const std::string& label = request.label;
  log::info(kLogTarget, "Downloading {} from {}@{} ({})", label, request.repo_id, request.revision, request.filename);

  // The last failure as the user reads it (the errors' display texts) and
  // as the log records it (their debug forms, with the HTTP client's kind).
  std::string last_error;
  std::string last_detail;
  // Declared outside the loop because the final messages report it: a `break` skips the increment,
  // so a stall that ends the loop on the second attempt is reported as 2 attempts.
  std::size_t n = 1;
  for (;; ++n) {
    const std::size_t streams = HUB_ATTEMPT_STREAMS[n - 1];
    log::info(kLogTarget, "HF download attempt {}/{} for {} using {} concurrent stream(s)", n, kAttempts, label,
              streams);

    auto builder = options_.hub_builder();
    // A client that cannot be set up ends the download at once, without a retry and without trying
    // the mirrors.
    if (!builder) return std::unexpected("Failed to init Hugging Face API: " + builder.error().display());
    // Hub requests never carry a token read from the cache's token file.
    builder->with_token(std::nullopt)
        .with_max_streams(streams)
        .with_chunk_size(kHubChunkSize)
        .with_parallel_failures(0)
        .with_max_retries(0)
        .with_progress(false);
    auto api = builder->build();
    if (!api) return std::unexpected("Failed to init Hugging Face API: " + api.error().display());

    // Each attempt gets new counters and a new idle time, so a stall in one attempt does not count
    // against the next. Ownership is shared because an abandoned transfer may go on reporting
    // after this iteration.
    auto progress = std::make_shared<HubProgress>(
        *options_.events, ProgressContext{request.total_override, request.model_id, request.bytes_before},
        *options_.clock);
    // Cancelling the child leaves `cancel` untouched; that is how a stall is later told apart from
    // the user's cancellation.
    const CancelToken attempt = cancel.child();
    const CancelToken watchdog_stop = attempt.child();

    // May capture `this` because the thread is joined before the iteration goes on, unlike the
    // transfer thread.
    std::jthread watchdog = spawn_named("hub-watchdog", [this, progress, attempt, watchdog_stop] {
      run_stall_watchdog(*progress, attempt, watchdog_stop, *options_.clock, options_.watchdog_period,
                         options_.stall_limit);
    });

    // Shared with the transfer thread, which may write its result after `download` has returned.
    // For the same reason that thread's lambda owns copies of everything it uses and captures
    // neither `this` nor the request.
    auto slot = std::make_shared<TransferSlot>();
    std::jthread transfer = spawn_named(
        "hub-transfer", [transfer_fn = options_.transfer, api = std::move(*api),
                         repo = hub::HubRepo{request.repo_id, request.revision}, file = request.filename, progress,
                         attempt, slot] {
          auto result = transfer_fn(api, repo, file, progress, attempt);
          {
            std::lock_guard lock(slot->mutex);
            slot->result = std::move(result);
          }
          // Signalled only after the result is stored, so whoever sees `done` finds the slot
          // filled.
          slot->done.cancel();
        });

    // The race: the transfer's end against the attempt's cancellation; a
    // cancelled attempt gets a grace period to bring its transfer home.
    {
      // A token of its own joins the two events into one wait; cancelling it affects neither the
      // attempt nor the transfer.
      const CancelToken race;
      auto on_attempt = attempt.on_cancel([race] { race.cancel(); });
      auto on_done = slot->done.on_cancel([race] { race.cancel(); });
      wait_cancelled(race);
    }
    bool abandoned = false;
    // The sleep returns true when the full grace period passed and false when `done` cut it short,
    // so true means the transfer is still running.
    if (!slot->done.is_cancelled()) abandoned = options_.clock->sleep_for(options_.grace, slot->done);
    // Looks once more, so a transfer that ended just as the grace period ran out is joined and its
    // result used.
    abandoned = abandoned && !slot->done.is_cancelled();

    // The watchdog must be told to stop before the join; otherwise, after a normal transfer, it
    // would keep sleeping and checking until it saw a stall.
    watchdog_stop.cancel();
    watchdog.join();
    if (abandoned) {
      keep_running(std::move(transfer));
    } else {
      transfer.join();
    }

    // Stays empty for an abandoned transfer, whose thread may still write to the slot later.
    std::optional<std::expected<fs::path, hub::HubError>> result;
    if (!abandoned) {
      std::lock_guard lock(slot->mutex);
      result = std::move(slot->result);
    }

    if (result && result->has_value()) {
      auto verified = verify_hub_file(**result, request, *options_.events);
      if (verified) return true;
      // The hub serves the same bytes on every attempt: go to the mirrors.
      last_error = last_detail = verified.error();
      break;
    }
    // A cancelled download ends as cancelled, whatever the transfer said.
    if (cancel.is_cancelled()) {
      log::info(kLogTarget, "HF download cancelled for: {}", label);
      return false;
    }
    if (abandoned) {
      last_error = last_detail =
          fmt::format("transfer stalled: no progress for {}s", whole_seconds(options_.stall_limit));
      // A stall with 4 streams is worth another try with 1. A stall with a single stream has no
      // gentler setting left, so the loop ends early: a stall on attempt 1 retries, one on attempt
      // 2 goes on to the mirrors.
      if (streams == 1 || n == kAttempts) break;
    } else {
      last_error = result ? result->error().display() : std::string("Join: the transfer ended without a result");
      last_detail = result ? result->error().debug() : std::string("Join(\"the transfer ended without a result\")");
      if (n == kAttempts) break;
    }

    // Doubles with each attempt: n = 1, 2, 3 gives 2, 4, 8 s. The last attempt has left the loop
    // by now, so n is at most 3 and the index below stays within the four entries.
    const auto delay = std::chrono::seconds(1LL << n);
    const std::size_t next = HUB_ATTEMPT_STREAMS[n];
    if (abandoned) {
      log::warn(kLogTarget,
                "HF download attempt {}/{} stalled for {} using {} concurrent stream(s); retrying with {} stream(s) "
                "in {}s",
                n, kAttempts, label, streams, next, delay.count());
    } else {
      log::warn(kLogTarget,
                "HF download attempt {}/{} failed for {} using {} concurrent stream(s): {}; retrying with {} "
                "stream(s) in {}s",
                n, kAttempts, label, streams, last_detail, next, delay.count());
    }
    // The token is tested as well because the cancel can arrive just as the sleep runs its full
    // time.
    if (!options_.backoff_sleep(delay, cancel) || cancel.is_cancelled()) {
      log::info(kLogTarget, "HF download cancelled for: {}", label);
      return false;
    }
  }

  log::error(kLogTarget, "HF download failed for {} after {} attempt(s): {}", label, n, last_detail);
  if (request.mirrors.empty())
    return std::unexpected(fmt::format("Hugging Face download failed after {} attempt(s): {}", n, last_error));
  return try_mirrors(request, cancel, last_error);
}

// Tries the mirrors in order until one delivers. A failure moves on to the next mirror, while a
// cancellation ends the whole search with `false`.
std::expected<bool, std::string> HubDownloader::try_mirrors(const HubDownloadRequest& request,
                                                            const CancelToken& cancel, const std::string& hub_error) {
  const std::string& label = request.label;
  for (const auto& mirror : request.mirrors) {
    if (cancel.is_cancelled()) {
      log::info(kLogTarget, "Mirror download cancelled for: {}", label);
      return false;
    }
    log::info(kLogTarget, "Falling back to mirror for {}: {}", label, mirror.url);
    // Has three outcomes: true when the file is in place, false when cancelled, and an error that
    // sends the loop to the next mirror.
    auto attempt = [&]() -> std::expected<bool, std::string> {
      std::error_code ec;
      fs::create_directories(options_.models_dir, ec);
      if (ec) return std::unexpected(io_error_text(ec));
      auto final_path = join_model_file(options_.models_dir, request.filename);
      if (!final_path) return std::unexpected("the file name leaves the models folder: " + request.filename);
      // `symlink_status` does not follow links, so a link already at the final path counts as
      // present whatever it points to, and nothing is downloaded.
      if (fs::exists(fs::symlink_status(*final_path, ec))) return true;
      // Placed beside the final path, so the rename stays within one folder. The file name may
      // contain subfolders: "a/b.bin" becomes "a/b.bin.partial", and creating the parent makes "a"
      // for both paths.
      const fs::path partial = options_.models_dir / (request.filename + ".partial");
      fs::create_directories(partial.parent_path(), ec);
      if (ec) return std::unexpected(io_error_text(ec));

      auto outcome =
          download_file({mirror.url, partial, mirror.size, mirror.sha256},
                        ProgressContext{request.total_override, request.model_id, request.bytes_before},
                        *options_.events, cancel, options_.mirror_limits);
      // Cancellation is tested before the error, so a transfer that broke off because of the
      // cancel is not reported as a failed mirror. The partial file is not renamed in this case.
      if (cancel.is_cancelled() || (outcome && outcome->cancelled)) return false;
      if (!outcome) return std::unexpected(outcome.error());
      // Reached only after `download_file` succeeded with the mirror's size and digest, so an
      // unfinished file does not appear under the final name.
      fs::rename(partial, *final_path, ec);
      if (ec) return std::unexpected(io_error_text(ec));
      log::info(kLogTarget, "Mirror download of {} completed and verified ({})", request.filename,
                final_path->string());
      return true;
    };
    auto result = attempt();
    if (result && !*result) {
      log::info(kLogTarget, "Mirror download cancelled for: {}", label);
      return false;
    }
    if (result) return true;
    log::warn(kLogTarget, "Mirror download failed for {} from {}: {}", label, mirror.url, result.error());
  }
  // Carries the hub's last error and the number of mirrors; each mirror's own error appears only
  // in the log.
  return std::unexpected(
      fmt::format("Download failed from Hugging Face ({}) and {} mirror(s)", hub_error, request.mirrors.size()));
}

}  // namespace vumo::model
