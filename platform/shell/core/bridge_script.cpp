/*
 * Builds the script that gives a page its command bridge: a fixed JavaScript body wrapped in a
 * function, behind two constants that differ by window and configuration. In the page, invoke
 * files its resolve and reject functions under fresh ids and posts those ids with the command as
 * JSON text. An answer runs one of the pair and forgets both; a delivery runs the callback of its
 * id and keeps it unless it was registered for one use.
 */
#include "platform/shell/core/shell.h"

namespace vumo::shell {

namespace {

// The page side of the command bridge. The shell answers a call through
// __VUMO_BRIDGE_ANSWER__ and delivers events and channel messages through
// __VUMO_BRIDGE_DELIVER__; both, like the bridge itself, are fixed on the
// window so that page scripts cannot replace them.
constexpr std::string_view kBridgeBody = R"JS(
  if (window.__VUMO_BRIDGE__) return;
  const handler = window.webkit.messageHandlers.vumo;
  const callbacks = new Map();
  let nextId = 1;
  function transformCallback(fn, once) {
    const id = nextId++;
    callbacks.set(id, { fn: typeof fn === "function" ? fn : () => undefined, once: !!once });
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }
  function deliver(id, payload) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(payload);
  }
  function answer(okId, errorId, ok, payload) {
    const entry = callbacks.get(ok ? okId : errorId);
    callbacks.delete(okId);
    callbacks.delete(errorId);
    if (entry) entry.fn(payload);
  }
  function invoke(cmd, args, options) {
    return new Promise((resolve, reject) => {
      const callback = transformCallback(resolve, true);
      const error = transformCallback(reject, true);
      let message;
      try {
        message = JSON.stringify({
          cmd: String(cmd),
          callback,
          error,
          payload: args === undefined ? {} : args,
          headers: (options && options.headers) || {},
        });
      } catch (e) {
        callbacks.delete(callback);
        callbacks.delete(error);
        reject(String(e));
        return;
      }
      handler.postMessage(message);
    });
  }
  function convertFileSrc(path, protocol) {
    return (protocol || "asset") + "://localhost/" + encodeURIComponent(path);
  }
  const fixed = (name, value) =>
    Object.defineProperty(window, name, { value, writable: false, configurable: false });
  fixed("__VUMO_BRIDGE__", Object.freeze({
    invoke,
    transformCallback,
    unregisterCallback,
    convertFileSrc,
    windowLabel: LABEL,
    os: Object.freeze(OS),
  }));
  fixed("__VUMO_BRIDGE_DELIVER__", deliver);
  fixed("__VUMO_BRIDGE_ANSWER__", answer);
)JS";

}  // namespace

// Must run after the "vumo" message handler is registered, since the body looks that handler up at
// once. A second run in the same page returns early; without that, redefining the fixed window
// properties would throw.
std::string bridge_script(std::string_view label, const ShellConfig& config) {
  json::Value os = {{"platform", config.os_platform}, {"type", config.os_type}, {"arch", config.arch}};
  // Both values are written as JSON, which the script reads as literals: the label main becomes
  // const LABEL = "main".
  std::string script = "(function () {\n  const LABEL = " + json::quote(label) +
                       ";\n  const OS = " + json::write(os) + ";\n";
  // The body reads LABEL and OS while it runs, so it has to follow them, and its early return is
  // valid only inside the enclosing function.
  script += kBridgeBody;
  script += "})();\n";
  return script;
}

}  // namespace vumo::shell
