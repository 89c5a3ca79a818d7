/*
 * Starts a transcription worker, exchanges frames with it over its pipes and turns the ways it can
 * fail into a WorkerError. A request is encoded, queued for the input thread and answered through
 * a channel that the output thread fills, while the error thread collects the lines later quoted
 * in failure messages. Answers carry no reference to their request here: await_response takes the
 * next one, so frames and awaits must be paired in order. A closed response channel means that the
 * worker is gone or its output unusable, and leads to death_error; a passed deadline leads to a
 * kill. Shutdown closes the input first and kills after the grace period.
 */
#include "engine_supervisor/supervisor/worker_process.h"

#include <cstring>

#include "base/file/file.h"
#include "base/log/log.h"
#include "base/sync/thread.h"
#include "base/text/debug_format.h"
#include "base/text/unicode.h"
#include "engine_supervisor/protocol/frames.h"

namespace vumo::engine_supervisor::supervisor {

namespace proto = protocol;
using std::chrono::nanoseconds;

std::string compact_duration(nanoseconds d) { return vumo::text::debug_duration(d); }

std::string WorkerError::to_string() const {
  switch (kind) {
    case Kind::Spawn: return "failed to start transcription worker: " + text;
    case Kind::Engine: return text;
    case Kind::Crashed: return "transcription worker crashed (" + text + ")";
    case Kind::Timeout: return "transcription worker did not respond within " + compact_duration(limit);
    case Kind::Backend: return "transcription backend failed (" + text + ")";
    case Kind::Cancelled: return "cancelled";
  }
  return text;
}

std::string_view request_label(const proto::Request& request) {
  static constexpr std::string_view labels[] = {"hello",       "model load",      "transcription", "stream begin",
                                                "stream feed", "stream finalize", "stream reset"};
  // The table follows the order of the alternatives in the Request variant, so a new or moved
  // alternative needs its label at the same position.
  return labels[request.index()];
}

std::string response_debug(const proto::Response& response) {
  // The JSON form is {"Variant":{...}} or "Variant" for unit variants.
  std::string json = proto::response_json(response);
  if (json.size() >= 2 && json.front() == '"') return json.substr(1, json.size() - 2);
  auto colon = json.find(':');
  if (json.size() > 2 && json.front() == '{' && json[1] == '"' && colon != std::string::npos) {
    // For {"Error":{"message":"x"}} the colon is at 8, so the name is the five characters from
    // position 2, "Error". The payload starts after the colon and leaves out the outer closing
    // brace.
    std::string name = json.substr(2, colon - 3);
    return name + " " + json.substr(colon + 1, json.size() - colon - 2);
  }
  return json;
}

// ---- Native output ------------------------------------------------------

void NativeOutputTail::push(std::string line) {
  // The error thread pushes while the holder of the worker may be copying.
  std::lock_guard lock(mutex_);
  if (lines_.size() >= kCapacity) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> NativeOutputTail::copy() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_) {
    // These records reach the log with their own level, so failure messages quote just the native
    // output. The first byte alone decides, so a malformed record that was logged as plain text is
    // left out too.
    if (!line.empty() && line.front() == '\x01') continue;
    out.push_back(line);
  }
  return out;
}

namespace {

log::Level level_from_name(std::string_view name) {
  if (name == "ERROR") return log::Level::Error;
  if (name == "WARN") return log::Level::Warn;
  if (name == "DEBUG") return log::Level::Debug;
  if (name == "TRACE") return log::Level::Trace;
  // "INFO" ends up here together with unknown names.
  return log::Level::Info;
}

}  // namespace

void handle_worker_stderr_line(std::string_view raw, NativeOutputTail& tail) {
  // Native code may print arbitrary bytes, so they are made valid UTF-8 before the text reaches
  // the log or the tail.
  std::string line = text::to_valid_utf8(raw);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  bool structured = false;
  if (!line.empty() && line.front() == '\x01') {
    auto tab1 = line.find('\t', 1);
    // Without a first tab the second search must be skipped: npos + 1 wraps to 0 and would search
    // from the start again.
    auto tab2 = tab1 == std::string::npos ? std::string::npos : line.find('\t', tab1 + 1);
    if (tab2 != std::string::npos) {
      structured = true;
      // In "\x01WARN\tengine\tdisk slow" the tabs are at 5 and 12: the level is the four
      // characters from 1, the target the six from 6, and the message starts at 13. Further tabs
      // remain in the message.
      auto level = level_from_name(std::string_view(line).substr(1, tab1 - 1));
      if (log::enabled(level, kWorkerLogTarget)) {
        log::write(level, kWorkerLogTarget,
                   "[" + line.substr(tab1 + 1, tab2 - tab1 - 1) + "] " + line.substr(tab2 + 1));
      }
    }
  }
  if (!structured && log::enabled(log::Level::Info, kWorkerLogTarget)) {
    log::write(log::Level::Info, kWorkerLogTarget, line);
  }
  // The line is kept even when its level is not logged. This comes last because it moves the text
  // away.
  tail.push(std::move(line));
}

bool WorkerShared::queue_frame(std::vector<std::uint8_t> frame) {
  // The lock keeps close_input from destroying the sender while a frame is being sent through it.
  std::lock_guard lock(stdin_lock_);
  if (!frames_) return false;
  return frames_->send(std::move(frame));
}

void WorkerShared::close_input() {
  std::lock_guard lock(stdin_lock_);
  // With the sender gone, the input thread writes what is still queued, then returns and closes
  // the pipe. The worker sees complete frames followed by the end of its input.
  frames_.reset();
}

void WorkerShared::kill() {
  // This can block while another thread waits for the process inside with_process, for as long as
  // the shutdown grace or the death wait.
  std::lock_guard lock(process_lock_);
  child_.kill();
}

std::optional<std::vector<engine::DeviceInfo>> DeviceCache::devices() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so a later refresh does not change the list a caller
  // holds.
  return devices_;
}

bool DeviceCache::known() const {
  std::lock_guard lock(mutex_);
  return devices_.has_value();
}

void DeviceCache::refresh(std::vector<engine::DeviceInfo> devices) {
  std::lock_guard lock(mutex_);
  if (devices_) {
    const auto& old = *devices_;
    bool changed = old.size() != devices.size();
    // A differing count has already set the flag and skips the loop, which keeps the index within
    // both lists.
    for (std::size_t i = 0; !changed && i < old.size(); ++i) {
      changed = old[i].key != devices[i].key || old[i].index != devices[i].index;
    }
    if (changed && log::enabled(log::Level::Info, kLogTarget)) {
      std::string list;
      for (const auto& d : devices) {
        if (!list.empty()) list += ", ";
        list += d.name + " (" + d.kind + ")";
      }
      log::info(kLogTarget, "transcribe-cpp compute devices changed: [{}]", list);
    }
  }
  // The new list is stored even if it counts as unchanged, so details outside the comparison, such
  // as a name, are still updated.
  devices_ = std::move(devices);
}

// ---- Pipe threads ---------------------------------------------------------

namespace {

void write_worker_stdin(Receiver<std::vector<std::uint8_t>> frames, file::FileDescriptor fd) {
  while (auto frame = frames.recv()) {
    // A failed write is not logged here; it shows when the next frame cannot be queued or when the
    // response channel closes.
    if (!file::write_all(fd.get(), *frame)) break;
  }
  // Dropping the receiver makes later send_frame calls fail; closing the
  // pipe ends the worker's input.
}

void read_worker_responses(file::FileDescriptor fd, Sender<proto::Response> responses) {
  // Whichever way this function returns, its sender is destroyed. The waiting holder then finds
  // the channel closed instead of running into its time limit.
  proto::FrameReader reader(fd.get());
  for (;;) {
    auto next = proto::read_response_frame(reader);
    if (!next) {
      log::error(kLogTarget, "Transcription worker protocol error: {}", next.error());
      return;
    }
    if (!*next) return;  // the worker closed its output between frames
    // Sending fails once the holder has dropped its receiver during shutdown.
    if (!responses.send(std::move(**next))) return;
  }
}

void read_worker_stderr(file::FileDescriptor fd, std::shared_ptr<NativeOutputTail> tail, Sender<bool> finished) {
  std::string pending;
  unsigned char buf[8192];
  for (;;) {
    auto n = file::read_some(fd.get(), buf);
    if (!n) {
      pending.clear();
      break;
    }
    if (*n == 0) {
      // Output can end without a line feed, often in the last words before a crash, so the
      // remainder still counts as a line. After a read error it is discarded instead.
      if (!pending.empty()) handle_worker_stderr_line(pending, *tail);
      break;
    }
    pending.append(reinterpret_cast<const char*>(buf), *n);
    std::size_t start = 0;
    // One read may hold several lines or part of one. With "a\nbc" the loop handles "a" and leaves
    // start at 2, and the erase below keeps "bc" for the next read. Erasing after the loop keeps
    // the positions valid meanwhile.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      handle_worker_stderr_line(std::string_view(pending).substr(start, nl - start), *tail);
    }
    pending.erase(0, start);
  }
  fd.reset();
  // Sent after the last line is in the tail; death_error waits for it before it copies the tail.
  finished.send(true);
}

std::string worker_log_level_name() {
  using log::Level;
  // Goes from the most detailed level to the least, so the first one enabled is the threshold. The
  // worker then leaves out records that would be dropped on this side anyway.
  for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    if (log::enabled(l, kWorkerLogTarget)) return std::string(log::level_name(l));
  }
  return "OFF";
}

}  // namespace

// ---- WorkerProcess --------------------------------------------------------

std::expected<WorkerProcess, WorkerError> WorkerProcess::spawn(DeviceCache& cache, const WorkerLaunch& launch,
                                                               bool cpu_only, bool list_devices) {
  // By default, writing to the pipe of a dead worker would end this process with SIGPIPE. Ignored,
  // it becomes a failed write that the input thread can handle.
  process::ignore_sigpipe();
  std::string exe = launch.executable;
  if (exe.empty()) {
    auto own = process::current_executable();
    if (!own) return std::unexpected(WorkerError::spawn(process::os_error_text(own.error().value())));
    exe = *own;
  }
  process::SpawnOptions options{exe, {exe, "--transcribe-worker"}, {{"VUMO_TRANSCRIBE_WORKER_LOG", worker_log_level_name()}}};
  if (cpu_only) options.args.push_back("--cpu-only");
  auto child = process::Child::spawn(options);
  if (!child) return std::unexpected(WorkerError::spawn(process::os_error_text(child.error().value())));

  // The pipe ends must be taken before the child is moved into the shared state below.
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  auto [frame_tx, frame_rx] = make_channel<std::vector<std::uint8_t>>();
  auto [response_tx, response_rx] = make_channel<proto::Response>();
  auto [finished_tx, finished_rx] = make_channel<bool>();

  WorkerProcess worker;
  worker.launch_ = launch;
  worker.tail_ = std::make_shared<NativeOutputTail>();
  // From here on the destructor of the local worker shuts the process down, so the early returns
  // below leave no child running.
  worker.shared_ = std::make_shared<WorkerShared>(std::move(*child), std::move(frame_tx));
  worker.responses_.emplace(std::move(response_rx));
  worker.stderr_finished_.emplace(std::move(finished_rx));

  try {
    spawn_named("transcribe-worker-in",
                [rx = std::move(frame_rx), fd = std::move(in)]() mutable { write_worker_stdin(std::move(rx), std::move(fd)); })
        .detach();
    spawn_named("transcribe-worker-out", [fd = std::move(out), tx = std::move(response_tx)]() mutable {
      read_worker_responses(std::move(fd), std::move(tx));
    }).detach();
    spawn_named("transcribe-worker-err", [fd = std::move(err), tail = worker.tail_, tx = std::move(finished_tx)]() mutable {
      read_worker_stderr(std::move(fd), std::move(tail), std::move(tx));
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(WorkerError::spawn(process::os_error_text(e.code().value())));
  }

  log::debug(kLogTarget, "Started {}transcription worker (pid {})", cpu_only ? "CPU-only " : "", worker.pid());

  proto::Request hello = proto::HelloRequest{list_devices};
  // The greeting proves more than a started process: a worker whose compute backends failed to
  // initialise answers with an error, which ends the start here with its text.
  auto answer = worker.ask(hello, {}, launch.hello_limit);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto* greeting = std::get_if<proto::HelloResponse>(&*answer);
  if (!greeting) {
    return std::unexpected(WorkerError::engine("unexpected transcription worker response: " + response_debug(*answer)));
  }
  // The list is absent unless it was asked for; the cache then keeps what it knows.
  if (greeting->devices) cache.refresh(std::move(*greeting->devices));
  return worker;
}

WorkerProcess& WorkerProcess::operator=(WorkerProcess&& other) noexcept {
  if (this != &other) {
    // The worker held so far is ended first, which can take the whole grace period. The moved-from
    // object has no shared state left, so its own shutdown does nothing.
    shutdown();
    responses_ = std::move(other.responses_);
    stderr_finished_ = std::move(other.stderr_finished_);
    shared_ = std::move(other.shared_);
    tail_ = std::move(other.tail_);
    launch_ = std::move(other.launch_);
    loaded = std::move(other.loaded);
  }
  return *this;
}

WorkerProcess::~WorkerProcess() { shutdown(); }

void WorkerProcess::shutdown() {
  if (!shared_) return;
  // The end of input is the worker's signal to exit; waiting without it would merely use up the
  // grace period.
  shared_->close_input();
  shared_->with_process([&](process::Child& child) {
    auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(launch_.shutdown_grace);
    if (!child.wait_for(grace)) {
      log::warn(kLogTarget, "Transcription worker (pid {}) did not exit within {}; killing it", shared_->pid(),
                compact_duration(launch_.shutdown_grace));
      // The wait after the kill collects the exit status, so the ended process does not remain as
      // a zombie.
      child.kill();
      (void)child.wait();
    }
  });
  // A canceling thread may still hold the shared state; it can call kill on it, but can queue no
  // more frames.
  shared_.reset();
  responses_.reset();
  stderr_finished_.reset();
  tail_.reset();
}

bool WorkerProcess::send_frame(std::vector<std::uint8_t> frame) { return shared_->queue_frame(std::move(frame)); }

std::expected<proto::Response, WorkerError> WorkerProcess::await_response(const proto::Request& request,
                                                                          nanoseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  auto next = responses_->recv_until(deadline);
  if (next) {
    if (auto* e = std::get_if<proto::ErrorResponse>(&*next)) return std::unexpected(WorkerError::engine(e->message));
    if (auto* e = std::get_if<proto::BackendErrorResponse>(&*next)) {
      return std::unexpected(WorkerError::backend(e->message));
    }
    return std::move(*next);
  }
  // Any other receive error means that the output thread has gone, so the cause is looked up from
  // the process itself.
  if (next.error() != RecvError::Timeout) return std::unexpected(death_error());

  // A worker left running could still deliver this answer later, and it would be taken for the
  // answer to the next request.
  shared_->kill();
  auto lines = tail_->copy();
  std::string message = fmt::format("Transcription worker (pid {}) did not answer {} within {}; killed it", pid(),
                                    request_label(request), compact_duration(limit));
  if (!lines.empty()) {
    message += ". Native output before the hang:\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) message += '\n';
      message += lines[i];
    }
  }
  log::write(log::Level::Error, kLogTarget, message);
  return std::unexpected(WorkerError::timeout(limit));
}

WorkerError WorkerProcess::death_error() {
  (void)stderr_finished_->recv_for(launch_.death_wait);
  // A worker may close its output and keep running, so it gets a limited time to end and is then
  // killed. Together with the wait for its error output this takes up to twice death_wait, 2 s by
  // default.
  std::string status = shared_->with_process([&](process::Child& child) -> std::string {
    auto ended = child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(launch_.death_wait));
    if (ended) return ended->describe();
    child.kill();
    return "unresponsive after closing its output; killed";
  });
  auto lines = tail_->copy();
  if (lines.empty()) {
    log::error(kLogTarget, "Transcription worker (pid {}) died: {}", pid(), status);
    return WorkerError::crashed(status);
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  log::error(kLogTarget, "Transcription worker (pid {}) died: {}. Native output before exit:\n{}", pid(), status,
             joined);
  // The log has the whole tail, the error just the last line: status "exit code: 3" and last line
  // "boom" give "exit code: 3: boom".
  return WorkerError::crashed(status + ": " + lines.back());
}

std::expected<proto::Response, WorkerError> WorkerProcess::ask(const proto::Request& request,
                                                               std::span<const float> samples, nanoseconds limit) {
  auto frame = proto::write_request_frame(request, samples);
  if (!frame) return std::unexpected(WorkerError::engine("failed to encode request: " + frame.error()));
  // A refused frame means that the input thread has ended, so it is reported as a death. An
  // encoding failure above leaves the worker untouched and usable.
  if (!send_frame(std::move(*frame))) return std::unexpected(death_error());
  return await_response(request, limit);
}

}  // namespace vumo::engine_supervisor::supervisor
