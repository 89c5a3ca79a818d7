#include <gtest/gtest.h>

#include "engine_supervisor/supervisor/supervisor.h"
#include "tests/support/log_capture.h"

using namespace std::chrono_literals;
using namespace vumo;
using namespace vumo::engine_supervisor::supervisor;
namespace proto = vumo::engine_supervisor::protocol;

using vumo::testing::LogCapture;

TEST(WorkerError, DisplayTexts) {
  struct Case {
    WorkerError error;
    const char* text;
  } cases[] = {
      {WorkerError::spawn("No such file or directory (os error 2)"),
       "failed to start transcription worker: No such file or directory (os error 2)"},
      {WorkerError::engine("bad model"), "bad model"},
      {WorkerError::crashed("exit code: 3: boom"), "transcription worker crashed (exit code: 3: boom)"},
      {WorkerError::timeout(60s), "transcription worker did not respond within 60s"},
      {WorkerError::timeout(301500ms), "transcription worker did not respond within 301.5s"},
      {WorkerError::backend("vk lost"), "transcription backend failed (vk lost)"},
      {WorkerError::cancelled(), "cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  EXPECT_TRUE(worker_error_to_string(WorkerError::cancelled()).cancelled);
  EXPECT_EQ(worker_error_to_string(WorkerError::backend("x")).to_string(), "transcription backend failed (x)");
  EXPECT_EQ(request_label(proto::FinalizeRequest{}), "stream finalize");
  EXPECT_EQ(request_label(proto::LoadRequest{}), "model load");
  EXPECT_EQ(response_debug(proto::OkResponse{}), "Ok");
}

TEST(NativeOutput, TailKeepsTheLast64LinesAndHidesLogRecords) {
  NativeOutputTail tail;
  handle_worker_stderr_line("\x01INFO\tengine\thidden", tail);
  for (int i = 0; i < 70; ++i) handle_worker_stderr_line("line " + std::to_string(i) + "\r", tail);
  auto lines = tail.copy();
  ASSERT_EQ(lines.size(), 64u);
  EXPECT_EQ(lines.front(), "line 6");
  EXPECT_EQ(lines.back(), "line 69");

  NativeOutputTail small;
  handle_worker_stderr_line("plain", small);
  handle_worker_stderr_line("", small);
  handle_worker_stderr_line("\x01WARN\tengine\tx", small);
  handle_worker_stderr_line("bad \xff byte", small);
  EXPECT_EQ(small.copy(), (std::vector<std::string>{"plain", "", "bad \xEF\xBF\xBD byte"}));
}

TEST(NativeOutput, StructuredLinesAreReloggedAtTheirLevel) {
  LogCapture logs;
  NativeOutputTail tail;
  handle_worker_stderr_line("\x01WARN\tengine\tdisk slow", tail);
  handle_worker_stderr_line("\x01Verbose\tengine\tchatty\twith tab", tail);
  handle_worker_stderr_line("\x01WARN only one tab", tail);
  EXPECT_EQ(logs.count("[engine] disk slow"), 1);
  EXPECT_EQ(logs.count("[engine] chatty\\twith tab"), 1);
  EXPECT_EQ(logs.count("WARN only one tab"), 1);
}

TEST(Limits, ScaleWithTheAudio) {
  SupervisorLimits l;
  EXPECT_EQ(scaled_limit(l.run_floor_cpu, l.run_per_second_cpu, 90.0), 1800s);
  EXPECT_EQ(scaled_limit(l.run_floor_cpu, l.run_per_second_cpu, 10.0), 300s);
  EXPECT_EQ(scaled_limit(l.run_floor_gpu, l.run_per_second_gpu, 10.0), 100s);
  EXPECT_EQ(scaled_limit(l.run_floor_gpu, l.run_per_second_gpu, 3.0), 60s);
  EXPECT_EQ(scaled_limit(l.stream_floor_gpu, l.stream_per_second_gpu, 10.5), 105s);
  EXPECT_EQ(scaled_limit(l.stream_floor_cpu, l.stream_per_second_cpu, 3.0), 120s);
}

TEST(SharedBlock, GpuMarkAndDeviceRefreshLogOnlyOnChange) {
  LogCapture logs;
  SupervisorShared shared;
  mark_gpu_unavailable(shared, "r1");
  mark_gpu_unavailable(shared, "r2");
  EXPECT_EQ(logs.count("Transcription GPU marked unavailable"), 1);
  clear_gpu_unavailable(shared, "setting changed");
  clear_gpu_unavailable(shared, "setting changed");
  EXPECT_EQ(logs.count("Transcription GPU no longer marked unavailable: setting changed"), 1);

  engine::DeviceInfo gpu{.name = "GPU", .kind = "Vulkan", .index = 0, .key = "gpu0"};
  engine::DeviceInfo cpu{.name = "CPU", .kind = "CPU", .index = 1, .key = "cpu"};
  refresh_device_cache(shared.device_cache, {gpu, cpu});
  auto renamed = gpu;
  renamed.name = "Renamed";
  refresh_device_cache(shared.device_cache, {renamed, cpu});
  EXPECT_EQ(logs.count("compute devices changed"), 0);
  refresh_device_cache(shared.device_cache, {cpu, gpu});
  EXPECT_EQ(logs.count("transcribe-cpp compute devices changed: [CPU (CPU), GPU (Vulkan)]"), 1);

  // A cancel with nothing waiting only moves the generation.
  cancel_running_request(shared);
  EXPECT_EQ(shared.cancel_generation.load(), 1u);
}
