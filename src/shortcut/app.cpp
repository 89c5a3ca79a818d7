/*
 * Adapts the pello-keys manager and listener to the layer's two interfaces and keeps the shortcut
 * layer's shared state. A refused registration reaches `note_held_shortcut`, which enters it in
 * `held_shortcuts_` and starts or wakes one retrying thread. That thread waits a period, copies
 * the table and tries the entries again against the current settings. `held_mutex_` guards the
 * table and the thread's handle, `state_mutex_` the pello-keys state; neither is held while a
 * service callback or a retried registration runs. Destruction ends the retrying thread before it
 * lets go of the pello-keys state.
 */
#include "shortcut/app.h"

#include "base/log/log.h"
#include "base/sync/thread.h"
#include "settings/settings_store.h"
#include "shortcut/handler.h"
#include "shortcut/pello_keys.h"
#include "shortcut/registration.h"

namespace vumo::shortcut {
namespace {

// Owns the started manager and forwards each call unchanged, so the manager lives exactly as long
// as this registry.
class HotkeyManagerRegistry final : public HotkeyRegistry {
 public:
  explicit HotkeyManagerRegistry(pello_keys::HotkeyManager manager) : manager_(std::move(manager)) {}
  std::expected<pello_keys::HotkeyId, pello_keys::HotkeyError> register_hotkey(const pello_keys::Hotkey& hotkey,
                                                                             pello_keys::PressRole role) override {
    return manager_.register_hotkey(hotkey, role);
  }
  std::expected<void, pello_keys::HotkeyError> unregister(pello_keys::HotkeyId id) override {
    return manager_.unregister(id);
  }
  std::optional<pello_keys::HotkeyEvent> try_recv() override { return manager_.try_recv(); }
  void set_event_notifier(std::function<void()> notify) override { manager_.set_event_notifier(std::move(notify)); }
  void read_clock_until(std::uint32_t server_time) override { manager_.read_clock_until(server_time); }
  std::optional<std::uint32_t> read_until() override { return manager_.read_until(); }
  std::function<std::optional<std::uint64_t>()> present_reader() override { return manager_.present_reader(); }
  std::uint64_t last_reading() override { return manager_.last_reading(); }
  std::function<void(pello_keys::HookFilter::Arming, pello_keys::Unarmed)> disarmer() override {
    return manager_.disarmer();
  }

 private:
  pello_keys::HotkeyManager manager_;
};

class ListenerSource final : public KeyEventSource {
 public:
  explicit ListenerSource(pello_keys::KeyboardListener listener) : listener_(std::move(listener)) {}
  std::optional<pello_keys::KeyEvent> try_recv() override { return listener_.try_recv(); }

 private:
  pello_keys::KeyboardListener listener_;
};

}  // namespace

std::expected<std::unique_ptr<HotkeyRegistry>, pello_keys::HotkeyError> start_pello_keys_hotkey_manager(
    std::shared_ptr<EchoLedger> own_keys) {
  // Only `own_keys` is set; the other options keep their defaults.
  pello_keys::ManagerOptions options;
  options.listener.own_keys = std::move(own_keys);
  auto manager = pello_keys::HotkeyManager::start(std::move(options));
  // A failed start hands its error on unchanged, so a caller never gets a null registry as a
  // success.
  if (!manager) return std::unexpected(manager.error());
  return std::make_unique<HotkeyManagerRegistry>(std::move(*manager));
}

std::expected<std::unique_ptr<KeyEventSource>, pello_keys::HotkeyError> start_pello_keys_listener(
    std::shared_ptr<EchoLedger> own_keys) {
  // No filter: the recording listener only observes, it swallows nothing.
  auto listener = pello_keys::KeyboardListener::start(nullptr, {.own_keys = std::move(own_keys)});
  if (!listener) return std::unexpected(listener.error());
  return std::make_unique<ListenerSource>(std::move(*listener));
}

void use_process_settings(ShortcutServices& services) {
  services.get_settings = [] { return settings::get_settings(); };
  services.write_settings = [](settings::AppSettings s) { return settings::write_settings(std::move(s)); };
}

ShortcutApp::ShortcutApp(ShortcutServices services) : services_(std::move(services)) {
  // Copied from the member, since the parameter has already been moved from. The two entries set
  // after it replace dictation actions of the same name.
  action_map_ = services_.dictation_actions;
  action_map_[std::string(kCancel)] = make_cancel_action(services_.cancel_recording_dictation);
  action_map_["test"] = make_test_action();
}

ShortcutApp::~ShortcutApp() {
  // The retrying thread may be registering through the manager thread:
  // it ends first.
  retry_stop_.cancel();
  std::jthread retry;
  {
    // The cancel above comes before this lock, and `note_held_shortcut` checks it under the same
    // mutex: a thread started earlier is found here, and none can start later.
    std::lock_guard lock(held_mutex_);
    retry = std::move(held_retry_);
  }
  // Joined with the mutex free, because the retrying thread takes `held_mutex_` itself and could
  // otherwise never finish. The handle is not joinable if no shortcut was ever held.
  if (retry.joinable()) retry.join();
  std::shared_ptr<PelloKeysState> state;
  {
    std::lock_guard lock(state_mutex_);
    // Moved out so that the state is released outside the lock; from here `pello_keys_state()`
    // returns null instead of blocking on the teardown.
    state = std::move(pello_keys_state_);
  }
  state.reset();  // stops key recording and the manager thread while the app still exists
}

bool ShortcutApp::note_held_shortcut(const std::string& binding_id, const std::string& shortcut, bool held) {
  std::vector<std::string> shortcuts;
  {
    std::lock_guard lock(held_mutex_);
    auto it = held_shortcuts_.find(binding_id);
    if (held) {
      // Only the same text counts as the same conflict. If the binding was held with "ctrl+a" and
      // is now refused with "ctrl+b", the entry is overwritten and the change reported.
      if (it != held_shortcuts_.end() && it->second == shortcut) return false;
      held_shortcuts_[binding_id] = shortcut;
      // The handle stays joinable once the thread has started, so later refusals only wake it and
      // there is never a second one.
      if (!held_retry_.joinable() && !retry_stop_.is_cancelled())
        held_retry_ = spawn_named("shortcut-retry", [this] { retry_held_shortcuts(); });
      held_noted_.notify_all();
    } else {
      // A success ends the conflict whatever text was noted, so `shortcut` is not compared here,
      // unlike in `forget_held_shortcut`.
      if (it == held_shortcuts_.end()) return false;
      held_shortcuts_.erase(it);
    }
    for (const auto& [id, text] : held_shortcuts_) shortcuts.push_back(text);
  }
  // Called after the lock is released, so the callback may itself call `held_shortcuts()`; the
  // mutex is not recursive.
  if (services_.held_shortcuts_changed) services_.held_shortcuts_changed(std::move(shortcuts));
  return true;
}

void ShortcutApp::retry_held_shortcuts() {
  const std::stop_token stop = retry_stop_.stop_token();
  while (true) {
    std::map<std::string, std::string> held;
    {
      // Nothing held: nothing to try until a registration is refused.
      std::unique_lock lock(held_mutex_);
      // Returns false only when a stop was requested while the table is empty, which ends the
      // thread.
      if (!held_noted_.wait(lock, stop, [this] { return !held_shortcuts_.empty(); })) return;
    }
    // Waiting comes before trying, so a shortcut that was just refused is not tried again at once.
    // With the default of 2000 ms, one noted while the thread was idle is retried about two
    // seconds later. Cancelling cuts the wait short and ends the thread.
    if (!services_.clock->sleep_for(services_.held_retry_period, retry_stop_)) return;
    {
      std::lock_guard lock(held_mutex_);
      // Copied after the wait, so entries settled meanwhile are left out. The tries work on the
      // copy because `forget_held_shortcut` locks `held_mutex_` and changes the table.
      held = held_shortcuts_;
    }
    // A shortcut being recorded has every binding taken off on purpose.
    if (auto state = pello_keys_state(); state && state->key_recording_active.load()) continue;
    for (const auto& [id, text] : held) {
      if (retry_stop_.is_cancelled()) return;
      // The cancel binding is registered only while a dictation records,
      // and tried again by its own next registration.
      if (id != kCancel) retry_held_shortcut(id, text);
    }
    // Read afresh, since the tries may have emptied the table. A held cancel binding is still
    // listed here although the loop skipped it.
    if (auto still = held_shortcuts(); !still.empty() && services_.held_shortcuts_remain)
      services_.held_shortcuts_remain(std::move(still));
  }
}

// Settings are read anew for each entry, so a change made during the same round counts for the
// entries after it.
void ShortcutApp::retry_held_shortcut(const std::string& binding_id, const std::string& shortcut) {
  const settings::AppSettings settings = services_.get_settings();
  auto binding = settings.bindings.find(binding_id);
  // The end check must come first, as the later operands read the binding. If "ctrl+a" was refused
  // and the user has since chosen "ctrl+b", the texts differ and the old entry is dropped, not
  // registered.
  const bool wanted = binding != settings.bindings.end() && binding->second.current_binding == shortcut &&
                      settings.keyboard_implementation != settings::KeyboardImplementation::None &&
                      (binding_id != kTranscribeWithPostProcess || settings.post_process_enabled);
  if (!wanted) {
    // The binding no longer asks for these keys: that conflict is over.
    forget_held_shortcut(binding_id, shortcut);
    return;
  }
  // The registration checks that the binding was not registered or
  // changed since it was listed here, in one step with registering.
  auto retried = retry_held_shortcut_with(*this, settings.keyboard_implementation, binding->second);
  // The first test asks whether the call gave a result, the second whether that result is true;
  // otherwise nothing is logged and the next round goes on from the table.
  if (retried && *retried)
    log::info("vumo_app_lib::shortcut", "Shortcut {} is free again; registered {}", binding_id, shortcut);
}

void ShortcutApp::forget_held_shortcut(const std::string& binding_id, const std::string& shortcut) {
  std::vector<std::string> shortcuts;
  {
    std::lock_guard lock(held_mutex_);
    auto it = held_shortcuts_.find(binding_id);
    // The binding may have been refused with other keys since the caller's copy was made; that
    // newer entry must stay, so the text has to match too.
    if (it == held_shortcuts_.end() || it->second != shortcut) return;
    held_shortcuts_.erase(it);
    for (const auto& [id, text] : held_shortcuts_) shortcuts.push_back(text);
  }
  if (services_.held_shortcuts_changed) services_.held_shortcuts_changed(std::move(shortcuts));
}

bool ShortcutApp::still_held(const std::string& binding_id, const std::string& shortcut) const {
  std::lock_guard lock(held_mutex_);
  auto it = held_shortcuts_.find(binding_id);
  return it != held_shortcuts_.end() && it->second == shortcut;
}

std::vector<std::string> ShortcutApp::held_shortcuts() const {
  std::lock_guard lock(held_mutex_);
  std::vector<std::string> shortcuts;
  for (const auto& [id, text] : held_shortcuts_) shortcuts.push_back(text);
  return shortcuts;
}

std::shared_ptr<PelloKeysState> ShortcutApp::pello_keys_state() const {
  std::lock_guard lock(state_mutex_);
  return pello_keys_state_;
}

std::shared_ptr<PelloKeysState> ShortcutApp::put_pello_keys_state(std::shared_ptr<PelloKeysState> state) {
  std::lock_guard lock(state_mutex_);
  // A non-null return means refused: the caller gets its own object back and releases it outside
  // this lock. Null means the state was taken.
  if (pello_keys_state_) return state;
  pello_keys_state_ = std::move(state);
  return nullptr;
}

}  // namespace vumo::shortcut
