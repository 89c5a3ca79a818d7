// The hotkey manager: a registry of hotkeys, the filter that makes the
// keyboard listener swallow them, and a dispatch thread that turns the
// listener's key events into "pressed" and "released" events of the
// registered hotkeys.
//
//   auto manager = HotkeyManager::start();        // fails without a usable display
//   auto id = manager->register_hotkey(*parse_hotkey("ctrl+space"));
//   while (auto event = manager->try_recv()) { ... }
//
// A hotkey fires once per press (repeats of a held key give nothing more)
// and is released when its key goes up or when a modifier release leaves the
// modifier state no longer matching. While a hotkey is held, its modifiers
// do not count against another hotkey's press: with ctrl+space held,
// Escape fires "escape".
//
// A hotkey registered to be decided per press keeps the keyboard waiting
// at each press, while the decisions are armed, until the owner answers
// the event's `decision`: taken, the press is the hotkey's alone; handed
// on, the focused window gets it as if the hotkey were not registered. Its
// Pressed event comes as any other. The press of a hotkey registered to arm
// the decisions arms them (its Pressed and Released events name the
// arming); the owner disarms them with that name once it has handled the
// release (`disarm`), after which the decided keys are taken at once or
// left to the focused window, as it says. A press of a hotkey whose grab
// another program's hold on the keyboard kept from the listener fires
// nothing, nor does its release.
//
// Threads: register, unregister and try_recv may be called from any thread
// (the application uses one); destroying the manager stops and joins the
// dispatch thread and the listener's hook thread. Both threads sleep while
// no input comes.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "pello-keys/hotkey.h"
#include "pello-keys/listener.h"

namespace vumo::pello_keys {

enum class HotkeyState { Pressed, Released };

struct HotkeyEvent {
  HotkeyId id;
  HotkeyState state;
  // The X server's time of the key event that caused it, in ms (wraps).
  std::uint32_t time = 0;
  // The press of a hotkey decided per press: answer it (an event dropped
  // unanswered hands it on).
  std::shared_ptr<PressDecision> decision = nullptr;
  // The arming a hotkey that arms the decisions made at its press, on
  // that Pressed event and the Released one after it (0: none).
  HookFilter::Arming arming = 0;
  // The same change of the same hotkey, whenever it happened.
  friend bool operator==(const HotkeyEvent& a, const HotkeyEvent& b) { return a.id == b.id && a.state == b.state; }
};

struct ManagerOptions {
  ListenerOptions listener;
  // How long register and unregister wait for the hook thread to take or
  // release the hotkey's grabs, so that a hotkey is swallowed from the
  // moment its registration returns.
  std::chrono::milliseconds grab_wait{2000};
};

class HotkeyManager {
 public:
  // Starts the keyboard listener and the dispatch thread; fails with the
  // listener's error when the keyboard cannot be observed.
  static std::expected<HotkeyManager, HotkeyError> start(ManagerOptions options = {});

  HotkeyManager(HotkeyManager&&) noexcept;
  HotkeyManager& operator=(HotkeyManager&&) noexcept;
  ~HotkeyManager();

  // Registers a hotkey; AlreadyRegistered when the same modifiers and key
  // are registered already, HeldByAnotherProgram when another program's
  // grab holds them (the hotkey is then not registered).
  // `role`: each press waits for the owner's answer while the decisions
  // are armed, or arms them (above).
  std::expected<HotkeyId, HotkeyError> register_hotkey(const Hotkey& hotkey, PressRole role = PressRole::Plain);

  // Removes a registration; HotkeyNotFound for an unknown id. A held hotkey
  // that is unregistered gets no Released event.
  std::expected<void, HotkeyError> unregister(HotkeyId id);

  // The next event, or nothing when none is queued or the dispatch thread
  // has ended. Never blocks.
  std::optional<HotkeyEvent> try_recv();

  // `notify` runs on the dispatch thread after it has queued events (under
  // no lock of the manager), so that an owner can sleep on its own input
  // and still take each event at once, and after `read_until` moved.
  // Replaces the previous notifier; empty removes it.
  void set_event_notifier(std::function<void()> notify);

  // Reads the X server's clock until it stands at `server_time` (ms,
  // wraps) or later (the listener's `clock_reader`); each reading moves
  // `read_until`. Any thread.
  void read_clock_until(std::uint32_t server_time);
  // The server's time of the last reading: every event of a key event the
  // server stamped before it has been queued. Read it before taking the
  // events, and the events it covers are among them. None before the first
  // reading.
  std::optional<std::uint32_t> read_until();

  // A function that asks for a reading of the X server's clock sent after
  // it is called and returns the reading's number (the listener's
  // `present_reader`): once `last_reading` is that number or more, every
  // key event the server had when it was called has been queued. It may be
  // called from any thread, also after the manager is gone (it then
  // returns none, as it does once the listener has ended).
  std::function<std::optional<std::uint64_t>()> present_reader();
  // The number of the reading `read_until` comes from (0 before the first);
  // read it, as that, before taking the events.
  std::uint64_t last_reading();

  // Ends the arming `arming` (a newer one stays); the keys decided per
  // press are then handled as `next` says. Waits, as `unregister` does,
  // until the listener has changed the grabs. Any thread.
  void disarm(HookFilter::Arming arming, Unarmed next);
  // The same without the wait, for any thread, also after the manager is
  // gone (it then does nothing).
  std::function<void(HookFilter::Arming arming, Unarmed next)> disarmer();

 private:
  struct Impl;
  explicit HotkeyManager(std::unique_ptr<Impl> impl);
  void stop();
  std::unique_ptr<Impl> impl_;
};

}  // namespace vumo::pello_keys
