// The key-value store plugin: one JSON file of top-level keys per path.
//
//   auto store = vumo::store::process_stores().open(dir / "settings_store.json");
//   if (!store) ...;                       // store.error() says why
//   std::optional<nlohmann::json> v = (*store)->get("settings");
//   (*store)->set("settings", value);      // saved 100 ms later by itself
//   (*store)->save();                      // or now, with the outcome
//
// Each path has one in-memory `Store`, shared by every `open` of that path in
// the registry; the file is read on the first open. A change arms the
// automatic save, which writes the whole file once no further change has come
// for the save delay (100 ms). A file is written atomically: a temporary file
// in the same folder (mode 0600), flushed to disk, then renamed over the old
// one, so a crash at any point leaves either the old or the new file. Folders
// the store creates get mode 0700. A file that exists but cannot be read as a
// JSON object is moved aside to "<name>.<UTC time>.corrupt" (with a warning)
// and the store starts empty, so the next save never destroys it.
//
// Threading: every call may be made from any thread; `get` and `set` are
// atomic with respect to each other. `save` may block on disk I/O. Automatic
// saves run on one named thread per store ("store-autosave").
// `process_stores()` saves every changed store when the process exits.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vumo::store {

// Runs the automatic save. `arm` asks for one call of the store's save
// callback `delay` from now, replacing a call still pending; `disarm` drops a
// pending call. A timer never runs two callbacks at once.
class SaveTimer {
 public:
  virtual ~SaveTimer() = default;
  virtual void arm(std::chrono::milliseconds delay) = 0;
  virtual void disarm() = 0;
};

using SaveTimerFactory = std::function<std::unique_ptr<SaveTimer>(std::function<void()> fire)>;

// The real timer: one named thread waiting on the steady clock.
std::unique_ptr<SaveTimer> make_thread_save_timer(std::function<void()> fire);

struct StoreOptions {
  std::chrono::milliseconds autosave_delay{100};
  // Makes each store's timer; the thread timer when empty.
  SaveTimerFactory timer_factory = nullptr;
  // Folder that relative paths are resolved in; relative paths are refused
  // when empty.
  std::filesystem::path base_dir = {};
  // Called after the temporary file is complete and before it is renamed into
  // place. For tests that interrupt a save.
  std::function<void(const std::filesystem::path& temporary)> before_rename = nullptr;
};

class Store {
 public:
  Store(std::filesystem::path path, const StoreOptions& options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A copy of the value under `key`, or nothing when the key is absent.
  std::optional<nlohmann::json> get(std::string_view key) const;

  // Replaces the value under `key` and arms the automatic save.
  void set(std::string key, nlohmann::json value);

  // Removes `key` (arming the automatic save); false when it was absent.
  bool erase(std::string_view key);

  // Writes the file now (if anything changed since the last save, or `force`)
  // and drops a pending automatic save. An error text when the file could not
  // be written; the changes then stay pending.
  std::expected<void, std::string> save(bool force = false);

  // Whether changes wait for a save.
  bool dirty() const;

  // Loads the file; called once by the registry when the store is created.
  void load();

  // Where `load` kept an unreadable file it found ("<name>.<UTC time>.corrupt"),
  // when it kept one.
  std::optional<std::filesystem::path> kept_aside() const;

 private:
  struct Entries;
  std::filesystem::path path_;
  std::function<void(const std::filesystem::path&)> before_rename_;
  std::chrono::milliseconds autosave_delay_;
  mutable std::mutex data_mutex_;
  std::unique_ptr<Entries> entries_;
  bool dirty_ = false;
  std::optional<std::filesystem::path> kept_aside_;
  std::mutex save_mutex_;
  std::unique_ptr<SaveTimer> timer_;
};

class StoreRegistry {
 public:
  explicit StoreRegistry(StoreOptions options = {});
  // Saves every changed store.
  ~StoreRegistry();
  StoreRegistry(const StoreRegistry&) = delete;
  StoreRegistry& operator=(const StoreRegistry&) = delete;

  // The store of `path` (an absolute path, or one relative to the base
  // folder), created and loaded on the first open.
  std::expected<std::shared_ptr<Store>, std::string> open(const std::filesystem::path& path);

  // Saves every changed store now; failures are logged.
  void flush_all();

 private:
  StoreOptions options_;
  std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<Store>> stores_;
};

// The process's registry; every changed store is saved at process exit.
StoreRegistry& process_stores();

// Writes `text` to `path` atomically: a temporary file beside it (mode 0600),
// flushed, then renamed into place, and the folder flushed. Missing folders
// are created with mode 0700. `before_rename` (optional) runs between the
// flush and the rename.
std::expected<void, std::string> write_file_atomically(
    const std::filesystem::path& path, std::string_view text,
    const std::function<void(const std::filesystem::path&)>& before_rename = {});

}  // namespace vumo::store
