#include "ipc/shell_invoke.h"

#include "base/json/value.h"

namespace vumo::ipc {

shell::Command shell_invoke_handler(const Dispatcher& dispatcher) {
  return [&dispatcher](shell::Call call) {
    Invocation invocation;
    invocation.command = call.command();
    invocation.window_label = call.window_label();
    invocation.args = json::from_value(call.args());
    // The reply text is compact JSON written by the handler's codec: it goes
    // to the page as it is, so records keep their members' declared order.
    invocation.responder = Responder([call](bool ok, std::string text) {
      if (!json::Value::accept(text)) {
        call.reject("the reply of command " + call.command() + " is not JSON");
      } else if (ok) {
        call.resolve_json(std::move(text));
      } else {
        call.reject_json(std::move(text));
      }
    });
    std::string name = invocation.command;
    if (!dispatcher.dispatch(std::move(invocation))) call.reject(not_found_text(name));
  };
}

}  // namespace vumo::ipc
