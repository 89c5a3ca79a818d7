// An in-memory global-shortcut service for tests: registrations are kept in
// a table, and `press`/`release` deliver events to the registered handler on
// the caller's thread.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/shell/plugins/global_shortcut/global_shortcut.h"

namespace vumo::shell {

class FakeGlobalShortcuts final : public GlobalShortcuts {
 public:
  bool is_registered(const Accelerator& accelerator) override {
    std::lock_guard lock(mutex_);
    return handlers_.count(accelerator.id) != 0;
  }

  std::expected<void, std::string> register_shortcut(const Accelerator& accelerator,
                                                     ShortcutHandler handler) override {
    std::lock_guard lock(mutex_);
    if (refuse_next_ || held_elsewhere_.count(accelerator.id)) {
      refuse_next_ = false;
      return std::unexpected(std::string(kHeldByAnotherProgram));
    }
    if (handlers_.count(accelerator.id))
      return std::unexpected(std::string("the key combination is already registered"));
    handlers_.emplace(accelerator.id, std::make_pair(accelerator, std::move(handler)));
    return {};
  }

  std::expected<void, std::string> unregister_shortcut(const Accelerator& accelerator) override {
    std::lock_guard lock(mutex_);
    if (handlers_.erase(accelerator.id) == 0)
      return std::unexpected(std::string("the key combination is not registered"));
    return {};
  }

  // The next registration fails as if another program held the keys.
  void refuse_next_registration() {
    std::lock_guard lock(mutex_);
    refuse_next_ = true;
  }

  // Another program holds the combination `text` until it lets go: every
  // registration of it is refused meanwhile.
  void hold_elsewhere(const std::string& text) {
    auto accelerator = parse_accelerator(text);
    std::lock_guard lock(mutex_);
    if (accelerator) held_elsewhere_.insert(accelerator->id);
  }
  void let_go_elsewhere(const std::string& text) {
    auto accelerator = parse_accelerator(text);
    std::lock_guard lock(mutex_);
    if (accelerator) held_elsewhere_.erase(accelerator->id);
  }

  // Texts of every registered combination, sorted.
  std::vector<std::string> registered() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, entry] : handlers_) out.push_back(accelerator_text(entry.first));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Delivers an event for the combination `text` at `time` (the X server's
  // clock, in ms); false when nothing is registered for it.
  bool press(const std::string& text, std::uint32_t time = 0) { return deliver(text, ShortcutState::Pressed, time); }
  bool release(const std::string& text, std::uint32_t time = 0) {
    return deliver(text, ShortcutState::Released, time);
  }

 private:
  bool deliver(const std::string& text, ShortcutState state, std::uint32_t time) {
    auto accelerator = parse_accelerator(text);
    if (!accelerator) return false;
    ShortcutHandler handler;
    Accelerator registered;
    {
      std::lock_guard lock(mutex_);
      auto it = handlers_.find(accelerator->id);
      if (it == handlers_.end()) return false;
      registered = it->second.first;
      handler = it->second.second;
    }
    handler(registered, state, time);
    return true;
  }

  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::pair<Accelerator, ShortcutHandler>> handlers_;
  bool refuse_next_ = false;
  std::set<std::uint64_t> held_elsewhere_;
};

}  // namespace vumo::shell
