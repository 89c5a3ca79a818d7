/*
 * Keeps JSON objects in memory and writes them to disk shortly after they change. A change goes in
 * under the data lock, marks the store dirty and arms the timer. When the timer fires, its
 * callback runs the same save that callers use, which turns the state into text under the data
 * lock and replaces the file with that lock released. Locks are taken in the order save, data,
 * timer, and the thread timer calls back with its own lock free. A registry shares one store per
 * normalized path and flushes them when it is destroyed or, for the process-wide one, at exit.
 */
#include "platform/shell/store/store.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stop_token>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file/file.h"
#include "base/log/log.h"
#include "base/sync/thread.h"

namespace vumo::store {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "vumo_shell::store";

std::string errno_text(int err) { return std::strerror(err); }

// The deadline is the state shared with the thread: arming and disarming change it under the mutex
// and wake the thread, which then looks at it afresh.
class ThreadSaveTimer final : public SaveTimer {
 public:
  explicit ThreadSaveTimer(std::function<void()> fire) : fire_(std::move(fire)) {
    thread_ = spawn_named("store-autosave", [this](std::stop_token stop) { run(stop); });
  }
  ~ThreadSaveTimer() override {
    // A callback already running finishes before the join returns, so the store it uses must
    // outlive this destructor.
    thread_.request_stop();
    thread_.join();
  }

  void arm(std::chrono::milliseconds delay) override {
    std::lock_guard lock(mutex_);
    // Overwriting the deadline postpones a pending call: with a 100 ms delay, changes at 0 and 40
    // ms move it from 100 to 140 ms, and one call covers both.
    deadline_ = std::chrono::steady_clock::now() + delay;
    wake_.notify_all();
  }

  void disarm() override {
    std::lock_guard lock(mutex_);
    deadline_.reset();
    wake_.notify_all();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (!deadline_) {
        wake_.wait(lock, stop, [this] { return deadline_.has_value(); });
        continue;
      }
      // A copy, because the wait releases the mutex and the deadline can change meanwhile;
      // comparing the two tells a moved deadline from one that has passed.
      const auto due = *deadline_;
      // Woken early when the deadline moves (re-armed, disarmed) or on stop.
      if (wake_.wait_until(lock, stop, due, [&] { return deadline_ != due; })) continue;
      // A stop ends the wait with the predicate still false, just as a timeout does; without this
      // check, destroying the timer would fire a pending call early.
      if (stop.stop_requested()) break;
      // Cleared before the call, so an arm made while the callback runs sets a new deadline that
      // survives it.
      deadline_.reset();
      // The callback saves the store, which disarms this timer and so takes this mutex; holding it
      // here would deadlock.
      lock.unlock();
      fire_();
      lock.lock();
    }
  }

  std::function<void()> fire_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::jthread thread_;
};

// Deeper than anything the application stores; the same bound as the
// strict JSON reader's.
constexpr int kMaxNestingDepth = 128;

}  // namespace

std::unique_ptr<SaveTimer> make_thread_save_timer(std::function<void()> fire) {
  return std::make_unique<ThreadSaveTimer>(std::move(fire));
}

std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view text,
                                                       const std::function<void(const fs::path&)>& before_rename) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (auto made = file::create_private_folders(dir); !made)
    return std::unexpected(
        fmt::format("cannot create folder {}: {}", made.error().path.string(), errno_text(made.error().code)));

  auto replaced = file::replace_file(path, text, 0600, before_rename);
  if (replaced) return {};
  const file::Error& e = replaced.error();
  // This failure concerns the folder, so the message names it; the later steps name the target
  // file instead.
  if (e.operation == file::Operation::CreateTemporary)
    return std::unexpected(fmt::format("cannot create a file in {}: {}", dir.string(), errno_text(e.code)));
  std::string_view what = "cannot replace";
  switch (e.operation) {
    case file::Operation::SetMode: what = "cannot set the mode of"; break;
    case file::Operation::Write: what = "cannot write"; break;
    case file::Operation::Sync: what = "cannot flush"; break;
    case file::Operation::Close: what = "cannot close"; break;
    default: break;
  }
  return std::unexpected(fmt::format("{} {}: {}", what, path.string(), errno_text(e.code)));
}

// Defined here so that the header needs just the forward declaration of the JSON type. The value
// must stay a JSON object, since lookups and inserts by key depend on it.
struct Store::Entries {
  nlohmann::json object = nlohmann::json::object();
};

Store::Store(fs::path path, const StoreOptions& options)
    : path_(std::move(path)),
      before_rename_(options.before_rename),
      autosave_delay_(options.autosave_delay),
      entries_(std::make_unique<Entries>()) {
  auto fire = [this] {
    if (auto saved = save(); !saved) log::error(kLogTarget, "Automatic save failed: {}", saved.error());
  };
  // Made last, when the other members are ready, because the thread timer starts its thread at
  // once and the callback uses this store.
  timer_ = options.timer_factory ? options.timer_factory(fire) : make_thread_save_timer(fire);
}

Store::~Store() {
  // Stop the timer first: its callback uses this store.
  timer_.reset();
}

void Store::load() {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling symbolic link counts as an existing
  // file and is handled as unreadable below.
  if (!fs::exists(fs::symlink_status(path_, ec))) return;
  std::string problem;
  auto text = file::read_whole_file(path_);
  if (!text) {
    problem = text.error().not_regular() ? "not a regular file" : "cannot read it";
  } else {
    // Nesting deeper than any store ever writes is refused while parsing:
    // copying or comparing such a value would recurse once per level and
    // overflow the stack, at every start, until the file was removed.
    bool too_deep = false;
    nlohmann::json parsed = nlohmann::json::parse(
        *text,
        [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
          if (depth > kMaxNestingDepth) too_deep = true;
          return !too_deep;
        },
        false);
    // Tested first, because refusing parse events can also leave the result discarded, which would
    // be reported as invalid JSON.
    if (too_deep) problem = "nested too deeply";
    else if (parsed.is_discarded()) problem = "not valid JSON";
    else if (!parsed.is_object()) problem = "not a JSON object";
    else {
      std::lock_guard lock(data_mutex_);
      // The store stays clean here, as memory now matches the file and there is nothing to save.
      entries_->object = std::move(parsed);
      return;
    }
  }
  auto kept = file::keep_aside(path_);
  if (kept) {
    log::warn(kLogTarget, "Store file {} is unreadable ({}); kept it as {} and starting empty", path_.string(),
              problem, kept->string());
    std::lock_guard lock(data_mutex_);
    kept_aside_ = *kept;
  } else {
    log::warn(kLogTarget, "Store file {} is unreadable ({}) and could not be kept aside ({}); starting empty",
              path_.string(), problem, errno_text(kept.error().code));
  }
}

std::optional<fs::path> Store::kept_aside() const {
  std::lock_guard lock(data_mutex_);
  return kept_aside_;
}

std::optional<nlohmann::json> Store::get(std::string_view key) const {
  std::lock_guard lock(data_mutex_);
  auto it = entries_->object.find(key);
  if (it == entries_->object.end()) return std::nullopt;
  return *it;
}

void Store::set(std::string key, nlohmann::json value) {
  {
    std::lock_guard lock(data_mutex_);
    entries_->object[std::move(key)] = std::move(value);
    dirty_ = true;
  }
  // Armed after the change is in place: armed earlier, the callback could run first, find nothing
  // dirty and leave the change without a pending save. If another save slips in between, the extra
  // callback returns without writing.
  timer_->arm(autosave_delay_);
}

bool Store::erase(std::string_view key) {
  {
    std::lock_guard lock(data_mutex_);
    auto it = entries_->object.find(key);
    // An absent key leaves the store clean and the timer alone, so no needless write follows.
    if (it == entries_->object.end()) return false;
    entries_->object.erase(it);
    dirty_ = true;
  }
  timer_->arm(autosave_delay_);
  return true;
}

// Turns false as soon as a save has taken its snapshot, before the file is written, and true again
// if that write fails.
bool Store::dirty() const {
  std::lock_guard lock(data_mutex_);
  return dirty_;
}

std::expected<void, std::string> Store::save(bool force) {
  // One save at a time, each writing the newest snapshot, so the file never
  // goes back to an older state.
  std::lock_guard save_lock(save_mutex_);
  std::string text;
  {
    std::lock_guard lock(data_mutex_);
    if (!dirty_ && !force) return {};
    // Bytes that are not UTF-8 are replaced rather than failing the save.
    text = entries_->object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // Cleared before the write, not after it, so a change made during the write marks the store
    // dirty again and is not lost.
    dirty_ = false;
    // Under the data lock: a change made after the snapshot arms the timer
    // again after this, so it is never left without a pending save.
    timer_->disarm();
  }
  // Only the save lock is held during disk I/O, so reads and changes go on meanwhile.
  auto written = write_file_atomically(path_, text, before_rename_);
  if (!written) {
    std::lock_guard lock(data_mutex_);
    dirty_ = true;
  }
  return written;
}

StoreRegistry::StoreRegistry(StoreOptions options) : options_(std::move(options)) {}

StoreRegistry::~StoreRegistry() { flush_all(); }

std::expected<std::shared_ptr<Store>, std::string> StoreRegistry::open(const fs::path& path) {
  fs::path full = path;
  if (full.is_relative()) {
    if (options_.base_dir.empty())
      return std::unexpected(fmt::format("relative store path {} without a base folder", path.string()));
    full = options_.base_dir / full;
  }
  // Normalizing makes different spellings one key: data/./s.json and data/s.json give the same
  // store.
  full = full.lexically_normal();
  // A path ending in a separator has no file name, and neither has /data/x/.. once normalized to
  // /data/.
  if (!full.has_filename()) return std::unexpected(fmt::format("store path {} names no file", path.string()));
  // Held through the load, so two threads opening one path at the same time cannot create two
  // stores that overwrite each other's file.
  std::lock_guard lock(mutex_);
  auto it = stores_.find(full);
  if (it != stores_.end()) return it->second;
  auto store = std::make_shared<Store>(full, options_);
  store->load();
  stores_.emplace(full, store);
  return store;
}

// Works on a copy of the map, so opens need not wait for the disk; the shared pointers keep the
// stores alive. A failed save is logged and the rest still run.
void StoreRegistry::flush_all() {
  std::map<fs::path, std::shared_ptr<Store>> stores;
  {
    std::lock_guard lock(mutex_);
    stores = stores_;
  }
  for (auto& [path, store] : stores)
    if (auto saved = store->save(); !saved) log::error(kLogTarget, "Saving {} failed: {}", path.string(), saved.error());
}

StoreRegistry& process_stores() {
  // Never destroyed: the exit hook below saves, and the autosave threads may
  // still run while static objects are torn down.
  static StoreRegistry* registry = [] {
    auto* r = new StoreRegistry();
    // Runs on a normal exit, that is std::exit or a return from main, but not on _exit or abort.
    std::atexit([] { process_stores().flush_all(); });
    return r;
  }();
  return *registry;
}

}  // namespace vumo::store
