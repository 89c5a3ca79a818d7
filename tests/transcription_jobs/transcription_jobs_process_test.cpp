// Imported files transcribed by the background job thread through real
// worker processes: a long talk of sentences spoken by flite, imported as an
// MP3 file, is cut into chunks and its paragraphs stored in the history
// entry; a job cancelled while it gives way to a dictation stores nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "audio_toolkit/audio/utils.h"
#include "managers/transcription/modules/long_form_decoder.h"
#include "managers/transcription_jobs/transcription_jobs.h"
#include "tests/support/history_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_fixtures.h"
#include "tests/support/peak_memory.h"
#include "tests/support/speech.h"

namespace vumo::transcription_jobs {
namespace {

using namespace vumo::model::testing;
using namespace std::chrono_literals;
using Status = TranscriptionJobStatus;

// Keeps every event; the first progress past 0 of a job can start a
// "dictation", as if the user began to dictate while the job runs.
class JobEvents final : public EventSink {
 public:
  void emit(std::string_view name, std::string payload) override {
    if (pause_on_progress && name == kTranscriptionJobEvent && payload.find("\"running\"") != std::string::npos &&
        payload.find("\"percent\":0}") == std::string::npos) {
      dictation.store(true);
    }
    recorded.emit(name, std::move(payload));
  }
  RecordingEventSink recorded;
  std::atomic<bool> pause_on_progress{false};
  std::atomic<bool> dictation{false};
  // The times the job asked whether a dictation runs and was told one does.
  std::atomic<int> found_dictating{0};
};

const std::vector<std::string> kSentences = {
    "the quick brown fox jumps over the lazy dog",
    "we will meet at the station at seven",
    "i would like to buy a new car next year",
    "my sister works at the hospital in the city",
    "we had dinner at a small restaurant near the river",
    "the train leaves the station at nine in the morning",
};

class TranscriptionJobsProcessTest : public ::testing::Test {
 protected:
  TranscriptionJobsProcessTest() : settings_(dir_.path() / "settings") {
    ::setenv("TRANSCRIBE_CACHE_DIR", VUMO_TEST_CACHE_DIR, 1);
    ::unsetenv("TRANSCRIBE_FAKE_GPU");
    fs::create_directories(dir_.path() / "data/models");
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
    d.dictation_active = [this] {
      const bool dictating = events_.dictation.load();
      if (dictating) ++events_.found_dictating;
      return dictating;
    };
    jobs_ = TranscriptionJobs::create(std::move(d));
    thread_ = start_transcription_jobs(jobs_).value();
  }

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
      const std::size_t slot_end = talk.size() + 11 * 16000;
      talk.insert(talk.end(), 8000, 0.0f);
      const auto wav = dir_.path() / "sentence.wav";
      auto said = vumo::testing::speak_to_wav("slt", sentence, wav);
      EXPECT_TRUE(said) << said.error();
      auto spoken = vumo::testing::read_wav_samples(wav);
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
    const std::string command = "ffmpeg -nostdin -loglevel error -y -i '" + wav.string() +
                                "' -codec:a libmp3lame -b:a 64k '" + mp3.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    fs::remove(wav);
    return mp3;
  }

  // The events of one entry up to its end.
  std::vector<std::string> wait_for_end(std::int64_t id) {
    const std::string prefix = "{\"entry_id\":" + std::to_string(id) + ",";
    for (int i = 0; i < 6000; ++i) {
      std::vector<std::string> mine;
      for (auto& p : events_.recorded.payloads(kTranscriptionJobEvent))
        if (p.rfind(prefix, 0) == 0) mine.push_back(p);
      if (!mine.empty() && (mine.back().find("finished") != std::string::npos ||
                            mine.back().find("failed") != std::string::npos))
        return mine;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the job did not end";
    return {};
  }

  std::vector<std::string> recordings() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(history_->recordings_dir())) names.push_back(e.path().filename());
    return names;
  }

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

// Sanitizers keep freed memory aside, so resident memory says nothing there.
#if defined(VUMO_SANITIZE) || defined(VUMO_TSAN)
constexpr bool kMemoryMeasurable = false;
#else
constexpr bool kMemoryMeasurable = true;
#endif

double word_error_rate(const std::string& heard) {
  std::string reference;
  for (const auto& s : kSentences) reference += s + " ";
  const auto ref = vumo::testing::words_of(reference);
  return static_cast<double>(vumo::testing::word_edit_distance(ref, vumo::testing::words_of(heard))) /
         static_cast<double>(ref.size());
}

TEST_F(TranscriptionJobsProcessTest, AnImportedMp3TalkIsTranscribedInChunksAsParagraphs) {
  vumo::testing::LogCapture logs(1);
  auto entry = queue_file_transcription(*jobs_, long_talk_mp3());
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->source_name, "talk.mp3");
  EXPECT_TRUE(entry->file_name.starts_with("vumo-file-")) << entry->file_name;
  const auto events = wait_for_end(entry->id);

  // queued, running 0, each new percent up to 100, finished.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[0], transcription_job_json(entry->id, Status::queued()));
  EXPECT_EQ(events[1], transcription_job_json(entry->id, Status::running(0)));
  EXPECT_EQ(events[events.size() - 2], transcription_job_json(entry->id, Status::running(100)));
  EXPECT_EQ(events.back(), transcription_job_json(entry->id, Status::finished()));

  auto stored = history_->get_entry_by_id(entry->id);
  ASSERT_TRUE(stored && *stored);
  const std::string& text = (*stored)->transcription_text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << "two paragraphs, one blank line";
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
  EXPECT_LE(word_error_rate(text), 0.15) << text;
  EXPECT_EQ((*stored)->language, "en");
  // MP3 frames pad the end a little.
  EXPECT_TRUE(logs.contains("s of audio in 2 paragraphs took ")) << logs.all();
  EXPECT_FALSE(manager_->is_file_job_busy());
  EXPECT_EQ(recordings(), std::vector<std::string>{entry->file_name});
}

TEST_F(TranscriptionJobsProcessTest, AJobWaitsForADictationAndCancellingItStoresNothing) {
  events_.pause_on_progress = true;
  auto entry = queue_file_transcription(*jobs_, long_talk());
  ASSERT_TRUE(entry) << entry.error();
  for (int i = 0; i < 6000 && !events_.dictation.load(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(events_.dictation.load()) << "no progress";
  // The job now waits for the dictation before its next chunk: it has
  // asked, been told a dictation runs, and asks again only after a pause.
  for (int i = 0; i < 600 && events_.found_dictating.load() == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GT(events_.found_dictating.load(), 0) << "the job never asked whether a dictation runs";
  EXPECT_TRUE(manager_->is_file_job_busy());
  jobs_->cancel_entry(entry->id);
  const auto events = wait_for_end(entry->id);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.back(), transcription_job_json(entry->id, Status::finished()));
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.find("\"running\"") != std::string::npos; }),
            2)
      << "progress after the pause";

  auto stored = history_->get_entry_by_id(entry->id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->transcription_text, "");
  EXPECT_FALSE(manager_->is_file_job_busy());
  EXPECT_EQ(recordings(), std::vector<std::string>{entry->file_name});
}

TEST_F(TranscriptionJobsProcessTest, AnImportOfHoursAndItsJobHoldOnlyAFewMegabytes) {
  // Two hours of 16 kHz speech (230 MB): the 11 s slots of the talk, over and
  // over. Held as floats it would take 460 MB.
  const fs::path talk = long_talk();
  auto slot = audio::WavSampleReader::open(talk).value().read(11 * 16000).value();
  std::string pcm(slot.size() * 2, '\0');
  for (std::size_t i = 0; i < slot.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(slot[i] * 32767.0f));
    pcm[2 * i] = static_cast<char>(v & 0xff);
    pcm[2 * i + 1] = static_cast<char>(v >> 8);
  }
  const std::uint64_t slots = 2 * 3600 / 11;
  const std::uint64_t samples = slots * slot.size();
  const fs::path big = dir_.path() / "two hours.wav";
  {
    std::ofstream out(big, std::ios::binary);
    std::string header(44, '\0');
    auto put32 = [&](std::size_t at, std::uint32_t v) {
      for (int b = 0; b < 4; ++b) header[at + b] = static_cast<char>(v >> (8 * b));
    };
    header.replace(0, 4, "RIFF");
    put32(4, static_cast<std::uint32_t>(36 + 2 * samples));
    header.replace(8, 8, "WAVEfmt ");
    put32(16, 16);
    put32(20, 1 | (1 << 16));  // PCM, one channel
    put32(24, 16000);
    put32(28, 32000);
    put32(32, 2 | (16 << 16));  // 2 bytes a frame, 16 bits
    header.replace(36, 4, "data");
    put32(40, static_cast<std::uint32_t>(2 * samples));
    out << header;
    for (std::uint64_t i = 0; i < slots; ++i) out << pcm;
  }
  fs::remove(talk);

  vumo::testing::PeakMemory importing([] { return std::vector<pid_t>{::getpid()}; });
  auto entry = queue_file_transcription(*jobs_, big);
  const double import_mib = importing.growth_mib();
  ASSERT_TRUE(entry) << entry.error();
  auto stored = audio::WavSampleReader::open(history_->recordings_dir() / entry->file_name);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->total(), samples);
  EXPECT_EQ(fs::file_size(history_->recordings_dir() / entry->file_name), 44 + 2 * samples);

  // The job reads the recording a slice at a time: let it get through a
  // percent of it, then stop it.
  vumo::testing::PeakMemory transcribing([] { return std::vector<pid_t>{::getpid()}; });
  const std::string started = transcription_job_json(entry->id, Status::running(0));
  auto progressed = [&](const std::string& e) {
    return e.find("\"running\"") != std::string::npos && e != started;
  };
  for (int i = 0; i < 6000; ++i) {
    auto all = events_.recorded.payloads(kTranscriptionJobEvent);
    if (std::any_of(all.begin(), all.end(), progressed)) break;
    std::this_thread::sleep_for(50ms);
  }
  const double job_mib = transcribing.growth_mib();
  jobs_->cancel_entry(entry->id);
  const auto events = wait_for_end(entry->id);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), progressed)) << "the job made no progress";
  EXPECT_EQ(events.back(), transcription_job_json(entry->id, Status::finished()));

  std::printf("peak memory above the start: import %.1f MiB, job %.1f MiB (recording %.0f MB)\n", import_mib,
              job_mib, static_cast<double>(2 * samples) / 1e6);
  if (kMemoryMeasurable) {
    EXPECT_LT(import_mib, 48.0) << "the import holds the file in memory";
    EXPECT_LT(job_mib, 96.0) << "the job holds the recording in memory";
  }
}

}  // namespace
}  // namespace vumo::transcription_jobs
