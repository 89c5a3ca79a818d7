/*
 * Builds the JSON texts of history entries, changes and pages, and sends changes to an event sink.
 * The public overloads first build an ordered JSON value with the private `to_json` functions,
 * then serialize it through `dump`. Keys come out in the order they are assigned, so moving an
 * assignment changes the output.
 */
#include "managers/history/history_entry.h"

#include <exception>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/events/event_sink.h"
#include "base/log/log.h"
#include "managers/history/history_internal.h"

namespace vumo::history {
namespace {



using Json = nlohmann::ordered_json;

// Only an absent value becomes null; a present but empty string stays "".
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json to_json(const HistoryEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["file_name"] = e.file_name;
  j["timestamp"] = e.timestamp;
  j["saved"] = e.saved;
  j["title"] = e.title;
  j["transcription_text"] = e.transcription_text;
  j["post_processed_text"] = optional_text(e.post_processed_text);
  j["post_process_prompt"] = optional_text(e.post_process_prompt);
  j["post_process_requested"] = e.post_process_requested;
  j["source_name"] = optional_text(e.source_name);
  j["language"] = optional_text(e.language);
  j["language_source"] =
      e.language_source ? Json(std::string(to_string(*e.language_source))) : Json(nullptr);
  return j;
}

Json to_json(const HistoryUpdatePayload& payload) {
  return std::visit(
      [](const auto& change) {
        using T = std::decay_t<decltype(change)>;
        Json j = Json::object();
        if constexpr (std::is_same_v<T, HistoryUpdatePayload::Added>) {
          j["action"] = "added";
          j["entry"] = to_json(change.entry);
        } else if constexpr (std::is_same_v<T, HistoryUpdatePayload::Updated>) {
          j["action"] = "updated";
          j["entry"] = to_json(change.entry);
        } else if constexpr (std::is_same_v<T, HistoryUpdatePayload::Deleted>) {
          j["action"] = "deleted";
          j["id"] = change.id;
        } else {
          // Takes whatever alternative has no branch above, now just `Toggled`. A new alternative
          // that also has an `id` would compile and be sent as "toggled" unless it gets its own
          // branch.
          j["action"] = "toggled";
          j["id"] = change.id;
        }
        return j;
      },
      payload.change);
}

std::string dump(const Json& j) {
  // Indent -1 gives one line without spaces. The default error handler would throw on invalid
  // UTF-8, so one bad byte in a transcript would fail the whole text.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string to_json_text(const HistoryEntry& entry) { return dump(to_json(entry)); }

std::string to_json_text(const HistoryUpdatePayload& payload) { return dump(to_json(payload)); }

std::string to_json_text(const PaginatedHistory& page) {
  // Starts as an array because a default value is null, which an empty page would then write
  // instead of [].
  Json entries = Json::array();
  for (const auto& e : page.entries) entries.push_back(to_json(e));
  Json j = Json::object();
  j["entries"] = std::move(entries);
  j["has_more"] = page.has_more;
  return dump(j);
}

void emit_history_update(EventSink& sink, const HistoryUpdatePayload& payload) {
  try {
    // Serialization runs inside the try as well, so its exceptions are logged like those of the
    // sink.
    sink.emit(kHistoryUpdateEvent, to_json_text(payload));
  } catch (const std::exception& e) {
    log::error(kLogTarget, "Failed to emit history-updated event: {}", e.what());
  }
}

}  // namespace vumo::history
