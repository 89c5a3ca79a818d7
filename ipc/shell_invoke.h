// The dispatcher as the shell's invoke handler: a page's call of an
// application command becomes one invocation; a name the dispatcher does not
// take is rejected with "Command {name} not found".
//
//   shell.set_invoke_handler(ipc::shell_invoke_handler(dispatcher));
#pragma once

#include "app_context/capabilities.h"
#include "ipc/dispatcher.h"
#include "platform/shell/core/shell.h"

namespace vumo::ipc {

// What the desktop's pages may call: a command runs only when the calling
// window's capabilities grant it (the main window calls every command, the
// overlay only the few its page sends); a refusal is the reply.
// `capabilities` must outlive the returned check.
CommandAccess window_command_access(const app_context::CapabilityTable& capabilities);

// `dispatcher` must outlive the shell's use of the handler.
shell::Command shell_invoke_handler(const Dispatcher& dispatcher);

}  // namespace vumo::ipc
