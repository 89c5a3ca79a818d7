// The job queue with scripted job bodies, and the file import into a real
// history with a scripted decoder.
#include "managers/transcription_jobs/transcription_jobs.h"

#include <gtest/gtest.h>

#include <future>

#include "audio_toolkit/audio/utils.h"
#include "base/sync/clock.h"
#include "tests/support/history_fixtures.h"
#include "tests/support/log_capture.h"

namespace vumo::transcription_jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Status = TranscriptionJobStatus;

// Builds the expected payload with transcription_job_json, so the tests pin the id, the status and
// their order without spelling out the JSON.
std::string ev(std::int64_t id, const Status& status) { return transcription_job_json(id, status); }

// An imported file the test scripts: the length it announces, the blocks it
// decodes to, and a failure or a throw after them.
struct ScriptedAudio {
  std::optional<std::uint64_t> announced = std::nullopt;
  std::vector<std::vector<float>> blocks = {std::vector<float>(16000, 0.25f)};
  std::optional<std::string> fails_after = std::nullopt;  // the decoder's message once the blocks are out
  bool throws = false;
};

class ScriptedImport final : public ImportedAudio {
 public:
  explicit ScriptedImport(ScriptedAudio script) : script_(std::move(script)) {}
  std::optional<std::uint64_t> announced_samples() const override { return script_.announced; }
  // Blocks go out in script order, and a refusal by the sink ends the decode with the sink's own
  // error. The scripted throw or failure comes only after every block was taken, so the importer
  // has already received samples when it strikes.
  std::expected<std::uint64_t, std::string> decode(const audio::SampleSink& sink) override {
    std::uint64_t count = 0;
    for (const auto& block : script_.blocks) {
      if (auto taken = sink(block); !taken) return std::unexpected(taken.error());
      count += block.size();
    }
    if (script_.throws) throw std::runtime_error("bad stream");
    if (script_.fails_after) return std::unexpected(*script_.fails_after);
    return count;
  }

 private:
  ScriptedAudio script_;
};

// Job bodies the test scripts: each job waits until the test lets it end
// with the result it chose.
class ScriptedJobs {
 public:
  JobRunner runner() {
    // Runs on the job thread. It ignores the cancel flag: even a cancelled job stays here until
    // end() is called for its id, so a test that starts a job must also end it.
    return [this](std::int64_t id, const std::atomic<bool>& cancel) -> std::expected<JobOutcome, std::string> {
      std::unique_lock lock(mutex_);
      started_.push_back(id);
      // Keeps the flag's address, not its value, so that cancelled() sees a cancel that comes
      // later. Ask only while the job is still held here.
      cancels_[id] = &cancel;
      changed_.notify_all();
      // Waiting releases the mutex, which lets the test call end() and cancelled() meanwhile. The
      // predicate looks in the map, so a result posted before the job started is found too.
      changed_.wait(lock, [&] { return results_.contains(id); });
      auto result = results_[id];
      // Taken out so that a second run of the same id waits for a new result instead of reusing
      // this one.
      results_.erase(id);
      // The error text "throw" is a marker that turns the result into an exception. The test for
      // an error comes first because error() may not be called on a result that holds a value.
      if (!result && result.error() == "throw") throw std::runtime_error("boom");
      return result;
    };
  }
  void end(std::int64_t id, std::expected<JobOutcome, std::string> result) {
    std::lock_guard lock(mutex_);
    results_[id] = std::move(result);
    changed_.notify_all();
  }
  // Waits until `n` jobs have started.
  std::vector<std::int64_t> wait_started(std::size_t n) {
    std::unique_lock lock(mutex_);
    // After ten seconds it returns whatever has started, so a stuck queue fails the caller's check
    // instead of hanging it. The list is never reset: `n` counts all starts since the fixture was
    // made.
    changed_.wait_for(lock, 10s, [&] { return started_.size() >= n; });
    return started_;
  }
  bool cancelled(std::int64_t id) {
    std::lock_guard lock(mutex_);
    // The contains() check keeps operator[] from inserting a null pointer for an id that never
    // started, which would then be dereferenced.
    return cancels_.contains(id) && cancels_[id]->load();
  }

 private:
  std::mutex mutex_;
  // Serves both directions, the test waiting for starts and a job waiting for its result, hence
  // notify_all everywhere.
  std::condition_variable changed_;
  std::vector<std::int64_t> started_;
  std::map<std::int64_t, const std::atomic<bool>*> cancels_;
  std::map<std::int64_t, std::expected<JobOutcome, std::string>> results_;
};

class TranscriptionJobsTest : public ::testing::Test {
 protected:
  // The notice store gets a sink of its own, so events_ receives nothing from it.
  TranscriptionJobsTest() : notices_(notice_events_) {
    history_ = history::HistoryManager::create(dir_.path(), {nullptr, std::make_shared<history::testing::FakeSettings>(), nullptr})
                   .value();
    JobsDependencies d;
    d.history = history_;
    d.events = &events_;
    d.notices = &notices_;
    d.sync_tray = [this] { ++tray_syncs_; };
    d.run_job = scripted_.runner();
    d.clock = &clock_;
    // Reads open_error_ and audio_ at the time of the call, so a test can change them between two
    // imports on the same queue.
    d.open_audio_file = [this](const fs::path& p) -> std::expected<std::unique_ptr<ImportedAudio>, std::string> {
      opened_.push_back(p);
      if (open_error_) return std::unexpected(*open_error_);
      return std::make_unique<ScriptedImport>(audio_);
    };
    d.free_space = [this](const fs::path&) { return free_space_; };
    jobs_ = TranscriptionJobs::create(std::move(d));
  }
  // Assigning an empty jthread requests a stop and joins the old thread while all members still
  // exist. Left to member destruction, the join would come after tray_syncs_, which the job thread
  // may still touch, was gone. A job that was never ended would block here.
  ~TranscriptionJobsTest() override { thread_ = {}; }

  // Called by the tests that run jobs. The import tests leave it out, so their entries stay queued
  // and no job body runs.
  void start() { thread_ = start_transcription_jobs(jobs_).value(); }

  // Waits for the events of `id` to reach `n`.
  std::vector<std::string> wait_events(std::size_t n) {
    // Polls for about five seconds (1000 times 5 ms) and then returns what there is. Events of all
    // ids count, from the last events_.clear() on.
    for (int i = 0; i < 1000 && events_.payloads(kTranscriptionJobEvent).size() < n; ++i)
      std::this_thread::sleep_for(5ms);
    return events_.payloads(kTranscriptionJobEvent);
  }

  std::vector<std::string> recordings() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(history_->recordings_dir())) names.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted to be comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  history::testing::ScratchDir dir_;
  RecordingEventSink events_;
  // Declared before notices_, which keeps a reference to it and must be destroyed first.
  RecordingEventSink notice_events_;
  notices::NoticeStore notices_;
  FakeClock clock_;
  ScriptedJobs scripted_;
  std::shared_ptr<history::HistoryManager> history_;
  std::shared_ptr<TranscriptionJobs> jobs_;
  std::jthread thread_;
  std::atomic<int> tray_syncs_{0};
  std::vector<fs::path> opened_;
  std::optional<std::string> open_error_;
  ScriptedAudio audio_;
  std::optional<std::uint64_t> free_space_;
};

TEST_F(TranscriptionJobsTest, JobsRunOneAtATimePriorityFirstAndEachIdOnce) {
  start();
  jobs_->enqueue(10, false);
  // Job 10 must be running before the others are added; otherwise they would not be waiting behind
  // it and the order below would be left to chance.
  ASSERT_EQ(scripted_.wait_started(1), std::vector<std::int64_t>{10});
  jobs_->enqueue(1, false);
  jobs_->enqueue(2, false);
  jobs_->enqueue(3, true);
  // Neither this call nor the next adds an event: the list below holds one "queued" for each id.
  jobs_->enqueue(1, true);    // already queued
  jobs_->enqueue(10, false);  // running
  EXPECT_EQ(events_.payloads(kTranscriptionJobEvent),
            (std::vector<std::string>{ev(10, Status::queued()), ev(10, Status::running(0)), ev(1, Status::queued()),
                                      ev(2, Status::queued()), ev(3, Status::queued())}));
  // All four results are posted at once. Jobs 3, 1 and 2 find theirs when their turn comes, so the
  // start order is the queue's choice and not the test's.
  for (std::int64_t id : {10, 3, 1, 2}) {
    scripted_.end(id, JobOutcome::Done);
  }
  EXPECT_EQ(scripted_.wait_started(4), (std::vector<std::int64_t>{10, 3, 1, 2}));
  // Four jobs with three events each: queued, running and finished.
  auto events = wait_events(12);
  ASSERT_EQ(events.size(), 12u);
  EXPECT_EQ(events.back(), ev(2, Status::finished()));
  // A finished id may be queued again.
  jobs_->enqueue(10, false);
  EXPECT_EQ(scripted_.wait_started(5).back(), 10);
  // Without this the job would wait for its result forever, and the fixture's destructor with it.
  scripted_.end(10, JobOutcome::Done);
}

TEST_F(TranscriptionJobsTest, CancellingWithdrawsQueuedJobsAndFlagsTheRunningOne) {
  start();
  jobs_->enqueue(1, false);
  // Once job 1 has started, its queued and running events are out, so the clear() below removes
  // them and only the effects of the cancels are left.
  scripted_.wait_started(1);
  jobs_->enqueue(2, false);
  events_.clear();
  jobs_->cancel_entry(2);   // queued: withdrawn at once
  jobs_->cancel_entry(99);  // unknown: nothing
  jobs_->cancel_entry(1);   // running: flagged, reported when it ends
  EXPECT_EQ(events_.payloads(kTranscriptionJobEvent), std::vector<std::string>{ev(2, Status::finished())});
  EXPECT_TRUE(scripted_.cancelled(1));
  jobs_->enqueue(1, false);  // still running: ignored
  // The body returns an error, yet the expected last status is finished, not failed, because the
  // job had been cancelled.
  scripted_.end(1, std::unexpected(std::string("transcription was cancelled")));
  auto events = wait_events(2);
  EXPECT_EQ(events, (std::vector<std::string>{ev(2, Status::finished()), ev(1, Status::finished())}));
  EXPECT_TRUE(notices_.active().empty()) << "a cancelled job raised a notice";
}

TEST_F(TranscriptionJobsTest, EndingsRaiseAndClearTheFileNotices) {
  start();
  struct Case {
    std::expected<JobOutcome, std::string> result;
    Status last;
    std::optional<notices::NoticeCode> notice;
  };
  // The order matters, as all cases share one notice store: the failure raises a notice, Done
  // clears it, the crash raises one again, the post-processing failure replaces that one, and
  // Cancelled must leave it in place.
  const Case cases[] = {
      {std::unexpected(std::string("Recording contains no speech")), Status::failed("Recording contains no speech"),
       notices::NoticeCode::FileTranscriptionFailed},
      {JobOutcome::Done, Status::finished(), std::nullopt},
      {std::unexpected(std::string("throw")), Status::failed("Transcription crashed: boom"),
       notices::NoticeCode::FileTranscriptionFailed},
      {JobOutcome::PostProcessFailed, Status::finished(), notices::NoticeCode::FilePostProcessFailed},
      {JobOutcome::Cancelled, Status::finished(), notices::NoticeCode::FilePostProcessFailed},  // left as it was
  };
  std::int64_t id = 0;
  for (const auto& c : cases) {
    ++id;
    SCOPED_TRACE(id);
    events_.clear();
    jobs_->enqueue(id, false);
    // Ids count up from 1 and starts add up over the rounds, so the id is also the number of
    // starts to wait for.
    scripted_.wait_started(static_cast<std::size_t>(id));
    scripted_.end(id, c.result);
    auto events = wait_events(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events.back(), ev(id, c.last));
    // Read without a wait: the test relies on the notice being stored or cleared before the job's
    // last event goes out.
    auto active = notices_.active();
    if (c.notice) {
      ASSERT_EQ(active.size(), 1u);
      EXPECT_EQ(active[0].code, *c.notice);
      EXPECT_EQ(active[0].source, notices::NoticeSource::File);
      // Only a failed job's detail is compared, with the error text its last status carries.
      if (!c.result) {
        EXPECT_EQ(active[0].detail, c.last.error);
      }
    } else {
      EXPECT_TRUE(active.empty());
    }
  }
}

TEST_F(TranscriptionJobsTest, AnEventNoWindowTakesIsLoggedAndTheJobGoesOn) {
  vumo::testing::LogCapture log;
  struct Refusing final : EventSink {
    // Throws on every event, so the job thread and the enqueuing caller both meet the failure.
    void emit(std::string_view, std::string) override { throw std::runtime_error("the page is gone"); }
  } refusing;
  JobsDependencies d;
  d.history = history_;
  d.events = &refusing;
  d.notices = &notices_;
  d.run_job = scripted_.runner();
  d.clock = &clock_;
  auto jobs = TranscriptionJobs::create(std::move(d));
  // Declared after the queue and the sink, so it is destroyed, and thereby joined, before either
  // of them.
  auto thread = start_transcription_jobs(jobs).value();
  jobs->enqueue(1, false);
  ASSERT_EQ(scripted_.wait_started(1), std::vector<std::int64_t>{1});
  scripted_.end(1, std::unexpected(std::string("Recording contains no speech")));
  // The job reached its end: its failure notice is raised.
  for (int i = 0; i < 1000 && notices_.active().empty(); ++i) std::this_thread::sleep_for(5ms);
  // The store announces through its own sink, so the refusing one does not stand in the notice's
  // way.
  ASSERT_EQ(notices_.active().size(), 1u);
  // Queued, running and failed: each refusal is logged.
  for (int i = 0; i < 1000 && log.count("Failed to emit transcription job event: the page is gone") < 3; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(log.count("Failed to emit transcription job event: the page is gone"), 3) << log.all();
}

TEST_F(TranscriptionJobsTest, AnImportStoresARecordingUnderANewNameAndQueuesItsEntry) {
  const fs::path folder = history_->recordings_dir();
  // The fake clock gives both imports the same millisecond stamp, which forces them to find
  // distinct names by a counter: the bare name is taken, then -1, then -2.
  const std::string ms = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.system_now().time_since_epoch()).count());
  // A file that already has the name this import would take stays as it is.
  history::testing::write_file(folder / ("vumo-file-" + ms + ".wav"), "keep");

  // The byte FF is not valid UTF-8; the source name is expected to carry the replacement character
  // (EF BF BD) in its place.
  auto first = queue_file_transcription(*jobs_, "/music/talk \xff.mp3");
  ASSERT_TRUE(first) << first.error();
  // The last part of this path is "..", which names no file, so the whole path is expected as the
  // source name.
  auto second = queue_file_transcription(*jobs_, "/music/..");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->file_name, "vumo-file-" + ms + "-1.wav");
  EXPECT_EQ(second->file_name, "vumo-file-" + ms + "-2.wav");
  EXPECT_EQ(first->source_name, "talk \xEF\xBF\xBD.mp3");
  EXPECT_EQ(second->source_name, "/music/..");
  EXPECT_EQ(first->transcription_text, "");
  EXPECT_FALSE(first->post_process_requested);
  // The bare name sorts last because '-' comes before '.' in ASCII. The file already there is
  // still listed beside the two new ones.
  EXPECT_EQ(recordings(), (std::vector<std::string>{"vumo-file-" + ms + "-1.wav", "vumo-file-" + ms + "-2.wav",
                                                    "vumo-file-" + ms + ".wav"}));
  EXPECT_TRUE(audio::verify_wav_file(folder / first->file_name, 16000).has_value());
  EXPECT_EQ(events_.payloads(kTranscriptionJobEvent),
            (std::vector<std::string>{ev(first->id, Status::queued()), ev(second->id, Status::queued())}));
}

TEST_F(TranscriptionJobsTest, AnImportWritesTheDecodedBlocksInOrderAndRoomIsCheckedAgainstTheAnnouncedLength) {
  // The sign changes at sample 10000, so the two samples checked below lie on either side of the
  // joint. With the blocks swapped, sample 10000 would be positive.
  audio_.blocks = {std::vector<float>(10000, 0.5f), std::vector<float>(6000, -0.5f)};
  audio_.announced = 16000;
  // A 44-byte WAV header plus two bytes for each of 16000 samples makes 32044 bytes.
  free_space_ = 44 + 2 * 16000;  // exactly enough
  auto entry = queue_file_transcription(*jobs_, "/a/two blocks.flac");
  ASSERT_TRUE(entry) << entry.error();
  auto reader = audio::WavSampleReader::open(history_->recordings_dir() / entry->file_name);
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_EQ(reader->total(), 16000u);
  const auto samples = reader->read(16000).value();
  // 0.5 times 32767 is 16383.5, and the stored 16-bit value drops the fraction, towards zero for
  // both signs.
  EXPECT_FLOAT_EQ(samples[9999], 16383.0f / 32767.0f);
  EXPECT_FLOAT_EQ(samples[10000], -16383.0f / 32767.0f);

  // Without an announced length there is nothing to check before decoding.
  audio_.announced.reset();
  free_space_ = 0;
  EXPECT_TRUE(queue_file_transcription(*jobs_, "/a/stream.mp3")) << "no length, no refusal";
}

TEST_F(TranscriptionJobsTest, AFailedImportLeavesNothingBehind) {
  struct Case {
    const char* what;
    ScriptedAudio audio;
    std::optional<std::string> open_error;
    std::optional<std::uint64_t> free_space;
    std::string error;  // the message, or its start
  };
  // Designated initializers keep the other defaults, so "throws" still delivers its 16000 samples
  // first, and "fails part-way" delivers 5000. In "no room", a billion samples at two bytes need
  // 2.0 GB, counted in powers of ten, against 1.5 GB free.
  const std::vector<Case> cases = {
      {"no samples", {.blocks = {}}, {}, {}, "The file has no audio"},
      {"empty blocks", {.blocks = {{}, {}}}, {}, {}, "The file has no audio"},
      {"not audio", {}, "The file has no audio track", {}, "The file has no audio track"},
      {"throws", {.throws = true}, {}, {}, "Failed to read the file: bad stream"},
      {"fails part-way", {.blocks = {std::vector<float>(5000, 0.1f)}, .fails_after = "Failed to read the file: I/O error"},
       {}, {}, "Failed to read the file: I/O error"},
      {"too long", {.announced = audio::kMaxWavSamples + 1}, {}, {},
       "The file is too long to import: a recording holds at most 37 hours of audio"},
      {"no room", {.announced = 1'000'000'000}, {}, 1'500'000'000,
       "Not enough free disk space to import the file: it needs 2.0 GB, and 1.5 GB are free"},
  };
  for (const auto& c : cases) {
    // All three settings are assigned in each round, so no case inherits the failure of the one
    // before.
    audio_ = c.audio;
    open_error_ = c.open_error;
    free_space_ = c.free_space;
    auto imported = queue_file_transcription(*jobs_, "/a/file.wav");
    ASSERT_FALSE(imported) << c.what;
    EXPECT_EQ(imported.error(), c.error) << c.what;
    EXPECT_TRUE(recordings().empty()) << c.what;
  }

  // A recordings folder that cannot take the file (here: a file in its place).
  audio_ = {};
  free_space_.reset();
  const fs::path folder = history_->recordings_dir();
  // Removes a directory only when it is empty, which the checks in the loop have established.
  fs::remove(folder);
  history::testing::write_file(folder, "not a folder");
  auto unwritable = queue_file_transcription(*jobs_, "/a/b.wav");
  // The folder is put back before the assertions, since recordings() below has to iterate it.
  fs::remove(folder);
  fs::create_directory(folder);
  ASSERT_FALSE(unwritable);
  // Only the system's reason is looked for; the wording around it is left open.
  EXPECT_NE(unwritable.error().find("Not a directory"), std::string::npos) << unwritable.error();

  EXPECT_TRUE(recordings().empty());
  // Covers every failed import above, the unwritable folder included: no history row was added and
  // no job was queued.
  EXPECT_TRUE(history_->get_history_entries(std::nullopt, std::nullopt)->entries.empty());
  EXPECT_TRUE(events_.payloads(kTranscriptionJobEvent).empty());
}

}  // namespace
}  // namespace vumo::transcription_jobs
