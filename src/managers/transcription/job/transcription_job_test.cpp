// The job body against a scripted engine thread and a real history: what is
// stored, what is reported and what is left alone.
#include "managers/transcription/job/transcription_job.h"

#include <gtest/gtest.h>

#include "audio_toolkit/audio/utils.h"
#include "tests/support/history_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_fixtures.h"

namespace vumo::transcription::job {
namespace {

using namespace vumo::model::testing;
using supervisor::SupervisorCommand;
namespace cmd = supervisor::command;

using RunAnswer = std::expected<engine::Transcript, TranscribeError>;

// Real model, history and transcription managers work in a temporary folder, while engine_loop
// plays the engine on its own thread. A test scripts the engine through on_run and then calls
// run(), which executes the job on the test's thread.
class TranscriptionJobTest : public ::testing::Test {
 protected:
  // The model file is written before the model manager is created, and the settings then select it
  // by its file name without the extension.
  TranscriptionJobTest() : settings_(dir_.path() / "settings") {
    write_gguf(dir_.path() / "data/models/local-en.gguf",
               {.architecture = "fixture", .name = "Local English", .languages = std::vector<std::string>{"en"}});
    models_ = *model::ModelManager::create(local_manager_options(dir_.path() / "data", catalog_, std::nullopt, settings_));
    settings_.set([](settings::AppSettings& s) { s.selected_model = "local-en"; });
    TranscriptionManagerOptions o;
    o.models = models_;
    o.settings = &settings_.store();
    // The manager receives the sending end of the channel and the thread. The lambda holds its own
    // reference to the shared supervisor state, so that state lives as long as the loop that uses
    // it.
    o.start_engine = [this](std::shared_ptr<supervisor::SupervisorShared> shared) {
      auto [tx, rx] = make_channel<SupervisorCommand>();
      std::jthread thread([this, shared, rx = std::move(rx)]() mutable { engine_loop(*shared, rx); });
      return std::pair{std::move(tx), std::move(thread)};
    };
    manager_.emplace(TranscriptionManager::create(std::move(o)).value());
    history_ = history::HistoryManager::create(dir_.path() / "data",
                                               {nullptr, std::make_shared<history::testing::FakeSettings>(), nullptr})
                   .value();
  }

  // Answers commands in order until recv gives nothing, which ends the thread. Kinds other than
  // the three handled here are dropped without an answer.
  void engine_loop(supervisor::SupervisorShared& shared, Receiver<SupervisorCommand>& rx) {
    while (auto c = rx.recv()) {
      if (auto* load = std::get_if<cmd::Load>(&*c)) {
        // The info is published before the reply goes out, so whoever waits for the reply can
        // already find the model loaded.
        LoadedInfo info;
        info.arch = "fixture";
        info.capabilities.languages = {"en"};
        (void)shared.loaded_model().publish_if_current(info);
        (void)load->reply.send(info);
      } else if (auto* run = std::get_if<cmd::Transcribe>(&*c)) {
        (void)run->reply.send(on_run(runs_++));
      } else if (auto* unload = std::get_if<cmd::Unload>(&*c)) {
        // The unload is also recorded in the shared state before it is acknowledged.
        shared.loaded_model().clear();
        shared.loaded_model().unload_carried_out();
        (void)unload->reply.send(supervisor::Ack{});
      }
    }
  }

  // A stored recording of `samples` samples with its entry.
  history::HistoryEntry entry(std::size_t samples, std::string text = "earlier", bool post_process = false) {
    // Static, so that recordings get different names across all tests of the process.
    static int n = 0;
    const std::string name = "rec-" + std::to_string(++n) + ".wav";
    EXPECT_TRUE(audio::save_wav_file(history_->recordings_dir() / name, std::vector<float>(samples, 0.25f)));
    history::HistoryEntry e;
    e.file_name = name;
    e.transcription_text = std::move(text);
    // Filled in advance so that a test can tell whether a run cleared this field or left the entry
    // alone.
    e.post_processed_text = "earlier processed";
    e.post_process_requested = post_process;
    return history_->save_entry(e).value();
  }

  // dictation_active answers false here, so the job does not pause and the null clock, which
  // selects the system clock, costs no waiting time.
  std::expected<JobOutcome, std::string> run(std::int64_t id) {
    JobContext context{*manager_, history_, [] { return false; }, post_process_,
                       [this](std::uint8_t p) { progress_.push_back(p); }, nullptr};
    return run_transcription_job(context, id, cancel_);
  }

  history::HistoryEntry stored(std::int64_t id) { return history_->get_entry_by_id(id).value().value(); }

  static RunAnswer text(std::string t) {
    engine::Transcript transcript;
    transcript.text = std::move(t);
    return transcript;
  }

  TempDir dir_;
  SettingsHarness settings_;
  std::vector<catalog::CatalogEntry> catalog_;
  std::shared_ptr<model::ModelManager> models_;
  std::function<RunAnswer(int call)> on_run = [](int) { return text(" hello  world "); };
  // Counts Transcribe commands over the whole test, not per job: a second run() goes on from where
  // the first stopped.
  std::atomic<int> runs_{0};
  // Declared after on_run and runs_, which the engine thread reads. Members are destroyed in
  // reverse order, so the manager that was handed the thread goes first; moving it above them
  // would let the thread use dead members.
  std::optional<TranscriptionManager> manager_;
  std::shared_ptr<history::HistoryManager> history_;
  PostProcessStep post_process_;
  std::vector<std::uint8_t> progress_;
  std::atomic<bool> cancel_{false};
};

TEST_F(TranscriptionJobTest, TheTextIsStoredWithItsLanguageAndProgressReaches100) {
  // One second of audio leaves the chunker in one piece, so progress goes straight to 16000 * 100
  // / 16000 = 100 and is reported once.
  auto e = entry(16000);
  ASSERT_EQ(run(e.id), JobOutcome::Done);
  auto s = stored(e.id);
  EXPECT_EQ(s.transcription_text, "hello world");
  EXPECT_EQ(s.post_processed_text, std::nullopt) << "earlier post-processing is cleared";
  EXPECT_EQ(s.language, "en");
  EXPECT_EQ(s.language_source, LanguageSource::Model);
  EXPECT_EQ(progress_, std::vector<std::uint8_t>{100});
  EXPECT_TRUE(manager_->loaded_info()) << "the job loads the selected model";
}

TEST_F(TranscriptionJobTest, ACancelledChunkIsTriedThreeTimes) {
  vumo::testing::LogCapture logs(1);
  // Calls 0 and 1 are cancelled and call 2 succeeds, which makes two retry messages. on_run is
  // replaced between jobs, when the engine thread has no run to answer.
  on_run = [](int call) { return call < 2 ? RunAnswer(std::unexpected(TranscribeError{true, {}})) : text("again"); };
  auto ok = entry(16000);
  EXPECT_EQ(run(ok.id), JobOutcome::Done);
  EXPECT_EQ(stored(ok.id).transcription_text, "again");
  EXPECT_EQ(logs.count("A background chunk was cancelled; trying it again"), 2);

  on_run = [](int) { return RunAnswer(std::unexpected(TranscribeError{true, {}})); };
  auto failing = entry(16000);
  EXPECT_EQ(run(failing.id), std::unexpected(std::string("transcription was cancelled")));
  // The second job is cancelled three times but logs a retry only after the first two, so the
  // total rises from 2 to 4.
  EXPECT_EQ(logs.count("A background chunk was cancelled; trying it again"), 4);
  EXPECT_EQ(stored(failing.id).transcription_text, "earlier");
}

TEST_F(TranscriptionJobTest, FailuresLeaveTheEntryAsItWas) {
  auto blank = entry(16000);
  // Spaces pass through the engine as a success, so the failure comes from the clean-up, which
  // leaves no paragraph.
  on_run = [](int) { return text("   "); };
  EXPECT_EQ(run(blank.id), std::unexpected(std::string("Recording contains no speech")));
  on_run = [](int) { return RunAnswer(std::unexpected(TranscribeError::failed("engine broke"))); };
  EXPECT_EQ(run(blank.id), std::unexpected(std::string("transcribe-cpp transcription failed: engine broke")));
  // The whole entry is compared after both failed runs, which catches a change to any field and
  // not just to the text.
  EXPECT_EQ(stored(blank.id), blank);

  EXPECT_EQ(run(4242), std::unexpected(std::string("History entry 4242 not found")));
  auto empty = entry(0);
  EXPECT_EQ(run(empty.id), std::unexpected(std::string("Recording has no audio samples")));
  // The recording is removed after its entry was saved, so the lookup succeeds and opening the
  // file fails. Only the start of the message is checked, as the rest comes from the file reader.
  auto gone = entry(100);
  fs::remove(history_->recordings_dir() / gone.file_name);
  auto missing = run(gone.id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Failed to load audio: ", 0), 0u) << missing.error();
}

TEST_F(TranscriptionJobTest, PostProcessingFailuresAndCancellation) {
  auto e = entry(16000, "earlier", true);
  // The failure mark changes the outcome but does not hold back the transcription, which the next
  // two checks show.
  post_process_ = [](const std::string&, bool requested) {
    EXPECT_TRUE(requested);
    return PostProcessed{std::nullopt, std::nullopt, true};
  };
  EXPECT_EQ(run(e.id), JobOutcome::PostProcessFailed);
  EXPECT_EQ(stored(e.id).transcription_text, "hello world");

  post_process_ = [](const std::string& t, bool) { return PostProcessed{"Processed: " + t, "the prompt", false}; };
  EXPECT_EQ(run(e.id), JobOutcome::Done);
  EXPECT_EQ(stored(e.id).post_processed_text, "Processed: hello world");
  EXPECT_EQ(stored(e.id).post_process_prompt, "the prompt");

  // Cancelled while post-processing: nothing is stored.
  auto before = stored(e.id);
  post_process_ = [this](const std::string&, bool) {
    // Sets the flag from inside the step, so the check right after post-processing has to catch
    // it. The flag stays set, which is why this part comes last in the test.
    cancel_ = true;
    return PostProcessed{"late", "p", false};
  };
  EXPECT_EQ(run(e.id), JobOutcome::Cancelled);
  EXPECT_EQ(stored(e.id), before);
}

}  // namespace
}  // namespace vumo::transcription::job
