/*
 * Holds the key combinations a hook filters on and settles, once per press, whether that press is
 * taken. Each change to the set or to the arming raises a generation under the mutex, and
 * `on_change_` runs after unlocking. `snapshot` hands out the state with its generation;
 * `mark_applied` reports a generation as applied and wakes `wait_applied`.
 */
#include <algorithm>

#include "pello-keys/listener.h"

namespace vumo::pello_keys {

// The first call fixes the answer: after `settle(true)`, `settle(false)` still returns true. The
// callback runs outside the lock, so it can call `answer()` without deadlocking.
bool PressDecision::Outcome::settle(bool take) {
  std::function<void()> notify;
  bool taken;
  {
    std::lock_guard lock(mutex_);
    if (!taken_) {
      taken_ = take;
      notify = on_answer_;
    }
    taken = *taken_;
  }
  if (notify) notify();
  return taken;
}

std::optional<bool> PressDecision::Outcome::answer() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

// Call with `mutex_` held; the caller copies `on_change_` and runs it after unlocking.
HookFilter::Generation HookFilter::changed() {
  return ++generation_;
}

HookFilter::Generation HookFilter::add(Entry entry, PressRole role) {
  std::function<void()> notify;
  Generation generation;
  {
    std::lock_guard lock(mutex_);
    if (std::find(entries_.begin(), entries_.end(), entry) == entries_.end()) {
      if (role == PressRole::DecidedPerPress) {
        decided_.push_back(entry);
        unarmed_ = Unarmed::Taken;
      }
      if (role == PressRole::ArmsDecisions) arming_.push_back(entry);
      // Moved last, because the role lists above take copies of the entry.
      entries_.push_back(std::move(entry));
      changed();
    }
    generation = generation_;
    notify = on_change_;
  }
  if (notify) notify();
  return generation;
}

HookFilter::Generation HookFilter::remove(const Entry& entry) {
  std::function<void()> notify;
  Generation generation;
  {
    std::lock_guard lock(mutex_);
    if (auto it = std::find(entries_.begin(), entries_.end(), entry); it != entries_.end()) {
      entries_.erase(it);
      std::erase(decided_, entry);
      std::erase(arming_, entry);
      changed();
    }
    generation = generation_;
    notify = on_change_;
  }
  if (notify) notify();
  return generation;
}

bool HookFilter::matches(Modifiers state, std::optional<Key> key) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.second == key && modifiers_match(e.first, state); });
}

bool HookFilter::arms(Modifiers state, std::optional<Key> key) const {
  std::lock_guard lock(mutex_);
  return std::any_of(arming_.begin(), arming_.end(),
                     [&](const Entry& e) { return e.second == key && modifiers_match(e.first, state); });
}

HookFilter::Arming HookFilter::arm() {
  std::function<void()> notify;
  Arming arming;
  {
    std::lock_guard lock(mutex_);
    // The number is raised before use, and 0 is kept to mean not armed.
    arming = armed_ = ++last_arming_;
    changed();
    notify = on_change_;
  }
  if (notify) notify();
  return arming;
}

void HookFilter::disarm(Arming arming, Unarmed next) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    // A stale number ends nothing: if `arm()` gave 7 and then 8, `disarm(7, ...)` returns here and
    // arming 8 stays.
    if (arming == 0 || armed_ != arming) return;
    armed_ = 0;
    unarmed_ = next;
    changed();
    notify = on_change_;
  }
  if (notify) notify();
}

bool HookFilter::wait_applied(Generation generation, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  // Detaching also ends the wait; the result is still false unless the generation was reached.
  applied_changed_.wait_until(lock, deadline, [&] { return applied_ >= generation || !attached_; });
  return applied_ >= generation;
}

HookFilter::Snapshot HookFilter::snapshot() const {
  std::lock_guard lock(mutex_);
  return {entries_, decided_, armed_ != 0, unarmed_, generation_};
}

HookFilter::Generation HookFilter::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

bool HookFilter::refused(const Entry& entry) const {
  std::lock_guard lock(mutex_);
  return std::find(refused_.begin(), refused_.end(), entry) != refused_.end();
}

void HookFilter::mark_applied(Generation generation, std::vector<Entry> refused) {
  {
    std::lock_guard lock(mutex_);
    // A late report must not undo a newer one: with `applied_` at 5, a report for 4 changes
    // neither field.
    if (generation >= applied_) refused_ = std::move(refused);
    applied_ = std::max(applied_, generation);
  }
  applied_changed_.notify_all();
}

void HookFilter::set_on_change(std::function<void()> on_change) {
  std::lock_guard lock(mutex_);
  on_change_ = std::move(on_change);
  attached_ = true;
}

void HookFilter::detach() {
  {
    std::lock_guard lock(mutex_);
    on_change_ = nullptr;
    attached_ = false;
  }
  // Without this, waiters would sleep on to their deadline after a detach.
  applied_changed_.notify_all();
}

}  // namespace vumo::pello_keys
