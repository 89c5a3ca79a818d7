// The executable's entry point.
#include <cstdio>
#include <cstring>

#include "engine_supervisor/worker/worker.h"

int main(int argc, char** argv) {
  // The transcription worker is this same program started with the switch
  // as its first argument; nothing of the application starts then.
  if (argc > 1 && std::strcmp(argv[1], "--transcribe-worker") == 0) {
    return vumo::engine_supervisor::worker::run_worker_entry(argc, argv);
  }
  std::fputs("Vumo - Speech to Text\n\nUsage: vumo [OPTIONS]\n", stdout);
  return 0;
}
