#include "notices/notices.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/json/value.h"
#include "base/log/log.h"

namespace vumo::notices {
namespace {

constexpr std::array<std::string_view, 41> kCodeNames = {
    "TranscriptionFailed", "PasteFailed",       "NoMicrophone",
    "MicrophoneSilent",    "MicPermissionDenied", "RecordingFailed",
    "ModelLoadFailed",     "NoModelSelected",   "PostProcessFailed",
    "FileTranscriptionFailed", "FilePostProcessFailed", "RecordingNotSaved",
    "HistoryNotSaved",     "HistoryReset",      "SettingsReset",
    "DictationNotSaved",   "SettingsRepaired",
    "PasteKeysHeld",       "PasteFocusMoved",   "RecordingInterrupted",
    "ShortcutUnavailable", "HistoryRepaired",   "RecordingNotDeleted",
    "PasteNotSubmitted",   "PasteIncomplete",   "PasteKeyboardGrabbed",
    "PasteNotTaken",       "PasteNotTakenInHistory", "MicrophoneOpenFailed",
    "TypingCancelled",     "TypingFocusMoved",  "TypingWindowClosed",
    "TypingStoppedByClick", "TypingWindowClosedWholeText", "TypingWindowSilent",
    "TypingSpareKeysRunOut", "TypingStoppedByKey", "TypingLayoutChanged",
    "TypingMayNotHaveArrived", "TypingStoppedByQuit", "TypingBeforeEndMayNotHaveArrived",
};
constexpr std::array<std::string_view, 7> kSourceNames = {"dictation", "file",     "model",   "history",
                                                          "settings",  "shortcut", "delivery"};

// The enum value whose wire name is `name`: its position in `names`.
template <class Enum, std::size_t N>
std::optional<Enum> parse_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<Enum>(i);
  return std::nullopt;
}

json::OrderedValue to_json(const Notice& n) {
  json::OrderedValue j;
  j["code"] = notice_code_name(n.code);
  j["level"] = notice_level_name(n.level);
  j["source"] = notice_source_name(n.source);
  j["detail"] = n.detail ? json::OrderedValue(*n.detail) : json::OrderedValue(nullptr);
  j["hooked"] = n.hooked;
  return j;
}

}  // namespace

std::string_view notice_code_name(NoticeCode code) {
  return kCodeNames.at(static_cast<std::size_t>(code));
}

std::string_view notice_level_name(NoticeLevel level) {
  return level == NoticeLevel::Error ? "error" : "warning";
}

std::string_view notice_source_name(NoticeSource source) {
  return kSourceNames.at(static_cast<std::size_t>(source));
}

std::optional<NoticeCode> parse_notice_code(std::string_view name) { return parse_name<NoticeCode>(kCodeNames, name); }

std::optional<NoticeSource> parse_notice_source(std::string_view name) {
  return parse_name<NoticeSource>(kSourceNames, name);
}

// A detail may carry text from outside (a device name, a path, a server's
// answer): the writer repairs bytes that are not UTF-8 instead of throwing.
std::string notice_json(const Notice& notice) { return json::write(to_json(notice)); }

std::string overlay_notice_json(const Notice& notice) {
  json::OrderedValue j = to_json(notice);
  j["text"] = notice.text ? json::OrderedValue(*notice.text) : json::OrderedValue(nullptr);
  return json::write(j);
}

std::string notices_changed_json(std::span<const Notice> notices, const Notice* raised) {
  json::OrderedValue list = json::OrderedValue::array();
  for (const auto& n : notices) list.push_back(to_json(n));
  json::OrderedValue j;
  j["notices"] = std::move(list);
  j["raised"] = raised ? to_json(*raised) : json::OrderedValue(nullptr);
  return json::write(j);
}

NoticeStore::NoticeStore(EventSink& events, std::function<void()> sync_tray)
    : events_(events), sync_tray_(std::move(sync_tray)) {}

void NoticeStore::store_notice(Notice notice) {
  // The code only: a detail may hold a path, a shortcut or words of a
  // transcript (where its typing stopped); it is the user's to read, not
  // the log's.
  log::info("vumo_app_lib::notices", "Notice stored: {} ({})", notice_code_name(notice.code),
            notice_source_name(notice.source));
  // The text is the overlay's to show; the views of the store never do.
  notice.text.reset();
  {
    std::lock_guard lock(mutex_);
    std::erase_if(list_, [&](const Notice& n) { return n.source == notice.source; });
    list_.insert(list_.begin(), notice);
    emit_locked(&notice);
  }
  if (sync_tray_) sync_tray_();
}

void NoticeStore::clear_notice(NoticeSource source, std::uint8_t code) {
  {
    std::lock_guard lock(mutex_);
    if (!remove_matching_locked(source, code)) return;
    emit_locked(nullptr);
  }
  if (sync_tray_) sync_tray_();
}

bool NoticeStore::remove_matching(NoticeSource source, std::uint8_t code) {
  std::lock_guard lock(mutex_);
  return remove_matching_locked(source, code);
}

bool NoticeStore::remove_matching_locked(NoticeSource source, std::uint8_t code) {
  return std::erase_if(list_, [&](const Notice& n) {
           return n.source == source &&
                  (code == kAnyNoticeCode || static_cast<std::uint8_t>(n.code) == code);
         }) > 0;
}

std::vector<Notice> NoticeStore::raise_active_again() {
  std::lock_guard lock(mutex_);
  std::vector<Notice> raised(list_.rbegin(), list_.rend());
  for (const Notice& notice : raised) emit_locked(&notice);
  // The list is as it was: the tray has nothing new to show.
  return raised;
}

std::vector<Notice> NoticeStore::active() const {
  std::lock_guard lock(mutex_);
  return list_;
}

void NoticeStore::emit_locked(const Notice* raised) {
  // Delivery failures are the sink's to log; the change stands either way.
  events_.emit(kNoticesChangedEvent, notices_changed_json(list_, raised));
}

}  // namespace vumo::notices
