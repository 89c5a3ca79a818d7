/*
 * Runs a PulseAudio daemon of its own for a test, in a temporary folder, and plays samples into
 * its pipe sources. start() spawns the daemon, waits until its socket takes a connection and
 * points PULSE_SERVER at it, which affects the whole test process. add_pipe_source() loads a
 * module through pactl and then creates a PipeFeeder, whose thread writes 10 ms of queued samples
 * or silence per tick into the module's FIFO. The test and that thread share the queue and the
 * byte counters under one mutex. stop() ends the feeders first, then the daemon, and removes the
 * folder last.
 */
#include "tests/support/pulse_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>

extern char** environ;

namespace vumo::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Output and exit status of a finished child.
struct RunResult {
  // Stays -1 when the program could not be started, and is also -1 when a signal ended it.
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return text;
    }
  }
}

// The result points into the strings of `args`, so these must stay alive and unchanged while it is
// in use. The closing null pointer is how the spawn call finds the end of the list.
std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Runs a program to its end with extra environment entries, capturing both
// outputs (stderr through a file so that neither pipe can fill up).
RunResult run(std::vector<std::string> args, const fs::path& err_file) {
  RunResult result;
  int out_pipe[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes as its
  // descriptor 1 does not carry the flag and stays open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto argv = argv_of(args);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    result.err = std::string("cannot start ") + args[0] + ": " + std::strerror(rc);
    return result;
  }
  // Reading comes before waitpid: a child that prints more than the pipe holds would otherwise
  // block and never exit. The read ends once the write end is closed everywhere, which is why the
  // parent has closed its own copy.
  result.out = read_all(out_pipe[0]);
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(err_file);
  std::stringstream text;
  text << err.rdbuf();
  result.err = text.str();
  return result;
}

// Tries a real connection, since a socket file can exist before anyone listens on it.
bool socket_accepts(const fs::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Bytes of one sample of a pipe source's format.
std::size_t sample_bytes(const std::string& format) { return format == "s16le" ? 2 : 4; }

// Writes one sample in the source's format; a format other than "s16le" gets the float's 4 bytes
// as they are, in step with sample_bytes().
void encode(const std::string& format, float sample, unsigned char* out) {
  if (format == "s16le") {
    // Without the clamp a sample beyond 1.0 would not fit in 16 bits. The scale is symmetric: 1.0
    // gives 32767, -1.0 gives -32767, and 0.5 gives 16384 after rounding.
    const float clamped = std::clamp(sample, -1.0f, 1.0f);
    const auto value = static_cast<std::int16_t>(std::lround(clamped * 32767.0f));
    std::memcpy(out, &value, 2);
  } else {
    std::memcpy(out, &sample, 4);
  }
}

}  // namespace

std::vector<float> sine_tone(double hz, double amplitude, double seconds, std::uint32_t rate,
                             std::uint16_t channels) {
  // A part of a frame at the end is cut off. Half a second at 48000 Hz is 24000 frames, or 48000
  // samples with two channels, each channel holding the same value.
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> samples(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto value = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / rate));
    for (std::uint16_t c = 0; c < channels; ++c) samples[i * channels + c] = value;
  }
  return samples;
}

PipeFeeder::PipeFeeder(fs::path fifo, PipeSourceOptions options)
    : fifo_(std::move(fifo)), options_(std::move(options)) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

PipeFeeder::~PipeFeeder() {
  thread_.request_stop();
  // Joining here, in the destructor's body, means that run() has ended before the members it uses
  // are destroyed. The thread checks for the stop request once a tick.
  if (thread_.joinable()) thread_.join();
}

// Appends without waiting for room; the feeder thread picks the samples up at a later tick. Pass
// whole frames: an odd sample left in the queue shifts the channels of what is appended behind it.
void PipeFeeder::write(std::span<const float> interleaved) {
  std::lock_guard lock(mutex_);
  queue_.insert(queue_.end(), interleaved.begin(), interleaved.end());
}

bool PipeFeeder::wait_until_written(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Written means handed to the FIFO, not yet read by the source. A closed pipe ends the wait with
  // true as well, since the queue can no longer drain.
  return written_.wait_for(lock, limit, [this] { return queue_.empty() || !open_.load(); });
}

bool PipeFeeder::wait_until_read(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return written_.wait_for(lock, limit, [this] {
           // An empty queue is not enough here: the source must also have read up to
           // `queued_end_`, the stream position just after the last queued sample. A closed pipe
           // ends the wait too, but the check of `open_` behind it turns the result into false.
           return (queue_.empty() && bytes_read_ >= queued_end_) || !open_.load();
         }) &&
         open_.load();
}

void PipeFeeder::run(std::stop_token stop) {
  // The module holds the FIFO open for reading and writing, so this open
  // does not wait for a reader. Writes never block: while the source reads
  // nothing the FIFO fills up; then silence is dropped and queued samples
  // wait until there is room.
  const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    open_ = false;
    written_.notify_all();
    return;
  }
  // A tick is a hundredth of a second: 48000 Hz gives 480 frames, so 960 samples for two channels
  // and a block of 1920 bytes in s16le.
  const std::size_t frames_per_tick = options_.rate / 100;
  const std::size_t samples_per_tick = frames_per_tick * options_.channels;
  const std::size_t bytes = sample_bytes(options_.format);
  const std::size_t frame_bytes = bytes * options_.channels;
  // Pieces of at most PIPE_BUF bytes are written whole or not at all.
  const std::size_t piece_bytes = std::max<std::size_t>(frame_bytes, (4096 / frame_bytes) * frame_bytes);
  std::vector<unsigned char> block(samples_per_tick * bytes);
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    std::size_t from_queue = 0;
    {
      std::lock_guard lock(mutex_);
      from_queue = std::min(queue_.size(), samples_per_tick);
      // The samples are copied but stay queued, because how many the FIFO takes is known only
      // after the writes. Those run without the lock, so they do not hold up write().
      for (std::size_t i = 0; i < samples_per_tick; ++i)
        encode(options_.format, i < from_queue ? queue_[i] : 0.0f, block.data() + i * bytes);
    }
    std::size_t done = 0;
    bool closed = false;
    while (done < block.size()) {
      const ssize_t n = ::write(fd, block.data() + done, std::min(piece_bytes, block.size() - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;  // full: silence is dropped, samples wait
      if (n <= 0) {
        closed = true;  // the source went away
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    // What the FIFO still holds of what went in: the rest the source read.
    int unread = 0;
    const bool counted = ::ioctl(fd, FIONREAD, &unread) == 0;
    {
      std::lock_guard lock(mutex_);
      // `done` may include silence behind the queued samples, which must not be taken from the
      // queue. With 300 queued samples in the block and 1024 bytes written in s16le, 512 samples
      // went in, but 300 are removed.
      const std::size_t written = std::min(from_queue, done / bytes);
      // While the lock was released, write() could only append, so the front of the queue is still
      // what was encoded above.
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(written));
      // This has to come before `bytes_written_` grows, since the block began at its old value.
      // After 10000 bytes, 300 samples of 2 bytes put the end at 10600.
      if (written > 0) queued_end_ = bytes_written_ + written * bytes;
      bytes_written_ += done;
      // With 12000 bytes written and 2000 unread, the source has read 10000. The minimum keeps the
      // unsigned subtraction from wrapping; if the FIFO could not be asked, the last known
      // position stays.
      if (counted) bytes_read_ = bytes_written_ - std::min<std::uint64_t>(bytes_written_, static_cast<std::uint64_t>(unread));
    }
    if (closed) {
      open_ = false;
      break;
    }
    written_.notify_all();
    // The deadline moves on by a fixed step from the previous one, so the time spent writing does
    // not add up. After a late tick the next ones follow without sleeping until the schedule is
    // met again.
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
  ::close(fd);
  written_.notify_all();
}

std::expected<std::unique_ptr<PulseDaemon>, std::string> PulseDaemon::start() {
  // A write into the FIFO of an unloaded source must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  static std::atomic<int> counter{0};
  // An early return below destroys this object, and its destructor runs stop() on whatever has
  // been set up by then.
  std::unique_ptr<PulseDaemon> daemon(new PulseDaemon());
  daemon->dir_ = fs::temp_directory_path() /
                 ("vumo-pulse-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Process numbers are reused, so a folder of the same name may be left from an earlier run.
  fs::remove_all(daemon->dir_);
  const fs::path runtime = daemon->dir_ / "run";
  const fs::path home = daemon->dir_ / "home";
  fs::create_directories(runtime);
  fs::create_directories(home);
  fs::permissions(runtime, fs::perms::owner_all);
  const fs::path socket_path = runtime / "native";
  const fs::path log = daemon->dir_ / "daemon.log";
  daemon->server_ = "unix:" + socket_path.string();

  // The daemon's environment: its own folders, and no session bus or X
  // display to reach out to.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    // The old entries are left out rather than followed by new ones, because with a name present
    // twice it would be unclear which value counts. The "PULSE_" prefix also covers PULSE_SERVER.
    if (entry.starts_with("XDG_RUNTIME_DIR=") || entry.starts_with("PULSE_") || entry.starts_with("HOME=") ||
        entry.starts_with("DISPLAY=") || entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") ||
        entry.starts_with("XDG_CONFIG_HOME="))
      continue;
    env_text.emplace_back(entry);
  }
  env_text.push_back("XDG_RUNTIME_DIR=" + runtime.string());
  env_text.push_back("PULSE_RUNTIME_PATH=" + runtime.string());
  env_text.push_back("PULSE_STATE_PATH=" + (runtime / "state").string());
  env_text.push_back("HOME=" + home.string());
  env_text.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  // The pointers lead into `env_text`, so nothing may be added to it from here on.
  auto envp = argv_of(env_text);

  // -n: no default script, only the modules named here. As root the daemon
  // warns but runs when it is told it is not a system instance and keeps
  // no pid file.
  std::vector<std::string> args = {
      "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--system=false",
      "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr", "--log-level=warn",
      "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_path.string(),
      "-L", "module-null-sink sink_name=vumo_test_sink"};
  auto argv = argv_of(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in order: descriptor 1 is the log file by now, so stderr joins it and the
  // error messages below can quote it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::string("cannot start pulseaudio: ") + std::strerror(rc));
  // Stored before the wait, so that giving up on a daemon that never answers still lets stop() end
  // it.
  daemon->pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!socket_accepts(socket_path)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has collected the child, and its number may go to another process; with -1, stop()
      // sends no signal to it.
      daemon->pid_ = -1;
      return std::unexpected("pulseaudio ended at start:\n" + file_text(log));
    }
    if (std::chrono::steady_clock::now() > deadline)
      return std::unexpected("pulseaudio took no connection within 10 s:\n" + file_text(log));
    std::this_thread::sleep_for(10ms);
  }
  // The old value is taken before setenv, which may invalidate the pointer that getenv returned.
  if (const char* old = std::getenv("PULSE_SERVER")) daemon->old_pulse_server_ = old;
  ::setenv("PULSE_SERVER", daemon->server_.c_str(), 1);
  return daemon;
}

PulseDaemon::~PulseDaemon() { stop(); }

void PulseDaemon::stop() {
  // Destroying the feeders joins their threads, so none is still writing when the daemon ends and
  // its folder goes.
  feeders_.clear();
  // A daemon halted by pause() would not act on SIGTERM until continued, so SIGCONT is sent first.
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // 0 means that the child is still running. After 5 seconds SIGKILL ends it, and the blocking
    // waitpid collects it so that no zombie stays behind.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    // With `pid_` at -1 and `dir_` empty, a second call, such as the destructor's after an
    // explicit stop(), has nothing left to do.
    pid_ = -1;
    if (old_pulse_server_) {
      ::setenv("PULSE_SERVER", old_pulse_server_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    dir_.clear();
  }
}

void PulseDaemon::pause() {
  // SIGSTOP freezes the daemon without closing its sockets or FIFOs, so clients see it stall
  // rather than go away. The feeders keep running: the FIFOs fill up and queued samples wait.
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PulseDaemon::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::expected<std::string, std::string> PulseDaemon::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> full = {"pactl", "--server=" + server_};
  full.insert(full.end(), args.begin(), args.end());
  // Each call overwrites the same pactl.err, so calls on one daemon must not overlap.
  auto result = run(std::move(full), dir_ / "pactl.err");
  if (result.status != 0) return std::unexpected("pactl failed: " + result.err);
  return result.out;
}

std::expected<PulseDaemon::PipeSource, std::string> PulseDaemon::add_pipe_source(const PipeSourceOptions& options) {
  const fs::path fifo = dir_ / "run" / (options.source_name + ".fifo");
  // The description goes in quotes so that blanks survive the module's
  // argument parser.
  auto loaded = pactl({"load-module", "module-pipe-source", "source_name=" + options.source_name,
                       "file=" + fifo.string(), "format=" + options.format, "rate=" + std::to_string(options.rate),
                       "channels=" + std::to_string(options.channels),
                       "source_properties='device.description=\"" + options.description + "\"'"});
  if (!loaded) return std::unexpected(loaded.error());
  // pactl prints the index of the new module, which unload_module() takes later; stoul stops at
  // the line end, so "27\n" gives 27.
  PipeSource source{options.source_name, static_cast<std::uint32_t>(std::stoul(*loaded))};
  // The feeder comes after the module is loaded: its non-blocking open for writing fails when the
  // FIFO is missing or has no reader.
  feeders_[options.source_name] = std::make_unique<PipeFeeder>(fifo, options);
  return source;
}

// An unknown name makes at() throw. The reference holds until stop() or until a source of the same
// name is added again.
PipeFeeder& PulseDaemon::feeder(const std::string& source_name) { return *feeders_.at(source_name); }

std::expected<void, std::string> PulseDaemon::unload_module(std::uint32_t index) {
  // The feeder stays in the map. Once the FIFO has no reader, its next write fails, its thread
  // ends and its waits return.
  auto result = pactl({"unload-module", std::to_string(index)});
  if (!result) return std::unexpected(result.error());
  return {};
}

std::expected<void, std::string> PulseDaemon::set_default_source(const std::string& name) {
  auto result = pactl({"set-default-source", name});
  if (!result) return std::unexpected(result.error());
  return {};
}

std::expected<std::string, std::string> PulseDaemon::default_source() const {
  auto result = pactl({"get-default-source"});
  if (!result) return std::unexpected(result.error());
  std::string name = *result;
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name;
}

}  // namespace vumo::testing
