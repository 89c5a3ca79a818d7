// The record of one history entry, how its language was chosen, and the event
// that tells the web view about every change of the history.
//
// These are the forms every other part of the application uses: the recording
// pipeline and the file import build a `HistoryEntry` to save, background jobs
// read and update entries, the history commands return them and the tray reads
// the latest one. Their JSON forms are written here and nowhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "language_detection/policy/language_source.h"

namespace vumo {
class EventSink;
}

namespace vumo::history {

// How a transcription's language was chosen (the policy's decision, kept
// with the entry).
using language_detection::LanguageSource;
using language_detection::parse_language_source;
using language_detection::to_string;

// One row of `transcription_history`. Fields are in the order of the JSON keys.
struct HistoryEntry {
  std::int64_t id = 0;
  std::string file_name;       // name of the WAV file inside the recordings folder
  std::int64_t timestamp = 0;  // seconds since the Unix epoch (UTC) when saved
  bool saved = false;          // the user's keep mark; retention never deletes it
  std::string title;
  std::string transcription_text;  // empty while an imported file waits for its transcript
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
  bool post_process_requested = false;
  std::optional<std::string> source_name;  // imported file's name; absent for a dictation
  std::optional<std::string> language;
  std::optional<LanguageSource> language_source;

  bool operator==(const HistoryEntry&) const = default;
};

// One change of the history, tagged by "action" in JSON.
struct HistoryUpdatePayload {
  struct Added { HistoryEntry entry; };
  struct Updated { HistoryEntry entry; };
  struct Deleted { std::int64_t id = 0; };
  struct Toggled { std::int64_t id = 0; };

  std::variant<Added, Updated, Deleted, Toggled> change;

  static HistoryUpdatePayload added(HistoryEntry entry) { return {Added{std::move(entry)}}; }
  static HistoryUpdatePayload updated(HistoryEntry entry) { return {Updated{std::move(entry)}}; }
  static HistoryUpdatePayload deleted(std::int64_t id) { return {Deleted{id}}; }
  static HistoryUpdatePayload toggled(std::int64_t id) { return {Toggled{id}}; }
};

// A page of entries, newest first, and whether more exist beyond it.
struct PaginatedHistory {
  std::vector<HistoryEntry> entries;
  bool has_more = false;
};

// The event name under which `HistoryUpdatePayload` is sent.
inline constexpr std::string_view kHistoryUpdateEvent = "history-update-payload";

// Compact JSON texts. An entry is an object with exactly its twelve keys in
// field order, absent values as null; a payload starts with "action".
// Text that is not valid UTF-8 is written with replacement characters.
std::string to_json_text(const HistoryEntry& entry);
std::string to_json_text(const HistoryUpdatePayload& payload);
std::string to_json_text(const PaginatedHistory& page);

// Sends `payload` as "history-update-payload" through `sink`. A failure is
// logged ("Failed to emit history-updated event: ...") and never reaches the
// caller: a change of the history stands whether or not the event went out.
void emit_history_update(EventSink& sink, const HistoryUpdatePayload& payload);

}  // namespace vumo::history
