/*
 * Loads, repairs and saves the settings record, which lives under one key of a JSON store. Methods
 * that touch the record first get the store from open_store, which opens it once under its own
 * mutex, and then hold mutex_ while they work on it. Loading runs through load_locked, which
 * creates the record on first run, salvages one that does not read, migrates it and fills in
 * missing defaults. Keys that lost their value are remembered under a second key until cleared.
 * The free functions forward to one process-wide instance.
 */
#include "settings/settings_store.h"

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

#include "app_env/app_data_dir.h"
#include "app_env/portable_mode.h"
#include "base/file/file.h"
#include "base/log/log.h"
#include "settings/defaults.h"
#include "settings/log_target.h"
#include "settings/migrations.h"
#include "settings/settings_json.h"

namespace vumo::settings {
namespace {

using JsonValue = nlohmann::json;
constexpr const char* kSettingsKey = "settings";
// Beside the record in the same file: the keys whose stored value could not
// be read and whose default has stood since (a JSON array of names).
constexpr const char* kFallbacksKey = "settings_fallbacks";

// The record is complete and usable either way; dropped tells which of its values are defaults
// standing in for stored ones.
struct Salvaged {
  AppSettings record;
  std::vector<std::string> dropped;  // every key, when the record could not be reassembled
};

// Expects an object, because key() throws on an iterator of another JSON type.
std::vector<std::string> keys_of(const JsonValue& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A stored object that no longer reads: each stored key is tried in turn on
// top of the fresh-install record and kept only when the whole record still
// reads with it.
Salvaged salvage(const JsonValue& stored, SettingsEnvironment& env) {
  // Starting from a full valid record means a failed trial can be blamed on the key just placed.
  // It also means keys absent from the stored object get fresh-install values here, not the
  // missing-key values of a normal read.
  const JsonValue defaults = settings_to_json_value(get_default_settings(env));
  JsonValue merged = defaults;
  std::vector<std::string> dropped;
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    const std::string& key = it.key();
    std::optional<JsonValue> before;
    // Remembers what the trial overwrites. On failure a key with a default gets it back, and one
    // without is erased, so merged reads again before the next key is tried.
    if (auto found = merged.find(key); found != merged.end()) before = *found;
    merged[key] = it.value();
    // With {"hold_threshold_ms": -1, "theme": "dark"} the first trial fails and is undone, the
    // second reads and stays, and dropped ends up holding just hold_threshold_ms.
    if (settings_from_json_value(merged, env)) continue;
    log::warn(kLogTarget, "Dropping invalid settings field '{}', keeping its default", key);
    dropped.push_back(key);
    if (before) merged[key] = std::move(*before);
    else merged.erase(key);
  }
  auto record = settings_from_json_value(merged, env);
  if (record) return {std::move(*record), std::move(dropped)};
  log::warn(kLogTarget, "Failed to reassemble salvaged settings ({}); falling back to defaults", record.error());
  // Nothing stored survives in this case, so every key is reported as dropped.
  return {get_default_settings(env), keys_of(defaults)};
}

}  // namespace

// The path is taken as a resolver and not called until the store is first opened.
SettingsStore::SettingsStore(store::StoreRegistry& stores, PathResolver store_path, SettingsEnvironment& env)
    : stores_(stores), store_path_(std::move(store_path)), env_(env) {}

// Lets a caller learn about an open failure early. The opened store stays cached; the record is
// not read yet.
std::expected<void, std::string> SettingsStore::open() {
  auto store = open_store();
  if (!store) return std::unexpected(store.error());
  return {};
}

// Failures are not cached, so the next call resolves the path and tries again. The lock is
// released on return, before callers take mutex_, so the two are not held together.
std::expected<std::shared_ptr<store::Store>, std::string> SettingsStore::open_store() {
  std::lock_guard lock(open_mutex_);
  if (store_) return store_;
  auto path = store_path_();
  if (!path) return std::unexpected(path.error());
  auto store = stores_.open(*path);
  if (!store) return std::unexpected(store.error());
  store_ = std::move(*store);
  return store_;
}

// The caller must hold mutex_. Changes are handed to the store with set, and save is not called
// here; update_settings does that after its own change.
AppSettings SettingsStore::load_locked(store::Store& store) {
  std::optional<JsonValue> stored = store.get(kSettingsKey);
  AppSettings settings;
  if (!stored) {
    // First run: the fresh-install record, stored as it is.
    settings = get_default_settings(env_);
    store.set(kSettingsKey, settings_to_json_value(settings));
  } else {
    bool needs_saving = false;
    auto read = settings_from_json_value(*stored, env_);
    // A record in the array form reads, but every value past its last one is
    // a default the file never held: those fell back as an unreadable value
    // does ("settings": [] is every setting).
    const std::vector<std::string> unsupplied = read ? keys_missing_from_array_form(*stored)
                                                     : std::vector<std::string>{};
    // A record can read and still need repair: [2] supplies the schema version and leaves 66 keys
    // unsupplied. An array with all 67 values counts as intact.
    if (read && unsupplied.empty()) {
      settings = std::move(*read);
    } else {
      needs_saving = true;
      if (read) {
        log::warn(kLogTarget, "Stored settings are an array of {} values; the other {} settings took their defaults",
                  stored->size(), unsupplied.size());
      } else {
        log::warn(kLogTarget, "Failed to parse stored settings ({}); salvaging valid fields", read.error());
      }
      // Before the repaired record replaces it, the file as it was is kept.
      auto kept = file::keep_copy(store.path());
      // A failed copy does not stop the repair; the report then simply carries no kept path.
      if (!kept) log::warn(kLogTarget, "Failed to keep a copy of the settings file: {}", kept.error().text());
      SettingsRepair repair;
      if (kept) repair.kept = *kept;
      std::vector<std::string> fell_back;
      if (read) {
        settings = std::move(*read);
        fell_back = unsupplied;
        // Some values read: name those that did not. None did: the record
        // as a whole could not be read.
        if (!stored->empty()) repair.fallen_back = fell_back;
      } else if (stored->is_object()) {
        // Salvaging works key by key, so only an object can go this way.
        Salvaged salvaged = salvage(*stored, env_);
        settings = std::move(salvaged.record);
        fell_back = std::move(salvaged.dropped);
        repair.fallen_back = fell_back;
      } else {
        // An array with one bad value or one value too many also ends here. None of its values are
        // kept, and all 67 keys count as fallen back.
        log::warn(kLogTarget, "Stored settings are not a JSON object; falling back to defaults");
        settings = get_default_settings(env_);
        fell_back = keys_of(settings_to_json_value(settings));
      }
      // Every key that fell back is remembered until the user sets it again,
      // so that no default standing in for an unreadable value deletes data.
      std::set<std::string> remembered = stored_fallbacks(store);
      remembered.insert(fell_back.begin(), fell_back.end());
      store.set(kFallbacksKey, JsonValue(remembered));
      // The first repair stays the reported one; a later repair through this object does not
      // replace it.
      if (!repair_) repair_ = std::move(repair);
    }
    // The migrations get the JSON as it was stored alongside the record, so even after a repair
    // they can look at the original values.
    if (apply_settings_migrations(settings, &*stored, env_)) needs_saving = true;
    for (auto& [id, binding] : default_bindings()) {
      // A binding the record already has is left alone, whatever it holds; only missing ids are
      // filled in.
      if (settings.bindings.contains(id)) continue;
      settings.bindings.emplace(id, std::move(binding));
      needs_saving = true;
    }
    if (needs_saving) store.set(kSettingsKey, settings_to_json_value(settings));
  }
  // Runs on the first-run path as well, and after the write above, so one load may set the record
  // twice.
  if (ensure_post_process_providers(settings)) store.set(kSettingsKey, settings_to_json_value(settings));
  return settings;
}

// Tolerant by design: a missing list or one that is not an array gives an empty set, and entries
// that are not strings are skipped, so a damaged list cannot block loading. Callers hold mutex_.
std::set<std::string> SettingsStore::stored_fallbacks(store::Store& store) {
  std::set<std::string> keys;
  auto stored = store.get(kFallbacksKey);
  if (!stored || !stored->is_array()) return keys;
  for (const auto& key : *stored)
    if (key.is_string()) keys.insert(key.get<std::string>());
  return keys;
}

// A store that does not open gives the same empty set as a store with nothing remembered.
std::set<std::string> SettingsStore::fallback_keys() {
  auto store = open_store();
  if (!store) return {};
  std::lock_guard lock(mutex_);
  return stored_fallbacks(**store);
}

std::expected<void, std::string> SettingsStore::clear_fallback(std::string_view key) {
  auto store = open_store();
  if (!store) return std::unexpected("Failed to initialize store: " + store.error());
  std::lock_guard lock(mutex_);
  std::set<std::string> keys = stored_fallbacks(**store);
  // A key that was not remembered is a success and skips the save. Removing the last name erases
  // the whole entry instead of leaving an empty array.
  if (keys.erase(std::string(key)) == 0) return {};
  if (keys.empty()) {
    (*store)->erase(kFallbacksKey);
  } else {
    (*store)->set(kFallbacksKey, JsonValue(keys));
  }
  return (*store)->save();
}

// Neither opens the store nor loads the record, so it stays empty until some load has had to
// repair something.
std::optional<SettingsRepair> SettingsStore::repair_report() {
  std::lock_guard lock(mutex_);
  return repair_;
}

// Asks the store itself, which is separate from the copy load_locked makes when the record needs
// repair. A failed open reads as no file kept.
std::optional<std::filesystem::path> SettingsStore::unreadable_file_kept() {
  auto store = open_store();
  if (!store) return std::nullopt;
  return (*store)->kept_aside();
}

// Always yields a record. When the store does not open, the defaults are returned without being
// stored, and the next call tries to open it again.
AppSettings SettingsStore::get_settings() {
  auto store = open_store();
  if (!store) {
    log::error(kLogTarget, "Failed to initialize store: {}", store.error());
    return get_default_settings(env_);
  }
  std::lock_guard lock(mutex_);
  return load_locked(**store);
}

// Replaces the whole record without loading the current one, so changes made since the caller read
// its copy are overwritten. For changing single members, update_settings loads and writes under
// one lock.
std::expected<void, std::string> SettingsStore::write_settings(AppSettings settings) {
  auto store = open_store();
  if (!store) return std::unexpected("Failed to initialize store: " + store.error());
  std::lock_guard lock(mutex_);
  (*store)->set(kSettingsKey, settings_to_json_value(settings));
  return (*store)->save();
}

std::expected<AppSettings, std::string> SettingsStore::update_settings(
    const std::function<void(AppSettings&)>& change) {
  auto store = open_store();
  if (!store) return std::unexpected("Failed to initialize store: " + store.error());
  std::lock_guard lock(mutex_);
  AppSettings settings = load_locked(**store);
  // Runs while mutex_ is held, so other loads and writes wait until the callback returns.
  change(settings);
  (*store)->set(kSettingsKey, settings_to_json_value(settings));
  // The changed record has already been set on the store when a save fails; the caller gets the
  // error instead of the record.
  if (auto saved = (*store)->save(); !saved) return std::unexpected(saved.error());
  return settings;
}

// A portable data directory wins; the regular one is resolved only when there is none.
std::expected<std::filesystem::path, std::string> settings_store_path() {
  if (auto portable = app::portable_data_dir()) return *portable / kStoreFileName;
  auto dir = app::resolve_app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kStoreFileName;
}

// Created on first use, which the language makes thread-safe for a local static, and never
// deleted, so it remains valid for code that runs during process exit.
SettingsStore& process_settings_store() {
  static SettingsStore* store =
      new SettingsStore(store::process_stores(), settings_store_path, process_settings_environment());
  return *store;
}

AppSettings get_settings() { return process_settings_store().get_settings(); }

std::expected<void, std::string> write_settings(AppSettings settings) {
  return process_settings_store().write_settings(std::move(settings));
}

std::expected<AppSettings, std::string> update_settings(const std::function<void(AppSettings&)>& change) {
  return process_settings_store().update_settings(change);
}

AppSettings SettingsStore::load_and_log_settings() {
  AppSettings settings = get_settings();
  // Checking the level first avoids building the text of the whole record when it would not be
  // logged. fmt_debug masks the API keys that are set.
  if (log::enabled(log::Level::Debug, kLogTarget)) log::debug(kLogTarget, "Loaded settings: {}", settings.fmt_debug());
  return settings;
}

AppSettings load_and_log_settings() { return process_settings_store().load_and_log_settings(); }

}  // namespace vumo::settings
