/*
 * Turns captured samples into a WAV file and a history row, and works out what to report when
 * either fails. The file is written as a pool task whose handle travels inside a DictationRecord;
 * store_dictation and discard_dictation take that record by value and block on the handle before
 * touching the file. Storing settles the recording first, because its outcome decides the row's
 * file name, whether a row is attempted at all, and which notice is raised. The exit path feeds
 * the same store_dictation with a record that has no text.
 */
#include "actions/dictation_storage.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "actions/log_target.h"
#include "audio_toolkit/audio/utils.h"
#include "base/log/log.h"

namespace vumo::actions {

namespace {

// The recording as written and checked, or why there is none.
std::expected<std::filesystem::path, std::string> finish_recording(RecordingWrite& write, std::uint64_t samples) {
  // Two layers can fail: the outer result says whether the task itself ran through, the inner one
  // whether the file was written. The outer must be checked before it is dereferenced.
  auto written = write.wait();
  if (!written) {
    log::error(kTarget, "WAV save task panicked: {}", written.error().text());
    return std::unexpected(written.error().text());
  }
  if (!*written) {
    log::error(kTarget, "Failed to save WAV file: {}", written->error());
    return std::unexpected(written->error());
  }
  // A failed check has already deleted the file, so from here on it counts the same as a recording
  // never written.
  if (auto checked = verify_or_discard_recording(**written, samples); !checked)
    return std::unexpected(std::move(checked.error()));
  return std::move(**written);
}

// The warning is logged even when the context has no notice callback. It has to come first, since
// `detail` is moved into the notice.
void raise_history_notice(const DictationContext& c, notices::NoticeCode code, std::string detail) {
  log::warn(kTarget, "Telling the user {}: {}", notices::notice_code_name(code), detail);
  if (!c.raise_notice) return;
  c.raise_notice({code, notices::NoticeLevel::Warning, notices::NoticeSource::History, std::move(detail)});
}

}  // namespace

std::expected<void, std::string> verify_or_discard_recording(const std::filesystem::path& path,
                                                             std::uint64_t samples) {
  auto checked = audio::verify_wav_file(path, samples);
  if (checked) return {};
  log::error(kTarget, "WAV verification failed: {}", checked.error());
  // A failed deletion is ignored: the caller gets the verification error either way, and the file
  // may then remain.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return std::unexpected("WAV verification failed: " + checked.error());
}

// Folder and stem are computed on the calling thread, so the name carries the second of this call,
// not of the write: 1700000000 gives "vumo-1700000000". The task owns the samples and holds no
// reference to the context.
RecordingWrite write_recording(const DictationContext& c, std::vector<float> samples) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(c.clock->system_now().time_since_epoch()).count();
  return c.blocking->spawn([folder = c.history->recordings_dir(), stem = "vumo-" + std::to_string(seconds),
                            samples = std::move(samples)] { return audio::save_new_wav_file(folder, stem, samples); });
}

std::optional<StoredDictation> keep_recording_at_exit(const DictationContext& c) {
  const auto binding = c.microphone->recording_binding();
  if (!binding) return std::nullopt;
  c.microphone->advance_recording_generation();
  auto samples = c.microphone->take_recording(*binding, c.microphone->cancel_generation());
  if (!samples || samples->empty()) return std::nullopt;
  log::info(kTarget, "Keeping the recording that the exit ended ({} samples) for a later transcription",
            samples->size());
  // Counted before the move below, after which the vector's size can't be relied on; the check of
  // the written file compares against this number.
  const std::uint64_t count = samples->size();
  DictationRecord record{write_recording(c, std::move(*samples))};
  record.sample_count = count;
  return store_dictation(c, std::move(record));
}

// Waiting comes first because a deletion made during the write could miss the file. A failed write
// leaves nothing to delete here, and a file already gone sets no error and passes silently.
void discard_dictation(DictationRecord record) {
  auto written = record.recording.wait();
  if (!written || !*written) return;
  std::error_code ec;
  if (std::filesystem::remove(**written, ec)) {
    log::debug(kTarget, "Deleted the recording of a cancelled dictation: {}", (*written)->native());
  } else if (ec) {
    log::error(kTarget, "Failed to delete the recording of a cancelled dictation {}: {}", (*written)->native(),
               ec.message());
  }
}

StoredDictation store_dictation(const DictationContext& c, DictationRecord record) {
  StoredDictation stored;
  auto recording = finish_recording(record.recording, record.sample_count);
  if (recording) stored.recording = *recording;

  if (!recording && record.text.empty()) {
    // No text and no audio: nothing that History could show or transcribe again.
    raise_history_notice(c, notices::NoticeCode::RecordingNotSaved, recording.error());
    return stored;
  }

  // Remembered now because the text is moved into the entry below; it only selects the log message
  // if the save fails.
  const bool entry_had_text = !record.text.empty();
  history::HistoryEntry entry;
  entry.file_name = recording ? recording->filename().string() : std::string();
  // Read after the wait for the recording, so it can be later than the second in the file name: a
  // write begun at 100 and stored at 103 gives "vumo-100.wav" with timestamp 103.
  entry.timestamp =
      std::chrono::duration_cast<std::chrono::seconds>(c.clock->system_now().time_since_epoch()).count();
  entry.saved = false;
  entry.transcription_text = std::move(record.text);
  entry.post_processed_text = std::move(record.post_processed_text);
  entry.post_process_prompt = std::move(record.post_process_prompt);
  entry.post_process_requested = record.post_process_requested;
  entry.language = std::move(record.language);
  entry.language_source = record.language_source;

  auto saved = c.history->save_entry(std::move(entry));
  if (!saved) {
    if (!entry_had_text) {
      log::error(kTarget, "Failed to save failed history entry: {}", saved.error());
    } else {
      log::error(kTarget, "Failed to save history entry: {}", saved.error());
    }
    // Without a stored path `recording` holds an error, which is what makes `recording.error()`
    // valid in the other branch.
    if (stored.recording) {
      log::warn(kTarget, "The recording of the dictation stays without a history entry: {}", stored.recording->native());
      raise_history_notice(c, notices::NoticeCode::HistoryNotSaved, saved.error());
    } else {
      // Neither was written (a full disk, say): the notice says both.
      raise_history_notice(c, notices::NoticeCode::DictationNotSaved, recording.error() + "; " + saved.error());
    }
    return stored;
  }
  stored.row_id = saved->id;
  // Only a dictation with text gets here without a recording, as the textless case returned before
  // the save.
  if (!recording) {
    log::warn(kTarget, "Saved history entry {} without its recording", saved->id);
    raise_history_notice(c, notices::NoticeCode::RecordingNotSaved, recording.error());
  }
  // Retention runs on the history's own thread, never on this one (a
  // dictation's): a long history's cut would keep it for the whole cut.
  // Its failure leaves the new row (and its recording) in place.
  c.history->request_cleanup([](const history::Result<void>& kept) {
    if (!kept) log::error(kTarget, "Failed to save history entry: {}", kept.error());
  });
  return stored;
}

}  // namespace vumo::actions
