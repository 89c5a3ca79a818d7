// The thread that runs the history's retention cleanups ("history-cleanup").
//
//   RetentionRunner runner([&](std::stop_token stop) { return cleanup(stop); });
//   runner.request([](const Outcome& r) { ... });  // returns at once
//   Outcome r = runner.run_and_wait();            // blocks until its run ends
//
// One cleanup runs at a time, on this thread alone, at a low CPU priority
// (`lower_current_thread_priority`): a long history's cut never takes a
// thread that a dictation or a command needs, and leaves the CPU to them.
// A request made while a cleanup runs makes that cleanup run once more
// after it ends, since the rows it chose from may have changed (a new
// dictation, a lowered limit); every request made meanwhile shares that one
// run. Each request learns the result of the run that covers it.
//
// The thread starts with the first request. The destructor stops a run at
// its next batch (through the stop token), tells the requests still waiting
// that no run covered them, and joins the thread.
//
// Thread safety: `request` and `run_and_wait` may be called from any thread
// but the runner's own (a `Done` callback must not wait for a run).
#pragma once

#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vumo::history {

class RetentionRunner {
 public:
  using Outcome = std::expected<void, std::string>;
  // Told the result of the run that covered the request, on the runner's thread.
  using Done = std::function<void(const Outcome& result)>;
  // One cleanup; it ends early, with an error, once `stop` is requested.
  using Cleanup = std::function<Outcome(std::stop_token stop)>;

  explicit RetentionRunner(Cleanup cleanup) : cleanup_(std::move(cleanup)) {}
  ~RetentionRunner();
  RetentionRunner(const RetentionRunner&) = delete;
  RetentionRunner& operator=(const RetentionRunner&) = delete;

  // Asks for a run and returns at once.
  void request(Done done);
  // Asks for a run and waits for its result.
  Outcome run_and_wait();

 private:
  void serve(std::stop_token stop);

  Cleanup cleanup_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  // The requests the next run covers; a run is wanted while it is not empty.
  std::vector<Done> next_;
  // Last: the thread stops and is joined before the members it uses go.
  std::jthread thread_;
};

}  // namespace vumo::history
