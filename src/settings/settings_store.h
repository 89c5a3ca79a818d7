// The settings store: the only way into the persistent configuration.
//
//   AppSettings s = vumo::settings::get_settings();        // a fresh copy
//   auto updated = vumo::settings::update_settings([](AppSettings& s) { s.theme = Theme::Dark; });
//   if (!updated) ...;                                       // the write failed; updated.error() says why
//
// The record lives as one JSON object under the key "settings" of
// "settings_store.json" in the application data folder (the portable data
// folder in portable mode). Every `get_settings` loads and checks the whole
// record: a record that no longer reads is salvaged key by key, records of
// older versions are migrated, missing default bindings are merged in and the
// built-in post-processing providers are brought up to date; whatever it
// changes it writes back, so the next reader finds the repaired record.
//
// Threading: any thread may call any function here. One process-wide lock is
// held across every load-change-write: `update_settings` loads, changes and
// writes under it, and `get_settings` holds it while it repairs and writes
// back, so two concurrent updates of different keys both survive.
// `update_settings` and `write_settings` write the file before they return
// and report a failed write; `get_settings`'s own write-back is saved by the
// store's automatic save.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/store/store.h"
#include "settings/settings_environment.h"
#include "settings/settings_types.h"

namespace vumo::settings {

inline constexpr const char* kStoreFileName = "settings_store.json";

// What a load repaired: a stored record that could not be read whole.
struct SettingsRepair {
  // A copy of the store file as it was before the repaired record replaced it.
  std::optional<std::filesystem::path> kept;
  // The stored keys whose value could not be read and took their default;
  // empty when the record as a whole could not be read (every setting did).
  std::vector<std::string> fallen_back;
};

class SettingsStore {
 public:
  // Where the store file is, worked out when the store is first opened; an
  // error text when it cannot be worked out.
  using PathResolver = std::function<std::expected<std::filesystem::path, std::string>()>;

  SettingsStore(store::StoreRegistry& stores, PathResolver store_path, SettingsEnvironment& env);

  // Opens the store file, which every later call then uses; the error says
  // why the path cannot be worked out or the file cannot be opened. The
  // composition root opens the process store before anything reads it, so
  // a store that cannot be opened stops start-up instead of surfacing later.
  std::expected<void, std::string> open();

  // A complete record, repaired and migrated as described above. When the
  // store cannot be opened, the error is logged ("Failed to initialize
  // store: ...") and the fresh-install record is returned without being
  // stored.
  AppSettings get_settings();

  // Replaces the stored record with `settings` and writes the file. The
  // error is the write's, or "Failed to initialize store: ..." when the
  // store cannot be opened (as for `update_settings`).
  std::expected<void, std::string> write_settings(AppSettings settings);

  // Loads the record, applies `change` and writes it, all under the lock.
  // Returns the record as written, or the write's error.
  std::expected<AppSettings, std::string> update_settings(const std::function<void(AppSettings&)>& change);

  // The store file that could not be read as JSON and was kept aside
  // ("settings_store.json.<UTC time>.corrupt") when the store was opened, so
  // every setting started again from its default; none when the file read.
  std::optional<std::filesystem::path> unreadable_file_kept();

  // The first repair a load of this process made, if any.
  std::optional<SettingsRepair> repair_report();

  // The keys whose stored value could not be read and whose default has
  // stood since: remembered in the store file until `clear_fallback`, which
  // the one place that sets the key again calls.
  std::set<std::string> fallback_keys();
  std::expected<void, std::string> clear_fallback(std::string_view key);

  // `get_settings`, then the debug record "Loaded settings: ..." (API keys
  // masked) when debug records are admitted; the text is not built otherwise.
  AppSettings load_and_log_settings();

 private:
  std::expected<std::shared_ptr<store::Store>, std::string> open_store();
  AppSettings load_locked(store::Store& store);
  static std::set<std::string> stored_fallbacks(store::Store& store);

  store::StoreRegistry& stores_;
  PathResolver store_path_;
  SettingsEnvironment& env_;
  std::mutex open_mutex_;
  std::shared_ptr<store::Store> store_;  // once opened
  std::mutex mutex_;
  std::optional<SettingsRepair> repair_;  // under mutex_
};

// The store path of the process: "settings_store.json" in the portable data
// folder, or in the application data folder.
std::expected<std::filesystem::path, std::string> settings_store_path();

// The process's settings store.
SettingsStore& process_settings_store();

AppSettings get_settings();
std::expected<void, std::string> write_settings(AppSettings settings);
std::expected<AppSettings, std::string> update_settings(const std::function<void(AppSettings&)>& change);

// The process store's `load_and_log_settings`; used by shortcut initialisation.
AppSettings load_and_log_settings();

}  // namespace vumo::settings
