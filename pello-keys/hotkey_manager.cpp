#include "pello-keys/hotkey_manager.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/sync/channel.h"
#include "base/sync/thread.h"

namespace vumo::pello_keys {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<HotkeyId, Hotkey> hotkeys;
  std::set<HotkeyId> pressed;
  std::set<HotkeyId> decided_per_press;
  std::set<HotkeyId> arming;                       // the hotkeys that arm the decisions
  std::map<HotkeyId, HookFilter::Arming> armed_by;  // the arming each held one made
  std::uint32_t next_id = 0;
  std::optional<std::uint32_t> read_until;  // the last clock mark passed on
  std::uint64_t reading = 0;                // and its reading's number
};

// Called after the dispatch thread queued events; see set_event_notifier.
struct EventNotifier {
  std::mutex mutex;
  std::function<void()> notify;

  void operator()() {
    std::function<void()> current;
    {
      std::lock_guard lock(mutex);
      current = notify;
    }
    if (current) current();
  }
};

// Whether a press with `state` completes `hotkey`. The modifiers of a
// hotkey that is held are the user's hand on that hotkey, not part of the
// new press: with ctrl+space held, Escape alone completes "escape" (and
// ctrl+escape does not, when ctrl is the held hotkey's).
bool press_matches(const Registry& registry, HotkeyId id, const Hotkey& hotkey, Modifiers state) {
  if (modifiers_match(hotkey.modifiers, state)) return true;
  std::uint32_t held_modifiers = 0;
  for (HotkeyId held : registry.pressed) {
    auto it = registry.hotkeys.find(held);
    if (held != id && it != registry.hotkeys.end()) held_modifiers |= it->second.modifiers.bits;
  }
  return held_modifiers != 0 && modifiers_match(hotkey.modifiers, Modifiers{state.bits & ~held_modifiers});
}

// Hands a press's decision to the Pressed event of a hotkey decided per
// press; a press that is another hotkey's is taken, one that is nobody's
// (a repeat of a held hotkey, or a hotkey no longer registered) goes on
// to the focused window.
void pass_on_decision(const Registry& registry, const KeyEvent& event, std::vector<HotkeyEvent>& out) {
  if (!event.decision) return;
  const auto pressed = [](const HotkeyEvent& e) { return e.state == HotkeyState::Pressed; };
  const auto decided = std::find_if(out.begin(), out.end(), [&](const HotkeyEvent& e) {
    return pressed(e) && registry.decided_per_press.count(e.id) != 0;
  });
  if (decided != out.end()) {
    decided->decision = event.decision;
  } else if (std::any_of(out.begin(), out.end(), pressed)) {
    event.decision->take();
  } else {
    event.decision->hand_on();
  }
}

// The events one key event causes, in the registry's order.
std::vector<HotkeyEvent> dispatch(Registry& registry, const KeyEvent& event) {
  std::vector<HotkeyEvent> out;
  for (const auto& [id, hotkey] : registry.hotkeys) {
    const bool held = registry.pressed.count(id) != 0;
    if (event.is_key_down) {
      if (hotkey.key != event.key || !press_matches(registry, id, hotkey, event.modifiers)) continue;
      // The newest arming is the one its release disarms.
      if (event.arming != 0 && registry.arming.count(id)) registry.armed_by[id] = event.arming;
      if (!held) {
        registry.pressed.insert(id);
        out.push_back({id, HotkeyState::Pressed, event.time});
        if (auto armed = registry.armed_by.find(id); armed != registry.armed_by.end() && event.arming != 0)
          out.back().arming = armed->second;
      }
    } else if (held) {
      const bool released = event.key ? hotkey.key == event.key
                                      : !modifiers_match(hotkey.modifiers, event.modifiers);
      if (released) {
        registry.pressed.erase(id);
        out.push_back({id, HotkeyState::Released, event.time});
        if (auto armed = registry.armed_by.find(id); armed != registry.armed_by.end()) {
          out.back().arming = armed->second;
          registry.armed_by.erase(armed);
        }
      }
    }
  }
  pass_on_decision(registry, event, out);
  return out;
}

void run_dispatch(std::stop_token stop, KeyboardListener listener, Sender<HotkeyEvent> sender,
                  std::shared_ptr<Registry> registry, std::shared_ptr<EventNotifier> notifier) {
  // Sleeps until a key event comes, the listener ends or a stop is requested.
  while (!stop.stop_requested()) {
    auto event = listener.events().recv_until(Receiver<KeyEvent>::Clock::time_point::max(), stop);
    if (!event) {
      if (event.error() == RecvError::Disconnected) break;
      continue;
    }
    if (event->clock_mark) {
      // Every event before the mark has been queued: the owner may know.
      {
        std::lock_guard lock(registry->mutex);
        registry->read_until = event->time;
        registry->reading = event->reading;
      }
      (*notifier)();
      continue;
    }
    bool queued = false;
    bool receiver_gone = false;
    {
      std::lock_guard lock(registry->mutex);
      for (const auto& hotkey_event : dispatch(*registry, *event)) {
        if (!sender.send(hotkey_event)) {
          receiver_gone = true;
          break;
        }
        queued = true;
      }
    }
    if (receiver_gone) break;
    if (queued) (*notifier)();
  }
  sender.close();
  listener.stop();
}

}  // namespace

struct HotkeyManager::Impl {
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  std::shared_ptr<HookFilter> filter = std::make_shared<HookFilter>();
  std::optional<Receiver<HotkeyEvent>> receiver;
  std::chrono::milliseconds grab_wait{};
  std::shared_ptr<EventNotifier> notifier = std::make_shared<EventNotifier>();
  std::function<void(std::uint32_t)> read_clock;  // the listener's clock reader
  std::function<std::optional<std::uint64_t>()> read_present;  // and its present reader
  std::jthread dispatch;
};

HotkeyManager::HotkeyManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HotkeyManager::HotkeyManager(HotkeyManager&&) noexcept = default;
HotkeyManager& HotkeyManager::operator=(HotkeyManager&& other) noexcept {
  if (this != &other) {
    stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
HotkeyManager::~HotkeyManager() { stop(); }

void HotkeyManager::stop() {
  if (!impl_ || !impl_->dispatch.joinable()) return;
  impl_->dispatch.request_stop();
  impl_->dispatch.join();
}

std::expected<HotkeyManager, HotkeyError> HotkeyManager::start(ManagerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->grab_wait = options.grab_wait;
  auto listener = KeyboardListener::start(impl->filter, std::move(options.listener));
  if (!listener) return std::unexpected(listener.error());
  auto [sender, receiver] = make_channel<HotkeyEvent>();
  impl->receiver.emplace(std::move(receiver));
  impl->read_clock = listener->clock_reader();
  impl->read_present = listener->present_reader();
  impl->dispatch = spawn_named("pello-keys-dispatch",
                               [listener = std::move(*listener), sender = std::move(sender),
                                registry = impl->registry, notifier = impl->notifier](std::stop_token stop) mutable {
                                 run_dispatch(std::move(stop), std::move(listener), std::move(sender),
                                              std::move(registry), std::move(notifier));
                               });
  return HotkeyManager(std::move(impl));
}

std::expected<HotkeyId, HotkeyError> HotkeyManager::register_hotkey(const Hotkey& hotkey, PressRole role) {
  HotkeyId id;
  HookFilter::Generation generation;
  {
    std::lock_guard lock(impl_->registry->mutex);
    auto& registry = *impl_->registry;
    for (const auto& [existing_id, existing] : registry.hotkeys) {
      if (existing == hotkey) {
        return std::unexpected(HotkeyError{HotkeyError::Kind::AlreadyRegistered,
                                           format_hotkey(hotkey) + " (id: " + debug_string(existing_id) + ")",
                                           {}});
      }
    }
    id = HotkeyId{registry.next_id++};
    registry.hotkeys.emplace(id, hotkey);
    if (role == PressRole::DecidedPerPress) registry.decided_per_press.insert(id);
    if (role == PressRole::ArmsDecisions) registry.arming.insert(id);
    generation = impl_->filter->add({hotkey.modifiers, hotkey.key}, role);
  }
  const HookFilter::Entry entry{hotkey.modifiers, hotkey.key};
  if (impl_->filter->wait_applied(generation, std::chrono::steady_clock::now() + impl_->grab_wait) &&
      impl_->filter->refused(entry)) {
    // Another program would receive every press (and every repeat of a held
    // key) as well: the combination is not this program's to take.
    (void)unregister(id);
    return std::unexpected(HotkeyError{HotkeyError::Kind::HeldByAnotherProgram, format_hotkey(hotkey), {}});
  }
  return id;
}

std::expected<void, HotkeyError> HotkeyManager::unregister(HotkeyId id) {
  HookFilter::Generation generation;
  {
    std::lock_guard lock(impl_->registry->mutex);
    auto& registry = *impl_->registry;
    auto it = registry.hotkeys.find(id);
    if (it == registry.hotkeys.end())
      return std::unexpected(HotkeyError{HotkeyError::Kind::HotkeyNotFound, {}, id});
    const Hotkey hotkey = it->second;
    registry.hotkeys.erase(it);
    registry.decided_per_press.erase(id);
    registry.arming.erase(id);
    registry.armed_by.erase(id);
    generation = impl_->filter->remove({hotkey.modifiers, hotkey.key});
  }
  impl_->filter->wait_applied(generation, std::chrono::steady_clock::now() + impl_->grab_wait);
  return {};
}

void HotkeyManager::set_event_notifier(std::function<void()> notify) {
  std::lock_guard lock(impl_->notifier->mutex);
  impl_->notifier->notify = std::move(notify);
}

void HotkeyManager::read_clock_until(std::uint32_t server_time) { impl_->read_clock(server_time); }

std::optional<std::uint32_t> HotkeyManager::read_until() {
  std::lock_guard lock(impl_->registry->mutex);
  return impl_->registry->read_until;
}

std::function<std::optional<std::uint64_t>()> HotkeyManager::present_reader() { return impl_->read_present; }

std::uint64_t HotkeyManager::last_reading() {
  std::lock_guard lock(impl_->registry->mutex);
  return impl_->registry->reading;
}

void HotkeyManager::disarm(HookFilter::Arming arming, Unarmed next) {
  impl_->filter->disarm(arming, next);
  impl_->filter->wait_applied(impl_->filter->generation(), std::chrono::steady_clock::now() + impl_->grab_wait);
}

std::function<void(HookFilter::Arming, Unarmed)> HotkeyManager::disarmer() {
  return [filter = std::weak_ptr<HookFilter>(impl_->filter)](HookFilter::Arming arming, Unarmed next) {
    if (auto f = filter.lock()) f->disarm(arming, next);
  };
}

std::optional<HotkeyEvent> HotkeyManager::try_recv() {
  auto event = impl_->receiver->try_recv();
  if (!event) return std::nullopt;
  return *event;
}

}  // namespace vumo::pello_keys
