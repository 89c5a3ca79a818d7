/*
 * Carries a command call from its name to its one reply. The registry's constructor gives each
 * command in `AllCommands` a refusing slot, which later registrations overwrite in place.
 * Dispatching looks up the slot, asks whether the window may call it, then runs it on the calling
 * thread or in a spawned task. Tasks keep a pointer to their slot, so the registry must be
 * complete before the first dispatch and outlive the tasks.
 */
#include "ipc/dispatcher.h"

#include <atomic>
#include <thread>

#include "base/sync/thread.h"

namespace vumo::ipc {

struct Responder::State {
  Send send;
  std::atomic<bool> answered{false};
};

Responder::Responder(Send send) : state_(std::make_shared<State>()) { state_->send = std::move(send); }

void Responder::resolve_json(std::string json_text) const {
  // `exchange` sets the flag and returns its old value in one step, so of two racing threads only
  // one sends. A default-constructed responder has no state and drops the reply.
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->send) state_->send(true, std::move(json_text));
}

void Responder::reject(std::string_view message) const {
  if (!state_ || state_->answered.exchange(true)) return;
  std::string text;
  // The message becomes a JSON string, so quotes in it cannot break the reply.
  write_json_string(text, message);
  if (state_->send) state_->send(false, std::move(text));
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

std::string state_not_managed_text(std::string_view field, std::string_view command) {
  return "state not managed for field `" + std::string(field) + "` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

std::string unavailable_text(std::string_view command, std::string_view reason) {
  return "`" + std::string(command) + "` is not available: " + std::string(reason);
}

namespace {

// The null tuple pointer only lets the compiler deduce the command types; no tuple is built.
template <class... Cmd>
void mark_all_unavailable(CommandRegistry& registry, std::tuple<Cmd...>*) {
  (registry.unavailable<Cmd>("nothing handles it in this build"), ...);
}

}  // namespace

CommandRegistry::CommandRegistry() {
  slots_.reserve(std::tuple_size_v<AllCommands>);
  mark_all_unavailable(*this, static_cast<AllCommands*>(nullptr));
}

CommandRegistry::Slot& CommandRegistry::slot_of(std::string_view name) {
  if (auto it = by_name_.find(name); it != by_name_.end()) return slots_[it->second];
  // Only the constructor adds slots, one per command of the collection; the
  // names are the collection's constants.
  Slot slot;
  slot.name = name;
  slots_.push_back(std::move(slot));
  // The size is read after the push, so the first slot gets 1 - 1 = 0. Indices stay valid when the
  // vector grows.
  by_name_.emplace(slots_.back().name, slots_.size() - 1);
  return slots_.back();
}

const CommandRegistry::Slot* CommandRegistry::find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &slots_[it->second];
}

// A known command still marked unavailable has a slot but gives false.
bool CommandRegistry::is_registered(std::string_view name) const {
  const Slot* slot = find(name);
  return slot != nullptr && slot->registered;
}

void run_slot(const CommandRegistry::Slot& slot, ManagedState& state, const Invocation& invocation) {
  // The context holds views into the slot and the invocation, so it must not outlive this call.
  CommandContext ctx(slot.name, invocation.window_label, state);
  for (const StateNeed& need : slot.needs) {
    if (!state.contains(need.type)) {
      invocation.responder.reject(state_not_managed_text(need.field, slot.name));
      return;
    }
  }
  slot.run(ctx, invocation);
}

CommandAccess any_window() {
  return [](std::string_view, std::string_view) -> std::expected<void, std::string> { return {}; };
}

bool Dispatcher::dispatch(Invocation invocation) const {
  const CommandRegistry::Slot* slot = registry_.find(invocation.command);
  if (slot == nullptr) return false;  // the invocation is released here, unanswered
  if (auto allowed = access_(slot->name, invocation.window_label); !allowed) {
    invocation.responder.reject(allowed.error());
    return true;
  }
  if (!slot->is_async) {
    run_slot(*slot, state_, invocation);
    return true;
  }
  // The invocation moves into the task because `dispatch` returns before the task ends.
  runtime_.spawn([slot, &state = state_, invocation = std::move(invocation)]() { run_slot(*slot, state, invocation); });
  return true;
}

void ThreadPerTaskRuntime::spawn(std::function<void()> task) {
  // The thread is detached, so nothing can catch an exception leaving `task`; it would end the
  // process.
  std::thread([task = std::move(task)]() {
    set_current_thread_name("ipc-task");
    task();
  }).detach();
}

}  // namespace vumo::ipc
