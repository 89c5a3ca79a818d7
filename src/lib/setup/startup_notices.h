// Notices of the stretch before the main window's page listens: what
// start-up had to repair (a settings file or a history database that could
// not be read, kept aside, and started afresh), and whatever else is stored
// meanwhile (a microphone that cannot open, a shortcut another program
// holds, a model that fails to load). Each is stored as soon as it is known
// (so the tray and a page that asks see it), but the page toasts only a
// notice announced as raised while it listens: when it starts listening for
// "notices-changed", every notice still active is raised once more, so that
// it pops up there although it came before the page had loaded. One that was
// dismissed, cleared or replaced meanwhile is not.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notices/notices.h"

namespace vumo::app {

// The notice for a "history.db" kept aside and replaced: a new history, or
// the same one repaired when nothing was lost.
notices::Notice history_replaced_notice(const std::filesystem::path& kept, bool nothing_lost);

class StartupNotices {
 public:
  // `store` must outlive this object.
  explicit StartupNotices(notices::NoticeStore& store) : store_(store) {}

  // The settings file could not be read; `kept` is its copy.
  void settings_file_kept(const std::filesystem::path& kept);
  // The last run's end left `notice` for this start
  // (`take_notice_left_at_end`).
  void left_at_last_end(notices::Notice notice);
  // "history.db" could not be read; `kept` is its copy. `nothing_lost`:
  // every row it held was carried into the new one.
  void history_file_kept(const std::filesystem::path& kept, bool nothing_lost);
  // Recordings of deleted History entries that could not be removed.
  void recordings_not_removed(const std::vector<std::filesystem::path>& left);
  // Some stored settings could not be read and took their defaults:
  // `names` are their keys, `kept` a copy of the file as it was.
  void settings_repaired(const std::vector<std::string>& names, const std::optional<std::filesystem::path>& kept);

  // A page of the main window listens for `event`: the first listener of
  // "notices-changed" gets every notice still active, whoever stored it. Only
  // the first: a notice stored later was raised while the page listened, and
  // a reloaded page does not pop up again what the user has already seen.
  void main_page_listening(std::string_view event);

 private:
  notices::NoticeStore& store_;
  std::atomic<bool> announced_ = false;
};

}  // namespace vumo::app
