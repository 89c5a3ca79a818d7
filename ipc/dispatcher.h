// The invoke dispatcher: every command call from a page reaches its handler
// here, by the command's exact name.
//
//   ipc::CommandRegistry registry;                  // every command: "not available"
//   registry.on<ipc::commands::is_laptop>([](ipc::CommandContext&) -> std::expected<bool, std::string> {
//     return false;
//   });
//   registry.on<ipc::commands::get_retired_models>(
//       [](ipc::CommandContext& ctx) { return listing(ctx.get<model::ModelManager>()); },
//       {ipc::need<model::ModelManager>("modelManager")});
//   ipc::Dispatcher dispatcher(registry, state, runtime, access);
//   if (!dispatcher.dispatch(std::move(invocation))) ...;   // unknown: "Command X not found"
//
// Registration: each owner of commands writes one function in its own folder
// that takes the registry (and the objects it needs) and calls `on<Cmd>` for
// each of its commands; the composition root calls these functions once,
// before the first page loads. The handler's signature is the command's
// (ipc/command_handlers.h), so a handler of the wrong shape does not compile.
// A command nobody registered answers the text given to `unavailable`, or a
// text of its own that names the command.
//
// Replies: a handler's value becomes compact JSON; its error string is sent
// unchanged. Before a handler runs, its wrapper fetches the managed state it
// declared (in order) and reads its arguments (in order); the first failure
// is the reply and the handler does not run:
//   "state not managed for field `{field}` on command `{command}`. You must
//    call `.manage()` before using this command"
//   "invalid args `{key}` for command `{command}`: {reason}"
//
// Access: before anything else, the dispatcher asks `access` whether the
// calling window may call the command; a refusal is the reply and nothing of
// the command runs.
//
// Threading: `dispatch` runs synchronous handlers on the calling thread (the
// main thread) before it returns; asynchronous handlers run on the runtime's
// threads. The registry is filled before dispatching starts and not changed
// afterwards; the managed state may be filled at any time.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/strict_reader.h"
#include "ipc/command_handlers.h"
#include "ipc/json_codec.h"

namespace vumo::ipc {

// Where the one reply of an invocation goes. Copies share the reply: the
// first `resolve`/`reject` is sent, later ones are dropped. Any thread.
class Responder {
 public:
  // `ok` true: `json_text` is the success value; false: a JSON string with
  // the message.
  using Send = std::function<void(bool ok, std::string json_text)>;

  Responder() = default;
  explicit Responder(Send send);

  void resolve_json(std::string json_text) const;
  void reject(std::string_view message) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One call of a command from a page, taken by the handler that answers it.
struct Invocation {
  std::string command;
  std::string window_label;
  // The argument object (keys in camelCase). `bytes_payload` is set when the
  // bridge delivered a raw byte body instead of JSON.
  json::Node args = json::Node::object();
  bool bytes_payload = false;
  Responder responder;
};

// The framework's managed shared state, one value per type.
class ManagedState {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    values_[std::type_index(typeid(T))] = std::move(value);
  }

  template <class T>
  std::shared_ptr<T> find() const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  bool contains(std::type_index type) const {
    std::shared_lock lock(mutex_);
    return values_.contains(type);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// Managed state a handler fetches by parameter name.
struct StateNeed {
  std::string_view field;  // "modelManager"
  std::type_index type;
};

template <class T>
StateNeed need(std::string_view field) {
  return StateNeed{field, std::type_index(typeid(T))};
}

// What a handler gets besides its arguments.
class CommandContext {
 public:
  CommandContext(std::string_view command, std::string_view window_label, ManagedState& state)
      : command_(command), window_label_(window_label), state_(state) {}

  std::string_view command() const { return command_; }
  std::string_view window_label() const { return window_label_; }
  ManagedState& state() const { return state_; }

  // State the registration declared with `need<T>`: present when the handler runs.
  template <class T>
  T& get() const {
    auto found = state_.find<T>();
    return *found;  // checked by the wrapper before the handler runs
  }
  // State that may be absent.
  template <class T>
  std::shared_ptr<T> find() const {
    return state_.find<T>();
  }

 private:
  std::string_view command_;
  std::string_view window_label_;
  ManagedState& state_;
};

// JSON text a handler already wrote (for handlers that produce the reply text
// themselves); sent as it is.
struct RawJson {
  std::string text;
};

// The texts of the dispatcher's own failures.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string bytes_payload_reason(std::string_view command, std::string_view key);
std::string state_not_managed_text(std::string_view field, std::string_view command);
std::string not_found_text(std::string_view command);
// "`is_recording` is not available: the microphone manager is not running"
std::string unavailable_text(std::string_view command, std::string_view reason);

namespace detail {

template <class Handler>
struct Signature;

template <class R, class... Args>
struct Signature<R(CommandContext&, Args...)> {
  using Result = R;
  using ArgTuple = std::tuple<std::decay_t<Args>...>;
  static constexpr std::size_t arity = sizeof...(Args);
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Reads the argument `key` of `inv` into `out`; the failure's full text otherwise.
template <class T>
std::expected<void, std::string> read_arg(const Invocation& inv, std::string_view key, T& out) {
  if (inv.bytes_payload) return std::unexpected(invalid_args_text(key, inv.command, bytes_payload_reason(inv.command, key)));
  const json::Node* node = inv.args.kind() == json::Kind::Object ? inv.args.find(key) : nullptr;
  if (node == nullptr) {
    if constexpr (IsOptional<T>::value) {
      out = std::nullopt;
      return {};
    } else {
      return std::unexpected(invalid_args_text(key, inv.command, missing_key_reason(inv.command, key)));
    }
  }
  auto value = Codec<T>::read(json::Reader(json::Dialect::Value), *node);
  if (!value) return std::unexpected(invalid_args_text(key, inv.command, value.error().text()));
  out = std::move(*value);
  return {};
}

template <class Tuple, std::size_t... I>
std::expected<void, std::string> read_args(const Invocation& inv, const auto& keys, Tuple& out,
                                           std::index_sequence<I...>) {
  std::expected<void, std::string> status;
  // Stops at the first failure: later arguments are not read.
  (void)((status = read_arg(inv, keys[I], std::get<I>(out)), status.has_value()) && ...);
  return status;
}

// A handler returns its command's declared result, or the same with RawJson
// in place of the value.
template <class Declared, class Got>
struct ResultFits : std::is_same<Declared, Got> {};
template <class T, class E>
struct ResultFits<std::expected<T, E>, std::expected<RawJson, E>> : std::true_type {};
template <class T>
struct ResultFits<T, RawJson> : std::true_type {};

template <class T>
void reply_value(const Responder& responder, const T& value) {
  if constexpr (std::is_same_v<T, RawJson>) {
    responder.resolve_json(value.text);
  } else {
    responder.resolve_json(to_json_text(value));
  }
}

// Sends a handler's result: a value, nothing (null), or either with an error.
template <class R>
void reply(const Responder& responder, R&& result) {
  using T = std::decay_t<R>;
  if constexpr (requires { typename T::error_type; typename T::value_type; }) {
    if (!result) {
      responder.reject(result.error());
    } else if constexpr (std::is_void_v<typename T::value_type>) {
      responder.resolve_json("null");
    } else {
      reply_value(responder, *result);
    }
  } else {
    reply_value(responder, result);
  }
}

}  // namespace detail

class CommandRegistry {
 public:
  // The run of one invocation: fetch state, read arguments, call, reply.
  using Run = std::function<void(CommandContext& ctx, const Invocation& inv)>;

  struct Slot {
    std::string_view name;
    bool is_async = false;
    std::vector<StateNeed> needs;
    Run run;
    bool registered = false;
  };

  // Every command of the collection, none registered: each answers
  // `unavailable_text(name, "nothing handles it in this build")`.
  CommandRegistry();

  // Registers the handler of `Cmd`. `handler` is called with the context and
  // the decoded arguments and returns the command's result type; or, for
  // handlers that write their reply text themselves, that type with `RawJson`
  // in place of the value.
  template <class Cmd, class F>
  void on(F handler, std::initializer_list<StateNeed> needs = {}) {
    using Sig = detail::Signature<typename Cmd::Handler>;
    Slot& slot = slot_of(Cmd::name);
    slot.is_async = Cmd::is_async;
    slot.needs.assign(needs.begin(), needs.end());
    slot.registered = true;
    slot.run = [handler = std::move(handler)](CommandContext& ctx, const Invocation& inv) mutable {
      typename Sig::ArgTuple args;
      auto read = detail::read_args(inv, Cmd::wire_keys, args, std::make_index_sequence<Sig::arity>{});
      if (!read) {
        inv.responder.reject(read.error());
        return;
      }
      using R = decltype(std::apply([&](auto&... a) { return handler(ctx, std::move(a)...); }, args));
      static_assert(detail::ResultFits<typename Sig::Result, R>::value,
                    "the handler must return the command's declared result type");
      if constexpr (std::is_void_v<R>) {
        std::apply([&](auto&... a) { handler(ctx, std::move(a)...); }, args);
        inv.responder.resolve_json("null");
      } else {
        detail::reply(inv.responder, std::apply([&](auto&... a) { return handler(ctx, std::move(a)...); }, args));
      }
    };
  }

  // Registers a handler of `Cmd` that reads its own arguments from the
  // invocation and sends its own reply (after the declared state was
  // fetched), for commands whose arguments follow rules of their own.
  template <class Cmd>
  void on_invocation(Run run, std::initializer_list<StateNeed> needs = {}) {
    Slot& slot = slot_of(Cmd::name);
    slot.is_async = Cmd::is_async;
    slot.needs.assign(needs.begin(), needs.end());
    slot.registered = true;
    slot.run = std::move(run);
  }

  // Marks `Cmd` as not available in this build: it answers
  // `unavailable_text(name, reason)` after its arguments were read.
  template <class Cmd>
  void unavailable(std::string reason) {
    using Sig = detail::Signature<typename Cmd::Handler>;
    Slot& slot = slot_of(Cmd::name);
    slot.is_async = Cmd::is_async;
    slot.needs.clear();
    slot.registered = false;
    slot.run = [reason = std::move(reason)](CommandContext& ctx, const Invocation& inv) {
      typename Sig::ArgTuple args;
      auto read = detail::read_args(inv, Cmd::wire_keys, args, std::make_index_sequence<Sig::arity>{});
      if (!read) {
        inv.responder.reject(read.error());
        return;
      }
      inv.responder.reject(unavailable_text(ctx.command(), reason));
    };
  }

  // The slot of a command name (exact match), or nullptr.
  const Slot* find(std::string_view name) const;
  bool is_registered(std::string_view name) const;
  const std::vector<Slot>& slots() const { return slots_; }

 private:
  Slot& slot_of(std::string_view name);

  std::vector<Slot> slots_;
  std::unordered_map<std::string_view, std::size_t> by_name_;
};

// Where asynchronous commands run: `spawn` starts the task and returns at
// once; nothing waits for it.
class TaskRuntime {
 public:
  virtual ~TaskRuntime() = default;
  virtual void spawn(std::function<void()> task) = 0;
};

// A runtime that starts each task on a thread of its own ("ipc-task"),
// detached. Serves until the application's shared pool is connected.
class ThreadPerTaskRuntime final : public TaskRuntime {
 public:
  void spawn(std::function<void()> task) override;
};

// Whether the window `window_label` may call `command`: nothing, or the
// refusal text that becomes the reply. Called on the dispatching thread.
using CommandAccess =
    std::function<std::expected<void, std::string>(std::string_view command, std::string_view window_label)>;

// Every window may call every command: for callers that are not pages (tests
// that drive the commands directly).
CommandAccess any_window();

class Dispatcher {
 public:
  // `registry`, `state` and `runtime` must outlive the dispatcher and every
  // task it starts.
  Dispatcher(const CommandRegistry& registry, ManagedState& state, TaskRuntime& runtime, CommandAccess access)
      : registry_(registry), state_(state), runtime_(runtime), access_(std::move(access)) {}

  // True when the name is one of the commands: the call was refused for its
  // window (replied with the refusal), or the handler has taken the
  // invocation (a synchronous one has replied; an asynchronous one replies
  // from its task). False for any other name: nothing is replied, and the
  // bridge answers `not_found_text(name)`.
  bool dispatch(Invocation invocation) const;

 private:
  const CommandRegistry& registry_;
  ManagedState& state_;
  TaskRuntime& runtime_;
  CommandAccess access_;
};

// Runs one invocation through a slot: state, arguments, handler, reply.
void run_slot(const CommandRegistry::Slot& slot, ManagedState& state, const Invocation& invocation);

}  // namespace vumo::ipc
