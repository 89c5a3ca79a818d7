// The hub client against a loopback hub: metadata, the cache layout, the
// parallel ranged transfer with its trailer, the sequential fallback, hostile
// answers and cancellation.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "hub-client/src/api/hub_api.h"
#include <fmt/format.h>

#include "loopback_server.h"
#include "tests/support/small_filesystem.h"
#include "tests/support/temp_dir.h"

namespace vumo::hub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::Signal;

constexpr std::string_view kCommit = "0123456789abcdef0123456789abcdef01234567";
// The route must agree with `repo` and the file name `download()` asks for; a request for any
// other path misses `answer()`.
const std::string kPath = "/owner/name/resolve/main/model.gguf";

// The i / 7 term shifts the sequence, so two neighbouring 10-byte chunks never hold the same bytes
// and a chunk written at the wrong offset shows up in a comparison. For example byte 0 is 'A' and
// byte 10 is (50 + 1) % 26 = 25, 'Z'.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 5 + i / 7) % 26);
  return s;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Counts what the transfer reports; shared by every chunk worker.
struct CountingProgress : HubProgressReporter {
  // Restarts the byte count but lets `inits` grow, so a test can tell that a transfer began twice
  // and still compare `count` with the file size.
  void init(std::uint64_t size, std::string_view) override {
    std::lock_guard lock(mutex);
    ++inits;
    total = size;
    count = 0;
  }
  void update(std::uint64_t bytes) override {
    std::lock_guard lock(mutex);
    count += bytes;
  }
  void finish() override {
    std::lock_guard lock(mutex);
    ++finishes;
  }
  std::mutex mutex;
  int inits = 0, finishes = 0;
  std::uint64_t total = 0, count = 0;
};

// How `answer()` treats a ranged request: the exact bytes, the whole content, one byte too few or
// one byte too many. A request without a Range header gets the whole body whatever the mode.
enum class RangeMode { Honour, Ignore, Short, Long };

// Each test sets the knobs below, starts `server` itself and runs a client against it. `answer()`
// plays the hub: it serves the one-byte metadata probe and the content requests, and records the
// latter in `ranges`. The handlers run on server threads and read `content`, `etag` and the knobs
// at request time, so a test may change them between two downloads without registering the route
// again. `write_temp()` and `trailer_of()` forge and inspect the partial file on disk.
class HubDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = vumo::testing::fresh_test_dir("vumo-hub");
    // 95 is deliberately not a multiple of the default chunk of 10: a full transfer takes ten
    // ranges, the last being 90-94 with five bytes.
    content = pattern(95);
    etag = "a1b2c3d4e5f60718293a4b5c6d7e8f9001122334";  // a small file's etag: no digest to check
    server.server().Get(kPath, [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
  }
  void TearDown() override {
    // The handlers use the members of this fixture, so the servers stop before the directory goes
    // and before the members are destroyed.
    server.stop();
    storage.stop();
    fs::remove_all(dir);
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    const std::string range = req.get_header_value("Range");
    // The one-byte range marks the metadata probe. It returns before the bookkeeping below, so
    // `ranges` and `in_flight` cover content requests alone. A test whose chunks could be exactly
    // 0-0 would be mistaken for a probe.
    if (range == "bytes=0-0") {
      ++metadata_requests;
      res.status = metadata_status;
      for (const auto& [k, v] : metadata_headers()) res.set_header(k, v);
      res.set_content(content.substr(0, 1), "application/octet-stream");
      return;
    }
    // Counted before any waiting, so that held requests see each other; each way out below has to
    // take the count down again.
    int now_in_flight = ++in_flight;
    {
      std::lock_guard lock(mutex);
      ranges.push_back(range);
      max_in_flight = std::max(max_in_flight, now_in_flight);
      // An empty optional equals no string, so this is false unless a test armed it. Resetting it
      // lets the next request for the same range succeed.
      if (fail_once == range) {
        fail_once.reset();
        --in_flight;
        res.status = 503;
        return;
      }
    }
    if (parallel_target > 0) {
      // Hold answers back until `parallel_target` requests overlap once.
      auto until = std::chrono::steady_clock::now() + 5s;
      // `overlapped` latches: once the target has been met, later requests pass straight through.
      // Without it the tail of a transfer, with fewer requests left than the target, would sit out
      // the deadline. The deadline keeps a client with too few streams from hanging the test; it
      // then fails on `max_in_flight`.
      while (!overlapped && in_flight < parallel_target && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      if (in_flight >= parallel_target) overlapped = true;
    }
    // Runs while the request still counts as in flight and before a body is set, so a hook that
    // blocks withholds the answer.
    if (before_chunk) before_chunk(range);
    --in_flight;
    if (range.empty() || mode == RangeMode::Ignore) {
      res.set_content(plain_body ? *plain_body : content, "application/octet-stream");
      return;
    }
    std::smatch m;
    std::regex_match(range, m, std::regex(R"(bytes=(\d+)-(\d+))"));
    // Both ends are inclusive: bytes=90-94 gives s = 90, e = 94 and a body of 94 - 90 + 1 = 5
    // bytes.
    std::size_t s = std::stoul(m[1]), e = std::stoul(m[2]);
    std::string body = content.substr(s, e - s + 1);
    if (mode == RangeMode::Short) body.pop_back();
    if (mode == RangeMode::Long) body += "!";
    res.status = 206;
    // The header states the requested range even in the Short and Long modes, so the body length
    // is the one thing that gives the mismatch away.
    res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", s, e, content.size()));
    res.set_content(body, "application/octet-stream");
  }

  std::vector<std::pair<std::string, std::string>> metadata_headers() {
    // The test thread may replace `headers_override` while the server is running, hence the lock.
    std::lock_guard lock(mutex);
    if (headers_override) return *headers_override;
    // The etag is sent in quotes, while the blob on disk is named without them.
    return {{"X-Repo-Commit", std::string(kCommit)},
            {"X-Linked-Etag", "\"" + etag + "\""},
            {"X-Linked-Size", std::to_string(content.size())},
            {"Content-Range", fmt::format("bytes 0-0/{}", content.size())}};
  }

  // Each call builds a fresh client on the same cache directory, so what one download leaves
  // behind is met by the next. The short lock delay keeps the test that runs out of lock attempts
  // quick.
  HubApi api(std::size_t streams = 4, std::uint64_t chunk = 10) {
    auto built = HubApiBuilder(HubCache(dir / "hub"))
                     .with_token(std::nullopt)
                     .with_endpoint(server.base())
                     .with_chunk_size(chunk)
                     .with_max_streams(streams)
                     .with_progress(false)
                     .with_lock_retry_delay(10ms)
                     .build();
    EXPECT_TRUE(built);
    return *built;
  }
  std::expected<fs::path, HubError> download(const HubApi& a) { return a.download(repo, "model.gguf", progress, cancel); }

  fs::path repo_dir() const { return dir / "hub" / "models--owner--name"; }
  fs::path blob() const { return repo_dir() / "blobs" / etag; }
  // The partial file sits beside the blob and is named after the same etag, so a partial file
  // belongs to one version of the content.
  fs::path temp() const { return repo_dir() / "blobs" / (etag + ".sync.part"); }

  // A temporary file as an interrupted transfer leaves it.
  void write_temp(std::string_view head_bytes, std::uint64_t trailer) {
    fs::create_directories(temp().parent_path());
    // The layout is the full content length followed by an 8-byte little-endian trailer holding
    // the length of the committed prefix. With 95 bytes and a trailer of 20, byte 95 is 20 and
    // bytes 96 to 102 are zero. `head_bytes` must not be longer than the file.
    std::string file(content.size() + 8, '\0');
    std::copy(head_bytes.begin(), head_bytes.end(), file.begin());
    for (int i = 0; i < 8; ++i) file[content.size() + i] = static_cast<char>((trailer >> (8 * i)) & 0xFF);
    // The unnamed stream closes at the end of the statement, so the bytes are in the file before
    // the client opens it.
    std::ofstream(temp(), std::ios::binary) << file;
  }
  std::uint64_t trailer_of(const fs::path& p) {
    auto bytes = read_file(p);
    std::uint64_t v = 0;
    // Goes from the highest byte down, the reverse of `write_temp()`. The cast keeps a byte of
    // 0x80 or more from being sign-extended over the others. The file must hold at least
    // `content.size()` + 8 bytes.
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[content.size() + i]);
    return v;
  }

  fs::path dir;
  LoopbackServer server, storage;
  HubRepo repo{"owner/name", "main"};
  std::string content, etag;
  std::shared_ptr<CountingProgress> progress = std::make_shared<CountingProgress>();
  CancelToken cancel;

  // Guards `ranges`, `max_in_flight`, `fail_once` and `headers_override` where the server threads
  // use them.
  std::mutex mutex;
  std::optional<std::vector<std::pair<std::string, std::string>>> headers_override;
  std::vector<std::string> ranges;
  std::atomic<int> in_flight{0}, metadata_requests{0};
  int max_in_flight = 0;
  int metadata_status = 206;
  int parallel_target = 0;
  std::atomic<bool> overlapped{false};
  RangeMode mode = RangeMode::Honour;
  std::optional<std::string> plain_body;
  std::optional<std::string> fail_once;  // this range is answered 503, once
  std::function<void(const std::string&)> before_chunk;
  // Set by a handler when it reaches a stall; a member so that it outlives
  // the handlers.
  Signal stalled;
};

TEST_F(HubDownloadTest, FilesTheBlobLinksItAndWritesTheRef) {
  server.start();
  auto path = download(api());
  ASSERT_TRUE(path) << path.error().display();
  const fs::path pointer = repo_dir() / "snapshots" / std::string(kCommit) / "model.gguf";
  EXPECT_EQ(*path, pointer);
  EXPECT_EQ(read_file(blob()), content);
  EXPECT_TRUE(fs::is_symlink(pointer));
  // The link is relative to its own directory: two levels up from snapshots/<commit> is the
  // repository directory, which holds blobs.
  EXPECT_EQ(fs::read_symlink(pointer), fs::path("../../blobs") / etag);
  EXPECT_EQ(read_file(pointer), content);
  EXPECT_EQ(read_file(repo_dir() / "refs" / "main"), kCommit);
  // The lock file stays after the download; it is the flock on it that excludes others, not its
  // existence.
  EXPECT_TRUE(fs::exists(repo_dir() / "blobs" / (etag + ".lock")));
  EXPECT_FALSE(fs::exists(temp()));
  EXPECT_EQ(progress->inits, 1);
  EXPECT_EQ(progress->count, content.size());
  EXPECT_EQ(progress->finishes, 1);
  EXPECT_EQ(ranges.size(), 10u);

  // Again: the blob is fetched and replaced, the existing entry stays.
  ranges.clear();
  auto again = download(api());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, pointer);
  EXPECT_EQ(ranges.size(), 10u);
  EXPECT_TRUE(fs::is_symlink(pointer));
}

TEST_F(HubDownloadTest, AtMostFourRangesInFlight) {
  content = pattern(100);
  // Holding answers until four overlap proves that the client really reaches four, while the
  // maximum shows that it does not go beyond.
  parallel_target = 4;
  server.start();
  auto path = download(api(4, 10));
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(max_in_flight, 4);
  EXPECT_EQ(read_file(*path), content);

  // The maximum only grows, so it must be cleared before the single-stream run.
  max_in_flight = 0;
  parallel_target = 0;
  ASSERT_TRUE(download(api(1, 10)));
  EXPECT_EQ(max_in_flight, 1);
}

TEST_F(HubDownloadTest, ResumesFromTheTrailer) {
  server.start();
  write_temp(content.substr(0, 20), 20);
  auto path = download(api(4, 10));
  ASSERT_TRUE(path) << path.error().display();
  // Four streams send their requests in no fixed order. Sorting as text gives the numeric order
  // here because every offset has two digits.
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=20-29", "bytes=30-39", "bytes=40-49", "bytes=50-59",
                                              "bytes=60-69", "bytes=70-79", "bytes=80-89", "bytes=90-94"}));
  EXPECT_EQ(read_file(*path), content);
  EXPECT_EQ(progress->count, content.size());  // the 20 bytes on disk count as transferred

  // A complete trailer: nothing is fetched.
  ranges.clear();
  write_temp(content, content.size());
  ASSERT_TRUE(download(api()));
  EXPECT_TRUE(ranges.empty());
  EXPECT_EQ(read_file(blob()), content);
}

TEST_F(HubDownloadTest, ATrailerBeyondTheFileIsIgnored) {
  server.start();
  // The trailer claims 1095 of 95 bytes. It counts as no progress, so the transfer asks for all
  // ten ranges.
  write_temp("", content.size() + 1000);
  auto path = download(api(4, 10));
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(ranges.size(), 10u);
  EXPECT_EQ(read_file(*path), content);
}

TEST_F(HubDownloadTest, FallsBackToOneRequestWhenRangesAreIgnored) {
  mode = RangeMode::Ignore;
  server.start();
  write_temp(content.substr(0, 10), 10);
  auto path = download(api(4, 10));
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(read_file(*path), content);
  EXPECT_EQ(progress->inits, 2);  // the fallback counts again from 0
  // The second `init()` cleared what the abandoned ranged attempt had counted, so the sum is 95
  // and not more.
  EXPECT_EQ(progress->count, content.size());
  EXPECT_EQ(progress->finishes, 1);
  // With several streams, a handler of the abandoned attempt may still be adding to `ranges` when
  // the download returns.
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::count(ranges.begin(), ranges.end(), ""), 1);  // one plain request
}

TEST_F(HubDownloadTest, ALongerRangeAlsoFallsBackAndTheFallbackChecksSizes) {
  // The range 0-9 is answered with 11 bytes. The plain request that follows has no Range header
  // and so gets the unaltered content.
  mode = RangeMode::Long;
  server.start();
  ASSERT_TRUE(download(api(1, 10)));
  EXPECT_EQ(read_file(blob()), content);

  // The ranged attempt still fails as before, so these bodies reach the fallback, which compares
  // them with the size from the metadata: 95 + 5 = 100 here, 90 below.
  plain_body = content + "extra";
  auto too_long = download(api(1, 10));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().display(), "Expected 95 bytes, received 100");

  plain_body = content.substr(0, 90);
  auto too_short = download(api(1, 10));
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().display(), "Expected 95 bytes, received 90");
}

TEST_F(HubDownloadTest, AShortRangeIsAnErrorAndIsNotCommitted) {
  mode = RangeMode::Short;
  server.start();
  auto r = download(api(1, 10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HubError::Kind::SizeMismatch);
  EXPECT_EQ(r.error().display(), "Expected 10 bytes, received 9");
  // Nine of ten bytes do not complete the chunk, so the committed prefix stays at 0 and a later
  // attempt would begin at the start.
  EXPECT_EQ(trailer_of(temp()), 0u);
  EXPECT_FALSE(fs::exists(blob()));
}

TEST_F(HubDownloadTest, AFullDiskDropsTheTemporaryFileANetworkFailureKeepsIt) {
  // A file of five 16 KiB ranges, one at a time, on a filesystem that holds
  // four of them and the trailer's page but not the fifth. The last range
  // fails first (nothing runs after it), then fills the disk.
  constexpr std::uint64_t kChunk = 16 * 1024;
  content = pattern(5 * kChunk);
  auto range = [&](std::uint64_t k) { return fmt::format("bytes={}-{}", k * kChunk, (k + 1) * kChunk - 1); };
  fail_once = range(4);
  server.start();
  // The capacity is 64 KiB for four ranges plus 8 KiB. With a 4 KiB page for the trailer, 4 KiB
  // remain, too few for the 16 KiB of the fifth range.
  auto seen = vumo::testing::run_on_small_filesystem(dir / "hub", 4 * kChunk + 8 * 1024, [&] {
    auto a = api(1, kChunk);
    auto outcome = [&](const std::expected<fs::path, HubError>& r) {
      return fmt::format("{}; temporary file {}", r ? "done" : r.error().display(),
                         fs::exists(temp()) ? fmt::format("kept up to {}", trailer_of(temp())) : "gone");
    };
    // The order matters: the first attempt leaves four ranges committed, so the second asks for
    // the fifth alone and meets the full disk there.
    std::string seen = "network failure: " + outcome(download(a)) + "\n";
    seen += "full disk: " + outcome(download(a)) + "\n";
    seen += fmt::format("bytes in use: {}", vumo::testing::bytes_in_use(dir / "hub"));
    return seen;
  });
  // A machine that cannot provide such a filesystem skips the test; any other error fails it
  // below.
  if (!seen && seen.error().unavailable) GTEST_SKIP() << seen.error().reason;
  ASSERT_TRUE(seen) << seen.error().reason;
  EXPECT_EQ(*seen, fmt::format("network failure: request error: HTTP status server error (503 Service Unavailable); "
                               "temporary file kept up to {}\n"
                               "full disk: I/O error No space left on device (os error 28); temporary file gone\n"
                               "bytes in use: 0",
                               4 * kChunk));
  // The second attempt went on where the first had stopped.
  std::lock_guard lock(mutex);
  // The last range appears twice, once for the 503 and once for the resumed attempt; the first
  // four are not fetched again.
  EXPECT_EQ(ranges, (std::vector<std::string>{range(0), range(1), range(2), range(3), range(4), range(4)}));
}

TEST_F(HubDownloadTest, ALargeBlobIsCheckedAgainstItsDigest) {
  etag = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";  // the SHA-256 of "test"
  server.start();
  auto bad = download(api());
  // An etag of 64 hex digits is taken as the SHA-256 of the content, and the 95-byte pattern does
  // not match it. The temporary file goes too, since a resume would only rebuild the same wrong
  // bytes.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), HubError::Kind::IoError);
  EXPECT_FALSE(fs::exists(blob()));
  EXPECT_FALSE(fs::exists(temp()));
  EXPECT_FALSE(fs::exists(repo_dir() / "snapshots"));

  // The handler reads `content` at each request, so the same server now delivers the bytes that
  // belong to the etag.
  content = "test";
  auto good = download(api());
  ASSERT_TRUE(good) << good.error().display();
  EXPECT_EQ(read_file(*good), "test");
}

TEST_F(HubDownloadTest, HostileOrMissingHeaders) {
  server.start();
  using H = std::vector<std::pair<std::string, std::string>>;
  const std::string size = std::to_string(content.size());
  // The etag and the commit become path components in the cache, so values with ".." or slashes
  // must be refused. The rows also pin the order of checks: with both headers absent, the etag is
  // the one reported. Without X-Linked-Size the size has to come from Content-Range.
  const struct {
    H headers;
    std::string error;
  } cases[] = {
      {{{"X-Repo-Commit", std::string(kCommit)}, {"ETag", "\"../../../../evil\""}, {"X-Linked-Size", size}},
       "Header etag is invalid"},
      {{{"X-Repo-Commit", std::string(kCommit)}, {"ETag", ".."}, {"X-Linked-Size", size}}, "Header etag is invalid"},
      {{{"X-Repo-Commit", "../../../tmp/x"}, {"ETag", "abc"}, {"X-Linked-Size", size}},
       "Header x-repo-commit is invalid"},
      {{{"X-Repo-Commit", std::string(kCommit)}, {"X-Linked-Size", size}}, "Header etag is missing"},
      {{{"X-Linked-Size", size}}, "Header etag is missing"},
      {{{"ETag", "abc"}, {"X-Linked-Size", size}}, "Header x-repo-commit is missing"},
      {{{"X-Repo-Commit", std::string(kCommit)}, {"ETag", "abc"}, {"X-Linked-Size", "12x"}}, "Cannot parse int"},
      {{{"X-Repo-Commit", std::string(kCommit)}, {"ETag", "abc"}}, "Header content-range is missing"},
      {{{"X-Repo-Commit", std::string(kCommit)}, {"ETag", "ab\x80"}, {"X-Linked-Size", size}},
       "header value is not a string"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex);
      headers_override = c.headers;
    }
    auto r = download(api());
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
  }
  // Each case ended at the metadata, before a single content request.
  EXPECT_TRUE(ranges.empty());
  EXPECT_FALSE(fs::exists(dir / "evil"));
  EXPECT_FALSE(fs::exists(dir / "hub" / "evil"));

  // The bad headers of the last case are still in place, so this also shows that the status is
  // judged before the headers.
  metadata_status = 404;
  auto missing = download(api());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "request error: HTTP status client error (404 Not Found)");
}

TEST_F(HubDownloadTest, MetadataFromAStorageRedirect) {
  storage.server().Get("/blob", [this](const httplib::Request& req, httplib::Response& res) {
    // The probe's Range header has to survive the redirect, or the storage server would not answer
    // with a Content-Range.
    EXPECT_EQ(req.get_header_value("Range"), "bytes=0-0");
    res.status = 206;
    res.set_header("Content-Range", "bytes 0-0/123");
    res.set_content(content.substr(0, 1), "application/octet-stream");
  });
  storage.start();
  server.server().Get("/owner/name/resolve/main/moved.gguf", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("X-Repo-Commit", std::string(kCommit));
    res.set_header("ETag", "\"abc\"");
    res.set_header("Location", storage.url("/blob"));
  });
  // Each hop leads to a new URL (/loop/0, /loop/1 and so on), so the client has to count
  // redirects; looking for a repeated address would not end the chain.
  server.server().Get(R"(/loop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/loop/" + std::to_string(std::stoi(req.matches[1]) + 1));
  });
  server.start();
  auto a = api();
  auto meta = a.metadata(a.file_url(repo, "moved.gguf"));
  ASSERT_TRUE(meta) << meta.error().display();
  // The two answers are combined: the size is the total in the storage server's Content-Range, the
  // etag and the commit come from the redirect itself.
  EXPECT_EQ(meta->size, 123u);
  EXPECT_EQ(meta->etag, "abc");
  EXPECT_EQ(meta->commit_hash, kCommit);

  auto looping = a.metadata(server.url("/loop/0"));
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().display(), "request error: too many redirects");
}

TEST_F(HubDownloadTest, ASecondDownloadOfTheSameBlobWaitsForTheLock) {
  server.start();
  fs::create_directories(repo_dir() / "blobs");
  const fs::path lock_path = repo_dir() / "blobs" / (etag + ".lock");
  int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);  // held by another open file of this process
  auto r = download(api());
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Lock acquisition failed: " + lock_path.string());
  // The lock is taken before any content is requested, so a download that fails to get it
  // transfers nothing.
  EXPECT_TRUE(ranges.empty());
  EXPECT_TRUE(download(api()));
}

TEST_F(HubDownloadTest, Cancellation) {
  server.start();
  cancel.cancel();
  auto before = download(api());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().display(), "Download cancelled");
  // A token cancelled beforehand stops the download before it even probes the metadata.
  EXPECT_EQ(metadata_requests, 0);

  // Cancelled while chunks run: the trailer keeps the committed prefix.
  cancel = CancelToken();
  before_chunk = [this](const std::string& range) {
    // With two streams the first two ranges complete, then both workers run into the closed gate
    // with 20-29 and 30-39.
    if (range == "bytes=0-9" || range == "bytes=10-19") return;
    stalled.notify();
    server.gate().wait();
  };
  // One worker can reach the stall while the other is still writing its first chunk, so waiting
  // for the signal alone would not guarantee a trailer of 20. The loop is bounded so that a
  // trailer that never gets there fails the test instead of hanging it.
  std::jthread canceller([&] {
    stalled.wait();
    // Let the first two chunks land before cancelling.
    for (int i = 0; i < 10000 && trailer_of(temp()) < 20; ++i) std::this_thread::sleep_for(1ms);
    cancel.cancel();
  });
  auto during = download(api(2, 10));
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().kind(), HubError::Kind::Cancelled);
  EXPECT_FALSE(server.gate().is_open());  // returned while the server still held answers back
  EXPECT_EQ(trailer_of(temp()), 20u);
  EXPECT_FALSE(fs::exists(blob()));
}

TEST_F(HubDownloadTest, CancellationDuringTheFallbackAndTheLockWait) {
  mode = RangeMode::Ignore;
  server.server().Get("/plain", [this](const httplib::Request&, httplib::Response& res) {
    // Announces the full length but sends 30 bytes; the next call, with offset 30, stalls until
    // the gate opens and then aborts the body.
    res.set_content_provider(content.size(), "application/octet-stream",
                             [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 sink.write(content.data(), 30);
                                 return true;
                               }
                               stalled.notify();
                               server.gate().wait();
                               return false;
                             });
  });
  server.start();
  // The fallback's own request stalls half-way; the committed prefix survives.
  auto a = api(1, 10);
  write_temp(content.substr(0, 10), 10);
  std::jthread canceller([&] {
    stalled.wait();
    cancel.cancel();
  });
  // Calls the sequential step directly, which leaves `metadata_requests` at 0 for the second half
  // of the test.
  auto r = a.transfer_sequential(temp(), progress, server.url("/plain"), "model.gguf", cancel, content.size());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HubError::Kind::Cancelled);
  // The 30 bytes received do not move the trailer: it still vouches for the 10 bytes that were
  // committed before.
  EXPECT_EQ(trailer_of(temp()), 10u);
  EXPECT_EQ(read_file(temp()).substr(0, 10), content.substr(0, 10));
  // The thread uses `cancel` by reference, so it must have ended before the token is replaced.
  canceller.join();

  // Cancelled while waiting for another download's lock.
  cancel = CancelToken();
  const fs::path lock_path = repo_dir() / "blobs" / (etag + ".lock");
  int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // With a minute between attempts, a prompt return shows that cancelling interrupts the wait
  // itself and is not just noticed at the next attempt.
  auto slow_lock = HubApiBuilder(HubCache(dir / "hub"))
                       .with_token(std::nullopt)
                       .with_endpoint(server.base())
                       .with_lock_retry_delay(std::chrono::minutes(1))
                       .build();
  // A first metadata request means that the download is under way and about to meet the held lock.
  std::jthread lock_canceller([&] {
    while (metadata_requests == 0) std::this_thread::sleep_for(1ms);
    cancel.cancel();
  });
  auto waited = slow_lock->download(repo, "model.gguf", progress, cancel);
  ::close(fd);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind(), HubError::Kind::Cancelled);
}

TEST_F(HubDownloadTest, AnEmptyFile) {
  content.clear();
  server.start();
  auto path = download(api());
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(fs::file_size(*path), 0u);
  // Zero bytes leave no range to ask for; the metadata alone is enough to create the file.
  EXPECT_TRUE(ranges.empty());
}

TEST_F(HubDownloadTest, ChunkFailuresAndRetries) {
  server.start();
  auto a = api(1, 10);
  const fs::path t = dir / "t.part";
  // `fetch_range()` writes its bytes in place, so the file gets its full size beforehand, with
  // room for the trailer.
  std::ofstream(t, std::ios::binary) << std::string(content.size() + 8, '\0');
  CountingProgress p;
  const std::string url = server.url(kPath);
  auto ok = a.fetch_range(url, t, 10, 19, p, cancel);
  ASSERT_TRUE(ok);
  EXPECT_EQ(read_file(t).substr(10, 10), content.substr(10, 10));
  EXPECT_EQ(ranges.back(), "bytes=10-19");

  mode = RangeMode::Ignore;
  // Called directly, the ignored range surfaces as an error; `download()` answers the same
  // condition with the plain request.
  auto ignored = a.fetch_range(url, t, 10, 19, p, cancel);
  ASSERT_FALSE(ignored);
  EXPECT_EQ(ignored.error().display(), "Server ignored Range request (status 200 OK)");

  auto not_found = a.fetch_range(server.url("/nothing"), t, 0, 9, p, cancel);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().kind(), HubError::Kind::RequestError);

  // With retries allowed, two chunks failing at once: the second finds no retry permit.
  mode = RangeMode::Short;
  auto retrying = HubApiBuilder(HubCache(dir / "hub"))
                      .with_token(std::nullopt)
                      .with_endpoint(server.base())
                      .with_chunk_size(10)
                      .with_max_streams(2)
                      .with_parallel_failures(1)
                      .with_max_retries(0)
                      .build();
  ASSERT_TRUE(retrying);
  // Holds both answers until the two chunks overlap, so that neither failure is over before the
  // other request has begun.
  parallel_target = 2;
  auto r = retrying->transfer(dir / "r.part", progress, url, "model.gguf", cancel, 20);
  ASSERT_FALSE(r);
  // Which of the two failures is reported first depends on timing, so either kind is accepted.
  EXPECT_TRUE(r.error().kind() == HubError::Kind::TryAcquireError ||
              r.error().kind() == HubError::Kind::TooManyRetries)
      << r.error().debug();
}

}  // namespace
}  // namespace vumo::hub
