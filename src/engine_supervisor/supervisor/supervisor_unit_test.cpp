/*
 * Checks the supervisor's building blocks inside the test process, without starting a worker. It
 * covers error texts, the handling of a worker's standard-error lines, time limits that follow the
 * audio length, the shared GPU mark and device list, the slot for the loaded model, and the
 * joining of queued stream feeds. The tests call the functions directly and look at return values,
 * or at log lines gathered by a LogCapture that is created before the calls it observes. Where
 * order matters, a table or a hand-filled channel plays the events in sequence, so no thread
 * timing is involved.
 */
#include <gtest/gtest.h>

#include "engine_supervisor/supervisor/loaded_model_slot.h"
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
  // A cancel has to come through the conversion as a flag, so that it can be told from a failure
  // without comparing texts.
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
  // W is not a hexadecimal digit, so the escape ends before it. A level such as DEBUG or ERROR
  // written straight after \x01 would be read as part of the escape and would need a split
  // literal.
  handle_worker_stderr_line("\x01WARN\tengine\tx", small);
  handle_worker_stderr_line("bad \xff byte", small);
  // The empty line stays, the structured record is filtered out, and the lone byte 0xFF has become
  // U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(small.copy(), (std::vector<std::string>{"plain", "", "bad \xEF\xBF\xBD byte"}));
}

TEST(NativeOutput, StructuredLinesAreReloggedAtTheirLevel) {
  LogCapture logs;
  NativeOutputTail tail;
  handle_worker_stderr_line("\x01WARN\tengine\tdisk slow", tail);
  // Just the first two tabs separate fields; the third belongs to the message, and the captured
  // log shows it as a backslash and a t. An unknown level name does not stop the line from being
  // treated as a record.
  handle_worker_stderr_line("\x01Verbose\tengine\tchatty\twith tab", tail);
  // With one tab the line is no record, so it is logged whole as plain output, without a bracketed
  // target.
  handle_worker_stderr_line("\x01WARN only one tab", tail);
  EXPECT_EQ(logs.count("[engine] disk slow"), 1);
  EXPECT_EQ(logs.count("[engine] chatty\\twith tab"), 1);
  EXPECT_EQ(logs.count("WARN only one tab"), 1);
}

TEST(Limits, ScaleWithTheAudio) {
  SupervisorLimits l;
  // The larger of floor and rate times length applies. Here 90 s of audio give 1800 s, a rate of
  // 20; at that rate 10 s would give 200 s, so the next line expects the floor of 300 s.
  EXPECT_EQ(scaled_limit(l.run_floor_cpu, l.run_per_second_cpu, 90.0), 1800s);
  EXPECT_EQ(scaled_limit(l.run_floor_cpu, l.run_per_second_cpu, 10.0), 300s);
  EXPECT_EQ(scaled_limit(l.run_floor_gpu, l.run_per_second_gpu, 10.0), 100s);
  EXPECT_EQ(scaled_limit(l.run_floor_gpu, l.run_per_second_gpu, 3.0), 60s);
  // The half second counts: 10.5 s at a rate of 10 give 105 s, where a length cut to whole seconds
  // would give 100 s.
  EXPECT_EQ(scaled_limit(l.stream_floor_gpu, l.stream_per_second_gpu, 10.5), 105s);
  EXPECT_EQ(scaled_limit(l.stream_floor_cpu, l.stream_per_second_cpu, 3.0), 120s);
}

TEST(SharedBlock, GpuMarkAndDeviceRefreshLogOnlyOnChange) {
  LogCapture logs;
  SupervisorShared shared;
  shared.mark_gpu_unavailable("r1");
  // A second mark is silent even though its reason differs, because the state does not change.
  shared.mark_gpu_unavailable("r2");
  EXPECT_EQ(logs.count("Transcription GPU marked unavailable"), 1);
  shared.clear_gpu_unavailable("setting changed");
  shared.clear_gpu_unavailable("setting changed");
  EXPECT_EQ(logs.count("Transcription GPU no longer marked unavailable: setting changed"), 1);

  engine::DeviceInfo gpu{.name = "GPU", .kind = "Vulkan", .index = 0, .key = "gpu0"};
  engine::DeviceInfo cpu{.name = "CPU", .kind = "CPU", .index = 1, .key = "cpu"};
  // The first list has nothing to be compared with and is stored without a log line.
  shared.device_cache().refresh({gpu, cpu});
  auto renamed = gpu;
  renamed.name = "Renamed";
  // Key, index and count are equal, so a new name alone is not reported as a change.
  shared.device_cache().refresh({renamed, cpu});
  EXPECT_EQ(logs.count("compute devices changed"), 0);
  // Devices are compared place by place, so swapping the two is a change. The message describes
  // the new list, in its new order.
  shared.device_cache().refresh({cpu, gpu});
  EXPECT_EQ(logs.count("transcribe-cpp compute devices changed: [CPU (CPU), GPU (Vulkan)]"), 1);

  // A cancel with nothing waiting only moves the generation.
  shared.cancel_running_request();
  EXPECT_EQ(shared.cancel_generation(), 1u);
  // Work that noted generation 0 before the cancel now counts as cancelled, since the generation
  // has moved on to 1.
  EXPECT_TRUE(shared.is_cancelled(0));
  EXPECT_FALSE(shared.waiting_worker_pid());
}

// Interleavings of loads finishing (`publish`), unloads asked for by other
// threads (`ask`) and unloads the engine carried out (`done`).
TEST(LoadedModelSlot, PublishesALoadOnlyWhenNoUnloadIsPending) {
  enum class Op { Publish, Ask, Done };
  struct Step {
    Op op;
    const char* arch = "";
    bool published = false;  // for Publish
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* current;  // nullptr: nothing published
  } cases[] = {
      {"load then publish", {{Op::Publish, "a", true}}, "a"},
      {"unload asked during the load", {{Op::Ask}, {Op::Publish, "a", false}}, nullptr},
      {"a load after the unload was carried out",
       {{Op::Publish, "a", true}, {Op::Ask}, {Op::Publish, "b", false}, {Op::Done}, {Op::Publish, "c", true}},
       "c"},
      {"two loads", {{Op::Publish, "a", true}, {Op::Publish, "b", true}}, "b"},
      {"two unloads asked, one carried out",
       {{Op::Ask}, {Op::Ask}, {Op::Done}, {Op::Publish, "a", false}, {Op::Done}, {Op::Publish, "b", true}},
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedModelSlot slot;
    for (const auto& step : c.steps) {
      switch (step.op) {
        case Op::Publish: {
          proto::LoadedInfo info;
          info.arch = step.arch;
          // A refused load must leave the slot empty. In the case of two unloads, one is still
          // pending after the first Done, so "a" is refused; the second Done lets "b" in. Pending
          // unloads are therefore counted, not merely flagged.
          EXPECT_EQ(slot.publish_if_current(info), step.published) << step.arch;
          break;
        }
        case Op::Ask:
          // The callback's result is handed back, and the slot is already empty once the call
          // returns, before any Done step.
          EXPECT_EQ(slot.withdraw_for_unload([] { return 7; }), 7);
          EXPECT_FALSE(slot.current());
          break;
        case Op::Done: slot.unload_carried_out(); break;
      }
    }
    auto current = slot.current();
    ASSERT_EQ(current.has_value(), c.current != nullptr);
    if (current) {
      EXPECT_EQ(current->arch, c.current);
    }
  }
  LoadedModelSlot slot;
  ASSERT_TRUE(slot.publish_if_current({}));
  slot.clear();
  EXPECT_FALSE(slot.current());
}

TEST(StreamFeeds, ThoseQueuedBehindEachOtherTravelAsOne) {
  auto [tx, rx] = make_channel<SupervisorCommand>();
  auto feed = [](std::uint64_t stream, std::vector<float> samples) {
    return SupervisorCommand(command::StreamFeed{stream, std::move(samples)});
  };
  command::StreamFeed first{7, {1.0f}};

  // An empty channel: nothing joins, nothing is taken.
  EXPECT_FALSE(absorb_queued_feeds(first, rx).has_value());
  EXPECT_EQ(first.samples, std::vector<float>{1.0f});

  // The stream's next feeds join in order up to the first other command,
  // which comes back to be handled next; what follows it stays queued.
  tx.send(feed(7, {2.0f, 3.0f}));
  tx.send(feed(7, {4.0f}));
  tx.send(SupervisorCommand(command::StreamReset{7}));
  tx.send(feed(7, {5.0f}));
  // The reset has to be taken off the channel to be recognised, so it is returned rather than
  // lost. Joining across it would move the samples of the later feed to before the reset.
  auto next = absorb_queued_feeds(first, rx);
  EXPECT_EQ(first.samples, (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(std::holds_alternative<command::StreamReset>(*next));
  auto rest = rx.try_recv();
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(std::get<command::StreamFeed>(*rest).samples, std::vector<float>{5.0f});

  // A feed of another stream is not joined.
  tx.send(feed(8, {9.0f}));
  next = absorb_queued_feeds(first, rx);
  ASSERT_TRUE(next.has_value());
  // The foreign feed comes back whole as the next command, and the four samples gathered so far
  // stay as they were.
  EXPECT_EQ(std::get<command::StreamFeed>(*next).stream_id, 8u);
  EXPECT_EQ(first.samples.size(), 4u);
}
