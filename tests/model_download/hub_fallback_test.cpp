// The hub download policy against a loopback hub and mirror: the attempt
// pattern with its back-off, stalls, the mirrors, the hub file's check
// against its known digest, and cancellation.
#include <gtest/gtest.h>

#include <thread>

#include "base/sync/clock.h"
#include "fake_hub.h"
#include "managers/model/download/hub_download.h"
#include "tests/support/temp_dir.h"

namespace vumo::model {
namespace {

using namespace std::chrono_literals;
using namespace vumo::model::testing;

const std::string kRepo = "owner/name";
const std::string kFile = "model.gguf";
const std::string kHubPath = "/owner/name/resolve/" + std::string(kCommit) + "/model.gguf";
// Has to match the path that mirror_urls builds from hub.base() + "/mirror"; otherwise a mirror
// request would miss the file that serve_mirror registers here.
const std::string kMirrorPath = "/mirror/owner/name/" + std::string(kCommit) + "/model.gguf";

// Wires a HubDownloader to a loopback server that plays both hub and mirror. A test registers the
// answers with serve_hub and serve_mirror, builds the downloader with make, then runs a request.
// The streams of each attempt and the back-off delays are recorded on the way, so the attempt
// pattern can be compared as plain vectors.
class HubFallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = vumo::testing::fresh_test_dir("vumo-hubfb");
    content = pattern(300, 1);
    digest = sha256_of(content);
  }
  // The order matters: opening the gate lets held answers finish, so that nothing stays blocked
  // while the downloader is destroyed, which joins its transfers. The directory goes last, once no
  // transfer can write to it.
  void TearDown() override {
    hub.server().gate().open();
    downloader.reset();
    fs::remove_all(dir);
  }

  // Hub answers for the file: metadata fine, data requests as `answer` says.
  void serve_hub(std::function<Answer(int)> answer, std::string etag = "") {
    // With no etag given, the file's true digest is used as the etag. The callback gets a request
    // count that starts at 0.
    hub.add_hub_file(kRepo, kCommit, kFile, {content, etag.empty() ? digest : etag, std::move(answer)});
  }
  void serve_mirror(std::function<Answer(int)> answer = [](int) { return Answer::Serve; }, std::string body = "") {
    // An empty body stands for the fixture's content, so this helper cannot serve an empty file.
    hub.add_plain_file(kMirrorPath, {body.empty() ? content : body, "", std::move(answer)});
  }

  // Fills in what a test left open. The models folder, event sink, clock and hub builder are set
  // here whatever the caller passed; a back-off of the test's own is kept, and a transfer of its
  // own is wrapped. The returned reference is valid until the next make or reset.
  HubDownloader& make(HubDownloadOptions o = {}) {
    o.models_dir = dir / "models";
    o.events = &events;
    o.clock = &clock;
    // The default back-off notes the delay and returns true at once, meaning "go on", so delays of
    // 2, 4 and 8 s cost a test no time.
    if (!o.backoff_sleep)
      o.backoff_sleep = [this](Clock::duration d, const CancelToken&) {
        std::lock_guard lock(mutex);
        delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
        return true;
      };
    const std::string endpoint = hub.base();
    o.hub_builder = [this, endpoint]() -> std::expected<hub::HubApiBuilder, hub::HubError> {
      hub::HubApiBuilder b{hub::HubCache(dir / "hub")};
      b.with_endpoint(endpoint).with_lock_retry_delay(10ms);
      return b;
    };
    // Copied before o.transfer is replaced below, so the wrapper can still reach the test's own
    // transfer; empty when the test set none.
    auto inner = o.transfer;
    o.transfer = [this, inner](const hub::HubApi& api, const hub::HubRepo& repo, std::string_view file,
                               std::shared_ptr<hub::HubProgressReporter> progress, const CancelToken& cancel) {
      {
        // The lock covers the recording alone. A transfer may block for long, and an abandoned one
        // still runs when the next attempt comes through here, which would wait forever on a mutex
        // held across the call.
        std::lock_guard lock(mutex);
        streams.push_back(api.max_streams());
        EXPECT_FALSE(api.client().options().default_headers.size() > 1) << "no Authorization header";
      }
      if (inner) return inner(api, repo, file, std::move(progress), cancel);
      return api.download(repo, file, std::move(progress), cancel);
    };
    downloader = std::make_unique<HubDownloader>(std::move(o));
    return *downloader;
  }

  // Each of the mirror_count entries is the same first URL, so two mirrors mean two tries of one
  // served file. With 0 the hub is the sole source.
  HubDownloadRequest request(std::size_t mirror_count = 1) {
    HubDownloadRequest r;
    r.model_id = "owner/name/model.gguf";
    r.label = r.model_id;
    r.repo_id = kRepo;
    r.revision = kCommit;
    r.filename = kFile;
    r.sha256 = digest;
    for (std::size_t i = 0; i < mirror_count; ++i) {
      auto m = mirror_urls(hub.base() + "/mirror", kRepo, kCommit, kFile, digest, content.size());
      r.mirrors.push_back(m.front());
    }
    return r;
  }

  // Runs the download on a thread, moving the fake clock a second at a time
  // while anything sleeps on it, until the download ends.
  std::expected<bool, std::string> run_with_clock(const HubDownloadRequest& r, const CancelToken& cancel) {
    // The atomic flag just ends the loop below; result is a plain variable, and it is the join
    // that makes it readable here. Call make first, since the thread uses downloader unchecked.
    std::atomic<bool> finished{false};
    std::expected<bool, std::string> result;
    std::thread t([&] {
      result = downloader->download(r, cancel);
      finished = true;
    });
    // One fake second per real millisecond at most, so that work which is
    // not on the fake clock (a request noticing its cancellation) keeps up.
    while (!finished) {
      // Time moves on only when something sleeps on the clock; the 20 ms limit lets the loop look
      // at finished again when nothing does. A stall of 60 fake seconds thus takes at least 60
      // real milliseconds.
      if (clock.wait_for_sleepers(1, 20ms)) clock.advance(1s);
      std::this_thread::sleep_for(1ms);
    }
    t.join();
    return result;
  }

  // The place of the file in the Hugging Face cache layout, below the cache directory that make's
  // hub builder uses.
  fs::path snapshot() const { return dir / "hub" / "models--owner--name" / "snapshots" / kCommit / kFile; }

  fs::path dir;
  FakeHub hub;
  FakeClock clock;
  RecordingEventSink events;
  std::unique_ptr<HubDownloader> downloader;
  std::string content, digest;
  // These last three members are declared after downloader and so are destroyed before it, while
  // the transfer wrapper and the default back-off use them. The reset in TearDown ends the
  // downloader while they still exist.
  std::mutex mutex;
  std::vector<std::size_t> streams;
  std::vector<std::chrono::seconds> delays;
};

TEST_F(HubFallbackTest, RetriesWithFewerStreamsAndGrowingBackOff) {
  LogCapture logs;
  // Requests 0 and 1 fail and request 2 is served, so the third attempt succeeds after two
  // back-offs, of 2 s and 4 s.
  serve_hub([](int n) { return n < 2 ? Answer::Fail : Answer::Serve; });
  auto done = make().download(request(), CancelToken());
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);
  EXPECT_EQ(read_file(snapshot()), content);
  EXPECT_EQ(streams, (std::vector<std::size_t>{4, 1, 1}));
  EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{2s, 4s}));
  EXPECT_TRUE(logs.contains("HF download attempt 1/4 failed for owner/name/model.gguf using 4 concurrent stream(s): "
                            "RequestError("));
  EXPECT_TRUE(logs.contains("; retrying with 1 stream(s) in 4s"));
}

TEST_F(HubFallbackTest, AfterFourFailedAttemptsTheMirrorsDecide) {
  struct Case {
    const char* what;
    std::size_t mirrors;
    std::function<Answer(int)> mirror;
    bool file_present;
    // Either the value wanted, or the beginning of the error text wanted.
    std::expected<bool, std::string> want;
  };
  // The caller gets the errors' display texts; the log keeps their debug
  // form, with the HTTP client's error kind.
  const std::string last = "request error: ";
  std::vector<Case> cases{
      {"no mirror", 0, nullptr, false, std::unexpected("Hugging Face download failed after 4 attempt(s): " + last)},
      {"mirror serves", 1, [](int) { return Answer::Serve; }, false, true},
      {"two mirrors fail", 2, [](int) { return Answer::Fail; }, false,
       std::unexpected("Download failed from Hugging Face (" + last)},
      {"file already in the models folder", 1, [](int) { return Answer::Fail; }, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    // The file that "mirror serves" leaves behind would otherwise turn "two mirrors fail" into a
    // success, as the last case shows.
    fs::remove_all(dir / "models");
    if (c.file_present) write_file(dir / "models" / kFile, "already here");
    serve_hub([](int) { return Answer::Fail; });
    if (c.mirror) serve_mirror(c.mirror);
    // The fixture's records grow across downloads, so each case starts them afresh.
    delays.clear();
    streams.clear();
    auto done = make().download(request(c.mirrors), CancelToken());
    EXPECT_EQ(streams, (std::vector<std::size_t>{4, 1, 1, 1}));
    // Four attempts have three pauses between them: none follows the last. The same holds when the
    // file is already in the models folder, so that file does not spare the hub attempts.
    EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{2s, 4s, 8s}));
    if (c.want) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_TRUE(*done);
    } else {
      ASSERT_FALSE(done);
      // rfind from position 0 matches at the very start or not at all, which makes this a prefix
      // test; the rest of the message is left open.
      EXPECT_EQ(done.error().rfind(c.want.error(), 0), 0u) << done.error();
      EXPECT_EQ(done.error().find("RequestError("), std::string::npos) << done.error();
      EXPECT_TRUE(logs.contains("HF download failed for owner/name/model.gguf after 4 attempt(s): RequestError(Error { kind: "));
    }
    if (c.mirrors == 2) {
      EXPECT_NE(done.error().find(") and 2 mirror(s)"), std::string::npos);
    }
    if (c.file_present) {
      // These bytes do not match the request's digest, yet the download succeeds and leaves them
      // alone: the file counts by being there.
      EXPECT_EQ(read_file(dir / "models" / kFile), "already here");
    }
  }
}

TEST_F(HubFallbackTest, MirrorFileLandsInTheModelsFolderWithProgress) {
  serve_hub([](int) { return Answer::Fail; });
  serve_mirror();
  auto r = request();
  // Bytes fetched before this file count in both figures: 1000 + 300 of content gives the 1300
  // expected below.
  r.bytes_before = 1000;
  auto done = make().download(r, CancelToken());
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(read_file(dir / "models" / kFile), content);
  EXPECT_FALSE(fs::exists(dir / "models" / (kFile + ".partial")));
  auto progress = events.payloads("model-download-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_NE(progress.back().find(R"("downloaded":1300,"total":1300)"), std::string::npos) << progress.back();
}

TEST_F(HubFallbackTest, AHubFileThatFailsItsDigestIsRemovedAndTheMirrorUsed) {
  LogCapture logs;
  // A small file's etag is not a digest, so the hub client cannot check it.
  serve_hub([](int) { return Answer::Serve; }, "a1b2c3d4e5f60718293a4b5c6d7e8f9001122334");
  serve_mirror();
  auto r = request();
  // The wrong digest is meant for the hub file alone; the mirror entry carries the digest of the
  // bytes really served, so its copy passes.
  r.sha256 = sha256_of("something else");
  r.mirrors.front().sha256 = digest;
  auto done = make().download(r, CancelToken());
  ASSERT_TRUE(done && *done);
  // symlink_status does not follow links, so a dangling snapshot link would count as still there;
  // a plain exists on the path would miss it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(snapshot())));
  EXPECT_EQ(streams.size(), 1u) << "the hub serves the same bytes again: no retry";
  EXPECT_EQ(read_file(dir / "models" / kFile), content);
  EXPECT_EQ(events.payloads("model-verification-started").size(), 2u);  // hub file, then mirror file
}

TEST_F(HubFallbackTest, StalledTransfersEndInTheMirror) {
  LogCapture logs;
  serve_hub([](int) { return Answer::Hold; });
  serve_mirror();
  HubDownloadOptions o;
  // At one fake second per real millisecond at most, ten minutes leave the hub client at least 0.6
  // s of real time to give its cancellation back.
  o.grace = std::chrono::minutes(10);  // far more than the transfer needs to give up
  make(std::move(o));
  auto done = run_with_clock(request(), CancelToken());
  ASSERT_TRUE(done && *done);
  // The watchdog cancels each attempt; the hub client gives its own
  // cancellation back within the grace period, a failed attempt.
  EXPECT_EQ(streams, (std::vector<std::size_t>{4, 1, 1, 1}));
  EXPECT_EQ(logs.count("HF download attempt 2/4 failed for owner/name/model.gguf using 1 concurrent stream(s): "
                       "Cancelled; retrying with 1 stream(s) in 4s"),
            1);
  EXPECT_EQ(read_file(dir / "models" / kFile), content);
}

TEST_F(HubFallbackTest, ATransferThatIgnoresItsCancellationIsAbandonedAsStalled) {
  LogCapture logs;
  serve_mirror();
  vumo::testing::Gate stuck;
  HubDownloadOptions o;
  o.transfer = [&](const hub::HubApi&, const hub::HubRepo&, std::string_view, std::shared_ptr<hub::HubProgressReporter>,
                   const CancelToken&) -> std::expected<fs::path, hub::HubError> {
    // Waits on the gate without looking at the token, so cancelling has no effect on this
    // transfer.
    stuck.wait();
    return std::unexpected(hub::HubError::cancelled());
  };
  make(std::move(o));
  auto done = run_with_clock(request(), CancelToken());
  // Opened before the reset, whose join would otherwise never end. Both come before the
  // assertions, because an early return would destroy the gate while transfers still wait on it.
  stuck.open();
  downloader.reset();  // joins the abandoned transfers
  ASSERT_TRUE(done && *done);
  // Four streams stalled: retried with one; one stream stalled: the mirrors.
  EXPECT_EQ(streams, (std::vector<std::size_t>{4, 1}));
  EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{2s}));
  EXPECT_TRUE(logs.contains("HF download attempt 1/4 stalled for owner/name/model.gguf using 4 concurrent stream(s); "
                            "retrying with 1 stream(s) in 2s"));
  EXPECT_TRUE(logs.contains("HF download failed for owner/name/model.gguf after 2 attempt(s): transfer stalled: no "
                            "progress for 60s"));
}

// Cancels at four points: in the first attempt, in the last one, during a back-off and during the
// mirror download. Each must give the value false, not an error. The downloader is built by hand
// here, since make would point it at the fixture's shared hub.
TEST_F(HubFallbackTest, CancellationIsNeverAFailure) {
  enum class When { Attempt1, Attempt4, BackOff, Mirror };
  for (When when : {When::Attempt1, When::Attempt4, When::BackOff, When::Mirror}) {
    SCOPED_TRACE(static_cast<int>(when));
    LogCapture logs;
    FakeHub local;  // a fresh server, so held requests of one case do not block the next
    CancelToken cancel;
    Signal backing_off;
    HubDownloadOptions o;
    if (when == When::BackOff)
      o.backoff_sleep = [&](Clock::duration, const CancelToken& c) {
        backing_off.notify();
        // False tells the downloader that the pause was cut short by a cancellation. The 20 s
        // bound the wait if none comes.
        return !c.wait_for(20s);
      };
    std::function<Answer(int)> hub_answer = [when](int n) {
      if (when == When::Attempt1) return Answer::Hold;
      // Requests 0 to 2 fail and request 3 is held, which puts the cancellation in the fourth
      // attempt.
      if (when == When::Attempt4) return n < 3 ? Answer::Fail : Answer::Hold;
      return Answer::Fail;
    };
    local.add_hub_file(kRepo, kCommit, kFile, {content, digest, hub_answer});
    local.add_plain_file(kMirrorPath, {content, "", [](int) { return Answer::Hold; }});
    // Point the downloader at the fresh server.
    o.hub_builder = [&]() -> std::expected<hub::HubApiBuilder, hub::HubError> {
      hub::HubApiBuilder b{hub::HubCache(dir / "hub")};
      b.with_endpoint(local.base());
      return b;
    };
    o.models_dir = dir / "models";
    o.events = &events;
    o.clock = &clock;
    if (!o.backoff_sleep) o.backoff_sleep = [](Clock::duration, const CancelToken&) { return true; };
    HubDownloader d(std::move(o));
    auto r = request(when == When::Attempt4 ? 0 : 1);
    // request built its URLs on the fixture's hub, so they are replaced by ones on this case's
    // server.
    r.mirrors = mirror_urls(local.base() + "/mirror", kRepo, kCommit, kFile, digest, content.size());
    // With no mirror left to turn to, a cancelled last attempt must still not be reported as a
    // failed download.
    if (when == When::Attempt4) r.mirrors.clear();

    std::expected<bool, std::string> done;
    std::thread t([&] { done = d.download(r, cancel); });
    if (when == When::BackOff) {
      ASSERT_TRUE(backing_off.wait());
    } else {
      // Cancelling waits until the server holds a request, so that it hits the intended phase and
      // not an earlier one.
      ASSERT_TRUE(local.holding().wait());
    }
    cancel.cancel();
    // Joined while the gate is still shut: the download has to end through the cancellation, not
    // because the server answered.
    t.join();
    local.server().gate().open();
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(*done);
    EXPECT_EQ(logs.count(when == When::Mirror ? "Mirror download cancelled for: " : "HF download cancelled for: "), 1);
    // The mirror case is left out because there the hub attempts did fail before the cancellation.
    if (when != When::Mirror) {
      EXPECT_FALSE(logs.contains("HF download failed for"));
    }
  }
}

}  // namespace
}  // namespace vumo::model
