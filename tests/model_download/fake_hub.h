// A loopback server that speaks the model hub's protocol for some files and
// serves others plainly (the model host's mirrors and direct downloads), with
// per-request behaviour chosen by the test: answer, fail with a status, or
// hold the answer back until the test ends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "loopback_server.h"
#include "managers/model/download/verify.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_fixtures.h"

namespace vumo::model::testing {

namespace fs = std::filesystem;
using vumo::testing::LoopbackServer;
using vumo::testing::Signal;

inline constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

inline std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13 + seed) % 26);
  return s;
}

inline std::string sha256_of(const std::string& content) {
  const fs::path scratch = fs::temp_directory_path() / ("vumo-sha-" + std::to_string(::getpid()));
  std::ofstream(scratch, std::ios::binary) << content;
  auto d = sha256_file(scratch);
  fs::remove(scratch);
  return *d;
}

// Hold: answer 503 once the test ends; Pause: answer normally once the
// server's gate opens.
enum class Answer { Serve, Fail, Hold, Pause };

class FakeHub {
 public:
  struct File {
    std::string content;
    std::string etag;  // hub files: the answer's etag (the digest when it is a SHA-256)
    // Behaviour of the n-th data request (0-based); metadata requests of hub
    // files always succeed unless `metadata_fails`.
    std::function<Answer(int)> answer = [](int) { return Answer::Serve; };
    bool metadata_fails = false;
  };

  FakeHub() {
    server_.server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    server_.start();
  }
  ~FakeHub() { server_.stop(); }

  std::string base() const { return server_.base(); }
  LoopbackServer& server() { return server_; }

  // A hub file at "/<repo>/resolve/<revision>/<file>".
  void add_hub_file(const std::string& repo, const std::string& revision, const std::string& file, File f) {
    add("/" + repo + "/resolve/" + revision + "/" + file, std::move(f), true);
  }
  // A plainly served file (mirror or direct download).
  void add_plain_file(const std::string& path, File f) { add(path, std::move(f), false); }

  // Data requests of `path` so far (metadata requests not counted).
  int data_requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    return files_.at(path).data_requests;
  }
  // The data paths requested, in order of arrival.
  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }
  // Wakes when a request is being held.
  Signal& holding() { return holding_; }

 private:
  struct Entry {
    File file;
    bool hub = false;
    int data_requests = 0;
  };

  void add(const std::string& path, File f, bool hub) {
    std::lock_guard lock(mutex_);
    files_[path] = Entry{std::move(f), hub, 0};
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    const std::string range = req.get_header_value("Range");
    std::unique_lock lock(mutex_);
    auto it = files_.find(req.path);
    if (it == files_.end()) {
      res.status = 404;
      return;
    }
    Entry& e = it->second;
    const std::string content = e.file.content;
    if (e.hub && range == "bytes=0-0") {
      if (e.file.metadata_fails) {
        res.status = 500;
        return;
      }
      res.status = 206;
      res.set_header("X-Repo-Commit", kCommit);
      res.set_header("X-Linked-Etag", "\"" + e.file.etag + "\"");
      res.set_header("X-Linked-Size", std::to_string(content.size()));
      res.set_header("Content-Range", fmt::format("bytes 0-0/{}", content.size()));
      res.set_content(content.substr(0, 1), "application/octet-stream");
      return;
    }
    const int n = e.data_requests++;
    order_.push_back(req.path);
    const Answer answer = e.file.answer(n);
    lock.unlock();
    if (answer == Answer::Fail) {
      res.status = 500;
      return;
    }
    if (answer == Answer::Hold || answer == Answer::Pause) {
      holding_.notify();
      server_.gate().wait();
      if (answer == Answer::Hold) {
        res.status = 503;
        return;
      }
    }
    std::smatch m;
    if (std::regex_match(range, m, std::regex(R"(bytes=(\d+)-(\d*))"))) {
      const std::size_t s = std::stoul(m[1]);
      const std::size_t last = m[2].length() ? std::stoul(m[2]) : content.size() - 1;
      res.status = 206;
      res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", s, last, content.size()));
      res.set_content(content.substr(s, last - s + 1), "application/octet-stream");
      return;
    }
    res.set_content(content, "application/octet-stream");
  }

  LoopbackServer server_;
  Signal holding_;
  std::mutex mutex_;
  std::map<std::string, Entry> files_;
  std::vector<std::string> order_;
};

// Collects log records down to trace; the console shows info and above.
class LogCapture : public vumo::testing::LogCapture {
 public:
  LogCapture() : vumo::testing::LogCapture(3, 5) {}
};

}  // namespace vumo::model::testing
