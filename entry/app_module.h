// The application's module: every role of the executable except the
// transcription worker, in a shared library of its own ("libvumo-app.so",
// beside the executable).
//
// The desktop application needs GTK, WebKit, GStreamer, FFmpeg and some 250
// shared libraries in all; the worker needs a dozen. Linked into the
// executable, each worker start (the first dictation, every start after an
// idle unload, every file transcription) would map and relocate all of them
// first. So the executable holds only the entry point and the worker, and
// loads this module, with everything it links, only when it is not a worker.
#pragma once

namespace vumo::entry {

// The module's file name, looked for in the executable's folder.
inline constexpr const char* kAppModuleName = "libvumo-app.so";

// The module's one exported function: runs the command line and the chosen
// mode with the process's whole argument vector. It returns only with the
// exit code of a command line that could not be parsed (or asked for help);
// every mode ends the process itself.
inline constexpr const char* kAppMainSymbol = "vumo_app_main";
using AppMain = int (*)(int argc, char** argv);

}  // namespace vumo::entry
