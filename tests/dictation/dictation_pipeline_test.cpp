// A dictation end to end below the desktop: key presses reach the
// coordinator thread, which runs the transcribe action; the pipeline records
// through a scripted microphone and transcribes through the transcription
// manager, the engine supervisor and a worker process running a fixture
// model.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>

#include "actions/manager_transcriber.h"
#include "managers/transcription/transcription_manager.h"
#include "tests/support/dictation_fakes.h"
#include "tests/support/engine_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_fixtures.h"

namespace vumo::actions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vumo::model::testing;
using testing::ActionHost;
using testing::DictationHarness;
using testing::TracedTranscriber;
using transcription_coordinator::CoordinatorHost;
using transcription_coordinator::ShortcutActivation;

class DictationPipelineTest : public ::testing::Test {
 protected:
  DictationPipelineTest() : settings_(dir_.path() / "settings") {}

  ~DictationPipelineTest() override {
    coordinator_.reset();
    if (thread_.joinable()) thread_.join();
    harness_.reset();
    manager_.reset();
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child process was left behind";
  }

  // The fixture model at its path; a later call replaces the file, and the
  // next worker that loads it runs the new script.
  void write_model(const std::vector<std::pair<std::string, gguf::Value>>& keys) {
    auto written = vumo::testing::write_fixture_model(dir_.path() / "data/models/fix.gguf",
                                                      {.name = "Fixture", .keys = keys});
    ASSERT_TRUE(written) << written.error();
  }

  void start(const std::vector<std::pair<std::string, gguf::Value>>& keys,
             const std::function<void(transcription::TranscriptionManagerOptions&)>& adjust = {}) {
    write_model(keys);
    settings_.set([](settings::AppSettings& s) { s.selected_model = "fix"; });
    models_ = *model::ModelManager::create(local_manager_options(dir_.path() / "data", catalog_, detector_, settings_));
    transcription::TranscriptionManagerOptions options;
    options.events = &model_events_;
    options.models = models_;
    options.settings = &settings_.store();
    options.worker_launch.executable = VUMO_TEST_EXECUTABLE;
    if (adjust) adjust(options);
    manager_.emplace(transcription::TranscriptionManager::create(options).value());

    harness_ = std::make_unique<DictationHarness>(SystemClock::instance());
    harness_->c.transcriber =
        std::make_shared<TracedTranscriber>(std::make_shared<ManagerTranscriber>(*manager_, [] {}), harness_->trace);
    harness_->configure([](settings::AppSettings& s) {
      s.selected_model = "fix";
      s.overlay_style = settings::OverlayStyle::Minimal;
    });
    host_ = std::make_shared<ActionHost>(*harness_);
    auto [coordinator, thread] = transcription_coordinator::start_coordinator(
        host_, std::shared_ptr<EventSink>(std::shared_ptr<EventSink>(), &harness_->trace), SystemClock::instance());
    coordinator_.emplace(std::move(coordinator));
    thread_ = std::move(thread);
    harness_->c.coordinator = [this] { return coordinator_; };
  }

  void toggle() {
    coordinator_->send_input("transcribe", "ctrl+space", true, ShortcutActivation::Toggle, 0ns, false);
    std::this_thread::sleep_for(40ms);  // beyond the chatter window
  }

  bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void hang_and_recover(bool by_cancel);

  vumo::testing::LogCapture log_{1};
  FakeClock manager_clock_;
  TempDir dir_;
  SettingsHarness settings_;
  std::vector<catalog::CatalogEntry> catalog_;
  std::optional<catalog::LanguageDetectorSpec> detector_;
  std::shared_ptr<model::ModelManager> models_;
  RecordingEventSink model_events_;
  std::optional<transcription::TranscriptionManager> manager_;
  std::unique_ptr<DictationHarness> harness_;
  std::shared_ptr<ActionHost> host_;
  std::optional<transcription_coordinator::TranscriptionCoordinator> coordinator_;
  std::thread thread_;
};

std::string phase(const char* p) { return std::string("event:recording-state-event {\"phase\":\"") + p + "\"}"; }

TEST_F(DictationPipelineTest, TwoTogglePressesDictateThroughTheEngineInOrder) {
  start({});
  ASSERT_TRUE(manager_->load_model("fix"));
  toggle();
  toggle();
  ASSERT_TRUE(wait_for([&] { return harness_->trace.has("unload-policy:transcription session"); }))
      << ::testing::PrintToString(harness_->trace.items()) << log_.all();
  ASSERT_TRUE(harness_->wait_idle());

  // The text goes to the paste thread first; the history follows.
  const std::vector<std::string> expected{"tray:Recording",     "overlay:recording",  "cancel-shortcut:on",
                                          phase("started"),     phase("locked"),      "cancel-shortcut:off",
                                          "tray:Transcribing",  "overlay:transcribing", phase("stopped"),
                                          "paste", "unload-policy:transcription session",
                                          "event:history-update-payload"};
  auto items = harness_->trace.items();
  std::size_t at = 0;
  for (const auto& item : items)
    if (at < expected.size() && item.starts_with(expected[at])) ++at;
  EXPECT_EQ(at, expected.size()) << ::testing::PrintToString(items);
  EXPECT_FALSE(harness_->trace.has("event:transcription-complete-event"));

  auto pastes = harness_->paste_requests();
  ASSERT_EQ(pastes.size(), 1u);
  EXPECT_EQ(pastes[0].text, "hello from the fixture");
  auto rows = harness_->rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].transcription_text, "hello from the fixture");
  EXPECT_EQ(harness_->recordings().size(), 1u);
}

// Cancelling a run within its ordinary answer time kills its worker and
// keeps nothing: the user discarded the dictation.
TEST_F(DictationPipelineTest, CancelDuringTheEngineRunKillsTheWorkerAndKeepsNothing) {
  start({{"fixture.delay_ms.run", gguf::Value::u32(600000)}});
  ASSERT_TRUE(manager_->load_model("fix"));
  toggle();
  toggle();
  auto& shared = manager_->supervisor_shared();
  ASSERT_TRUE(wait_for([&] { return shared.waiting_worker_pid().has_value(); }));
  cancel_current_operation(harness_->c);
  ASSERT_TRUE(wait_for([&] { return harness_->trace.has("unload-policy:transcription session"); }))
      << ::testing::PrintToString(harness_->trace.items()) << log_.all();
  ASSERT_TRUE(harness_->wait_idle());

  // The coordinator thread reports the cancellation in its own time.
  EXPECT_TRUE(wait_for([&] { return harness_->trace.has(phase("cancelled")); }));
  EXPECT_FALSE(harness_->trace.has("event:transcription-complete-event"));
  EXPECT_FALSE(harness_->trace.has("raise:"));
  EXPECT_TRUE(harness_->paste_requests().empty());
  EXPECT_TRUE(harness_->rows().empty());
  EXPECT_TRUE(harness_->recordings().empty());
  EXPECT_EQ(harness_->trace.with("tray:").back(), "tray:Idle");
}

// A worker that hangs on a dictation's run (stopped with SIGSTOP, as a stuck
// process would be): the model stays loaded however long the run hangs,
// since the idle watcher leaves a model in use alone; the run ends when the
// user cancels it (long past its ordinary answer time, which the test
// takes away) or at its time limit; the recording and its row stay, to be
// transcribed again; and the next run loads the model into a fresh worker.
void DictationPipelineTest::hang_and_recover(bool by_cancel) {
  start({{"fixture.delay_ms.run", gguf::Value::u32(600000)}}, [&](transcription::TranscriptionManagerOptions& o) {
    o.clock = &manager_clock_;
    o.idle_period = std::chrono::hours(100000);  // the test runs the watcher's periods itself
    if (!by_cancel) {
      o.supervisor_limits.run_floor_cpu = 2s;
      o.supervisor_limits.run_per_second_cpu = 0s;
    }
  });
  settings_.set([](settings::AppSettings& s) { s.model_unload_timeout = settings::ModelUnloadTimeout::Sec15; });
  harness_->c.limits.overdue_answer = -1h;  // whatever the audio's length, the run is overdue
  ASSERT_TRUE(manager_->load_model("fix"));
  toggle();
  toggle();
  auto& shared = manager_->supervisor_shared();
  std::optional<std::uint32_t> pid;
  ASSERT_TRUE(wait_for([&] { return (pid = shared.waiting_worker_pid()).has_value(); }));
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGSTOP), 0);

  // A minute without activity, far beyond the limit: the model stays.
  manager_clock_.advance(60s);
  EXPECT_FALSE(transcription::idle_watcher_check(*manager_));
  EXPECT_TRUE(manager_->loaded_info());
  EXPECT_EQ(manager_->get_current_model(), "fix");

  if (by_cancel) cancel_current_operation(harness_->c);
  ASSERT_TRUE(wait_for([&] { return harness_->trace.has("unload-policy:transcription session"); }))
      << ::testing::PrintToString(harness_->trace.items()) << log_.all();
  ASSERT_TRUE(harness_->wait_idle());
  EXPECT_TRUE(harness_->paste_requests().empty());
  EXPECT_EQ(harness_->trace.has("raise:TranscriptionFailed"), !by_cancel);
  auto rows = harness_->rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].transcription_text, "");
  ASSERT_EQ(harness_->recordings().size(), 1u);
  EXPECT_EQ(harness_->recordings()[0].filename(), rows[0].file_name);

  // The cause of the hang is gone: the next dictation starts a fresh worker
  // for the loaded model and gets its text.
  write_model({});
  toggle();
  toggle();
  ASSERT_TRUE(wait_for([&] { return harness_->paste_requests().size() == 1; })) << log_.all();
  EXPECT_EQ(harness_->paste_requests()[0].text, "hello from the fixture");
  EXPECT_TRUE(log_.contains("Starting a fresh transcription worker for the loaded model")) << log_.all();
  EXPECT_FALSE(log_.contains("Model is not loaded"));
  ASSERT_TRUE(harness_->wait_idle());
  EXPECT_EQ(harness_->rows().size(), 2u);
}

TEST_F(DictationPipelineTest, AHungRunCancelledByTheUserLosesNothing) { hang_and_recover(true); }
TEST_F(DictationPipelineTest, AHungRunEndedByItsTimeLimitLosesNothing) { hang_and_recover(false); }

}  // namespace
}  // namespace vumo::actions
