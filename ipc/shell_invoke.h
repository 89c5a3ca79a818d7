// The dispatcher as the shell's invoke handler: a page's call of an
// application command becomes one invocation; a name the dispatcher does not
// take is rejected with "Command {name} not found".
//
//   shell.set_invoke_handler(ipc::shell_invoke_handler(dispatcher));
#pragma once

#include "ipc/dispatcher.h"
#include "platform/shell/core/shell.h"

namespace vumo::ipc {

// `dispatcher` must outlive the shell's use of the handler.
shell::Command shell_invoke_handler(const Dispatcher& dispatcher);

}  // namespace vumo::ipc
