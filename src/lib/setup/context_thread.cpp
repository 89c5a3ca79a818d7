/*
 * Runs the build on a separate thread and carries its failure back in two locals, so that the
 * calling thread reports it and ends the process.
 */
#include "lib/setup/context_thread.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/sync/thread.h"

namespace vumo::app {

void build_context_on_thread(const std::function<void()>& build, const FatalError& fatal) {
  bool failed = false;
  std::string cause = "unknown failure";
  auto ran = run_with_stack("build-context", 8u * 1024u * 1024u, [&] {
    try {
      build();
    } catch (const std::exception& e) {
      failed = true;
      cause = e.what();
    } catch (...) {
      failed = true;
    }
  });
  if (!ran) fatal("unable to create thread with 8MiB stack", ran.error());
  if (!failed) return;
  std::fprintf(stderr, "error: the generated application context failed during its creation: %s\n", cause.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no destructors or atexit handlers and may leave stdio buffers unwritten, hence the
  // flushes before it.
  std::_Exit(kContextBuildFailedExit);
}

}  // namespace vumo::app
