// A private PulseAudio daemon for tests that need a sound server.
//
// Usage:
//   auto daemon = vumo::testing::PulseDaemon::start();          // expected<>
//   ASSERT_TRUE(daemon) << daemon.error();
//   auto mic = (*daemon)->add_pipe_source({.rate = 48000, .channels = 2});
//   (*daemon)->feeder(mic->source_name).write(tone);               // real time
//   ... code under test talks to the server through PULSE_SERVER ...
//
// The daemon runs in the foreground of a child process with its own runtime
// folder, home folder and native socket; nothing is autospawned and nothing of
// the machine's own sound setup is touched. `start` points PULSE_SERVER of
// this process at it (and puts back the old value when the daemon goes), so
// that every client made in the test finds it. It runs as root too (CI).
//
// A pipe source delivers nothing while nobody writes into its FIFO, so each
// one gets a feeder thread that writes silence in real time and, when asked,
// given samples in place of the silence.
//
// Threads: the daemon object belongs to the test's thread; a feeder may be
// written to from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace vumo::testing {

// What a pipe source delivers. `format` is a PulseAudio sample format name
// ("float32le" or "s16le").
struct PipeSourceOptions {
  std::string source_name = "vumo_test_mic";
  std::string description = "Vumo Test Microphone";
  std::string format = "float32le";
  std::uint32_t rate = 48000;
  std::uint16_t channels = 2;
};

// Keeps one pipe source's FIFO fed in real time: 10 ms of frames every 10 ms,
// taken from the queued samples first and silence after them. A source that
// nobody records from reads nothing; once its FIFO is full, silence is
// dropped and queued samples wait for room (at most the FIFO's 64 KiB of
// older audio comes before them).
class PipeFeeder {
 public:
  PipeFeeder(std::filesystem::path fifo, PipeSourceOptions options);
  ~PipeFeeder();
  PipeFeeder(const PipeFeeder&) = delete;
  PipeFeeder& operator=(const PipeFeeder&) = delete;

  // Queues interleaved samples (in [-1, 1]) to be written after what is
  // already queued.
  void write(std::span<const float> interleaved);
  // Blocks until every queued sample has gone into the FIFO (or the FIFO
  // closed). False when `limit` passed first.
  bool wait_until_written(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Blocks until every queued sample has gone into the FIFO and the source
  // has read it out again, so that the sound server holds it (false when
  // `limit` passed first or the FIFO closed). Unlike the write, this does
  // not depend on how much older audio waited in the FIFO ahead of it.
  bool wait_until_read(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether the FIFO still takes data (false once its source was unloaded).
  bool open() const { return open_.load(); }

 private:
  void run(std::stop_token stop);

  std::filesystem::path fifo_;
  PipeSourceOptions options_;
  std::mutex mutex_;
  std::condition_variable written_;
  std::deque<float> queue_;
  // Bytes put into the FIFO, bytes the source has read out of it, and where
  // the last queued sample ended in that count.
  std::uint64_t bytes_written_ = 0;
  std::uint64_t bytes_read_ = 0;
  std::uint64_t queued_end_ = 0;
  std::atomic<bool> open_{true};
  std::jthread thread_;
};

// One generated tone: `seconds` of a sine of `hz` at `amplitude`, the same on
// every channel, interleaved.
std::vector<float> sine_tone(double hz, double amplitude, double seconds, std::uint32_t rate,
                             std::uint16_t channels);

class PulseDaemon {
 public:
  struct PipeSource {
    std::string source_name;
    std::uint32_t module_index;
  };

  // Starts a daemon with a null sink and waits until it takes connections.
  // On failure, what went wrong (with the daemon's log).
  static std::expected<std::unique_ptr<PulseDaemon>, std::string> start();
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // The server address clients use ("unix:" and the socket path).
  const std::string& server() const { return server_; }

  // Runs pactl against this daemon; its standard output, or the failure
  // with its standard error.
  std::expected<std::string, std::string> pactl(const std::vector<std::string>& args) const;

  // Loads a pipe source (the module makes its FIFO) and starts its feeder.
  std::expected<PipeSource, std::string> add_pipe_source(const PipeSourceOptions& options);
  // The feeder of a pipe source added by `add_pipe_source`.
  PipeFeeder& feeder(const std::string& source_name);
  // Unloads a module; a pipe source's feeder notices its FIFO closing.
  std::expected<void, std::string> unload_module(std::uint32_t index);
  std::expected<void, std::string> set_default_source(const std::string& name);
  // The server's default source name.
  std::expected<std::string, std::string> default_source() const;

  // Stops the daemon (also done by the destructor).
  void stop();
  // Freezes the daemon (SIGSTOP): it keeps its connections but answers
  // nothing until `resume` (SIGCONT).
  void pause();
  void resume();

 private:
  PulseDaemon() = default;

  std::filesystem::path dir_;
  std::string server_;
  int pid_ = -1;
  std::optional<std::string> old_pulse_server_;
  std::map<std::string, std::unique_ptr<PipeFeeder>> feeders_;
};

}  // namespace vumo::testing
