// A real worker process (vumo --transcribe-worker) driven through its
// standard streams with request frames.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/file/file.h"
#include "engine_supervisor/protocol/frames.h"
#include "tests/support/speech.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace vumo::engine;
using namespace vumo::engine_supervisor::protocol;

namespace {

// Runs the test executable with pipes on its three standard streams. Requests go out and answers
// come back in step through ask, while a thread collects standard error. A test normally ends with
// finish, which gives the exit code and makes the collected log complete; the destructor kills a
// worker that was not finished.
class WorkerProcess {
 public:
  explicit WorkerProcess(std::vector<std::string> args, std::vector<std::string> env = {}) {
    int in[2], out[2], err[2];
    // Close-on-exec matters most for the write end of standard input: a worker that inherited it
    // would never see its input end when finish closes ours. The copies made onto 0, 1 and 2 below
    // do not carry the flag.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> all = {VUMO_TEST_EXECUTABLE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, which must therefore stay unchanged until the spawn;
    // envp depends on env_strings in the same way.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.insert(env_strings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, all[0].c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    // The worker has its own copies by now. Closing ours next lets reads of its output reach the
    // end once it exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    // Drained all the time, since a full pipe would block the worker in a log write while the test
    // waits for its answer. The thread owns the read end and closes it.
    stderr_reader_ = std::thread([this, fd = err[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) stderr_text_.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
    });
    reader_ = std::make_unique<FrameReader>(stdout_);
  }

  // Also covers tests that return early from a failed ASSERT. The worker is killed before the
  // join, because the thread ends only when the worker's side of standard error closes.
  ~WorkerProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    // The check on pid_ keeps the initial -1 away from kill, where it would mean every process
    // this user may signal.
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stderr_reader_.joinable()) stderr_reader_.join();
    ::close(stdout_);
  }

  // A failed ASSERT here leaves only this helper; the calling test goes on.
  void send_bytes(const std::string& bytes) {
    ASSERT_TRUE(vumo::file::write_all(stdin_, bytes));
  }

  // False once the worker has stopped reading for good.
  bool try_send_bytes(const std::string& bytes) { return vumo::file::write_all(stdin_, bytes).has_value(); }

  Response ask(const Request& request, std::span<const float> samples = {}) {
    auto frame = write_request_frame(request, samples);
    EXPECT_TRUE(frame);
    EXPECT_TRUE(vumo::file::write_all(stdin_, *frame));
    auto response = read_response_frame(*reader_);
    EXPECT_TRUE(response) << response.error();
    EXPECT_TRUE(*response) << "the worker closed its output";
    // If the worker closed its output, the caller gets an ordinary error, so its own check fails
    // with a readable text.
    return response && *response ? std::move(**response) : Response(ErrorResponse{"(no answer)"});
  }

  // Closes standard input and returns the exit code.
  int finish() {
    ::close(stdin_);
    // Keeps the destructor from closing this number again, which may belong to another descriptor
    // by then.
    stdin_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The process is reaped, so its pid may be reused; the destructor must not signal it.
    waited_ = true;
    stderr_reader_.join();
    // Death by a signal is reported as a shell does it: SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Read it only after finish, which joins the thread that appends to it without a lock.
  const std::string& stderr_text() const { return stderr_text_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool waited_ = false;
  std::unique_ptr<FrameReader> reader_;
  std::thread stderr_reader_;
  std::string stderr_text_;
};

// Gives any response a text to compare or print, so an unexpected success shows up as "(not an
// error)" in the failure message.
std::string error_text(const Response& r) {
  if (auto* e = std::get_if<ErrorResponse>(&r)) return e->message;
  if (auto* e = std::get_if<BackendErrorResponse>(&r)) return "backend: " + e->message;
  return "(not an error)";
}

// The sentence spoken by flite's `voice`, with half a second of silence on
// both sides.
std::vector<float> spoken(const char* voice, const char* text) {
  // The pid keeps test processes that run side by side from overwriting each other's file.
  auto wav = fs::temp_directory_path() / ("worker_process_" + std::to_string(::getpid()) + ".wav");
  auto ok = vumo::testing::speak_to_wav(voice, text, wav);
  EXPECT_TRUE(ok) << ok.error();
  auto samples = vumo::testing::pad_with_silence(vumo::testing::read_wav_samples(wav));
  fs::remove(wav);
  return samples;
}

const std::string kCacheEnv = std::string("TRANSCRIBE_CACHE_DIR=") + VUMO_TEST_CACHE_DIR;

}  // namespace

// One worker goes through all its states: no model, loaded, streaming, and a failed load. Each
// expectation depends on the state the steps before it left, so their order matters. Refused
// requests must not end the process, as the next ones go to the same worker.
TEST(WorkerProcess, ServesAModelThroughItsStandardStreams) {
  WorkerProcess worker({"--transcribe-worker"}, {kCacheEnv, "VUMO_TRANSCRIBE_WORKER_LOG=Debug"});

  auto hello = worker.ask(HelloRequest{true});
  ASSERT_TRUE(std::holds_alternative<HelloResponse>(hello)) << error_text(hello);
  const auto& devices = *std::get<HelloResponse>(hello).devices;
  ASSERT_FALSE(devices.empty());
  // The CPU is expected last in the list, after whatever GPUs the machine has.
  EXPECT_EQ(devices.back().key, R"(["CPU","name","CPU"])");
  EXPECT_EQ(std::get<HelloResponse>(worker.ask(HelloRequest{false})).devices, std::nullopt);

  EXPECT_EQ(error_text(worker.ask(RunRequest{})), "no model loaded");
  // The complaint must be about the index, not about the file m.gguf.
  EXPECT_EQ(error_text(worker.ask(LoadRequest{"m.gguf", Backend::Auto, DeviceSelection::by_index(5)})),
            "No compute device with index 5 (see --list-devices)");

  // The CPU is requested explicitly so that the backend and on_gpu checks hold on machines with a
  // GPU too.
  auto loaded = worker.ask(LoadRequest{VUMO_TEST_DEFAULT_MODEL, Backend::Cpu, DeviceSelection::automatic()});
  ASSERT_TRUE(std::holds_alternative<LoadedResponse>(loaded)) << error_text(loaded);
  const auto& info = std::get<LoadedResponse>(loaded).info;
  EXPECT_EQ(info.arch, "pocketsphinx");
  EXPECT_EQ(info.backend, "cpu");
  EXPECT_FALSE(info.on_gpu);
  EXPECT_TRUE(info.capabilities.supports_streaming);
  EXPECT_TRUE(info.supports_long_form);

  auto samples = spoken("slt", "the quick brown fox jumps over the lazy dog");
  auto run = worker.ask(RunRequest{}, samples);
  ASSERT_TRUE(std::holds_alternative<TranscriptResponse>(run)) << error_text(run);
  // Kept to compare with the streamed result of the same samples further down.
  const std::string batch_text = std::get<TranscriptResponse>(run).transcript.text;
  EXPECT_NE(batch_text.find("quick brown fox"), std::string::npos) << batch_text;
  EXPECT_NE(batch_text.find("lazy dog"), std::string::npos) << batch_text;

  EXPECT_EQ(error_text(worker.ask(StreamResetRequest{})), "no active stream");
  EXPECT_EQ(error_text(worker.ask(FinalizeRequest{false})), "no active stream");

  ASSERT_TRUE(std::holds_alternative<OkResponse>(worker.ask(StreamBeginRequest{})));
  // Both refusals must leave the stream intact, since the pieces fed below still belong to it.
  EXPECT_EQ(error_text(worker.ask(HelloRequest{false})), "a stream is active; finalize or reset it first");
  EXPECT_EQ(error_text(worker.ask(RunRequest{}, samples)), "a stream is active; finalize or reset it first");
  bool saw_text = false;
  for (std::size_t at = 0; at < samples.size(); at += 1600) {
    // The last piece may be shorter: 4000 samples go out as 1600, 1600 and 800.
    auto piece = std::span<const float>(samples).subspan(at, std::min<std::size_t>(1600, samples.size() - at));
    auto fed = worker.ask(FeedRequest{}, piece);
    ASSERT_TRUE(std::holds_alternative<FedResponse>(fed)) << error_text(fed);
    const auto& f = std::get<FedResponse>(fed);
    // Text comes along exactly when its committed or tentative part changed; otherwise the field
    // is empty.
    EXPECT_EQ(f.text.has_value(), f.update.committed_changed || f.update.tentative_changed);
    saw_text = saw_text || f.text.has_value();
  }
  EXPECT_TRUE(saw_text);
  auto done = worker.ask(FinalizeRequest{true});
  ASSERT_TRUE(std::holds_alternative<FinalizedResponse>(done)) << error_text(done);
  EXPECT_EQ(std::get<FinalizedResponse>(done).text.committed, batch_text);
  EXPECT_EQ(std::get<FinalizedResponse>(done).language, "en");
  EXPECT_TRUE(std::get<FinalizedResponse>(done).update.is_final);

  // A new stream can begin only because finalizing ended the last one. The second reset below then
  // shows that the first one ended this stream.
  ASSERT_TRUE(std::holds_alternative<OkResponse>(worker.ask(StreamBeginRequest{})));
  EXPECT_TRUE(std::holds_alternative<OkResponse>(worker.ask(StreamResetRequest{})));
  EXPECT_EQ(error_text(worker.ask(StreamResetRequest{})), "no active stream");

  // A failed load leaves no model behind.
  auto missing = worker.ask(LoadRequest{"/nonexistent.gguf", Backend::Auto, {}});
  // rfind from position 0 compares only the beginning, so the reason after the last colon may
  // vary.
  EXPECT_EQ(error_text(missing).rfind("Failed to load model: model file not found: load /nonexistent.gguf: ", 0), 0u)
      << error_text(missing);
  EXPECT_EQ(error_text(worker.ask(RunRequest{}, samples)), "no model loaded");

  // Input that ends between two frames is a normal end, hence code 0.
  EXPECT_EQ(worker.finish(), 0);
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
  // and the D, E and B of DEBUG are such digits.
  EXPECT_NE(worker.stderr_text().find("\x01" "DEBUG\tvumo_app_lib::engine_supervisor::worker\ttranscribe.cpp "
                                      "allowed backends: 0x1\n"),
            std::string::npos)
      << worker.stderr_text();
  // The word was both spoken and recognized above, and the log runs at Debug level, so a logged
  // transcript would show here.
  EXPECT_EQ(worker.stderr_text().find("quick"), std::string::npos) << "a transcript reached the log";
}

// The worker starts without the desktop's libraries: each one it mapped
// would be loaded and relocated on every worker start.
TEST(WorkerProcess, MapsNoneOfTheDesktopsLibraries) {
  WorkerProcess worker({"--transcribe-worker"}, {kCacheEnv});
  // Answered once the engine library is loaded and the loop serves.
  ASSERT_TRUE(std::holds_alternative<HelloResponse>(worker.ask(HelloRequest{false})));

  // Has to be read before finish, as the maps disappear with the process.
  std::ifstream maps("/proc/" + std::to_string(worker.pid()) + "/maps");
  ASSERT_TRUE(maps);
  // A library is mapped in several segments with a line for each; the set keeps its path once.
  std::set<std::string> mapped;
  for (std::string line; std::getline(maps, line);) {
    // Lines without a slash, such as the heap or anonymous memory, name no file and are skipped.
    if (auto slash = line.find('/'); slash != std::string::npos) mapped.insert(line.substr(slash));
  }
  const auto maps_one = [&](std::string_view part) {
    return std::ranges::any_of(mapped, [&](const std::string& path) { return path.find(part) != std::string::npos; });
  };
  // Guards the checks below, which would all pass on an empty list.
  EXPECT_TRUE(maps_one("libtranscribe.so"));
  for (std::string_view desktop :
       {"libvumo-app.so", "libgtk-3", "libwebkit2gtk", "libgstreamer", "libavcodec", "libsqlite3", "libcurl"}) {
    EXPECT_FALSE(maps_one(desktop)) << desktop;
  }
  EXPECT_EQ(worker.finish(), 0);
}

TEST(WorkerProcess, MalformedFrameEndsWithCodeOne) {
  WorkerProcess worker({"--transcribe-worker"}, {kCacheEnv});
  ASSERT_TRUE(std::holds_alternative<HelloResponse>(worker.ask(HelloRequest{false})));
  // A section length one above 1 GiB (1073741824). No data follows it, so the worker has to refuse
  // on the length alone.
  std::uint32_t huge = 1073741825;
  worker.send_bytes(std::string(reinterpret_cast<const char*>(&huge), 4));
  // finish also closes the input, but code 1 shows that the bad frame ended the worker and not the
  // end of input.
  EXPECT_EQ(worker.finish(), 1);
  EXPECT_NE(worker.stderr_text().find("\x01" "ERROR\tvumo_app_lib::engine_supervisor::worker\tProtocol read failed: "
                                      "frame section too large: 1073741825\n"),
            std::string::npos)
      << worker.stderr_text();
}

// A peer that keeps sending while the worker cannot answer (here: nobody
// reads its answers, so its output pipe fills and it stops) must not make it
// hold every frame: past a few waiting requests it gives up.
TEST(WorkerProcess, RequestsPilingUpEndTheWorker) {
  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, writing to a worker that is gone fails with an error, which ends the
  // loop below instead of killing the test.
  WorkerProcess worker({"--transcribe-worker"}, {kCacheEnv});
  ASSERT_TRUE(std::holds_alternative<HelloResponse>(worker.ask(HelloRequest{false})));
  // Each answers "no model loaded"; a few thousand answers fill the pipe.
  auto frame = write_request_frame(RunRequest{}, std::vector<float>(16, 0.0f));
  ASSERT_TRUE(frame);
  const std::string bytes(frame->begin(), frame->end());
  int sent = 0;
  while (sent < 100000 && worker.try_send_bytes(bytes)) ++sent;
  // The bound only stops the loop if the worker never gives up.
  EXPECT_LT(sent, 100000) << "the worker kept taking requests";
  // Its answers are still unread here, so the worker must manage to exit while its output pipe is
  // full.
  EXPECT_EQ(worker.finish(), 1);
  EXPECT_NE(worker.stderr_text().find("Protocol read failed: too many requests waiting"), std::string::npos)
      << worker.stderr_text();
}

// Both workers get the same simulated GPU and differ only in the flag. The first shows that the
// GPU is listed at all; without it, a single device in the second would prove nothing.
TEST(WorkerProcess, CpuOnlyHidesTheGpu) {
  WorkerProcess all({"--transcribe-worker"}, {kCacheEnv, "TRANSCRIBE_FAKE_GPU=1"});
  // Taken by value, because the response it comes from is a temporary.
  const auto every_device = std::get<HelloResponse>(all.ask(HelloRequest{true})).devices;
  ASSERT_TRUE(every_device.has_value());
  ASSERT_EQ(every_device->size(), 2u);
  EXPECT_EQ(every_device->at(0).device_type, DeviceType::Gpu);
  EXPECT_EQ(all.finish(), 0);

  WorkerProcess cpu({"--transcribe-worker", "--cpu-only"}, {kCacheEnv, "TRANSCRIBE_FAKE_GPU=1"});
  const auto cpu_devices = std::get<HelloResponse>(cpu.ask(HelloRequest{true})).devices;
  ASSERT_TRUE(cpu_devices.has_value());
  ASSERT_EQ(cpu_devices->size(), 1u);
  EXPECT_EQ(cpu_devices->at(0).device_type, DeviceType::Cpu);
  // A stored GPU key that is gone: a warning, then automatic selection.
  auto loaded = cpu.ask(LoadRequest{VUMO_TEST_DEFAULT_MODEL, Backend::Auto,
                                    DeviceSelection::by_key(R"(["Vulkan","id","simulated-gpu-0"])")});
  EXPECT_TRUE(std::holds_alternative<LoadedResponse>(loaded)) << error_text(loaded);
  EXPECT_EQ(cpu.finish(), 0);
  // Checked after finish, when the whole log has been collected.
  EXPECT_NE(cpu.stderr_text().find("Stored transcribe GPU device '[\"Vulkan\",\"id\",\"simulated-gpu-0\"]' is no "
                                   "longer available; using automatic device selection"),
            std::string::npos)
      << cpu.stderr_text();
}
