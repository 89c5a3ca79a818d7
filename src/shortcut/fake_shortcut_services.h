// In-memory stand-ins for what the shortcut layer uses of the application,
// for tests: settings, the coordinator, the pello-keys hotkey manager and
// listener, and the asynchronous runtime (tasks are kept until the test
// runs them, in any order it likes).
#pragma once

#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "settings/defaults.h"
#include "shortcut/app.h"

namespace vumo::shortcut {

class FakeSettings {
 public:
  FakeSettings() { settings_.bindings = settings::default_bindings(); }

  settings::AppSettings get() {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  std::expected<void, std::string> write(settings::AppSettings s) {
    std::lock_guard lock(mutex_);
    ++writes_;
    if (fail_writes_) return std::unexpected(std::string("disk full"));
    settings_ = std::move(s);
    return {};
  }
  void change(const std::function<void(settings::AppSettings&)>& fn) {
    std::lock_guard lock(mutex_);
    fn(settings_);
  }
  int writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  void fail_writes(bool fail) {
    std::lock_guard lock(mutex_);
    fail_writes_ = fail;
  }

 private:
  std::mutex mutex_;
  settings::AppSettings settings_;
  int writes_ = 0;
  bool fail_writes_ = false;
};

class FakeCoordinator final : public DictationInputSink {
 public:
  void send_input(DictationInput input) override {
    std::lock_guard lock(mutex_);
    note(input);
    inputs_.push_back(std::move(input));
    changed_.notify_all();
  }
  std::vector<DictationInput> inputs() {
    std::lock_guard lock(mutex_);
    return inputs_;
  }
  // Waits (5 s at most) until `n` inputs arrived; returns them.
  std::vector<DictationInput> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return inputs_.size() >= n; });
    return inputs_;
  }

  // The release wait it asks of the keyboard (none by default), and the
  // reports of how far the keys were read, each as "read <until>" among
  // the inputs' "press <time>" and "release <time>", in order.
  std::chrono::milliseconds wait{0};
  std::chrono::milliseconds release_wait() const override { return wait; }
  // What a press of the cancel key finds: a recording open to it or not
  // (true unless set); each ask is noted as "cancel key" in the order.
  std::atomic<bool> cancel_key_open{true};
  void cancel_key(std::function<void(bool)> decide) override {
    {
      std::lock_guard lock(mutex_);
      order_.push_back("cancel key");
    }
    decide(cancel_key_open.load());
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }
  void keys_read(std::uint32_t until, std::uint64_t reading) override {
    std::lock_guard lock(mutex_);
    reads_.push_back(until);
    order_.push_back("read " + std::to_string(until) + (reading ? " #" + std::to_string(reading) : ""));
    changed_.notify_all();
  }
  // Waits (5 s at most) until a report of `until` or later came; returns
  // everything in order.
  std::vector<std::string> wait_for_read(std::uint32_t until) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return !reads_.empty() && reads_.back() >= until; });
    return order_;
  }

 private:
  void note(const DictationInput& input) {
    order_.push_back((input.is_pressed ? "press " : "release ") + std::to_string(input.key_time.value_or(0)));
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DictationInput> inputs_;
  std::vector<std::uint32_t> reads_;
  std::vector<std::string> order_;
};

// A hotkey registry in memory. `fire` queues an event for the hotkey
// registered for `text`, as the dispatch thread would on a key press.
class FakeHotkeyRegistry final : public HotkeyRegistry {
 public:
  struct Shared {
    std::mutex mutex;
    std::map<pello_keys::HotkeyId, pello_keys::Hotkey> hotkeys;
    std::deque<pello_keys::HotkeyEvent> events;
    std::uint32_t next = 0;
    std::function<void()> notify;
    // Combinations another program holds: their registration is refused.
    std::vector<pello_keys::Hotkey> held_elsewhere;
    // The server times up to which the clock was asked to be read, and how
    // far it has been read (`read`).
    std::vector<std::uint32_t> clock_requests;
    std::optional<std::uint32_t> read_until;
    // The readings asked for by the present reader, and the number of the
    // one `read_until` comes from.
    std::uint64_t readings_asked = 0;
    std::uint64_t reading = 0;
    // The role each hotkey was registered with, and every disarming asked
    // for, in order.
    std::map<pello_keys::HotkeyId, pello_keys::PressRole> roles;
    std::vector<std::pair<pello_keys::HookFilter::Arming, pello_keys::Unarmed>> disarmed;
  };
  explicit FakeHotkeyRegistry(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::expected<pello_keys::HotkeyId, pello_keys::HotkeyError> register_hotkey(const pello_keys::Hotkey& hotkey,
                                                                             pello_keys::PressRole role) override {
    std::lock_guard lock(shared_->mutex);
    for (const auto& held : shared_->held_elsewhere)
      if (held == hotkey)
        return std::unexpected(pello_keys::HotkeyError{pello_keys::HotkeyError::Kind::HeldByAnotherProgram,
                                                       pello_keys::format_hotkey(hotkey), {}});
    for (const auto& [id, existing] : shared_->hotkeys)
      if (existing == hotkey)
        return std::unexpected(pello_keys::HotkeyError{pello_keys::HotkeyError::Kind::AlreadyRegistered,
                                                       pello_keys::format_hotkey(hotkey) + " (id: " +
                                                           pello_keys::debug_string(id) + ")",
                                                       {}});
    pello_keys::HotkeyId id{shared_->next++};
    shared_->hotkeys[id] = hotkey;
    shared_->roles[id] = role;
    return id;
  }
  std::expected<void, pello_keys::HotkeyError> unregister(pello_keys::HotkeyId id) override {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->hotkeys.erase(id))
      return std::unexpected(pello_keys::HotkeyError{pello_keys::HotkeyError::Kind::HotkeyNotFound, {}, id});
    return {};
  }
  std::optional<pello_keys::HotkeyEvent> try_recv() override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->events.empty()) return std::nullopt;
    auto e = shared_->events.front();
    shared_->events.pop_front();
    return e;
  }

  void set_event_notifier(std::function<void()> notify) override {
    std::lock_guard lock(shared_->mutex);
    shared_->notify = std::move(notify);
  }
  void read_clock_until(std::uint32_t server_time) override {
    std::lock_guard lock(shared_->mutex);
    shared_->clock_requests.push_back(server_time);
  }
  std::optional<std::uint32_t> read_until() override {
    std::lock_guard lock(shared_->mutex);
    return shared_->read_until;
  }
  std::function<std::optional<std::uint64_t>()> present_reader() override {
    return [shared = shared_]() -> std::optional<std::uint64_t> {
      std::lock_guard lock(shared->mutex);
      return ++shared->readings_asked;
    };
  }
  std::uint64_t last_reading() override {
    std::lock_guard lock(shared_->mutex);
    return shared_->reading;
  }
  std::function<void(pello_keys::HookFilter::Arming, pello_keys::Unarmed)> disarmer() override {
    return [shared = shared_](pello_keys::HookFilter::Arming arming, pello_keys::Unarmed next) {
      std::lock_guard lock(shared->mutex);
      shared->disarmed.emplace_back(arming, next);
    };
  }

  // The clock has been read up to `until` (by the reading numbered
  // `reading`, when one was asked for), as the dispatch thread notes it.
  static void read(Shared& shared, std::uint32_t until, std::optional<std::uint64_t> reading = std::nullopt) {
    std::function<void()> notify;
    {
      std::lock_guard lock(shared.mutex);
      shared.read_until = until;
      if (reading) shared.reading = *reading;
      notify = shared.notify;
    }
    if (notify) notify();
  }

  // `arming`: the arming the event names.
  static bool fire(Shared& shared, const std::string& text, pello_keys::HotkeyState state, std::uint32_t time = 0,
                   pello_keys::HookFilter::Arming arming = 0) {
    auto hotkey = pello_keys::parse_hotkey(text);
    std::function<void()> notify;
    {
      std::lock_guard lock(shared.mutex);
      auto it = std::find_if(shared.hotkeys.begin(), shared.hotkeys.end(),
                             [&](const auto& entry) { return hotkey && entry.second == *hotkey; });
      if (it == shared.hotkeys.end()) return false;
      shared.events.push_back({it->first, state, time, nullptr, arming});
      notify = shared.notify;
    }
    if (notify) notify();
    return true;
  }
  static std::vector<std::string> registered(Shared& shared) {
    std::lock_guard lock(shared.mutex);
    std::vector<std::string> out;
    for (const auto& [id, hotkey] : shared.hotkeys) out.push_back(pello_keys::format_hotkey(hotkey));
    return out;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class FakeKeySource final : public KeyEventSource {
 public:
  struct Shared {
    std::mutex mutex;
    std::deque<pello_keys::KeyEvent> events;
    int open = 0;  // sources alive
  };
  explicit FakeKeySource(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->open;
  }
  ~FakeKeySource() override {
    std::lock_guard lock(shared_->mutex);
    --shared_->open;
  }
  std::optional<pello_keys::KeyEvent> try_recv() override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->events.empty()) return std::nullopt;
    auto e = shared_->events.front();
    shared_->events.pop_front();
    return e;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class HeldTasks {
 public:
  void spawn(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Takes the held tasks, oldest first.
  std::vector<std::function<void()>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(tasks_, {});
  }
  void run_all() {
    for (auto& t : take()) t();
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
};

}  // namespace vumo::shortcut
