// The engine supervisor driving real worker processes (vumo
// --transcribe-worker) over models of the scripted "fixture" architecture.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "engine_supervisor/supervisor/supervisor.h"
#include "tests/support/engine_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vumo;
using namespace vumo::engine_supervisor::supervisor;
using vumo::engine_supervisor::protocol::DeviceSelection;
using vumo::engine_supervisor::protocol::LoadedInfo;

namespace {

using vumo::testing::LogCapture;

// Gives each test its own folder and a launcher script in it, so worker_starts() counts from zero
// every time. A test writes a scripted model with model(), builds the state block with shared(),
// hands it to start() and then sends commands to the supervisor thread, while it reads the block
// directly for the loaded model, the GPU mark and the device list. TearDown runs after the test
// body's locals are gone, so a Running kept there has already joined its thread when the check for
// leftover children is made.
class SupervisorTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole test process, so a TRANSCRIBE_FAKE_GPU set by one test
  // would still be there for the next. Clearing it here means a test that wants the fake GPU has
  // to set it itself, before its first worker starts.
  void SetUp() override {
    dir_ = vumo::testing::fresh_test_dir("vumo-supervisor");
    ::setenv("TRANSCRIBE_CACHE_DIR", VUMO_TEST_CACHE_DIR, 1);
    ::unsetenv("TRANSCRIBE_FAKE_GPU");
    // Every worker start goes through this script, which counts it.
    launcher_.emplace(dir_, VUMO_TEST_EXECUTABLE);
  }

  void TearDown() override {
    // Nothing started by the supervisor outlives it.
    errno = 0;
    // With WNOHANG, waitpid gives 0 for a child that still runs and a pid for one that ended but
    // was not reaped. Only a process without children gets -1 with ECHILD, so both kinds of
    // leftover fail here.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child process was left behind";
    EXPECT_EQ(errno, ECHILD);
    fs::remove_all(dir_);
  }

  // The keys script how the worker behaves with this model, such as a delay or an abort at a given
  // step; without keys it simply answers. The counter keeps a second model in the same test from
  // overwriting the first (model1.gguf, model2.gguf).
  std::string model(const std::vector<std::pair<std::string, gguf::Value>>& keys) {
    auto path = dir_ / ("model" + std::to_string(++models_) + ".gguf");
    auto ok = vumo::testing::write_fixture_model(path, {.keys = keys});
    EXPECT_TRUE(ok) << ok.error();
    return path.string();
  }

  // The block is shared because the supervisor thread holds it while the test goes on reading it.
  // Its executable is the counting launcher; a block built by hand with another executable is not
  // counted by worker_starts().
  std::shared_ptr<SupervisorShared> shared(SupervisorLimits limits = {}) {
    WorkerLaunch launch;
    launch.executable = launcher_->path().string();
    return std::make_shared<SupervisorShared>(true, launch, limits);
  }

  int worker_starts() const { return launcher_->starts(); }

  fs::path dir_;
  // Optional because it can only be built once SetUp has made dir_.
  std::optional<vumo::testing::CountingLauncher> launcher_;
  int models_ = 0;
};

// The supervisor thread with its sender; the sender goes first, so the
// thread ends before it is joined.
struct Running {
  // Must stay declared above tx: members are destroyed in reverse order, and with the two swapped
  // the join would wait for a thread whose command channel still has a sender.
  std::jthread thread;
  Sender<SupervisorCommand> tx;
};

Running start(std::shared_ptr<SupervisorShared> block) {
  auto [tx, thread] = start_supervisor(std::move(block));
  return Running{std::move(thread), std::move(tx)};
}

template <class T>
T await(Receiver<T>& rx) {
  auto v = rx.recv_for(120s);
  EXPECT_TRUE(v) << "no answer";
  return std::move(*v);
}

// Each command carries the sending half of a channel made just for it, so an answer cannot be
// mistaken for that of another command.
std::expected<LoadedInfo, TranscribeError> load(Sender<SupervisorCommand>& tx, LoadRequest request) {
  auto [reply, rx] = make_channel<std::expected<LoadedInfo, TranscribeError>>();
  tx.send(command::Load{std::move(request), std::move(reply)});
  return await(rx);
}

// Returns the receiver without waiting, so that a test can cancel the run or kill its worker
// before it collects the answer with await().
Receiver<std::expected<engine::Transcript, TranscribeError>> send_transcribe(Sender<SupervisorCommand>& tx,
                                                                             std::uint64_t generation,
                                                                             std::size_t samples = 16000) {
  auto [reply, rx] = make_channel<std::expected<engine::Transcript, TranscribeError>>();
  tx.send(command::Transcribe{{}, std::vector<float>(samples, 0.0f), generation, std::move(reply)});
  return std::move(rx);
}

// Generation 0 is accepted until the first cancel_running_request(); after one cancel a request
// has to carry 1, as the cancel test shows.
std::expected<engine::Transcript, TranscribeError> transcribe(Sender<SupervisorCommand>& tx,
                                                              std::uint64_t generation = 0) {
  auto rx = send_transcribe(tx, generation);
  return await(rx);
}

// Waits (polling) until a request is waiting for its worker; its pid.
std::uint32_t waiting_worker(SupervisorShared& shared) {
  // 6000 tries 5 ms apart give up after about 30 s, so a request that never reaches a worker fails
  // the test instead of hanging it.
  for (int i = 0; i < 6000; ++i) {
    if (auto pid = shared.waiting_worker_pid()) return *pid;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "no request started";
  return 0;
}

}  // namespace

TEST_F(SupervisorTest, LoadPublishesTheModelAndTranscribeAnswers) {
  auto block = shared();
  auto running = start(block);
  auto& tx = running.tx;
  auto path = model({});
  auto info = load(tx, {path, DeviceSelection::automatic(), engine::Backend::Auto});
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_FALSE(info->on_gpu);
  EXPECT_EQ(block->loaded_model().current(), *info);

  auto t = transcribe(tx);
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->text, "hello from the fixture");

  // Unload forgets the model; a transcription then has none.
  auto [ack_tx, ack_rx] = make_channel<Ack>();
  // Awaiting the acknowledgement makes sure the supervisor has handled the Unload before current()
  // is read.
  block->loaded_model().withdraw_for_unload([&] { return tx.send(command::Unload{std::move(ack_tx)}); });
  await(ack_rx);
  EXPECT_FALSE(block->loaded_model().current());
  auto none = transcribe(tx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "no transcription model is loaded");
  // Still the worker of the load: the refused transcription did not start another.
  EXPECT_EQ(worker_starts(), 1);
}

TEST_F(SupervisorTest, GpuCrashMarksTheGpuAndTheCpuRetryLoads) {
  ::setenv("TRANSCRIBE_FAKE_GPU", "1", 1);
  // Declared before the supervisor starts, and so destroyed after its thread is joined: lines from
  // the thread's whole life are caught.
  LogCapture logs;
  auto block = shared();
  auto running = start(block);
  auto& tx = running.tx;
  // The abort is tied to the GPU load, so the same file crashes the first worker and loads in the
  // CPU-only one. That makes two starts.
  auto path = model({{"fixture.abort_at", gguf::Value::string("load_gpu")}});
  auto info = load(tx, {path, DeviceSelection::automatic(), engine::Backend::Auto});
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_FALSE(info->on_gpu);
  EXPECT_TRUE(block->gpu_unavailable());
  EXPECT_TRUE(logs.contains("Transcription GPU marked unavailable: a worker for '" + path +
                            "' with GPU backends transcription worker crashed ("));
  EXPECT_TRUE(logs.contains("Retrying in a CPU-only worker"));
  EXPECT_EQ(worker_starts(), 2);
  // The GPU worker listed the devices at its greeting.
  auto devices = block->device_cache().devices();
  ASSERT_TRUE(devices);
  EXPECT_GE(devices->size(), 2u);
}

TEST_F(SupervisorTest, HungRunEndsInTheTimeOutError) {
  LogCapture logs;
  SupervisorLimits limits;
  // With nothing added per second of audio, the limit stays 300 ms whatever the length of the
  // samples. The model delays its run by 600000 ms, ten minutes, so only the limit can end this
  // request.
  limits.run_floor_cpu = 300ms;
  limits.run_per_second_cpu = 0ns;
  auto block = shared(limits);
  auto running = start(block);
  auto& tx = running.tx;
  auto path = model({{"fixture.delay_ms.run", gguf::Value::u32(600000)}});
  ASSERT_TRUE(load(tx, {path, DeviceSelection::automatic(), engine::Backend::Auto}));
  auto t = transcribe(tx);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().to_string(), "transcription worker did not respond within 300ms");
  EXPECT_TRUE(logs.contains("did not answer transcription within 300ms; killed it"));
  // A time-out of a CPU worker is not retried; the model stays remembered.
  EXPECT_EQ(worker_starts(), 1);
  EXPECT_TRUE(block->loaded_model().current());
}

TEST_F(SupervisorTest, CancelDuringARunAndTheNextRequestStartsAFreshWorker) {
  LogCapture logs;
  auto block = shared();
  auto running = start(block);
  auto& tx = running.tx;
  auto path = model({{"fixture.delay_ms.run", gguf::Value::u32(1500)}});
  ASSERT_TRUE(load(tx, {path, DeviceSelection::automatic(), engine::Backend::Auto}));
  auto pending = send_transcribe(tx, 0);
  // Without this wait the cancel could come before the run has a worker, and there would be no pid
  // to find in the log.
  auto pid = waiting_worker(*block);
  block->cancel_running_request();
  auto t = await(pending);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().cancelled);
  EXPECT_EQ(t.error().to_string(), "transcription was cancelled");
  EXPECT_TRUE(logs.contains("Cancelling the transcription by stopping its worker (pid " + std::to_string(pid) + ")"));

  // A request that captured the old generation is refused without a worker.
  auto stale = transcribe(tx, 0);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().cancelled);
  EXPECT_EQ(worker_starts(), 1);

  // The cancel moved the generation from 0 to 1. No second Load is sent: the supervisor remembers
  // the model and loads it into the fresh worker, which then sits out the 1500 ms delay and
  // answers.
  auto next = transcribe(tx, 1);
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_TRUE(logs.contains("Starting a fresh transcription worker for the loaded model"));
  EXPECT_EQ(worker_starts(), 2);
}

TEST_F(SupervisorTest, WorkerKilledFromOutsideIsReportedWithItsExitText) {
  auto block = shared();
  auto running = start(block);
  auto& tx = running.tx;
  auto path = model({{"fixture.delay_ms.run", gguf::Value::u32(1500)}});
  // A device chosen by index is never retried, so the crash is answered.
  ASSERT_TRUE(load(tx, {path, DeviceSelection::by_index(0), engine::Backend::Auto}));
  auto pending = send_transcribe(tx, 0);
  ::kill(static_cast<pid_t>(waiting_worker(*block)), SIGKILL);
  auto t = await(pending);
  ASSERT_FALSE(t);
  // rfind with position 0 only tests for a prefix, which leaves whatever follows the signal name
  // open.
  EXPECT_EQ(t.error().to_string().rfind("transcription worker crashed (signal: 9 (SIGKILL)", 0), 0u)
      << t.error().to_string();
  // Generation 0 still holds, since a crash does not advance it as a cancel does.
  auto next = transcribe(tx);
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(worker_starts(), 2);
}

// The model aborts at every run, so the retry crashes as well and its crash is what the caller
// gets. Two starts, not three, show that there is only one retry.
TEST_F(SupervisorTest, CpuCrashIsRetriedOnceInAFreshWorker) {
  auto block = shared();
  auto running = start(block);
  auto& tx = running.tx;
  auto path = model({{"fixture.abort_at", gguf::Value::string("run")}});
  ASSERT_TRUE(load(tx, {path, DeviceSelection::automatic(), engine::Backend::Auto}));
  auto t = transcribe(tx);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().to_string().rfind("transcription worker crashed (signal: 6 (SIGABRT)", 0), 0u)
      << t.error().to_string();
  EXPECT_EQ(worker_starts(), 2);
}

TEST_F(SupervisorTest, TwoDeviceListingsStartOneListingWorker) {
  ::setenv("TRANSCRIBE_FAKE_GPU", "1", 1);
  auto block = shared();
  std::optional<std::vector<engine::DeviceInfo>> a, b;
  {
    // Both threads are joined at the closing brace, so a and b are written before they are read.
    // No supervisor thread is needed, as the block does the listing itself.
    std::jthread first([&] { a = block->list_compute_devices(); });
    std::jthread second([&] { b = block->list_compute_devices(); });
  }
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_GE(a->size(), 2u);
  EXPECT_EQ(worker_starts(), 1);
  // A later call is answered from the list already held, so the count stays at 1.
  EXPECT_EQ(block->list_compute_devices(), a);
  EXPECT_EQ(worker_starts(), 1);
}

// A worker that could not even be started says nothing about the GPU, so unlike a crash during a
// GPU load it must leave the mark unset. The block is built by hand to point at an executable that
// does not exist.
TEST_F(SupervisorTest, FailedSpawnOfAListingWorkerDoesNotMarkTheGpu) {
  LogCapture logs;
  WorkerLaunch launch;
  launch.executable = (dir_ / "missing").string();
  SupervisorShared block(true, launch);
  EXPECT_FALSE(block.list_compute_devices());
  EXPECT_FALSE(block.gpu_unavailable());
  EXPECT_TRUE(logs.contains(
      "Could not start a transcription worker to list compute devices: failed to start transcription worker: No such "
      "file or directory (os error 2)"));
}

TEST_F(SupervisorTest, StreamRelaysFeedsToTheCallbackAndFinalizes) {
  auto block = shared();
  auto running = start(block);
  auto& tx = running.tx;
  ASSERT_TRUE(load(tx, {model({}), DeviceSelection::automatic(), engine::Backend::Auto}));

  int updates = 0;
  ActiveStream active;
  active.stream_id = 1;
  active.live_callback = [&](const LiveUpdate&) { ++updates; };
  auto [begin_tx, begin_rx] = make_channel<std::expected<Ack, TranscribeError>>();
  tx.send(command::StreamBegin{{}, {}, std::move(active), std::move(begin_tx), std::nullopt});
  auto begun = await(begin_rx);
  ASSERT_TRUE(begun) << begun.error().to_string();

  // Feeds carry no reply channel. The finalize queued behind them does, and its answer tells the
  // test that they have been dealt with, so updates is read only after it.
  tx.send(command::StreamFeed{1, std::vector<float>(16000, 0.0f)});
  tx.send(command::StreamFeed{7, std::vector<float>(16000, 0.0f)});  // not the open stream: dropped
  auto [fin_tx, fin_rx] = make_channel<std::expected<std::optional<FinalizedStream>, TranscribeError>>();
  tx.send(command::StreamFinalize{1, 0, false, std::move(fin_tx)});
  auto fin = await(fin_rx);
  ASSERT_TRUE(fin) << fin.error().to_string();
  ASSERT_TRUE(*fin);
  // Two feeds were sent but only the one for stream 1 reached the callback.
  EXPECT_EQ(updates, 1);
  EXPECT_NE((*fin)->text.full.find("hello"), std::string::npos) << (*fin)->text.full;

  // The stream is over: a second finalize has no result.
  auto [again_tx, again_rx] = make_channel<std::expected<std::optional<FinalizedStream>, TranscribeError>>();
  tx.send(command::StreamFinalize{1, 0, false, std::move(again_tx)});
  auto again = await(again_rx);
  // The outer value says that the command did not fail, the inner empty one that there was no
  // stream to finish.
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}
