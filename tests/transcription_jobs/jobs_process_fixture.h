// The fixture of the tests that import files and transcribe them through the
// background job thread, the transcription manager and real worker
// processes with the default English model.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_toolkit/audio/utils.h"
#include "managers/transcription/modules/long_form_decoder.h"
#include "managers/transcription_jobs/transcription_jobs.h"
#include "tests/support/history_fixtures.h"
#include "tests/support/model_fixtures.h"
#include "tests/support/speech.h"

namespace vumo::transcription_jobs::testing {

using namespace vumo::model::testing;
using namespace std::chrono_literals;
using Status = TranscriptionJobStatus;

// Keeps every event; the first progress past 0 of a job can start a
// "dictation", as if the user began to dictate while the job runs.
class JobEvents final : public EventSink {
 public:
  // May be called from the job's side while a test polls, so the flags here are atomic. The
  // payload is searched before it is moved into the recorder.
  void emit(std::string_view name, std::string payload) override {
    // Only a running event past 0 counts. The colon in the pattern matters: "percent":10} and
    // "percent":100} do not contain :0}, so they still trigger the pause.
    if (pause_on_progress && name == kTranscriptionJobEvent && payload.find("\"running\"") != std::string::npos &&
        payload.find("\"percent\":0}") == std::string::npos) {
      // Set before the event is recorded, so a test that finds this progress in the record also
      // finds the dictation running.
      dictation.store(true);
    }
    recorded.emit(name, std::move(payload));
  }
  RecordingEventSink recorded;
  // Off by default, so that no dictation starts in a test that does not ask for one. A test sets
  // it before it queues a file.
  std::atomic<bool> pause_on_progress{false};
  std::atomic<bool> dictation{false};
  // The times the job asked whether a dictation runs and was told one does.
  std::atomic<int> found_dictating{0};
};

// The order matters: the word error rate compares the heard text with these sentences joined in
// this order.
inline const std::vector<std::string> kSentences = {
    "the quick brown fox jumps over the lazy dog",
    "we will meet at the station at seven",
    "i would like to buy a new car next year",
    "my sister works at the hospital in the city",
    "we had dinner at a small restaurant near the river",
    "the train leaves the station at nine in the morning",
};

// Each test gets its own directory, managers and job thread, built in the constructor from the
// model file up to the thread and taken down in the opposite direction.
class TranscriptionJobsProcessTest : public ::testing::Test {
 protected:
  TranscriptionJobsProcessTest() : settings_(dir_.path() / "settings") {
    ::setenv("TRANSCRIBE_CACHE_DIR", VUMO_TEST_CACHE_DIR, 1);
    ::unsetenv("TRANSCRIBE_FAKE_GPU");
    fs::create_directories(dir_.path() / "data/models");
    // The file's stem is the model id selected on the next line.
    fs::copy_file(VUMO_TEST_DEFAULT_MODEL, dir_.path() / "data/models/pocketsphinx-en-us.gguf");
    settings_.set([](settings::AppSettings& s) { s.selected_model = "pocketsphinx-en-us"; });

    auto o = local_manager_options(dir_.path() / "data", catalog_, no_detector_, settings_);
    models_ = *model::ModelManager::create(o);
    transcription::TranscriptionManagerOptions options;
    options.models = models_;
    options.settings = &settings_.store();
    options.worker_launch.executable = VUMO_TEST_EXECUTABLE;
    options.chunk_detectors = transcription::make_chunk_detectors([](std::string_view relative) {
      return std::expected<fs::path, std::string>(fs::path(VUMO_TEST_RESOURCE_DIR) / relative);
    });
    manager_.emplace(transcription::TranscriptionManager::create(options).value());
    history_ = history::HistoryManager::create(dir_.path() / "data",
                                               {nullptr, std::make_shared<history::testing::FakeSettings>(), nullptr})
                   .value();

    JobsDependencies d;
    d.manager = *manager_;
    d.history = history_;
    d.events = &events_;
    // The flag is read once into a local, so that the count and the answer agree even if an event
    // sets the flag in between. Only a yes is counted.
    d.dictation_active = [this] {
      const bool dictating = events_.dictation.load();
      if (dictating) ++events_.found_dictating;
      return dictating;
    };
    jobs_ = TranscriptionJobs::create(std::move(d));
    thread_ = start_transcription_jobs(jobs_).value();
  }

  // The order matters. Assigning an empty jthread requests a stop and joins the job thread, so
  // nothing uses the jobs when they are released. The manager goes last, before the check for
  // child processes: waitpid gives -1 when none is left, 0 when one still runs and a pid when one
  // has exited unreaped.
  ~TranscriptionJobsProcessTest() override {
    thread_ = {};
    jobs_.reset();
    manager_.reset();
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child process was left behind";
  }

  // The sentences, each after half a second of silence in an 11 s slot: 66 s.
  fs::path long_talk() {
    std::vector<float> talk;
    for (const auto& sentence : kSentences) {
      // Taken before anything is appended: 11 s at 16 kHz is 176000 samples past the current end.
      const std::size_t slot_end = talk.size() + 11 * 16000;
      talk.insert(talk.end(), 8000, 0.0f);
      const auto wav = dir_.path() / "sentence.wav";
      auto said = vumo::testing::speak_to_wav("slt", sentence, wav);
      EXPECT_TRUE(said) << said.error();
      auto spoken = vumo::testing::read_wav_samples(wav);
      // Half a second of silence and less than 10 s of speech stay under 11 s, so the resize below
      // only pads and cuts no speech. A sentence of 3 s fills 8000 + 48000 samples and gets 120000
      // zeros.
      EXPECT_LT(spoken.size(), 10u * 16000u);
      talk.insert(talk.end(), spoken.begin(), spoken.end());
      talk.resize(slot_end, 0.0f);
    }
    const auto path = dir_.path() / "talk.wav";
    EXPECT_TRUE(audio::save_wav_file(path, talk));
    return path;
  }

  // The talk as an MP3 file, made by the ffmpeg command-line tool.
  fs::path long_talk_mp3() {
    const fs::path wav = long_talk();
    const fs::path mp3 = dir_.path() / "talk.mp3";
    // The quotes keep a path with spaces as one shell argument, and -nostdin keeps ffmpeg from
    // reading the test's input.
    const std::string command = "ffmpeg -nostdin -loglevel error -y -i '" + wav.string() +
                                "' -codec:a libmp3lame -b:a 64k '" + mp3.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    fs::remove(wav);
    return mp3;
  }

  // The events of one entry up to its end.
  std::vector<std::string> wait_for_end(std::int64_t id) {
    // The comma ends the number, so entry 1 does not also match the events of entry 12.
    const std::string prefix = "{\"entry_id\":" + std::to_string(id) + ",";
    // 6000 rounds of 50 ms give the job about five minutes.
    for (int i = 0; i < 6000; ++i) {
      std::vector<std::string> mine;
      for (auto& p : events_.recorded.payloads(kTranscriptionJobEvent))
        if (p.rfind(prefix, 0) == 0) mine.push_back(p);
      // Only the newest event decides. A cancelled job ends with finished too, so callers that
      // care compare the last event themselves.
      if (!mine.empty() && (mine.back().find("finished") != std::string::npos ||
                            mine.back().find("failed") != std::string::npos))
        return mine;
      std::this_thread::sleep_for(50ms);
    }
    // A fatal assertion cannot be used in a function that returns a value. The empty list makes
    // the callers' own size checks stop the test.
    ADD_FAILURE() << "the job did not end";
    return {};
  }

  std::vector<std::string> recordings() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(history_->recordings_dir())) names.push_back(e.path().filename());
    return names;
  }

  // Declared first and so destroyed last, after the members that work with files below it.
  TempDir dir_;
  SettingsHarness settings_;
  std::vector<catalog::CatalogEntry> catalog_;
  std::optional<catalog::LanguageDetectorSpec> no_detector_;  // the manager keeps a pointer to it
  std::shared_ptr<model::ModelManager> models_;
  std::optional<transcription::TranscriptionManager> manager_;
  std::shared_ptr<history::HistoryManager> history_;
  JobEvents events_;
  std::shared_ptr<TranscriptionJobs> jobs_;
  std::jthread thread_;
};

}  // namespace vumo::transcription_jobs::testing
