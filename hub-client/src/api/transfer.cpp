// The byte transfer of one hub file: parallel ranged chunks with a resume
// trailer, and the sequential download used when ranges are refused.
//
// Temporary file layout while a transfer runs (read again by the next one):
//   [0, length)          the file's bytes, each at its final offset
//   [length, length + 8) the committed offset, u64 little-endian: every byte
//                        below it has been written and synced to disk
// A successful transfer cuts the trailer off. Chunk bytes are synced before
// their chunk counts as finished, and the trailer is synced after each write,
// so a crash never leaves a trailer that claims bytes the disk does not hold.

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "base/file/file.h"
#include "base/log/log.h"
#include "hub-client/src/api/hub_api.h"

namespace vumo::hub {
namespace {

using Range = std::pair<std::uint64_t, std::uint64_t>;

HubError io_error(const file::Error& e) { return HubError::io_errno(e.code); }

// Writes all of `data` at `offset`. A write that takes no byte is WriteZero.
std::optional<HubError> pwrite_all(int fd, std::string_view data, std::uint64_t offset) {
  auto written = file::write_all_at(fd, data, offset);
  if (written) return std::nullopt;
  if (written.error().ended_early()) return HubError::io_custom("WriteZero", "failed to write whole buffer");
  return io_error(written.error());
}

// Closes explicitly because a destructor could not report a failing close. Callers treat the data
// as durable only when both steps succeed.
std::optional<HubError> sync_and_close(file::FileDescriptor& fd) {
  if (auto synced = file::sync_data(fd.get()); !synced) return io_error(synced.error());
  if (auto closed = fd.close(); !closed) return io_error(closed.error());
  return std::nullopt;
}

// Writes the committed offset into the trailer at `length`.
std::optional<HubError> write_trailer(const std::filesystem::path& path, std::uint64_t length,
                                      std::uint64_t committed) {
  auto fd = file::open(path, file::OpenFor::Write);
  if (!fd) return io_error(fd.error());
  std::array<char, 8> bytes{};
  // Lowest byte first, whatever the machine's byte order: 10,000,000 is 0x989680 and is stored as
  // 80 96 98 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((committed >> (8 * i)) & 0xFF);
  if (auto e = pwrite_all(fd->get(), std::string_view(bytes.data(), bytes.size()), length)) return e;
  return sync_and_close(*fd);
}

// Finds where an earlier transfer stopped, or prepares a new file.
std::expected<std::uint64_t, HubError> prepare_temp_file(const std::filesystem::path& path, std::uint64_t length) {
  // A file that cannot be opened for reading is treated as absent and leads to the creation below.
  if (auto in = file::open(path, file::OpenFor::Read)) {
    auto size = file::size(in->get());
    if (!size) return std::unexpected(io_error(size.error()));
    // Another size means there is no trailer for this length, for example after a finished
    // transfer cut it off. The work restarts at 0 in the same file: chunks overwrite the old
    // bytes, and the last resize sets the exact length.
    if (*size != length + 8) return 0;
    std::array<unsigned char, 8> bytes{};
    if (auto read = file::read_exact_at(in->get(), bytes, length); !read) {
      // The file may have become shorter since its size was read; that also means a start from 0.
      if (read.error().ended_early()) return 0;
      return std::unexpected(io_error(read.error()));
    }
    std::uint64_t start = 0;
    // Rebuilds the number from its highest byte down, the reverse of write_trailer().
    for (int i = 7; i >= 0; --i) start = (start << 8) | bytes[i];
    // A trailer that claims more than the file holds is not to be trusted.
    return start <= length ? start : 0;
  }
  auto out = file::open(path, file::OpenFor::Replace, 0644);
  if (!out) return std::unexpected(io_error(out.error()));
  // Growing the file fills it with zeros, so the new trailer already reads as offset 0 and an
  // attempt that stops before its first commit resumes from the beginning.
  if (auto sized = file::resize(out->get(), length + 8); !sized) return std::unexpected(io_error(sized.error()));
  if (auto closed = out->close(); !closed) return std::unexpected(io_error(closed.error()));
  return 0;
}

// A counter shared by the workers of one transfer that limits how many chunks are retrying at
// once. It never waits for a free permit: a refused one is an error for the caller to return.
class RetryPermits {
 public:
  explicit RetryPermits(std::size_t n) : free_(n) {}
  bool try_acquire() {
    std::lock_guard lock(mutex_);
    if (free_ == 0) return false;
    --free_;
    return true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    ++free_;
  }

 private:
  std::mutex mutex_;
  std::size_t free_;
};

}  // namespace


std::uint64_t chunk_retry_delay(std::uint64_t retries_made) {
  // One generator per thread, so workers can draw jitter without a lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::uint64_t> jitter(0, 500);
  // The clamp keeps i * i from overflowing. The first retry waits 300 to 800 ms, the one after 50
  // retries 2800 to 3300 ms, and from 100 on it is the full 10 seconds.
  const std::uint64_t i = std::min<std::uint64_t>(retries_made, 100);  // 100 * 100 is past the cap already
  return std::min<std::uint64_t>(300 + i * i + jitter(rng), 10'000);
}

std::expected<Range, HubError> HubApi::fetch_range(const std::string& url, const std::filesystem::path& temp_path,
                                                   std::uint64_t start, std::uint64_t end,
                                                   HubProgressReporter& progress, const CancelToken& abort) const {
  // Both ends are inclusive, as in the HTTP Range header, hence the + 1 in the size below: 0 to
  // 9,999,999 is 10,000,000 bytes.
  const std::string range = fmt::format("bytes={}-{}", start, end);
  auto stream = client_.open({.url = url, .headers = {{"Range", range}}, .cancel = abort});
  if (!stream) return std::unexpected(request_error(stream.error()));
  const int status = stream->head().status;
  if (auto e = http::error_for_status(status)) return std::unexpected(request_error(*e));
  // A success other than 206 means the server is not sending the requested part. This error kind
  // is what makes transfer() switch to the sequential download.
  if (status != 206) return std::unexpected(HubError::range_not_supported(status));

  const std::uint64_t want = end - start + 1;
  std::string buffer;
  // The chunk is collected in memory and written only when complete, so each running worker may
  // hold up to one chunk.
  buffer.reserve(want);
  for (;;) {
    auto piece = stream->next(http::Deadline::max());
    if (!piece) return std::unexpected(request_error(piece.error()));
    if (piece->kind == http::BodyPiece::Kind::End) break;
    if (piece->kind != http::BodyPiece::Kind::Data) continue;
    // More bytes than requested also count as a range that was not honoured. Checking before the
    // append keeps the buffer within its limit.
    if (buffer.size() + piece->data.size() > want) return std::unexpected(HubError::range_not_supported(status));
    buffer += piece->data;
    // Several workers call this at the same time, so the reporter must allow concurrent updates.
    // Bytes are reported on arrival, before they reach the disk.
    progress.update(piece->data.size());
  }
  // A range that ends early would leave a hole under the committed offset.
  if (buffer.size() != want) return std::unexpected(HubError::size_mismatch(want, buffer.size()));

  // Each chunk has its own descriptor and writes at its own offset. Planned ranges do not overlap,
  // so workers need no lock around the file.
  auto fd = file::open(temp_path, file::OpenFor::Write);
  if (!fd) return std::unexpected(io_error(fd.error()));
  if (auto e = pwrite_all(fd->get(), buffer, start)) return std::unexpected(*e);
  if (auto e = sync_and_close(*fd)) return std::unexpected(*e);
  return Range{start, end};
}

namespace {

std::expected<Range, HubError> run_chunk_task(const HubApi& api, const std::string& url,
                                              const std::filesystem::path& temp_path, std::uint64_t start,
                                              std::uint64_t end, RetryPermits& retry_permits,
                                              HubProgressReporter& progress, const CancelToken& abort) {
  auto r = api.fetch_range(url, temp_path, start, end, progress, abort);
  if (api.parallel_failures() == 0) return r;
  std::uint64_t i = 0;
  while (!r) {
    HubError e = r.error();
    // Asking again would not make the server support ranges, so this goes straight back for the
    // fallback.
    if (e.kind() == HubError::Kind::RangeNotSupported) return std::unexpected(e);
    // When every permit is in use, the chunk fails at once, and that ends the whole transfer: many
    // chunks failing together point to more than a passing fault.
    if (!retry_permits.try_acquire()) return std::unexpected(HubError::try_acquire(false));
    // The permit is held through the pause and the new request, so the limit counts chunks in
    // recovery. Waiting on the abort token lets ChunkPool::stop() cut the pause short.
    if (abort.wait_for(std::chrono::milliseconds(chunk_retry_delay(i)))) {
      retry_permits.release();
      return std::unexpected(HubError::cancelled());
    }
    r = api.fetch_range(url, temp_path, start, end, progress, abort);
    ++i;
    if (i > api.max_retries()) {
      retry_permits.release();
      return std::unexpected(HubError::too_many_retries(std::move(e)));
    }
    retry_permits.release();
  }
  return r;
}

// The results of the chunk workers, in the order they finish.
struct ResultQueue {
  // Guards the other members; the condition variable is notified when a result arrives, a worker
  // ends or the caller cancels.
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::expected<Range, HubError>> results;
  // Separates "no result yet" from "no more results": with 0 workers and an empty queue, nothing
  // further can arrive.
  std::size_t workers_running = 0;
  bool cancelled = false;
};

// Up to `streams` workers take the chunks in order of their start offset.
// Dropping the pool aborts the chunks in flight and joins every worker.
class ChunkPool {
 public:
  // A child token lets the pool stop its own chunks while the caller's token stays usable, which
  // the sequential fallback depends on.
  ChunkPool(const CancelToken& cancel) : abort_(cancel.child()) {}
  ~ChunkPool() { stop(); }
  void stop() {
    // Cancel first, then join; the other way round the join would wait for the chunks in flight to
    // finish. A second call finds no workers and does nothing harmful.
    abort_.cancel();
    workers_.clear();  // jthread joins
  }
  const CancelToken& abort() const { return abort_; }
  void add(std::jthread worker) { workers_.push_back(std::move(worker)); }

 private:
  CancelToken abort_;
  std::vector<std::jthread> workers_;
};

}  // namespace

// Workers fetch and write chunks in whatever order they finish, while the calling thread alone
// collects results and moves the committed offset. That offset advances only over an unbroken run
// of finished chunks, which is what makes resuming from it correct.
std::expected<std::filesystem::path, HubError> HubApi::transfer(const std::filesystem::path& temp_path,
                                                                std::shared_ptr<HubProgressReporter> progress,
                                                                const std::string& url, std::string_view file_name,
                                                                const CancelToken& cancel,
                                                                std::uint64_t length) const {
  RetryPermits retry_permits(parallel_failures_);
  auto start = prepare_temp_file(temp_path, length);
  if (!start) return std::unexpected(start.error());
  // Reports the bytes kept from an earlier attempt, so progress starts at the resume point.
  progress->update(*start);
  if (cancel.is_cancelled()) return std::unexpected(HubError::cancelled());

  const std::uint64_t chunk = chunk_size_ && *chunk_size_ > 0 ? *chunk_size_ : length;
  std::vector<Range> plan;
  // With length 25,000,000 and chunks of 10,000,000 from 0, the plan is 0-9,999,999,
  // 10,000,000-19,999,999 and 20,000,000-24,999,999. It is empty when all bytes are already
  // committed or the length is 0, and only the trailer is then cut off.
  for (std::uint64_t s = *start; chunk > 0 && s < length; s += chunk) plan.push_back({s, std::min(s + chunk, length) - 1});

  ResultQueue queue;
  // The wait below has no timeout, so a cancellation must wake it. The callback uses the queue,
  // which is declared earlier and therefore outlives this registration.
  auto wake = cancel.on_cancel([&queue] {
    std::lock_guard lock(queue.mutex);
    queue.cancelled = true;
    queue.cv.notify_all();
  });
  std::atomic<std::size_t> next_chunk{0};
  {
    std::lock_guard lock(queue.mutex);
    // Set before a worker starts, because each worker subtracts itself at its end. Eight streams
    // for three chunks give three workers.
    queue.workers_running = plan.empty() ? 0 : std::min(std::max<std::size_t>(max_streams_, 1), plan.size());
  }
  // Declared after the plan, the queue and the counter that workers use, so on every return the
  // pool joins its threads before those are destroyed.
  ChunkPool pool(cancel);
  // A copy, since the shared count can already fall while later workers are still being started.
  const std::size_t workers = queue.workers_running;
  for (std::size_t w = 0; w < workers; ++w) {
    pool.add(std::jthread([&, this] {
      for (;;) {
        // The atomic increment hands each chunk index to one worker only.
        const std::size_t k = next_chunk.fetch_add(1);
        if (k >= plan.size() || pool.abort().is_cancelled()) break;
        std::expected<Range, HubError> r = std::unexpected(HubError::join("chunk task failed"));
        // An exception that left the thread function would end the process, so it becomes a result
        // like any other failure.
        try {
          r = run_chunk_task(*this, url, temp_path, plan[k].first, plan[k].second, retry_permits, *progress,
                             pool.abort());
        } catch (const std::exception& e) {
          r = std::unexpected(HubError::join(fmt::format("task failed: {}", e.what())));
        }
        std::lock_guard lock(queue.mutex);
        queue.results.push_back(std::move(r));
        queue.cv.notify_all();
      }
      std::lock_guard lock(queue.mutex);
      // Runs after the worker's last result is queued, so a count of 0 means that all results are
      // already there.
      --queue.workers_running;
      queue.cv.notify_all();
    }));
  }

  std::uint64_t committed = *start;
  // Smallest start on top: finished chunks wait here until the gap before them closes.
  std::priority_queue<Range, std::vector<Range>, std::greater<>> finished;
  std::size_t taken = 0;
  while (taken < plan.size()) {
    std::unique_lock lock(queue.mutex);
    queue.cv.wait(lock, [&] {
      return queue.cancelled || cancel.is_cancelled() || !queue.results.empty() || queue.workers_running == 0;
    });
    // The token is cancelled before its callbacks run, and a chunk stopped by
    // it may report first: a cancellation wins over any result.
    if (queue.cancelled || cancel.is_cancelled()) {
      lock.unlock();
      pool.stop();
      return std::unexpected(HubError::cancelled());
    }
    // Cancellation is ruled out above, so an empty queue here means the workers are gone while
    // results are still due.
    if (queue.results.empty()) return std::unexpected(HubError::join("chunk workers ended early"));
    auto result = std::move(queue.results.front());
    queue.results.pop_front();
    // Released before the trailer is written and synced, so workers can deliver results during
    // that disk work.
    lock.unlock();
    ++taken;

    if (!result) {
      const HubError& e = result.error();
      if (e.kind() == HubError::Kind::RangeNotSupported) {
        log::warn(kHubLogTarget, "Range request answered with {}; falling back to a single sequential download",
                  http::status_text(e.status()));
        // No worker may still be writing to the temporary file when the sequential download starts
        // to overwrite it.
        pool.stop();
        return transfer_sequential(temp_path, progress, url, file_name, cancel, length);
      }
      // Returning destroys the pool, which aborts and joins the other chunks. The trailer stays in
      // the file for the next attempt.
      return std::unexpected(e);
    }
    finished.push(*result);
    const std::uint64_t before = committed;
    // If the third chunk of the example finishes first, nothing moves; the first then commits
    // 10,000,000, and the second takes the offset over both remaining chunks to 25,000,000.
    while (!finished.empty() && finished.top().first == committed) {
      committed = finished.top().second + 1;
      finished.pop();
    }
    if (committed != before)
      if (auto e = write_trailer(temp_path, length, committed)) return std::unexpected(*e);
  }
  pool.stop();

  auto fd = file::open(temp_path, file::OpenFor::Write);
  if (!fd) return std::unexpected(io_error(fd.error()));
  // Removes the eight trailer bytes. This has to be the last change, as without the trailer an
  // unfinished file could not be resumed.
  if (auto sized = file::resize(fd->get(), length); !sized) return std::unexpected(io_error(sized.error()));
  if (auto e = sync_and_close(*fd)) return std::unexpected(*e);
  progress->finish();
  return temp_path;
}

std::expected<std::filesystem::path, HubError> HubApi::transfer_sequential(
    const std::filesystem::path& temp_path, std::shared_ptr<HubProgressReporter> progress, const std::string& url,
    std::string_view file_name, const CancelToken& cancel, std::uint64_t length) const {
  // Starts the progress again from zero, because this download fetches the whole file and uses
  // nothing of what the chunks reported.
  progress->init(length, file_name);
  progress->update(0);
  auto stream = client_.open({.url = url, .cancel = cancel});
  if (!stream) {
    if (stream.error().kind == http::Error::Kind::Cancelled) return std::unexpected(HubError::cancelled());
    return std::unexpected(request_error(stream.error()));
  }
  if (auto e = http::error_for_status(stream->head().status)) return std::unexpected(request_error(*e));

  auto fd = file::open(temp_path, file::OpenFor::Write);
  if (!fd) return std::unexpected(io_error(fd.error()));
  std::uint64_t received = 0;
  for (;;) {
    auto piece = stream->next(http::Deadline::max());
    if (!piece) {
      if (piece.error().kind == http::Error::Kind::Cancelled) return std::unexpected(HubError::cancelled());
      return std::unexpected(request_error(piece.error()));
    }
    if (piece->kind == http::BodyPiece::Kind::End) break;
    if (piece->kind != http::BodyPiece::Kind::Data) continue;
    const std::uint64_t n = piece->data.size();
    // Checked before the write, so a body that is too long never reaches the bytes past `length`,
    // where the trailer is.
    if (received + n > length) return std::unexpected(HubError::size_mismatch(length, received + n));
    if (auto e = pwrite_all(fd->get(), piece->data, received)) return std::unexpected(*e);
    received += n;
    progress->update(n);
  }
  // A body that ends early is an error too; the file is cut to its final length only when every
  // byte has arrived.
  if (received != length) return std::unexpected(HubError::size_mismatch(length, received));
  if (auto sized = file::resize(fd->get(), length); !sized) return std::unexpected(io_error(sized.error()));
  if (auto e = sync_and_close(*fd)) return std::unexpected(*e);
  progress->finish();
  return temp_path;
}

}  // namespace vumo::hub
