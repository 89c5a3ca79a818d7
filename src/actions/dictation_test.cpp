#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "actions/dictation_storage.h"
#include "actions/pipeline.h"
#include "actions/transcribe_action.h"
#include "audio_toolkit/audio/utils.h"
#include "tests/support/dictation_fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll.h"

namespace vumo::actions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DictationHarness;
using Items = std::vector<std::string>;
using transcription_coordinator::Cancel;
using transcription_coordinator::CoordinatorCommand;

constexpr std::string_view kComplete = "event:transcription-complete-event";

// Writes the hook program as a shell script.
void write_hook(const fs::path& data, const std::string& body) {
  fs::create_directories(data / "hooks");
  std::ofstream(data / "hooks/transcription") << "#!/bin/sh\n" << body << "\n";
  fs::permissions(data / "hooks/transcription", fs::perms::owner_all);
}

std::string complete(const char* outcome, const char* audio_seconds) {
  return std::string(kComplete) + " {\"outcome\":\"" + outcome + "\",\"audio_seconds\":" + audio_seconds +
         ",\"wait_seconds\":0}";
}

class DictationTest : public ::testing::Test {
 protected:
  // Stops a recording of "transcribe" and runs its pipeline to the end.
  void stop_and_finish(bool post_process = false) {
    h_.microphone->begin("transcribe");
    TranscribeAction(h_.c, post_process).stop("transcribe", "ctrl+space");
    ASSERT_TRUE(h_.wait_processing_finished());
  }

  vumo::testing::LogCapture log_;
  FakeClock clock_;
  DictationHarness h_{clock_};
};

TEST_F(DictationTest, ADictationIsPostProcessedHookedHandedToThePasteThreadAndThenStored) {
  h_.configure([](settings::AppSettings& s) {
    s.post_process_prompts = {{"p1", "Tidy", "Tidy up: ${output}"}};
    s.post_process_selected_prompt_id = "p1";
  });
  std::string llm_input;
  h_.c.post_process = [&](const settings::AppSettings&, std::string_view text, const llm::LlmCallOptions&) {
    llm_input = std::string(text);
    return PostProcessOutcome::processed("  Hello, world.\n");
  };
  write_hook(h_.data.path(), "tr a-z A-Z");
  h_.transcriber_fake->live = true;  // the live card shows: phase events instead of overlay cards
  stop_and_finish(/*post_process=*/true);

  auto items = h_.trace.items();
  const Items expected{"cancel-shortcut:off",
                       "tray:Transcribing",
                       "event:stream-phase-event {\"phase\":\"working\",\"kind\":\"transcribing\"}",
                       "event:stream-phase-event {\"phase\":\"working\",\"kind\":\"polishing\"}",
                       "paste",
                       "unload-policy:transcription session",
                       "event:history-update-payload"};
  std::size_t at = 0;
  for (const auto& item : items)
    if (at < expected.size() && item.starts_with(expected[at])) ++at;
  EXPECT_EQ(at, expected.size()) << ::testing::PrintToString(items);
  EXPECT_FALSE(h_.trace.has(kComplete));  // the paste thread sends it
  EXPECT_EQ(llm_input, "hello world");

  auto pastes = h_.paste_requests();
  ASSERT_EQ(pastes.size(), 1u);
  EXPECT_EQ(pastes[0].text, "  HELLO, WORLD.");  // the hook got the answer unchanged; one line feed goes
  EXPECT_TRUE(pastes[0].hooked) << "History keeps the text before the hook";
  EXPECT_EQ(pastes[0].sample_count, 32000u);
  EXPECT_FALSE(pastes[0].post_process_failed);

  auto rows = h_.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].transcription_text, "hello world");
  EXPECT_EQ(rows[0].post_processed_text, "  Hello, world.\n");
  EXPECT_EQ(rows[0].post_process_prompt, "Tidy up: ${output}");
  EXPECT_TRUE(rows[0].post_process_requested);
  EXPECT_EQ(rows[0].language, "en");
  auto files = h_.recordings();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), rows[0].file_name);
  EXPECT_TRUE(rows[0].file_name.starts_with("vumo-")) << rows[0].file_name;
  EXPECT_TRUE(audio::verify_wav_file(files[0], 32000));
  EXPECT_FALSE(log_.contains("hello world"));  // no transcript in the log
}

TEST_F(DictationTest, EndingsWithoutAPasteReportTheirOutcome) {
  struct Case {
    const char* name;
    std::function<void(DictationHarness&)> setup;
    std::string event;
    const char* notice;  // raised, or empty
    std::size_t rows;
    std::size_t files;
  };
  using transcription::TranscribeError;
  const Case cases[] = {
      {"zero samples, digital silence",
       [](DictationHarness& h) {
         h.microphone->samples = std::vector<float>{};
         h.microphone->silence = true;
       },
       complete("silent", "0"), "raise:MicrophoneSilent", 0, 0},
      {"the stop yields nothing", [](DictationHarness& h) { h.microphone->samples.reset(); }, complete("empty", "0"),
       "", 0, 0},
      {"transcription failed",
       [](DictationHarness& h) {
         h.transcriber_fake->on_transcribe = [] {
           return std::unexpected(TranscribeError{false, "transcribe-cpp transcription failed: boom"});
         };
       },
       complete("failed", "2"), "raise:TranscriptionFailed", 1, 1},
      {"a padded recording transcribed to nothing",
       [](DictationHarness& h) {
         h.microphone->samples = std::vector<float>(20000, 0.5f);
         h.transcriber_fake->text = "";
       },
       complete("empty", "1.25"), "", 1, 1},
      {"a hook that prints nothing", [](DictationHarness& h) { write_hook(h.data.path(), "cat >/dev/null"); },
       complete("empty", "2"), "", 1, 1},
      {"a recording cut short by the microphone, with no words",
       [](DictationHarness& h) {
         h.microphone->samples = std::vector<float>(20000, 0.0f);
         h.microphone->cut_short = RecordingStartFailure{"the device went away", RecordingStartFailure::Capture::Other};
         h.transcriber_fake->text = "";
       },
       complete("empty", "1.25"), "raise:RecordingInterrupted", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictationHarness h(clock_);
    c.setup(h);
    h.microphone->begin("transcribe");
    TranscribeAction(h.c, false).stop("transcribe", "");
    ASSERT_TRUE(h.wait_processing_finished());
    EXPECT_EQ(h.trace.with(kComplete), Items{c.event});
    if (*c.notice) {
      EXPECT_TRUE(h.trace.has(c.notice));
    }
    EXPECT_TRUE(h.trace.has("unload-policy:transcription session"));
    EXPECT_EQ(h.trace.with("tray:").back(), "tray:Idle");
    EXPECT_TRUE(h.paste_requests().empty());
    EXPECT_EQ(h.rows().size(), c.rows);
    EXPECT_EQ(h.recordings().size(), c.files);
  }
}

// A microphone that fails mid-dictation ends the recording through the
// coordinator; what it captured is transcribed, stored and delivered, and
// the failure is shown once the text is in place, as an interrupted
// recording whatever failed (the recording did start, and its text came).
TEST_F(DictationTest, AMicrophoneFailureEndsTheRecordingAndItsTextIsDeliveredWithTheNotice) {
  end_recording_on_microphone_failure(h_.c, "transcribe");
  auto message = h_.next_coordinator_message();
  ASSERT_TRUE(message);
  auto* failed = std::get_if<transcription_coordinator::MicrophoneFailed>(&*message);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->binding_id, "transcribe");

  // The coordinator's stop, with the recording the microphone cut short:
  // the device went away, or the sound server did.
  const RecordingStartFailure failures[] = {
      {"Desk Mic (PulseAudio) was disconnected", RecordingStartFailure::Capture::DeviceUnavailable},
      {"Failed to start recorder: the sound server connection was lost", RecordingStartFailure::Capture::Other},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.text);
    const auto before = h_.paste_requests().size();
    h_.microphone->cut_short = failure;
    stop_and_finish();
    auto pastes = h_.paste_requests();
    ASSERT_EQ(pastes.size(), before + 1);
    EXPECT_EQ(pastes.back().text, "hello world");
    ASSERT_TRUE(pastes.back().notice);
    EXPECT_EQ(pastes.back().notice->code, notices::NoticeCode::RecordingInterrupted);
    EXPECT_EQ(pastes.back().notice->level, notices::NoticeLevel::Warning);
    EXPECT_EQ(pastes.back().notice->detail, failure.text);
  }
  EXPECT_EQ(h_.rows().size(), 2u);
  EXPECT_EQ(h_.recordings().size(), 2u);
  EXPECT_TRUE(log_.contains("The recording was cut short by a microphone failure"));
}

// The paste learns which window had the focus at the release and whether
// the text came far past the worker's ordinary answer time (the limit plus
// a second per second of audio), so that a very late text is not typed
// into a window the user has moved to.
TEST_F(DictationTest, TheHandOffCarriesTheReleasesFocusAndWhetherTheTextIsLongOverdue) {
  h_.c.focused_window = [] { return std::optional<std::uint64_t>(42); };
  const double audio_seconds = 32000 / 16000.0;  // the fake microphone's two seconds
  struct Case {
    std::string name;
    std::chrono::milliseconds answer_after;
    bool overdue;
  };
  const std::vector<Case> cases = {
      {"an ordinary answer", 1500ms, false},
      {"just inside the allowance", 31s, false},
      {"past the limit and the audio's length", 33s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h_.transcriber_fake->on_transcribe = [&]() -> std::expected<transcription::TranscriptionResult,
                                                                transcription::TranscribeError> {
      clock_.advance(c.answer_after);
      return transcription::TranscriptionResult{"hello world", "en", history::LanguageSource::Model};
    };
    stop_and_finish();
    auto pastes = h_.paste_requests();
    ASSERT_FALSE(pastes.empty());
    EXPECT_EQ(pastes.back().focus_at_release, std::optional<std::uint64_t>(42));
    EXPECT_EQ(pastes.back().long_overdue, c.overdue) << audio_seconds;
  }
}

TEST_F(DictationTest, TwoDictationsInOneSecondKeepBothRecordings) {
  stop_and_finish();
  stop_and_finish();  // the fake clock has not moved: the same second
  auto files = h_.recordings();
  ASSERT_EQ(files.size(), 2u);
  auto rows = h_.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].file_name, rows[1].file_name);
  for (auto& f : files) EXPECT_TRUE(audio::verify_wav_file(f, 32000));
}

// Storage faults never touch the delivery: the text is handed to the paste
// thread before anything is stored, the row is kept whenever the database
// takes it, the recording whenever it was written, and the user is told
// what could not be stored.
TEST_F(DictationTest, StorageFaultsKeepWhatTheyCanAfterTheTextIsHandedOn) {
  struct Case {
    const char* name;
    std::function<void(DictationHarness&)> fault;
    std::size_t rows;   // with the text
    std::size_t files;  // recordings kept
    const char* notice;
    const char* detail;
    const char* log;
  };
  const auto recordings_unwritable = [](DictationHarness& h) {
    fs::remove_all(h.history->recordings_dir());
    std::ofstream(h.history->recordings_dir()) << "a file where the folder should be";
  };
  const Case cases[] = {
      {"the recordings folder cannot be written", recordings_unwritable, 1, 0, "raise:RecordingNotSaved",
       "Not a directory", "Failed to save WAV file: "},
      {"the database is locked by another process",
       [](DictationHarness& h) { h.lock_database(); }, 0, 1, "raise:HistoryNotSaved", "database is locked",
       "Failed to save history entry: database is locked"},
      {"both",
       [&](DictationHarness& h) {
         recordings_unwritable(h);
         h.lock_database();
       },
       0, 0,
       "raise:DictationNotSaved", "Not a directory", "Failed to save history entry: database is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictationHarness h(clock_, {}, 50ms);
    c.fault(h);
    h.microphone->begin("transcribe");
    TranscribeAction(h.c, false).stop("transcribe", "");
    ASSERT_TRUE(h.wait_processing_finished());
    h.unlock_database();

    ASSERT_EQ(h.paste_requests().size(), 1u);
    EXPECT_EQ(h.paste_requests()[0].text, "hello world");
    EXPECT_FALSE(h.paste_requests()[0].hooked);  // no hook program
    const auto items = h.trace.items();
    const auto paste = std::find(items.begin(), items.end(), "paste");
    const auto notice = std::find(items.begin(), items.end(), c.notice);
    ASSERT_NE(notice, items.end()) << ::testing::PrintToString(items);
    EXPECT_LT(paste, notice) << "the paste waited for storage";
    ASSERT_TRUE(h.last_notice);
    EXPECT_EQ(h.last_notice->source, notices::NoticeSource::History);
    EXPECT_EQ(h.last_notice->level, notices::NoticeLevel::Warning);
    EXPECT_NE(h.last_notice->detail.value_or("").find(c.detail), std::string::npos) << *h.last_notice->detail;
    EXPECT_TRUE(log_.contains(c.log)) << log_.all();
    EXPECT_EQ(h.recordings().size(), c.files);
    if (c.rows > 0) {
      auto rows = h.rows();
      ASSERT_EQ(rows.size(), c.rows);
      EXPECT_EQ(rows[0].transcription_text, "hello world");
      EXPECT_EQ(rows[0].file_name, "");  // no recording to play or transcribe
    } else {
      auto page = h.history->get_history_entries(std::nullopt, std::nullopt);
      EXPECT_TRUE(!page || page->entries.empty());
    }
  }
}

// A database found damaged by the dictation's save is set aside and
// replaced; the dictation lands in the new one, with its recording.
TEST_F(DictationTest, ADictationMeetingADamagedDatabaseIsStoredInTheNewOne) {
  {
    std::fstream f(h_.history->db_path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f << std::string(900, '\x5a');
  }
  stop_and_finish();
  auto rows = h_.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].transcription_text, "hello world");
  ASSERT_EQ(h_.recordings().size(), 1u);
  EXPECT_EQ(h_.recordings()[0].filename(), rows[0].file_name);
  EXPECT_FALSE(h_.trace.has("raise:"));
  EXPECT_TRUE(log_.contains("history.db could not be read")) << log_.all();
}

// A database another process holds for a moment is waited for after the
// hand-off, and the row arrives without a notice.
TEST_F(DictationTest, ABusyDatabaseIsWaitedForAfterTheHandOff) {
  h_.lock_database();
  h_.microphone->begin("transcribe");
  TranscribeAction(h_.c, false).stop("transcribe", "");
  // The paste does not wait for the lock.
  for (int i = 0; i < 2000 && h_.paste_requests().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(h_.paste_requests().size(), 1u);
  EXPECT_FALSE(h_.trace.has("event:history-update-payload"));
  h_.unlock_database();
  ASSERT_TRUE(h_.wait_processing_finished());
  auto rows = h_.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].transcription_text, "hello world");
  EXPECT_EQ(h_.recordings().size(), 1u);
  EXPECT_FALSE(h_.trace.has("raise:"));
}

// A long-used history: the first dictation's storage asks for the cleanup
// of nearly ten thousand entries and their recordings (down to the newest
// five), which runs on the history's own thread, never on the pipeline's.
// Held there at its start, it keeps no dictation waiting: the next ones are
// transcribed, handed on and stored, and their cleanups start none beside
// it. Let go, it deletes the long history while one more dictation is
// stored beside it: every dictation keeps its entry and its text, no save
// meets a locked database, and no notice tells of anything lost.
TEST_F(DictationTest, DictationsGoThroughAndKeepTheirTextsWhileALongHistoryIsCut) {
  constexpr std::int64_t kFirst = 1'700'000'000;
  history::testing::fill_dictations(h_.history->db_path().parent_path(), 10000, kFirst);
  auto& settings = *h_.history_settings;
  settings.hold();
  // Let go whatever happens, so that a failure ends the test instead of holding it.
  const std::shared_ptr<void> let_go(nullptr, [&](void*) { settings.release(); });
  const auto dictate = [&](const char* text) {
    h_.transcriber_fake->text = text;
    h_.microphone->begin("transcribe");
    TranscribeAction(h_.c, false).stop("transcribe", "");
    return h_.wait_processing_finished();  // and its storage
  };
  ASSERT_TRUE(dictate("first words"));
  ASSERT_TRUE(settings.wait_for_readers(1));  // the cut began, and is held
  ASSERT_TRUE(dictate("second words"));
  ASSERT_TRUE(dictate("third words"));
  EXPECT_EQ(h_.paste_requests().size(), 3u);
  EXPECT_EQ(settings.readers().size(), 1u);
  ASSERT_EQ(h_.rows().size(), 10003u);

  settings.release();
  const auto surplus = h_.history->recordings_dir() / history::testing::dictation_file_name(kFirst + 9997);
  ASSERT_TRUE(vumo::testing::poll_until([&] { return !fs::exists(surplus); }, 30s));
  ASSERT_TRUE(dictate("fourth words"));
  ASSERT_TRUE(h_.history->cleanup_old_entries());  // after every cleanup asked for

  for (const auto& reader : settings.readers()) EXPECT_EQ(reader.thread, "history-cleanup");
  EXPECT_FALSE(h_.trace.has("raise:")) << ::testing::PrintToString(h_.trace.with("raise:"));
  EXPECT_FALSE(log_.contains("database is locked")) << log_.first("database is locked");
  std::vector<std::string> texts;
  for (const auto& row : h_.rows()) texts.push_back(row.transcription_text);
  EXPECT_EQ(texts, (std::vector<std::string>{"fourth words", "third words", "second words", "first words",
                                             "Dictation number 9999: the quick brown fox jumps over the lazy dog."}));
  EXPECT_EQ(h_.recordings().size(), 5u);
}

// The microphone closes at the stop, however long the pipeline's pool is
// busy: here its one thread still stores the previous dictation into a
// database another program holds.
TEST_F(DictationTest, TheMicrophoneClosesAtTheStopWhileThePipelinesPoolIsBusy) {
  DictationHarness h(clock_, {}, 60s);
  h.lock_database();
  h.microphone->begin("transcribe");
  TranscribeAction(h.c, false).stop("transcribe", "");
  auto freed = h.next_coordinator_message();
  ASSERT_TRUE(freed && std::holds_alternative<transcription_coordinator::ProcessingFinished>(*freed));
  ASSERT_EQ(h.paste_requests().size(), 1u);  // its storage now waits for the database

  h.microphone->begin("transcribe");
  TranscribeAction(h.c, false).stop("transcribe", "");
  EXPECT_TRUE(vumo::testing::poll_until([&] { return !h.microphone->is_recording(); }));
  EXPECT_EQ(h.paste_requests().size(), 1u);  // the pool has not come to it yet

  h.unlock_database();
  ASSERT_TRUE(h.wait_processing_finished());
  EXPECT_EQ(h.paste_requests().size(), 2u);
  EXPECT_EQ(h.rows().size(), 2u);
  EXPECT_FALSE(h.trace.has("raise:"));
}

TEST_F(DictationTest, ARecordingThatFailsItsCheckIsDeleted) {
  const auto path = h_.history->recordings_dir() / "vumo-1.wav";
  ASSERT_TRUE(audio::save_wav_file(path, std::vector<float>(19999, 0.1f)));
  EXPECT_FALSE(verify_or_discard_recording(path, 20000));
  EXPECT_EQ(log_.count("WAV verification failed: WAV sample count mismatch: expected 20000, got 19999"), 1);
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(audio::save_wav_file(path, std::vector<float>(20000, 0.1f)));
  EXPECT_TRUE(verify_or_discard_recording(path, 20000));
  EXPECT_TRUE(fs::exists(path));
}

// Cancellation at each point of the pipeline before the history step: no
// completion event, no paste, tray idle, overlay hidden, and nothing kept:
// no row, and the recording deleted once written. The one exception is a
// transcription cancelled long past its ordinary answer time (a hung
// worker): its recording and a failed row stay, to be transcribed again.
TEST_F(DictationTest, ACancelledDictationKeepsNothingUnlessItsTranscriptionWasLongOverdue) {
  struct Case {
    const char* name;
    std::function<void(DictationHarness&)> arm;  // arranges for the cancel to come at that point
    const char* line;
    std::optional<std::string> row;  // the row's text, when a row is kept
  };
  auto cancel = [](DictationHarness& h) { cancel_current_operation(h.c); };
  // The transcription is cancelled once `waited` has passed since the release.
  auto cancel_transcription_after = [&](std::chrono::nanoseconds waited) {
    return [&, waited](DictationHarness& h) {
      h.transcriber_fake->on_transcribe = [&, waited]() -> decltype(h.transcriber_fake->on_transcribe()) {
        clock_.advance(waited);
        cancel(h);
        return std::unexpected(transcription::TranscribeError{true, ""});
      };
    };
  };
  // 2 s of audio: long overdue from 30 s + 2 s after the release on.
  const DictationLimits limits;
  const Case cases[] = {
      {"after the recorder stopped", [&](DictationHarness& h) { h.microphone->on_finish_stop = [&] { cancel(h); }; },
       "No samples retrieved from recording stop", std::nullopt},
      {"during transcription", cancel_transcription_after(limits.overdue_answer), 
       "Transcription operation cancelled before output handling", std::nullopt},
      {"during a transcription long overdue", cancel_transcription_after(limits.overdue_answer + 2s),
       "Transcription operation cancelled before output handling", ""},
      {"during post-processing",
       [&](DictationHarness& h) {
         h.c.post_process = [&](const settings::AppSettings&, std::string_view, const llm::LlmCallOptions& o) {
           std::thread([&] { std::this_thread::sleep_for(10ms); cancel(h); }).detach();
           o.cancel.wait_for(20s);  // the request is abandoned at once
           EXPECT_TRUE(o.cancel.is_cancelled());
           return PostProcessOutcome::failed();
         };
       },
       "Transcription operation cancelled during output handling", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictationHarness h(clock_);
    c.arm(h);
    h.microphone->begin("transcribe");
    TranscribeAction(h.c, true).stop("transcribe", "");
    ASSERT_TRUE(h.wait_processing_finished());
    ASSERT_TRUE(h.c.flags->pipelines.wait_until_none(20s));
    EXPECT_TRUE(log_.contains(c.line)) << log_.all();
    EXPECT_FALSE(h.trace.has(kComplete));
    EXPECT_FALSE(h.trace.has("raise:"));
    EXPECT_TRUE(h.paste_requests().empty());
    EXPECT_EQ(h.trace.with("tray:").back(), "tray:Idle");
    EXPECT_TRUE(h.trace.has("hide"));
    auto rows = h.rows();
    ASSERT_EQ(rows.size(), c.row ? 1u : 0u);
    EXPECT_EQ(h.recordings().size(), c.row ? 1u : 0u);
    if (c.row) {
      EXPECT_EQ(rows[0].transcription_text, *c.row);
      EXPECT_EQ(rows[0].post_processed_text, std::nullopt);
      EXPECT_EQ(h.recordings()[0].filename(), rows[0].file_name);
    }
  }
}

TEST_F(DictationTest, ACancelWhileTheHookRunsKillsItAndKeepsTheStoredRow) {
  write_hook(h_.data.path(), "echo $$ > \"$0.pid\"; exec sleep 1000");
  h_.microphone->begin("transcribe");
  TranscribeAction(h_.c, false).stop("transcribe", "");
  const auto pid_file = h_.data.path() / "hooks/transcription.pid";
  for (int i = 0; i < 1000 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(5ms);
  cancel_current_operation(h_.c);
  ASSERT_TRUE(h_.wait_processing_finished());
  EXPECT_TRUE(log_.contains("Transcription operation cancelled during hook"));
  EXPECT_FALSE(h_.trace.has(kComplete));
  EXPECT_TRUE(h_.paste_requests().empty());
  EXPECT_EQ(h_.rows().size(), 1u);
  EXPECT_EQ(h_.recordings().size(), 1u);
  std::ifstream pid_in(pid_file);
  int pid = 0;
  pid_in >> pid;
  ASSERT_GT(pid, 0);
  // The program is gone (killed and reaped).
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid) + "/cmdline") &&
               std::ifstream("/proc/" + std::to_string(pid) + "/cmdline").peek() != EOF);
}

// An orderly exit during a recording: the recording ends and is written,
// and a row without text makes it one to transcribe from History.
TEST_F(DictationTest, AnExitDuringARecordingKeepsItWithARowToTranscribeLater) {
  EXPECT_FALSE(keep_recording_at_exit(h_.c));  // nothing records
  h_.microphone->begin("transcribe");
  auto kept = keep_recording_at_exit(h_.c);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->recording && kept->row_id);
  auto rows = h_.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].transcription_text, "");
  EXPECT_EQ(rows[0].file_name, kept->recording->filename());
  EXPECT_TRUE(audio::verify_wav_file(*kept->recording, 32000));
  EXPECT_FALSE(h_.microphone->is_recording());
  EXPECT_TRUE(h_.paste_requests().empty());
}

TEST_F(DictationTest, CancelTellsTheCoordinatorWhetherItStoppedARecording) {
  cancel_current_operation(h_.c);
  h_.microphone->begin("transcribe");
  cancel_current_operation(h_.c);
  auto first = h_.next_coordinator_message();
  auto second = h_.next_coordinator_message();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(std::get<Cancel>(*first).was_recording);
  EXPECT_TRUE(std::get<Cancel>(*second).was_recording);
  EXPECT_FALSE(h_.microphone->is_recording());
  EXPECT_EQ(h_.transcriber_fake->engine_cancels.load(), 2);
  EXPECT_EQ(h_.trace.with("tray:"), (Items{"tray:Idle", "tray:Idle"}));
  EXPECT_EQ(log_.count("Operation cancellation completed - returned to idle state"), 2);
}

// Presses of "transcribe" (toggle) through a coordinator over the actions,
// while the first dictation's transcription waits until `answer`.
class DictationsBackToBack : public DictationTest {
 protected:
  DictationsBackToBack() {
    h_.transcriber_fake->on_transcribe = [this]() -> std::expected<transcription::TranscriptionResult,
                                                                   transcription::TranscribeError> {
      if (runs_++ > 0) return transcription::TranscriptionResult{"second words", "en", history::LanguageSource::Model};
      transcribing_.set_value();
      answered_.wait();
      if (first_fails_) return std::unexpected(transcription::TranscribeError{false, "boom"});
      return transcription::TranscriptionResult{"first words", "en", history::LanguageSource::Model};
    };
  }
  void press() {
    clock_.advance(1s);
    coordinator_.handle(testing::toggle_press(clock_.now()));
  }
  // The first dictation recorded and stopped; returns once it is transcribed.
  void first_dictation_transcribing() {
    press();
    press();
    ASSERT_EQ(transcribing_.get_future().wait_for(20s), std::future_status::ready);
  }
  // The first transcription answers; its pipeline's report reaches the coordinator.
  void first_answers() {
    answer_.set_value();
    std::optional<CoordinatorCommand> drained;
    while ((drained = h_.next_coordinator_message()) &&
           !std::holds_alternative<transcription_coordinator::ProcessingFinished>(*drained)) {
    }
    ASSERT_TRUE(drained);
    coordinator_.handle(std::move(*drained));
  }
  // While the first is transcribed, a press whose recording the microphone
  // refuses; the first answers `after` it.
  void unrecorded_press_then_first_answers(std::chrono::seconds after) {
    ASSERT_NO_FATAL_FAILURE(first_dictation_transcribing());
    h_.microphone->start_failure = RecordingStartFailure{"Already recording", RecordingStartFailure::Capture::None};
    press();
    EXPECT_FALSE(h_.microphone->is_recording());
    h_.microphone->start_failure.reset();
    clock_.advance(after);
    ASSERT_NO_FATAL_FAILURE(first_answers());
  }
  std::vector<std::string> pasted() {
    std::vector<std::string> out;
    for (const auto& r : h_.paste_requests()) out.push_back(r.text);
    return out;
  }

  bool first_fails_ = false;
  std::atomic<int> runs_{0};
  std::promise<void> transcribing_;
  std::promise<void> answer_;
  std::shared_future<void> answered_ = answer_.get_future().share();
  testing::ActionHost host_{h_};
  transcription_coordinator::Coordinator coordinator_{host_, h_.trace};
};

// The second press records at once and shows it; the first dictation,
// ending meanwhile, leaves the tray and the overlay to it and keeps its
// notice in the store. The recording then goes on as the next dictation.
TEST_F(DictationsBackToBack, APressWhileTranscribingRecordsAtOnceAndTheFirstLeavesTheDisplayToIt) {
  first_fails_ = true;
  ASSERT_NO_FATAL_FAILURE(first_dictation_transcribing());
  const auto before = h_.trace.items().size();
  const int live_workers = h_.transcriber_fake->stream_starts.load();
  press();
  EXPECT_TRUE(h_.microphone->is_recording());
  EXPECT_EQ(h_.microphone->ahead_starts.load(), 1);
  EXPECT_EQ(h_.transcriber_fake->stream_starts.load(), live_workers);  // the first's may still listen
  ASSERT_NO_FATAL_FAILURE(first_answers());
  const auto items = h_.trace.items();
  const Items since(items.begin() + static_cast<std::ptrdiff_t>(before), items.end());
  for (const char* shown : {"tray:Recording", "overlay:recording", "store:TranscriptionFailed"})
    EXPECT_NE(std::find(since.begin(), since.end(), shown), since.end()) << shown << ::testing::PrintToString(since);
  for (const char* hidden : {"raise:TranscriptionFailed", "tray:Idle", "hide"})
    EXPECT_EQ(std::find(since.begin(), since.end(), hidden), since.end()) << hidden << ::testing::PrintToString(since);
  EXPECT_EQ(log_.count("TranscribeAction takes on the recording running since the press"), 1);
  EXPECT_TRUE(h_.microphone->is_recording());

  press();  // the usual stop
  ASSERT_TRUE(h_.wait_processing_finished());
  EXPECT_EQ(pasted(), (Items{"second words"}));
  EXPECT_EQ(h_.paste_requests().back().epoch, h_.flags.dictation_epoch.load());
}

// With the model unloaded at once after each dictation, the first one's end
// leaves none for the recording begun ahead; taken on then, it has the
// model loaded again for its own transcription.
TEST_F(DictationsBackToBack, ARecordingTakenOnAfterTheFirstUnloadedTheModelHasItLoadedAgain) {
  // As the transcription manager: the first's end unloads the model, and a
  // transcription finds none unless a load was asked for since.
  h_.configure([](settings::AppSettings& s) { s.selected_model = "small"; });
  std::atomic<int> requests_at_unload{0};
  h_.transcriber_fake->on_transcribe = [this, &requests_at_unload]()
      -> std::expected<transcription::TranscriptionResult, transcription::TranscribeError> {
    if (runs_++ > 0) {
      if (h_.transcriber_fake->load_requests.load() <= requests_at_unload.load())
        return std::unexpected(transcription::TranscribeError{false, "Model is not loaded"});
      return transcription::TranscriptionResult{"second words", "en", history::LanguageSource::Model};
    }
    transcribing_.set_value();
    answered_.wait();
    requests_at_unload = h_.transcriber_fake->load_requests.load();
    return transcription::TranscriptionResult{"first words", "en", history::LanguageSource::Model};
  };
  ASSERT_NO_FATAL_FAILURE(first_dictation_transcribing());
  press();  // records ahead
  ASSERT_NO_FATAL_FAILURE(first_answers());
  EXPECT_TRUE(h_.microphone->is_recording());
  press();
  ASSERT_TRUE(h_.wait_processing_finished());
  EXPECT_EQ(pasted(), (Items{"first words", "second words"}));
  EXPECT_FALSE(h_.trace.has("raise:TranscriptionFailed"));
}

// Ended while the first is still transcribed, the recording stops at once
// (shown as a stop) and is transcribed after the first, in order.
TEST_F(DictationsBackToBack, ARecordingEndedWhileTheFirstIsTranscribedIsDeliveredAfterIt) {
  h_.configure([](settings::AppSettings& s) { s.audio_feedback = true; });
  h_.transcriber_fake->live = true;  // the first's live stream: its live card turns to a spinner
  ASSERT_NO_FATAL_FAILURE(first_dictation_transcribing());
  press();
  press();
  EXPECT_FALSE(h_.microphone->is_recording());
  EXPECT_TRUE(h_.microphone->holds_set_aside("transcribe"));
  // The second has the recording card, and its own transcribing card.
  EXPECT_EQ(h_.trace.with("overlay:"), (Items{"overlay:recording", "overlay:recording", "overlay:transcribing"}));
  EXPECT_EQ(h_.trace.with("event:stream-phase-event").size(), 1u);
  ASSERT_NO_FATAL_FAILURE(first_answers());
  ASSERT_TRUE(h_.wait_processing_finished());
  EXPECT_EQ(pasted(), (Items{"first words", "second words"}));
  const auto requests = h_.paste_requests();
  EXPECT_LT(requests[0].epoch, requests[1].epoch);
  EXPECT_EQ(h_.trace.with("sound"), (Items{"sound", "sound"}));  // one stop sound each
}

// A press whose recording could not start at once (here the microphone
// refused it) waits for the first dictation, and starts then only while it
// is recent: one made long before (a hung transcription) is dropped, and
// the user told.
TEST_F(DictationsBackToBack, APressThatCouldNotRecordStartsWhenTheFirstIsDoneWhileRecent) {
  ASSERT_NO_FATAL_FAILURE(unrecorded_press_then_first_answers(1s));
  EXPECT_TRUE(h_.microphone->is_recording());
}

TEST_F(DictationsBackToBack, APressThatCouldNotRecordIsDroppedWhenTheFirstEndsLongAfter) {
  ASSERT_NO_FATAL_FAILURE(unrecorded_press_then_first_answers(111s));
  EXPECT_FALSE(h_.microphone->is_recording());
  // Once when the microphone refused, once when the press was dropped.
  EXPECT_EQ(h_.trace.with("raise:"), (Items{"raise:RecordingFailed", "raise:RecordingFailed"}));
  ASSERT_TRUE(h_.last_notice && h_.last_notice->detail);
  EXPECT_TRUE(h_.last_notice->detail->starts_with("The shortcut was pressed 111 s before")) << *h_.last_notice->detail;
}

// A cancel while the second dictation records, the first released before
// it and either still transcribed (the second recording started ahead) or
// handed to its paste, which waits for the user's keys to come up. The
// "cancel" binding discards the second only; the tray's cancel (also the
// command and `--cancel`) abandons everything in flight.
struct CancelCase {
  const char* name;
  bool first_transcribing;  // else handed to its paste
  bool binding;             // the "cancel" binding, else the tray's cancel
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class CancelDuringTheSecondRecording : public DictationsBackToBack,
                                       public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelDuringTheSecondRecording, TheBindingDiscardsOnlyTheRecordingAndTheTrayEverythingInFlight) {
  const CancelCase& p = GetParam();
  ASSERT_NO_FATAL_FAILURE(first_dictation_transcribing());
  if (!p.first_transcribing) {
    ASSERT_NO_FATAL_FAILURE(first_answers());
  }
  press();  // the second dictation records
  ASSERT_TRUE(h_.microphone->is_recording());
  const int stream_stops = h_.transcriber_fake->stream_stops.load();
  if (p.binding) {
    cancel_recording_dictation(h_.c);
  } else {
    cancel_current_operation(h_.c);
  }
  EXPECT_FALSE(h_.microphone->is_recording());
  EXPECT_EQ(h_.trace.with("tray:").back(), "tray:Idle");
  auto message = h_.next_coordinator_message();
  ASSERT_TRUE(message);
  ASSERT_TRUE(std::holds_alternative<Cancel>(*message));
  EXPECT_TRUE(std::get<Cancel>(*message).was_recording);
  coordinator_.handle(std::move(*message));
  if (p.first_transcribing) {
    // The first's transcription was left to run, or abandoned.
    EXPECT_EQ(h_.transcriber_fake->engine_cancels.load(), p.binding ? 0 : 1);
    EXPECT_EQ(h_.transcriber_fake->stream_stops.load(), p.binding ? stream_stops : stream_stops + 1);
    ASSERT_NO_FATAL_FAILURE(first_answers());
  }
  ASSERT_TRUE(h_.wait_idle());

  // What the paste step compares: a text goes out while the cancel counter
  // holds the value its dictation's stop read.
  Items delivered;
  for (const auto& r : h_.paste_requests())
    if (r.cancel_snapshot == h_.microphone->cancel_generation()) delivered.push_back(r.text);
  EXPECT_EQ(delivered, p.binding ? Items{"first words"} : Items{});
  EXPECT_EQ(h_.rows().size(), p.binding ? 1u : std::size_t(!p.first_transcribing));
  // The first, cancelled in its pipeline after the second began, is told of.
  EXPECT_EQ(h_.trace.with("store:"), !p.binding && p.first_transcribing ? Items{"store:PasteFailed"} : Items{});

  // The coordinator is free for the next dictation.
  press();
  EXPECT_TRUE(h_.microphone->is_recording());
  EXPECT_EQ(h_.microphone->ahead_starts.load(), p.first_transcribing ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cancels, CancelDuringTheSecondRecording,
    ::testing::Values(CancelCase{"BindingWhileTheFirstWaitsToPaste", false, true},
                      CancelCase{"BindingWhileTheFirstIsTranscribed", true, true},
                      CancelCase{"TrayWhileTheFirstWaitsToPaste", false, false},
                      CancelCase{"TrayWhileTheFirstIsTranscribed", true, false}),
    [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

// The binding finds no recording once its stop began (the user released
// it): that dictation goes on, and nothing of it or the display is touched.
TEST_F(DictationTest, TheCancelBindingLeavesARecordingWhoseStopBegan) {
  h_.microphone->on_finish_stop = [&] { cancel_recording_dictation(h_.c); };
  h_.microphone->begin("transcribe");
  TranscribeAction(h_.c, false).stop("transcribe", "ctrl+space");
  auto message = h_.next_coordinator_message();  // no Cancel before it
  ASSERT_TRUE(message);
  EXPECT_TRUE(std::holds_alternative<transcription_coordinator::ProcessingFinished>(*message));
  ASSERT_TRUE(h_.wait_idle());
  ASSERT_EQ(h_.paste_requests().size(), 1u);
  EXPECT_EQ(h_.microphone->cancel_generation(), h_.paste_requests()[0].cancel_snapshot);
  EXPECT_FALSE(h_.trace.has("hide"));
  EXPECT_EQ(h_.trace.with("tray:"), Items{"tray:Transcribing"});
}

TEST_F(DictationTest, ADroppedPipelineTaskStillFreesTheCoordinator) {
  h_.tasks.shutdown();
  h_.microphone->begin("transcribe");
  TranscribeAction(h_.c, false).stop("transcribe", "");
  ASSERT_TRUE(h_.wait_processing_finished());
  EXPECT_TRUE(h_.trace.has("unload-policy:transcription session"));
}

TEST_F(DictationTest, PostProcessingFallsBackToTheTranscriptionAndNeverFails) {
  struct Case {
    const char* name;
    bool requested;
    std::optional<PostProcessOutcome> answer;  // none: the step hangs until abandoned
    std::string final_text;
    std::optional<std::string> processed;
    bool failed;
    const char* warning;
  };
  const Case cases[] = {
      {"not requested", false, PostProcessOutcome::processed("never"), "raw", std::nullopt, false, ""},
      {"accepted as is", true, PostProcessOutcome::processed("  Raw.\n"), "  Raw.\n", "  Raw.\n", false, ""},
      {"white space only", true, PostProcessOutcome::processed("\n \t\xE2\x80\x83"), "raw", std::nullopt, true,
       "Post-processing returned an empty response. Falling back to original transcription."},
      {"failed", true, PostProcessOutcome::failed(), "raw", std::nullopt, true, ""},
      {"skipped", true, PostProcessOutcome::skipped(), "raw", std::nullopt, false, ""},
      {"timed out", true, std::nullopt, "raw", std::nullopt, true,
       "Post-processing timed out after 60s; pasting the original transcription"},
  };
  h_.configure([](settings::AppSettings& s) { s.post_process_selected_prompt_id = "gone"; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    h_.c.post_process = [&](const settings::AppSettings&, std::string_view, const llm::LlmCallOptions& o) {
      ++calls;
      if (c.answer) return *c.answer;
      o.cancel.wait_for(20s);
      return PostProcessOutcome::failed();
    };
    auto run = std::async(std::launch::async, [&] { return post_process_with_timeout(h_.c, "raw", c.requested); });
    if (!c.answer) {
      ASSERT_TRUE(clock_.wait_for_sleepers(1));
      clock_.advance(60s);
    }
    auto r = run.get();
    EXPECT_EQ(calls, c.requested ? 1 : 0);
    EXPECT_EQ(r.final_text, c.final_text);
    EXPECT_EQ(r.processed_text, c.processed);
    EXPECT_EQ(r.prompt, std::nullopt);  // the selected prompt no longer exists
    EXPECT_EQ(r.failed, c.failed);
    if (*c.warning) {
      EXPECT_EQ(log_.count(c.warning), 1) << log_.all();
    }
  }
}

TEST_F(DictationTest, StartRefusesWithoutAModelAndRaisesOrStoresTheNotice) {
  h_.transcriber_fake->loaded = false;
  TranscribeAction(h_.c, false).start("transcribe", "");
  EXPECT_EQ(log_.count("Not starting recording: no model is selected"), 1);
  h_.overlay_active = true;
  TranscribeAction(h_.c, false).start("transcribe", "");
  EXPECT_EQ(h_.trace.items(), (Items{"raise:NoModelSelected", "store:NoModelSelected"}));
  EXPECT_EQ(h_.flags.dictation_epoch.load(), 0u);
  EXPECT_FALSE(h_.microphone->is_recording());

  // A model that cannot be found: the notice only when no load was started
  // (the load reports its own failure).
  h_.trace.clear();
  h_.configure([](settings::AppSettings& s) { s.selected_model = "gone"; });
  h_.transcriber_fake->path_error = "Model not available: gone";
  h_.overlay_active = false;
  h_.transcriber_fake->load_starts = true;
  TranscribeAction(h_.c, false).start("transcribe", "");
  h_.transcriber_fake->load_starts = false;
  TranscribeAction(h_.c, false).start("transcribe", "");
  EXPECT_EQ(h_.trace.items(), (Items{"raise:ModelLoadFailed"}));
  EXPECT_EQ(log_.count("Not starting recording: no model can transcribe it (Model not available: gone)"), 2);
}

TEST_F(DictationTest, StartChoosesTheOverlayCardAndDetectorModeFromTheModelAndSettings) {
  struct Case {
    settings::OverlayStyle style;
    bool streaming;
    bool vad;
    const char* overlay;  // empty: no overlay request
    VadMode mode;
    int live_workers;
  };
  using S = settings::OverlayStyle;
  const Case cases[] = {
      {S::Live, true, true, "overlay:streaming", VadMode::Streaming, 1},
      {S::Minimal, true, true, "overlay:recording", VadMode::Streaming, 1},
      {S::Live, false, true, "overlay:recording", VadMode::Standard, 1},  // long-form chunking is on
      {S::None, false, false, "", VadMode::Off, 1},
      {S::Live, true, false, "overlay:streaming", VadMode::Off, 1},
  };
  for (const auto& c : cases) {
    DictationHarness h(clock_);
    h.configure([&](settings::AppSettings& s) { s.overlay_style = c.style; });
    h.configure([&](settings::AppSettings& s) { s.vad_enabled = c.vad; });
    h.transcriber_fake->streaming = c.streaming;
    TranscribeAction(h.c, false).start("transcribe", "");
    Items expected{"tray:Recording"};
    if (*c.overlay) expected.push_back(c.overlay);
    expected.push_back("cancel-shortcut:on");
    EXPECT_EQ(h.trace.items(), expected);
    EXPECT_EQ(h.microphone->last_vad, c.mode);
    EXPECT_EQ(h.transcriber_fake->stream_starts.load(), c.live_workers);
    EXPECT_TRUE(h.microphone->is_recording());
    EXPECT_EQ(h.flags.dictation_epoch.load(), 1u);
    EXPECT_TRUE(h.flags.cancel_shortcut_wanted.load());
  }
}

TEST_F(DictationTest, AFailedRecordingStartRaisesTheNoticeOfItsCaptureFailure) {
  using Capture = RecordingStartFailure::Capture;
  const std::pair<Capture, const char*> cases[] = {
      {Capture::DeviceUnavailable, "raise:NoMicrophone"},
      {Capture::PermissionDenied, "raise:MicPermissionDenied"},
      {Capture::Other, "raise:MicrophoneOpenFailed"},
      {Capture::None, "raise:RecordingFailed"},
  };
  for (auto [capture, notice] : cases) {
    DictationHarness h(clock_);
    h.configure([](settings::AppSettings& s) { s.overlay_style = settings::OverlayStyle::Minimal; });
    h.microphone->start_failure = RecordingStartFailure{"Failed to start recorder: no device", capture};
    TranscribeAction(h.c, false).start("transcribe", "");
    EXPECT_EQ(h.trace.items(), (Items{"tray:Recording", "overlay:recording", "tray:Idle", notice}));
    EXPECT_EQ(h.last_notice->detail, "Failed to start recorder: no device");
    EXPECT_EQ(h.transcriber_fake->stream_stops.load(), 1);
    EXPECT_FALSE(h.flags.cancel_shortcut_wanted.load());
  }
  EXPECT_EQ(log_.count("TranscribeAction::start completed in "), 4);
}

TEST_F(DictationTest, StopSwitchesTheDisplayByOverlayStyleAndPlaysTheStopSound) {
  struct Case {
    settings::OverlayStyle style;
    bool live;
    bool feedback;
    Items expected;
  };
  using S = settings::OverlayStyle;
  const std::string phase = "event:stream-phase-event {\"phase\":\"working\",\"kind\":\"transcribing\"}";
  const Case cases[] = {
      {S::Live, true, false, {"cancel-shortcut:off", "tray:Transcribing", phase}},
      {S::Live, false, true, {"cancel-shortcut:off", "tray:Transcribing", "overlay:transcribing", "sound"}},
      {S::Minimal, true, false, {"cancel-shortcut:off", "tray:Transcribing", "overlay:transcribing"}},
      {S::None, true, false, {"cancel-shortcut:off", "tray:Transcribing"}},
  };
  for (const auto& c : cases) {
    DictationHarness h(clock_);
    h.configure([&](settings::AppSettings& s) {
      s.overlay_style = c.style;
      s.audio_feedback = c.feedback;
    });
    h.transcriber_fake->live = c.live;
    h.microphone->samples.reset();  // the pipeline ends at once
    h.microphone->begin("transcribe");
    TranscribeAction(h.c, false).stop("transcribe", "");
    ASSERT_TRUE(h.wait_processing_finished());
    auto items = h.trace.items();
    items.resize(std::min(items.size(), c.expected.size()));
    EXPECT_EQ(items, c.expected);
    EXPECT_EQ(h.microphone->mute_restores.load(), 1);
    EXPECT_EQ(h.microphone->recording_generation.load(), 1);
  }
}

}  // namespace
}  // namespace vumo::actions
