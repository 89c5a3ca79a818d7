/*
 * Connects callers on different threads to a hotkey registry that one manager thread owns. Callers
 * send a command holding a one-shot reply and block until it is answered; the manager loop
 * alternates between delivering queued hotkey events and handling one command. Events are
 * translated back to binding ids and passed to the shortcut handler, after which the coordinator
 * is told how far the keys have been read. Key recording runs beside this on a thread of its own,
 * polling a listener and emitting each raw event as JSON. Teardown stops both threads before the
 * objects they use are released.
 */
#include "shortcut/pello_keys.h"

#include <chrono>
#include <map>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/json/value.h"
#include "base/log/log.h"
#include "base/sync/thread.h"
#include "settings/defaults.h"
#include "shortcut/handler.h"

namespace vumo::shortcut {
namespace {

constexpr std::string_view kTarget = "vumo_app_lib::shortcut::pello_keys";
// Key recording looks for new key events this often.
constexpr auto kPoll = std::chrono::milliseconds(10);

using pello_keys::HotkeyId;
using pello_keys::Modifiers;

// For the log only. A hotkey made of modifiers alone prints its key as "None".
std::string hotkey_debug(const pello_keys::Hotkey& hotkey) {
  return fmt::format("Hotkey {{ modifiers: 0x{:x}, key: {} }}", hotkey.modifiers.bits,
                     hotkey.key ? std::string(pello_keys::format_key(*hotkey.key)) : std::string("None"));
}

// Lives on the manager thread's stack and is used only there, so its maps need no lock.
// `binding_hotkeys` leads from a binding to its hotkey id for removal and replacement;
// `hotkey_bindings` leads back from an event's id to the binding and its key text. A change to one
// map needs the matching change to the other.
struct Manager {
  ShortcutApp& app;
  std::unique_ptr<HotkeyRegistry> hotkeys;
  std::map<std::string, HotkeyId> binding_hotkeys;
  std::map<HotkeyId, std::pair<std::string, std::string>> hotkey_bindings;

  // The new hotkey is registered before the old one is released, so a text that fails to parse or
  // is refused leaves the earlier shortcut working. For example, moving a binding from one hotkey
  // to a second that another program holds returns the error with both maps still describing the
  // first.
  RegistrationResult register_binding(const std::string& binding_id, const std::string& text) {
    auto hotkey = pello_keys::parse_hotkey(text);
    if (!hotkey)
      return std::unexpected(fmt::format("Failed to parse hotkey '{}': {}", text, pello_keys::to_string(hotkey.error())));
    // The cancel key's press is the cancel's only while a dictation it can
    // end records; otherwise the focused window gets it. The coordinator
    // decides each press while a dictation key's release may just have
    // ended the recording: the dictation keys' presses arm the decisions.
    const pello_keys::PressRole role = binding_id == kCancel              ? pello_keys::PressRole::DecidedPerPress
                                       : is_dictation_binding(binding_id) ? pello_keys::PressRole::ArmsDecisions
                                                                          : pello_keys::PressRole::Plain;
    auto id = hotkeys->register_hotkey(*hotkey, role);
    // Only a refusal because of another program sets the held note, which a later retry checks;
    // success clears it. Other errors leave the note as it was.
    if (!id) {
      if (id.error().kind == pello_keys::HotkeyError::Kind::HeldByAnotherProgram)
        app.note_held_shortcut(binding_id, text, true);
      return std::unexpected("Failed to register hotkey: " + pello_keys::to_string(id.error()));
    }
    app.note_held_shortcut(binding_id, text, false);
    // A binding holds one hotkey: an earlier one of the same binding would
    // otherwise stay grabbed and keep firing with nothing able to remove it.
    if (auto old = binding_hotkeys.find(binding_id); old != binding_hotkeys.end()) {
      if (hotkeys->unregister(old->second)) hotkey_bindings.erase(old->second);
    }
    binding_hotkeys[binding_id] = *id;
    hotkey_bindings[*id] = {binding_id, text};
    log::debug(kTarget, "Registered pello-keys shortcut: {} -> {}", binding_id, hotkey_debug(*hotkey));
    return {};
  }

  RegistrationResult unregister_binding(const std::string& binding_id) {
    auto it = binding_hotkeys.find(binding_id);
    // A binding without a hotkey counts as already removed, so repeating an unregister succeeds.
    if (it == binding_hotkeys.end()) return {};
    const HotkeyId id = it->second;
    binding_hotkeys.erase(it);
    if (auto removed = hotkeys->unregister(id); !removed)
      return std::unexpected("Failed to unregister hotkey: " + pello_keys::to_string(removed.error()));
    hotkey_bindings.erase(id);
    log::debug(kTarget, "Unregistered pello-keys shortcut: {}", binding_id);
    return {};
  }

  void deliver_events() {
    // Read first: every event stamped before it is queued by now, so it is
    // delivered below, ahead of the report.
    const std::optional<std::uint32_t> read_until = hotkeys->read_until();
    const std::uint64_t reading = hotkeys->last_reading();
    while (auto event = hotkeys->try_recv()) {
      auto it = hotkey_bindings.find(event->id);
      // An event can still be queued for a hotkey that is no longer mapped; it has no binding to
      // go to and is dropped.
      if (it == hotkey_bindings.end()) continue;
      const bool pressed = event->state == pello_keys::HotkeyState::Pressed;
      const auto [binding_id, text] = it->second;
      log::debug(kTarget, "pello-keys event: binding={}, hotkey={}, state={}", binding_id, text,
                 pressed ? "Pressed" : "Released");
      // The coordinator acts on a dictation release once the keys are read
      // that far past it, however far this listener has fallen behind.
      DictationInputSink* coordinator = app.services().coordinator();
      // Zero means no coordinator, or one that does not wait after a release; then the handler is
      // told that no read report will follow and no clock reading is requested.
      const auto wait = coordinator ? coordinator->release_wait() : std::chrono::milliseconds(0);
      handle_shortcut_event(app, binding_id, text, pressed, event->time, wait.count() > 0, event->decision);
      // Asks for the clock to be followed to the end of the release's waiting time: a release
      // stamped 5000 with a wait of 30 ms asks for 5030. It comes after the handler call, so the
      // coordinator has been sent the release before the report that lets it act.
      if (!pressed && wait.count() > 0 && is_dictation_binding(binding_id))
        hotkeys->read_clock_until(event->time + static_cast<std::uint32_t>(wait.count()));
      // An arming of 0 means there is nothing to disarm. The request must follow the handler call
      // above, because the coordinator has to receive the release first for its answer to reflect
      // it.
      if (!pressed && event->arming != 0 && is_dictation_binding(binding_id)) disarm_after(event->arming);
    }
    // Reports only when something moved. After reporting time 5000 with reading 3, the same pair
    // is skipped, but 5000 with reading 4 is sent, since a caller may be waiting for that
    // reading's number even though the time is unchanged.
    if (read_until && (read_until != reported_until || reading != reported_reading)) {
      reported_until = read_until;
      reported_reading = reading;
      if (DictationInputSink* coordinator = app.services().coordinator()) coordinator->keys_read(*read_until, reading);
    }
  }

  // Once the coordinator has handled the release before it, the cancel
  // key's presses need no decision any more: they are taken (and cancel)
  // while the recording goes on, and the focused window's once the release
  // ended it. So a Vumo that stops never freezes the keyboard during a
  // recording.
  void disarm_after(pello_keys::HookFilter::Arming arming) {
    auto disarm = hotkeys->disarmer();
    if (!disarm) return;
    // Owns the disarm function and a copy of the arming, so it does not depend on this Manager
    // when the coordinator runs it.
    auto then = [disarm = std::move(disarm), arming](bool recording_open) {
      log::debug(kTarget, "Cancel key from now on: {}", recording_open ? "taken" : "left to the window");
      disarm(arming, recording_open ? pello_keys::Unarmed::Taken : pello_keys::Unarmed::LeftToWindow);
    };
    if (DictationInputSink* coordinator = app.services().coordinator()) {
      coordinator->cancel_key(std::move(then));
    } else {
      // With no coordinator to say that the recording ended, the cancel key is left as taken.
      then(true);
    }
  }

  std::optional<std::uint32_t> reported_until;
  std::uint64_t reported_reading = 0;
};

void run_pello_keys_manager(Receiver<PelloKeysCommand> commands, ShortcutApp& app,
                            std::unique_ptr<HotkeyRegistry> hotkeys) {
  log::info(kTarget, "pello-keys manager thread started");
  Manager manager{app, std::move(hotkeys), {}, {}, {}};
  while (true) {
    // The thread sleeps until a command comes or the hotkey manager queues
    // events, which interrupt the wait. The notifier is in place before the
    // queue is emptied, so no event waits for the next command.
    std::stop_source events_queued;
    manager.hotkeys->set_event_notifier([events_queued]() mutable { events_queued.request_stop(); });
    manager.deliver_events();
    // There is no time limit, so an idle manager uses no processor time.
    auto received = commands.recv_until(Receiver<PelloKeysCommand>::Clock::time_point::max(), events_queued.get_token());
    if (!received) {
      if (received.error() == RecvError::Disconnected) {
        log::info(kTarget, "Command channel disconnected, shutting down");
        break;
      }
      // The wait was interrupted rather than disconnected, so the loop goes round to deliver the
      // queued events.
      continue;
    }
    if (std::holds_alternative<PelloKeysCommand::Shutdown>(received->command)) {
      log::info(kTarget, "pello-keys manager thread shutting down");
      break;
    }
    if (auto* r = std::get_if<PelloKeysCommand::Register>(&received->command)) {
      r->reply.send(manager.register_binding(r->binding_id, r->hotkey));
    } else if (auto* h = std::get_if<PelloKeysCommand::RetryHeld>(&received->command)) {
      // Registrations are made on this thread only, so nothing registers
      // the binding between the check and the registration.
      if (!app.still_held(h->binding_id, h->hotkey)) {
        h->reply.send(false);
      } else if (auto registered = manager.register_binding(h->binding_id, h->hotkey); registered) {
        h->reply.send(true);
      } else {
        h->reply.send(std::unexpected(registered.error()));
      }
    } else if (auto* u = std::get_if<PelloKeysCommand::Unregister>(&received->command)) {
      u->reply.send(manager.unregister_binding(u->binding_id));
    }
  }
  log::info(kTarget, "pello-keys manager thread stopped");
  // The notifier is removed before the registry goes. Destroying the registry here, on the manager
  // thread, means it is gone once a join on this thread returns.
  manager.hotkeys->set_event_notifier({});
  manager.binding_hotkeys.clear();
  manager.hotkey_bindings.clear();
  manager.hotkeys.reset();
}

// The lock covers only the send, so other callers can queue commands while this one waits. Two
// failures are added to those inside `Result`: no sender or a closed channel gives "Failed to
// send", and a reply dropped unanswered gives "Failed to receive". The manager's own error passes
// through unchanged.
template <class Result>
Result send_and_wait(PelloKeysState& state, PelloKeysCommand command, OneshotReceiver<Result> reply,
                     std::string_view what) {
  {
    std::lock_guard lock(state.command_sender_mutex);
    if (!state.command_sender || !state.command_sender->send(std::move(command)))
      return std::unexpected(fmt::format("Failed to send {} command", what));
  }
  auto answer = reply.wait();
  if (!answer) return std::unexpected(fmt::format("Failed to receive {} response", what));
  return std::move(*answer);
}

// Names the side only when one side alone is down: left gives "ctrl_left", right gives
// "ctrl_right", both give plain "ctrl". With neither the result is empty, which the caller skips.
std::string modifier_token(Modifiers m, std::uint32_t left, std::uint32_t right, std::string_view name) {
  const bool l = m.intersects(left), r = m.intersects(right);
  if (l && r) return std::string(name);
  if (l) return std::string(name) + "_left";
  if (r) return std::string(name) + "_right";
  return {};
}

}  // namespace

// The order matters. The flags fall first so the recording loop can end, the shutdown command is
// sent before the manager is joined, and the listener is released only after the recording thread
// was dealt with, since that thread reads it. The sender lock is dropped before the join.
PelloKeysState::~PelloKeysState() {
  recording_loop_running->store(false);
  key_recording_active.store(false);
  {
    std::lock_guard lock(command_sender_mutex);
    if (command_sender) command_sender->send(PelloKeysCommand{PelloKeysCommand::Shutdown{}});
  }
  {
    std::lock_guard lock(manager_thread_mutex);
    if (manager_thread.joinable()) manager_thread.join();
  }
  {
    std::lock_guard lock(recording_thread_mutex);
    if (recording_thread.joinable()) {
      // The recording loop briefly holds a share of this state, so the last share can be released
      // on that very thread. A thread cannot join itself, so it is detached; its running flag is
      // separately shared and stays valid after this object is gone.
      if (recording_thread.get_id() == std::this_thread::get_id()) {
        recording_thread.detach();
      } else {
        recording_thread.join();
      }
    }
  }
  command_sender.reset();
  recording_listener.reset();
}

std::expected<void, std::string> init_pello_keys_shortcuts(ShortcutApp& app) {
  auto [sender, receiver] = make_channel<PelloKeysCommand>();
  auto hotkeys = app.services().start_hotkey_manager();
  if (!hotkeys) return std::unexpected("Failed to create HotkeyManager: " + pello_keys::to_string(hotkeys.error()));

  auto state = std::make_shared<PelloKeysState>();
  state->command_sender.emplace(std::move(sender));
  // Must be fetched before the registry moves into the manager thread below, after which this
  // function can no longer reach it.
  state->present_reader = (*hotkeys)->present_reader();
  // The thread becomes the sole owner of the registry and the receiving end, but refers to `app`,
  // which must outlive it.
  state->manager_thread = std::thread(
      [receiver = std::move(receiver), &app, hotkeys = std::move(*hotkeys)]() mutable {
        set_current_thread_name("pello-keys-manager");
        run_pello_keys_manager(std::move(receiver), app, std::move(hotkeys));
      });

  const auto defaults = settings::default_bindings();
  const settings::AppSettings settings = app.services().get_settings();
  if (log::enabled(log::Level::Debug, "vumo_app_lib::settings"))
    log::debug("vumo_app_lib::settings", "Loaded settings: {}", settings.fmt_debug());
  // The defaults decide which ids are registered and the user's settings decide the keys: a saved
  // binding replaces the default with the same id. Each call waits for the manager's answer, and a
  // failure is logged without stopping the rest.
  for (const auto& [id, default_binding] : defaults) {
    if (id == kCancel) continue;
    if (id == kTranscribeWithPostProcess && !settings.post_process_enabled) continue;
    auto it = settings.bindings.find(id);
    const settings::ShortcutBinding& binding = it != settings.bindings.end() ? it->second : default_binding;
    if (auto registered = register_pello_keys_shortcut(*state, binding); !registered)
      log::error(kTarget, "Failed to register pello-keys shortcut {} during init: {}", id, registered.error());
  }

  // Dropping a refused state runs its destructor, which shuts down the manager thread started
  // above and so ends the registrations just made.
  if (auto refused = app.put_pello_keys_state(std::move(state))) refused.reset();  // the existing one stays
  log::info(kTarget, "pello-keys shortcuts initialized");
  return {};
}

RegistrationResult register_pello_keys_shortcut(PelloKeysState& state, const settings::ShortcutBinding& binding) {
  auto [reply_tx, reply_rx] = make_oneshot<RegistrationResult>();
  return send_and_wait(state,
                       PelloKeysCommand{PelloKeysCommand::Register{binding.id, binding.current_binding, std::move(reply_tx)}},
                       std::move(reply_rx), "register");
}

// Whether the shortcut is still held is checked when the manager reaches the command, not here, so
// a registration queued earlier is taken into account.
RetryResult retry_pello_keys_shortcut(PelloKeysState& state, const settings::ShortcutBinding& binding) {
  auto [reply_tx, reply_rx] = make_oneshot<RetryResult>();
  return send_and_wait(
      state, PelloKeysCommand{PelloKeysCommand::RetryHeld{binding.id, binding.current_binding, std::move(reply_tx)}},
      std::move(reply_rx), "register");
}

std::optional<std::uint64_t> read_keys_to_present(const ShortcutApp& app) {
  auto state = app.pello_keys_state();
  // Calls the reader directly instead of sending a command, so it does not wait for the manager
  // thread. The local `state` keeps the reader alive during the call.
  if (!state || !state->present_reader) return std::nullopt;
  return state->present_reader();
}

RegistrationResult unregister_pello_keys_shortcut(ShortcutApp& app, settings::ShortcutBinding binding) {
  auto state = app.pello_keys_state();
  if (!state) return std::unexpected(std::string("PelloKeysState not initialized"));
  auto [reply_tx, reply_rx] = make_oneshot<RegistrationResult>();
  // Only the id is sent. The manager finds the hotkey in its own map, so the key text in `binding`
  // need not match what was registered.
  return send_and_wait(*state, PelloKeysCommand{PelloKeysCommand::Unregister{binding.id, std::move(reply_tx)}},
                       std::move(reply_rx), "unregister");
}

void run_pello_keys_recording_loop(ShortcutApp& app, std::shared_ptr<std::atomic<bool>> running) {
  while (true) {
    // The event outlives the block below, while the lock and the share of the state do not: both
    // are released before sleeping or emitting, so neither holds up a teardown or a change of
    // listener. The lock is declared after `state` and therefore goes first, while its mutex still
    // exists.
    std::optional<pello_keys::KeyEvent> event;
    {
      auto state = app.pello_keys_state();
      if (!running->load() || !state) break;
      std::lock_guard lock(state->recording_listener_mutex);
      if (state->recording_listener) event = state->recording_listener->try_recv();
    }
    if (!event) {
      // Sleeps only when nothing was waiting, so a burst of key events is forwarded without
      // pauses.
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    // Without an event sink the event has already been taken from the listener and is discarded.
    if (app.services().events) app.services().events->emit(kPelloKeysEvent, pello_keys_event_json(*event));
  }
  log::debug(kTarget, "Recording loop ended");
}

// Describes the event twice: as separate fields, where modifiers carry no side, and as one
// `hotkey_string`, where they do. With left ctrl, both shift keys and a key whose text is "A", the
// string becomes "ctrl_left+shift+a".
std::string pello_keys_event_json(const pello_keys::KeyEvent& event) {
  const Modifiers m = event.modifiers;
  json::OrderedValue modifiers = json::OrderedValue::array();
  if (m.contains(Modifiers::CTRL)) modifiers.push_back("ctrl");
  if (m.contains(Modifiers::OPT)) modifiers.push_back("alt");
  if (m.contains(Modifiers::SHIFT)) modifiers.push_back("shift");
  if (m.contains(Modifiers::CMD)) modifiers.push_back("super");
  if (m.contains(Modifiers::FN)) modifiers.push_back("fn");

  std::optional<std::string> key;
  if (event.key) {
    std::string text(pello_keys::format_key(*event.key));
    // The cast to unsigned char is required because `std::tolower` is undefined for negative
    // values, which a plain char can hold in non-ASCII text.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    key = std::move(text);
  }

  std::string hotkey_string;
  if (!m.empty() || key) {
    // The array fixes the order as ctrl, alt, shift, super, with the key last, so a combination
    // gives the same text whichever key went down first.
    const std::string tokens[] = {modifier_token(m, Modifiers::CTRL_LEFT, Modifiers::CTRL_RIGHT, "ctrl"),
                                  modifier_token(m, Modifiers::OPT_LEFT, Modifiers::OPT_RIGHT, "alt"),
                                  modifier_token(m, Modifiers::SHIFT_LEFT, Modifiers::SHIFT_RIGHT, "shift"),
                                  modifier_token(m, Modifiers::CMD_LEFT, Modifiers::CMD_RIGHT, "super")};
    for (const auto& token : tokens) {
      if (token.empty()) continue;
      if (!hotkey_string.empty()) hotkey_string += '+';
      hotkey_string += token;
    }
    if (key) {
      if (!hotkey_string.empty()) hotkey_string += '+';
      hotkey_string += *key;
    }
  }

  json::OrderedValue payload = json::OrderedValue::object();
  payload["modifiers"] = std::move(modifiers);
  // An event with modifiers only has a null key here, while `hotkey_string` can still name the
  // modifiers.
  payload["key"] = key ? json::OrderedValue(*key) : json::OrderedValue(nullptr);
  payload["is_key_down"] = event.is_key_down;
  payload["hotkey_string"] = hotkey_string;
  return json::write(payload);
}

}  // namespace vumo::shortcut
