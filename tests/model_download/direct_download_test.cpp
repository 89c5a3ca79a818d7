// Direct model downloads against loopback servers that resume, refuse, lie,
// stall and redirect.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "loopback_server.h"
#include "managers/model/download/download.h"
#include "managers/model/download/verify.h"
#include "tests/support/small_filesystem.h"
#include "tests/support/temp_dir.h"

namespace vumo::model {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::Signal;

// Runs download_file against loopback servers whose handlers serve, cut short, stall, redirect or
// misstate a file. The tests then check the result, what is left at the partial path, the events
// in the sink and the Range header the server saw. SetUp makes a fresh directory and the digest of
// the 1000-byte content; a test registers its handlers, starts the server, may put an earlier
// partial file in place and calls run(), which adds the fixture's context, sink and cancel token.
// The result is either an error text or an outcome with a cancelled flag, so being cancelled is
// not an error.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // 7 and 26 share no factor, so i * 7 visits all letters, and i / 13 shifts the walk by one every
  // 13 bytes: byte 0 is 'a', byte 1 'h' and byte 26 'c' instead of 'a' again. The sequence repeats
  // after 169 bytes, so data written at a wrong offset shows up unless the shift is a multiple of
  // that.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

std::string sha_of(const std::string& content, const fs::path& scratch) {
  // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
  // and the file is closed before it is hashed.
  std::ofstream(scratch, std::ios::binary) << content;
  auto d = sha256_file(scratch);
  fs::remove(scratch);
  return *d;
}

// A file that doesn't exist reads as an empty string, so tests that must tell the two apart ask
// fs::exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class DirectDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = vumo::testing::fresh_test_dir("vumo-direct");
    partial = dir / "model.bin.partial";
    digest = sha_of(content, dir / "scratch");
  }
  // The servers stop before the directory is removed. Most tests never start `other`, so stop()
  // has to accept a server that isn't running.
  void TearDown() override {
    server.stop();
    other.stop();
    fs::remove_all(dir);
  }

  // Answers like a good file server: 206 for "bytes=N-", else 200.
  void serve_ranges(const std::string& path = "/file") {
    server.server().Get(path, [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      last_range = req.get_header_value("Range");
      std::size_t from = 0;
      if (req.has_header("Range")) {
        // Skips the six characters of "bytes="; for "bytes=100-" stoul then reads 100 and stops at
        // the dash. The header sent back is "bytes 100-999/1000", whose end is inclusive and so
        // one less than the size.
        from = std::stoul(last_range.substr(6));
        res.status = 206;
        res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", from, content.size() - 1, content.size()));
      }
      res.set_content(content.substr(from), "application/octet-stream");
    });
  }
  // Sends `body` with no stated length.
  void serve_chunked(std::string body, int status = 200) {
    server.server().Get("/file", [this, body, status](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      last_range = req.get_header_value("Range");
      res.status = status;
      res.set_chunked_content_provider("application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
        if (offset < body.size()) sink.write(body.data() + offset, body.size() - offset);
        if (offset + (body.size() - offset) >= body.size()) sink.done();
        return true;
      });
    });
  }

  // Leaving out the size or the digest with nullopt leaves out the check that depends on it, which
  // lets a test reach one check without another getting in first.
  DirectDownload args(std::optional<std::uint64_t> size, std::optional<std::string> sha) {
    return {server.url("/file"), partial, size, std::move(sha)};
  }
  std::expected<DownloadOutcome, std::string> run(const DirectDownload& d, const DownloadLimits& limits = fast) {
    return download_file(d, ctx, sink, cancel, limits);
  }
  void write_partial(std::string_view bytes) { std::ofstream(partial, std::ios::binary) << bytes; }
  std::vector<std::string> progress() { return sink.payloads("model-download-progress"); }

  // This has to be static because run() uses it as a default argument, and a default argument
  // can't refer to a non-static member.
  static inline const DownloadLimits fast{
      .connect_timeout = 5000ms, .head_timeout = 5000ms, .stall_timeout = 5000ms, .tick = 1000ms, .report_interval = 100ms};
  const std::string content = pattern(1000);
  std::string digest;
  fs::path dir, partial;
  LoopbackServer server, other;
  RecordingEventSink sink;
  ProgressContext ctx{std::nullopt, "tiny", 0};
  CancelToken cancel;
  // Counted on the server's threads and read on the test's, hence atomic.
  std::atomic<int> requests{0};
  std::string last_range;
};

TEST_F(DirectDownloadTest, FreshDownloadIsVerifiedAndReported) {
  serve_ranges();
  server.start();
  auto r = run(args(1000, digest));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(read_file(partial), content);
  // get_header_value gives an empty string for a missing header, so this means that no Range was
  // sent.
  EXPECT_EQ(last_range, "");
  auto p = progress();
  ASSERT_GE(p.size(), 2u);
  // Progress is reported once before any data, when there is no speed to state yet, hence the
  // null.
  EXPECT_EQ(p.front(), R"({"model_id":"tiny","downloaded":0,"total":1000,"percentage":0.0,"bytes_per_sec":null})");
  EXPECT_NE(p.back().find(R"("downloaded":1000,"total":1000,"percentage":100.0)"), std::string::npos);
  auto events = sink.events();
  // Verification comes after the transfer, so its two events close the list, in this order. At
  // least two progress events were asserted above, so the index can't wrap below zero.
  EXPECT_EQ(events[events.size() - 2].name, "model-verification-started");
  EXPECT_EQ(events.back(), (RecordingEventSink::Event{"model-verification-completed", "\"tiny\""}));
}

TEST_F(DirectDownloadTest, ResumeAnsweredWith206) {
  serve_ranges();
  server.start();
  write_partial(content.substr(0, 100));
  auto r = run(args(1000, digest));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(last_range, "bytes=100-");
  EXPECT_EQ(read_file(partial), content);
  // The progress begins at the 100 bytes already on disk instead of at zero. Those bytes are a
  // true start of the content, so the digest over the whole file still matches.
  EXPECT_NE(progress().front().find(R"("downloaded":100,)"), std::string::npos);
}

TEST_F(DirectDownloadTest, ResumeAnsweredWith200StartsAgainFromByteZero) {
  server.server().Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
    last_range = req.get_header_value("Range");
    res.set_content(content, "application/octet-stream");
  });
  server.start();
  // These are 36 bytes, hence the "bytes=36-" below. The server ignores the range and sends the
  // whole file with a 200; appending that to the old bytes would give 1036 bytes and a wrong
  // digest, so the old ones must be dropped.
  write_partial("garbage that is not the file's start");
  auto r = run(args(1000, digest));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(last_range, "bytes=36-");
  EXPECT_EQ(read_file(partial), content);
  EXPECT_NE(progress().front().find(R"("downloaded":0,)"), std::string::npos);
}

TEST_F(DirectDownloadTest, ResumeAnsweredWith416) {
  // The same answer meets every request, so the three results below differ only by whether a size
  // is known and whether a partial file exists.
  server.server().Get("/file", [](const httplib::Request&, httplib::Response& res) { res.status = 416; });
  server.start();
  // Without a known size the partial file is taken as the whole file and verified.
  write_partial(content);
  auto whole = run(args(std::nullopt, digest));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_FALSE(whole->cancelled);
  EXPECT_TRUE(fs::exists(partial));

  // With a size it cannot be judged: deleted.
  write_partial(content.substr(0, 10));
  auto sized = run(args(1000, digest));
  ASSERT_FALSE(sized);
  EXPECT_EQ(sized.error(), "server object ends before the expected size (HTTP 416)");
  EXPECT_FALSE(fs::exists(partial));

  // A fresh request answered with 416 is a plain status error.
  auto fresh = run(args(1000, digest));
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error(), "server returned HTTP 416 Range Not Satisfiable");
}

TEST_F(DirectDownloadTest, Content_RangeMustStartAtTheResumeOffset) {
  std::string range_value;
  // The handler captures by reference, so the loop can change the header between requests without
  // registering a new handler.
  server.server().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 206;
    if (!range_value.empty()) res.set_header("Content-Range", range_value);
    res.set_content(content.substr(100), "application/octet-stream");
  });
  server.start();
  // "None" covers a header that is missing as well as one that can't be read, such as "bytes="
  // where a space belongs, while a readable but wrong start is named in the error.
  const std::pair<std::string, std::string> cases[] = {
      {"bytes 100-999/1000", ""},
      {"bytes=100-999/1000", "server returned Content-Range starting at None, expected 100"},
      {"bytes 50-999/1000", "server returned Content-Range starting at Some(50), expected 100"},
      {"", "server returned Content-Range starting at None, expected 100"},
  };
  for (const auto& [value, error] : cases) {
    range_value = value;
    // Needed in each pass: a refused answer deletes the partial file and an accepted one leaves
    // all 1000 bytes, and neither would lead to a resume at 100.
    write_partial(content.substr(0, 100));
    auto r = run(args(1000, std::nullopt));
    if (error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(read_file(partial), content);
    } else {
      ASSERT_FALSE(r) << value;
      EXPECT_EQ(r.error(), error);
      EXPECT_FALSE(fs::exists(partial));
    }
  }
  // The parser accepts outer white space, a plus sign and a missing end. It refuses
  // 18446744073709551616, which is 2^64 and one more than 64 bits can hold, and a control
  // character before the number.
  EXPECT_EQ(parse_content_range_start("  bytes +7-9/10 "), 7u);
  EXPECT_EQ(parse_content_range_start("bytes 18446744073709551616-"), std::nullopt);
  EXPECT_EQ(parse_content_range_start("bytes \x01 1-2"), std::nullopt);
  EXPECT_EQ(parse_content_range_start("bytes 12"), 12u);
}

TEST_F(DirectDownloadTest, SizeChecks) {
  std::string body;
  // Only whether this is set matters, not its text: if set, set_content states the real length of
  // the body; if not, the body goes out in chunks without one.
  std::optional<std::string> stated_length;
  server.server().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    if (stated_length) {
      res.set_content(body, "application/octet-stream");
      return;
    }
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset < body.size()) sink.write(body.data() + offset, body.size() - offset);
      sink.done();
      return true;
    });
  });
  server.start();

  body = content.substr(0, 900);
  stated_length = "900";
  // The stated length is compared with the expected one, so the mismatch is reported as what the
  // server advertises. The same 900 bytes without a length, in the next step, can be found short
  // only once the transfer has ended.
  auto advertised = run(args(1000, std::nullopt));
  ASSERT_FALSE(advertised);
  EXPECT_EQ(advertised.error(), "server advertises 900 bytes, expected 1000");

  stated_length.reset();
  auto short_body = run(args(1000, std::nullopt));
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error(), "download incomplete: expected 1000 bytes, got 900");
  EXPECT_FALSE(fs::exists(partial));

  // One byte over the expected 1000 is enough to be refused, and the file goes with it, since its
  // contents can't be the right ones.
  body = content + "X";
  auto long_body = run(args(1000, std::nullopt));
  ASSERT_FALSE(long_body);
  EXPECT_EQ(long_body.error(), "server sent more than the expected 1000 bytes");
  EXPECT_FALSE(fs::exists(partial));

  // Expected size 0: any byte is too many.
  body = "x";
  auto zero = run(args(0, std::nullopt));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "server sent more than the expected 0 bytes");

  // No size anywhere: only the digest guards the file.
  body = content.substr(0, 10);
  auto unknown = run(args(std::nullopt, std::nullopt));
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(read_file(partial), body);
  // With no size known beforehand, the last report uses the number of bytes received as the total,
  // so it still ends at 100 percent.
  EXPECT_NE(progress().back().find(R"("downloaded":10,"total":10,"percentage":100.0)"), std::string::npos);
}

TEST_F(DirectDownloadTest, DigestMismatchDeletesTheFile) {
  serve_ranges();
  server.start();
  auto r = run(args(1000, std::string(64, '0')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Download verification failed for model tiny: file is corrupt. Please retry.");
  EXPECT_FALSE(fs::exists(partial));
  // The completed event stands for a check that passed, so a mismatch must not send it.
  EXPECT_TRUE(sink.payloads("model-verification-completed").empty());
}

TEST_F(DirectDownloadTest, AFullSizePartialIsOnlyVerified) {
  serve_ranges();
  server.start();
  write_partial(content);
  EXPECT_TRUE(run(args(1000, digest)));
  EXPECT_EQ(requests, 0);
  // The right size with the wrong bytes: the digest check deletes the file, and the same call
  // doesn't go on to fetch a new one, as the request count below still shows 0.
  write_partial(std::string(1000, 'z'));
  auto bad = run(args(1000, digest));
  ASSERT_FALSE(bad);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(requests, 0);

  // Longer than the expected size: thrown away and fetched again.
  write_partial(content + content);
  ASSERT_TRUE(run(args(1000, digest)));
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(last_range, "");
  EXPECT_EQ(read_file(partial), content);
}

TEST_F(DirectDownloadTest, StatusErrorsKeepThePartialFile) {
  server.server().Get("/file", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.start();
  // A 404 says nothing about the bytes already on disk, so they stay for a later resume, unlike
  // after a wrong Content-Range or a wrong size.
  write_partial("abc");
  auto r = run(args(1000, digest));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "server returned HTTP 404 Not Found");
  EXPECT_EQ(read_file(partial), "abc");
}

TEST_F(DirectDownloadTest, AFullDiskRemovesThePartialFile) {
  const std::string big = pattern(64 * 1024);
  server.server().Get("/big", [big](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  server.start();
  const fs::path small = dir / "small";
  // The partial path is moved onto the small filesystem: 64 KiB are to be written where only 16
  // KiB fit, so the write fails partway through.
  partial = small / "model.bin.partial";
  // What is seen on the small filesystem is gathered into one string inside the callback and
  // compared afterwards. Zero bytes in use shows that removing the file really gave its space
  // back.
  auto seen = vumo::testing::run_on_small_filesystem(small, 16 * 1024, [&] {
    auto r = run({server.url("/big"), partial, big.size(), std::nullopt});
    return fmt::format("{}; partial file {}; bytes in use: {}", r ? "done" : r.error(),
                       fs::exists(partial) ? "kept" : "gone", vumo::testing::bytes_in_use(small));
  });
  if (!seen && seen.error().unavailable) GTEST_SKIP() << seen.error().reason;
  ASSERT_TRUE(seen) << seen.error().reason;
  EXPECT_EQ(*seen, "No space left on device (os error 28); partial file gone; bytes in use: 0");
}

TEST_F(DirectDownloadTest, RedirectToAnotherPortIsFollowed) {
  serve_ranges("/real");
  server.server().Get("/file", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", server.url("/real"));
  });
  // The path is other's /file with a 301, then server's /file with a 302, then /real with the
  // content: two redirects in a row, of which the first changes the port.
  other.server().Get("/file", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", server.url("/file"));
  });
  server.start();
  other.start();
  auto r = run({other.url("/file"), partial, 1000, digest});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(partial), content);
}

TEST_F(DirectDownloadTest, TimeLimitsOnTheHeadAndOnTheData) {
  Signal first_piece;
  server.server().Get("/file", [this](const httplib::Request&, httplib::Response& res) {
    // Nothing is sent while the gate is closed, not even the status line, so the client's limit on
    // the response head has to end the wait.
    server.gate().wait();
    res.set_content(content, "application/octet-stream");
  });
  server.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      // The first call sends half of the stated 1000 bytes. The provider is then asked again at
      // offset 500 and holds there, which leaves the client with an open transfer that brings no
      // data.
      if (offset == 0) {
        sink.write(content.data(), 500);
        return true;
      }
      server.gate().wait();
      return false;
    });
  });
  server.start();
  DownloadLimits limits = fast;
  limits.head_timeout = 200ms;
  auto head = run(args(1000, digest), limits);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), "no response within 0.2s from " + server.url("/file"));
  EXPECT_FALSE(fs::exists(partial));

  limits.stall_timeout = 250ms;
  // With a tick of 50 ms several ticks fit into the 250 ms before the stall is declared, so
  // progress can be reported while no data arrives.
  limits.tick = 50ms;
  auto stalled = run({server.url("/stall"), partial, 1000, digest}, limits);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "transfer stalled: no data for 0.25s");
  EXPECT_EQ(fs::file_size(partial), 500u);  // kept for the next resume
  // While no data came, the ticks kept the progress (and its falling speed) coming.
  EXPECT_GE(progress().size(), 2u);
}

TEST_F(DirectDownloadTest, CancellationBeforeTheHeadAndWhileStreaming) {
  Signal asked, streaming;
  server.server().Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
    // One handler serves both halves of the test. A request without Range is held before any
    // response head; a resume gets its head and 400 bytes and is held after that.
    if (!req.has_header("Range")) {
      asked.notify();
      server.gate().wait();
      return;
    }
    res.status = 206;
    res.set_header("Content-Range", "bytes 3-999/1000");
    res.set_content_provider(997, "application/octet-stream", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write(content.data() + 3, 400);
        return true;
      }
      streaming.notify();
      server.gate().wait();
      return false;
    });
  });
  server.start();
  {
    // A jthread joins at the end of its block, so the cancelling thread is finished before the
    // token it uses is replaced below.
    std::jthread canceller([&] {
      asked.wait();
      cancel.cancel();
    });
    auto r = run(args(1000, digest));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->cancelled);
    EXPECT_FALSE(fs::exists(partial));
  }
  // The old token stays cancelled, so the second download needs a new one to start at all.
  cancel = CancelToken();
  write_partial(content.substr(0, 3));
  {
    std::jthread canceller([&] {
      streaming.wait();
      cancel.cancel();
    });
    auto r = run(args(1000, digest));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->cancelled);
    // The gate is still closed, so the server was holding the transfer when run() returned, and it
    // was the cancel that ended it.
    EXPECT_FALSE(server.gate().is_open());
    auto kept = read_file(partial);
    // How many of the 400 bytes reached the disk before the cancel isn't fixed, so any length from
    // 3 up is accepted, provided that the file is a true start of the content and can be resumed.
    EXPECT_GE(kept.size(), 3u);
    EXPECT_EQ(kept, content.substr(0, kept.size()));
  }
}

}  // namespace
}  // namespace vumo::model
