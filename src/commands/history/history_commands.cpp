/*
 * Thin handlers that sit between the command bridge and the HistoryManager, turning each outcome
 * into a value or an error text. Reads, the saved mark and path lookups are handed straight to the
 * manager. The two retention handlers store the setting before they clean up, and the import
 * handler turns exceptions into error texts.
 */
#include "commands/history/history_commands.h"

#include <exception>

namespace vumo::commands {

std::expected<history::PaginatedHistory, std::string> get_history_entries(
    const history::HistoryManager& history, std::optional<std::int64_t> cursor,
    std::optional<std::uint64_t> limit) {
  return history.get_history_entries(cursor, limit);
}

std::expected<void, std::string> toggle_history_entry_saved(const history::HistoryManager& history,
                                                            std::int64_t id) {
  return history.toggle_saved_status(id);
}

std::expected<std::string, std::string> get_audio_file_path(const history::HistoryManager& history,
                                                            std::string_view file_name) {
  return history.get_audio_file_path(file_name);
}

std::expected<void, std::string> delete_history_entry(const history::HistoryManager& history,
                                                      TranscriptionJobControl& jobs,
                                                      std::int64_t id) {
  // The job goes first, so that it cannot write into a row being deleted.
  jobs.cancel_entry(id);
  return history.delete_entry(id);
}

std::expected<void, std::string> update_history_limit(const history::HistoryManager& history,
                                                      history::HistorySettings& settings,
                                                      std::uint64_t limit) {
  // cleanup_old_entries takes no limit, so the new one has to be in the settings before it runs.
  // When the store fails, its error is returned and no entry is removed.
  if (auto stored = settings.store_history_limit(limit); !stored) return stored;
  return history.cleanup_old_entries();
}

std::expected<void, std::string> update_recording_retention_period(
    const history::HistoryManager& history, history::HistorySettings& settings,
    std::string_view period) {
  // Parsing comes first, so an unknown text such as "Days3" is refused before the settings are
  // written or any entry is removed.
  const auto parsed = history::parse_retention_period(period);
  if (!parsed) return std::unexpected("Invalid retention period: " + std::string(period));
  if (auto stored = settings.store_retention_period(*parsed); !stored) return stored;
  return history.cleanup_old_entries();
}

std::expected<history::HistoryEntry, std::string> transcribe_file(const FileImportTask& import,
                                                                  std::string_view path) {
  // Errors the task returns pass through without a prefix; only exceptions get one.
  try {
    return import(path);
  } catch (const std::exception& e) {
    return std::unexpected("Failed to read the file: " + std::string(e.what()));
  } catch (...) {
    // Reached by thrown values not derived from std::exception, which carry no text to quote.
    return std::unexpected(std::string("Failed to read the file: unknown panic"));
  }
}

}  // namespace vumo::commands
