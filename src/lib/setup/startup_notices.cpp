/*
 * Turns start-up problems into warning notices whose detail names the files or settings concerned,
 * and puts them in the shared store at once. A notice left by the last run is stored as given.
 * When the main page first listens for the change event, the store raises its active notices
 * again, and an atomic flag keeps that to one time.
 */
#include "lib/setup/startup_notices.h"

#include "base/log/log.h"

namespace vumo::app {

namespace {
constexpr std::string_view kLogTarget = "vumo_app_lib";
}  // namespace

void StartupNotices::settings_file_kept(const std::filesystem::path& kept) {
  store_.store_notice({notices::NoticeCode::SettingsReset, notices::NoticeLevel::Warning,
                       notices::NoticeSource::Settings, kept.string()});
}

void StartupNotices::left_at_last_end(notices::Notice notice) { store_.store_notice(std::move(notice)); }

notices::Notice history_replaced_notice(const std::filesystem::path& kept, bool nothing_lost) {
  return {nothing_lost ? notices::NoticeCode::HistoryRepaired : notices::NoticeCode::HistoryReset,
          notices::NoticeLevel::Warning, notices::NoticeSource::History, kept.string()};
}

void StartupNotices::history_file_kept(const std::filesystem::path& kept, bool nothing_lost) {
  store_.store_notice(history_replaced_notice(kept, nothing_lost));
}

void StartupNotices::recordings_not_removed(const std::vector<std::filesystem::path>& left) {
  // Without this return, a start with nothing left over would still store a warning, with an empty
  // detail.
  if (left.empty()) return;
  std::string detail;
  for (const auto& path : left) detail += (detail.empty() ? "" : ", ") + path.string();
  store_.store_notice({notices::NoticeCode::RecordingNotDeleted, notices::NoticeLevel::Warning,
                       notices::NoticeSource::History, detail});
}

void StartupNotices::settings_repaired(const std::vector<std::string>& names,
                                       const std::optional<std::filesystem::path>& kept) {
  std::string detail;
  for (const auto& name : names) detail += (detail.empty() ? "" : ", ") + name;
  // Names "a" and "b" with a copy at /d/s.json give "a, b (/d/s.json)".
  if (kept) detail += " (" + kept->string() + ")";
  store_.store_notice({notices::NoticeCode::SettingsRepaired, notices::NoticeLevel::Warning,
                       notices::NoticeSource::Settings, detail});
}

void StartupNotices::main_page_listening(std::string_view event) {
  // The event name is tested first, so listening for another event does not use up the single
  // announcement. The exchange lets just one of several concurrent callers through, and the flag
  // stays set even if no notice was active.
  if (event != notices::kNoticesChangedEvent || announced_.exchange(true)) return;
  for (const auto& notice : store_.raise_active_again())
    log::info(kLogTarget, "Showing the start-up notice {} in the main window", notices::notice_code_name(notice.code));
}

}  // namespace vumo::app
