// The termination requests a process receives from outside: SIGTERM (a
// session ending, `kill`), SIGINT (Ctrl+C in a terminal) and SIGHUP (the
// terminal closed).
//
//   auto watched = vumo::process::watch_termination_signals([](int signal) { ... });
//
// The signal handler only writes the signal number into a pipe; a thread
// named "signals" reads it and calls `handler` there, once per signal
// received, so the handler may take locks, log and post work. The
// dispositions stay in place for the life of the process; child programs
// start with the default ones (exec resets handled signals).
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace vumo::process {

// Installs the handlers and starts the thread. Once per process; a second
// call fails, as does a failing pipe, thread or sigaction.
std::expected<void, std::string> watch_termination_signals(std::function<void(int signal)> handler);

// "SIGTERM", "SIGINT", "SIGHUP"; "signal N" for any other.
std::string termination_signal_name(int signal);

}  // namespace vumo::process
