// What a finished dictation leaves behind: its recording (written while it
// was transcribed) and its history row. The pipeline hands the text to the
// paste thread first and stores afterwards, so the paste never waits for the
// disk or the database.
//
//   DictationRecord record{std::move(recording_write), samples};
//   record.text = result.text;  ...
//   store_dictation(context, std::move(record));   // blocks for the storage only
//
// Storage keeps whatever it can:
// - the row is kept whenever the database accepts it, without audio (an
//   empty file name) when the recording could not be written or failed its
//   check; a dictation without text (its transcription failed or was
//   cancelled) is kept only together with its recording, as that is what
//   can be transcribed again from History;
// - the recording is kept when only the row failed;
// - a database locked by another connection is waited for up to the
//   history's busy timeout;
// - whenever the dictation could not be stored in full, the user gets a
//   notice of the history source: `RecordingNotSaved` (the reason in the
//   detail), `HistoryNotSaved` (the database's error in the detail) or,
//   when neither the recording nor the row could be written,
//   `DictationNotSaved` (both reasons in the detail).
// Retention is asked for after a saved row and runs on the history's
// cleanup thread; its failure is only logged.
//
// A cancelled dictation keeps nothing: `discard_dictation` deletes its
// recording once written.
//
// Thread: any thread that may block on disk and database I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "actions/dictation.h"
#include "base/sync/thread_pool.h"

namespace vumo::actions {

// The write of a recording: the path written, or why it was not.
using RecordingWrite = Task<std::expected<std::filesystem::path, std::string>>;

struct DictationRecord {
  RecordingWrite recording;
  std::uint64_t sample_count = 0;
  // As transcribed, before post-processing and the hook; empty when the
  // transcription failed, was cancelled or heard nothing, and then a row is
  // only worth keeping with its recording.
  std::string text{};
  std::optional<std::string> post_processed_text{};
  std::optional<std::string> post_process_prompt{};
  bool post_process_requested = false;
  std::optional<std::string> language{};
  std::optional<history::LanguageSource> language_source{};
};

// What storage kept; for the caller's tests and logs.
struct StoredDictation {
  std::optional<std::filesystem::path> recording;
  std::optional<std::int64_t> row_id;
};

// Waits for the recording's write, checks it, saves the row, asks for
// retention and raises the notice when something could not be stored.
StoredDictation store_dictation(const DictationContext& context, DictationRecord record);

// Starts writing `samples` as a new recording ("vumo-<seconds>.wav", or
// "vumo-<seconds>-N.wav" when that name is taken) on the blocking pool.
RecordingWrite write_recording(const DictationContext& context, std::vector<float> samples);

// What an orderly exit does with a recording that still runs: it ends, and
// its samples are written and stored with a row of their own (no text), so
// that the dictation can be transcribed from History after the next start.
// None when nothing was recording.
std::optional<StoredDictation> keep_recording_at_exit(const DictationContext& context);

// Waits for the recording's write and deletes what it wrote.
void discard_dictation(DictationRecord record);

// Checks that the recording at `path` declares `samples` samples; a file
// that does not (or cannot be read) is logged "WAV verification failed: "
// and deleted. The error says why.
std::expected<void, std::string> verify_or_discard_recording(const std::filesystem::path& path,
                                                             std::uint64_t samples);

}  // namespace vumo::actions
