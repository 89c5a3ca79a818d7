// A language-model endpoint on loopback for tests: answers POSTs to any path
// from a script of responses and records every request it received.
//
// Speaks whatever the script says: chat-completion or Messages bodies, error
// statuses, truncated or non-JSON bodies, redirects, and answers that never
// come (held until the test releases them or the server stops).
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vumo::testing {

struct ScriptedResponse {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  bool hang = false;  // hold the answer until release() or the server stops
  // Announce the whole body but send only this many bytes, then drop the
  // connection.
  std::optional<std::size_t> send_only{};
  // Send this many bytes of filler (not `body`) in chunks, without stating a
  // length; `bytes_streamed()` counts what went out before the client left.
  std::optional<std::size_t> stream_filler{};
};

struct RecordedRequest {
  std::string path;
  httplib::Headers headers;
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
};

class FakeLlmServer {
 public:
  FakeLlmServer() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
    server_.Post(".*", handle);
    server_.Get(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only works on a running server, so wait for the loop to start.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakeLlmServer() {
    release();
    server_.stop();
    thread_.join();
  }
  FakeLlmServer(const FakeLlmServer&) = delete;
  FakeLlmServer& operator=(const FakeLlmServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Queues the answer to the next request; without a queued answer the
  // server answers 500.
  void push(ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(response));
  }
  void push_json(int status, std::string body) { push({.status = status, .body = std::move(body)}); }

  // Lets every held answer go out.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

  std::size_t bytes_streamed() const { return streamed_->load(); }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Blocks until `count` requests have arrived (or `limit` passes); lets a
  // test act at a known point of an exchange instead of guessing a delay.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    ScriptedResponse response{.status = 500, .body = "no scripted response"};
    {
      std::unique_lock lock(mutex_);
      requests_.push_back({req.path, req.headers, req.body});
      cv_.notify_all();
      if (!script_.empty()) {
        response = std::move(script_.front());
        script_.pop_front();
      }
      if (response.hang) cv_.wait(lock, [this] { return released_; });
    }
    res.status = response.status;
    for (auto& [name, value] : response.headers) res.set_header(name, value);
    if (response.stream_filler) {
      res.set_chunked_content_provider(
          response.content_type, [total = *response.stream_filler, streamed = streamed_](std::size_t offset,
                                                                                         httplib::DataSink& sink) {
            static const std::string piece(64 * 1024, 'x');
            if (offset >= total) {
              sink.done();
              return true;
            }
            const std::size_t n = std::min(piece.size(), total - offset);
            if (!sink.write(piece.data(), n)) return false;
            *streamed += n;
            return true;
          });
      return;
    }
    if (!response.send_only) {
      res.set_content(response.body, response.content_type);
      return;
    }
    std::size_t keep = std::min(*response.send_only, response.body.size());
    res.set_content_provider(
        response.body.size(), response.content_type,
        [body = response.body, keep](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset < keep) sink.write(body.data() + offset, keep - offset);
          return offset < keep;  // false drops the connection
        });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::deque<ScriptedResponse> script_;
  // Shared with the content providers, which may outlive a test's last look.
  std::shared_ptr<std::atomic<std::size_t>> streamed_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<RecordedRequest> requests_;
  bool released_ = false;
};

}  // namespace vumo::testing
