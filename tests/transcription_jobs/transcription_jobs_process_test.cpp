// Imported files transcribed by the background job thread through real
// worker processes: a long talk of sentences spoken by flite, imported as an
// MP3 file, is cut into chunks and its paragraphs stored in the history
// entry; a job cancelled while it gives way to a dictation stores nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/speech.h"
#include "tests/transcription_jobs/jobs_process_fixture.h"

namespace vumo::transcription_jobs {
namespace {

using namespace vumo::transcription_jobs::testing;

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

}  // namespace
}  // namespace vumo::transcription_jobs
