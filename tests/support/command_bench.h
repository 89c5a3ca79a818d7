// Commands called as the pages call them, without a window: a registry, the
// managed state and a dispatcher whose asynchronous commands run at once on
// the caller's thread, so every call has its reply when it returns.
//
//   CommandBench bench;
//   register_app_commands(bench.registry, deps);
//   auto reply = bench.call("get_app_dir_path");
//   EXPECT_TRUE(reply.ok) << reply.text;
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json/value.h"
#include "ipc/dispatcher.h"

namespace vumo::testing {

struct CommandReply {
  bool known = false;     // the dispatcher knew the command
  bool answered = false;  // the handler replied before the call returned
  bool ok = false;
  std::string text;  // the reply's JSON text
  // The text of an error reply (a JSON string).
  std::string message() const { return nlohmann::json::parse(text).get<std::string>(); }
};

class InlineRuntime final : public ipc::TaskRuntime {
 public:
  void spawn(std::function<void()> task) override { task(); }
};

struct CommandBench {
  CommandReply call(std::string name, const nlohmann::json& args = nlohmann::json::object()) {
    CommandReply reply;
    ipc::Invocation invocation;
    invocation.command = std::move(name);
    invocation.args = json::from_value(args);
    invocation.responder = ipc::Responder([&](bool ok, std::string text) {
      reply.answered = true;
      reply.ok = ok;
      reply.text = std::move(text);
    });
    reply.known = dispatcher.dispatch(std::move(invocation));
    return reply;
  }

  ipc::CommandRegistry registry;
  ipc::ManagedState state;
  InlineRuntime runtime;
  ipc::Dispatcher dispatcher{registry, state, runtime, ipc::any_window()};
};

}  // namespace vumo::testing
