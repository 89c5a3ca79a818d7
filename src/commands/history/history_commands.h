// Handlers of the history commands the web view calls. Each takes the managed
// state it needs and its decoded arguments and returns its result or the
// error text the web view receives unchanged. Argument decoding (camelCase
// keys, types, unsigned and integral checks) is the command bridge's.
//
// The handlers block their caller for the duration of their database work;
// the bridge runs them off the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "managers/history/history_entry.h"
#include "managers/history/history_manager.h"

namespace vumo::commands {

// The part of the background transcription queue the history commands use.
class TranscriptionJobControl {
 public:
  virtual ~TranscriptionJobControl() = default;
  // Drops a queued job of the entry and stops a running one after its current chunk.
  virtual void cancel_entry(std::int64_t history_id) = 0;
};

// The file import task: decodes `path`, stores its audio as a new recording,
// saves the entry and queues its transcription. It may throw when something
// unexpected escapes it.
using FileImportTask =
    std::function<std::expected<history::HistoryEntry, std::string>(std::string_view path)>;

// `get_history_entries`: a page of entries, newest first.
std::expected<history::PaginatedHistory, std::string> get_history_entries(
    const history::HistoryManager& history, std::optional<std::int64_t> cursor,
    std::optional<std::uint64_t> limit);

// `toggle_history_entry_saved`: flips the entry's saved mark.
std::expected<void, std::string> toggle_history_entry_saved(const history::HistoryManager& history,
                                                            std::int64_t id);

// `get_audio_file_path`: the full path of a recording in the recordings folder.
std::expected<std::string, std::string> get_audio_file_path(const history::HistoryManager& history,
                                                            std::string_view file_name);

// `delete_history_entry`: cancels the entry's background job, then removes its
// recording and its row.
std::expected<void, std::string> delete_history_entry(const history::HistoryManager& history,
                                                      TranscriptionJobControl& jobs,
                                                      std::int64_t id);

// `update_history_limit`: stores the limit, then applies retention.
std::expected<void, std::string> update_history_limit(const history::HistoryManager& history,
                                                      history::HistorySettings& settings,
                                                      std::uint64_t limit);

// `update_recording_retention_period`: stores the period, then applies
// retention; "Invalid retention period: <text>" for an unknown text.
std::expected<void, std::string> update_recording_retention_period(
    const history::HistoryManager& history, history::HistorySettings& settings,
    std::string_view period);

// `transcribe_file`: runs the import task and returns the new entry. A failure
// escaping the task becomes "Failed to read the file: <reason>".
std::expected<history::HistoryEntry, std::string> transcribe_file(const FileImportTask& import,
                                                                  std::string_view path);

}  // namespace vumo::commands
