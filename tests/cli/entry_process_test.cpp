// Runs the vumo executable and checks what a caller sees: standard output,
// standard error and the exit code.
#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "tests/cli/vumo_process.h"

namespace {

using vumo::testing::ProcessResult;

// Starts the built executable as a child process and checks the collected output, exit code and
// ending signal. The cases go through this helper, which leaves the inherited environment as it
// is; the desktop case calls `run_process` itself because it has to replace variables. A child
// killed by a signal keeps the exit code -1, so a test that accepts more than one exit code also
// has to check the signal.
ProcessResult run_vumo(const std::vector<std::string>& args, bool closed_stdout = false) {
  return vumo::testing::run_process(VUMO_BINARY, args, {.env = {}, .closed_stdout = closed_stdout});
}

// Compared with standard output as a whole, so a changed option, wording or column has to be
// changed here too. Adjacent literals join without a break: a printed line ends only at a `\n`,
// and "(sent to " and "running instance)" are one line of output.
constexpr const char* kHelp =
    "Vumo - Speech to Text\n"
    "Usage: vumo [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "  --start-hidden              Start with the main window hidden\n"
    "  --no-tray                   Disable the system tray icon\n"
    "  --toggle-transcription      Toggle transcription on/off (sent to running instance)\n"
    "  --toggle-post-process       Toggle transcription with post-processing on/off (sent to "
    "running instance)\n"
    "  --cancel                    Cancel the current operation (sent to running instance)\n"
    "  --debug                     Enable debug mode with verbose logging\n"
    "  -f,--transcribe-file WAV    Transcribe this WAV (16 kHz mono) headlessly and exit. Runs the "
    "same batch transcription path as the app \u2014 no mic, no silence removal, no download (the "
    "model must already be installed). Long audio is still chunked at pauses, as in the app\n"
    "  --model MODEL               Model id to load for --transcribe-file (default: the selected "
    "model)\n"
    "  --device-index N            Hard-select the compute device for --transcribe-file by its "
    "registry index (see --list-devices). Omit to use the persisted accelerator setting. "
    "transcribe-cpp (whisper-family) models only\n"
    "  --list-devices              List the transcribe-cpp compute devices (with indices) and exit\n"
    "  --list-models               List the available models (with ids) and exit. Pass an id to "
    "--model. Honors --json for machine-readable output\n"
    "  --repeat N                  Repeat the transcription N times (best_ms reports the fastest "
    "run)\n"
    "  --json                      Emit --transcribe-file results as JSON\n"
    "\n";

TEST(EntryProcessTest, HelpPrintsTheOptionTableAndExitsZero) {
  for (const char* help : {"--help", "-h"}) {
    ProcessResult run = run_vumo({help});
    EXPECT_EQ(run.exit_code, 0) << help;
    EXPECT_EQ(run.out, kHelp) << help;
    EXPECT_EQ(run.err, "") << help;
  }
}

TEST(EntryProcessTest, ParseErrorsExitTwoBeforeAnythingStarts) {
  // Unknown options, the worker switch after another option or in capitals, values that are no
  // valid number for their option, and a stray argument all have to end in the same way.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--version"},
      {"--debug", "--transcribe-worker"},
      {"--TRANSCRIBE-WORKER"},
      {"--repeat", "abc"},
      {"--device-index", "-1"},
      {"--list-models", "extra"},
  };
  for (const auto& args : cases) {
    ProcessResult run = run_vumo(args);
    EXPECT_EQ(run.exit_code, 2) << args.front();
    EXPECT_EQ(run.out, "") << args.front();
    EXPECT_NE(run.err.find("Run with --help for more information."), std::string::npos)
        << args.front() << ": " << run.err;
    // Nothing of the application was reached.
    EXPECT_EQ(run.err.find("not available"), std::string::npos) << run.err;
  }
}

// Without an option Vumo is the desktop application; with no display to
// open it says so and fails instead of hanging or crashing.
TEST(EntryProcessTest, TheDesktopWithoutADisplaySaysSoAndFails) {
  // `mkdtemp` writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char folder[] = "/tmp/vumo-entry-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  // Both display variables are replaced, so the child cannot inherit the display of the session
  // the tests run in. The data and runtime folders point to the temporary folder, which is removed
  // before the checks so that a failed one leaves nothing behind.
  ProcessResult bare = vumo::testing::run_process(
      VUMO_BINARY, {},
      {.env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_DATA_HOME", folder}, {"XDG_RUNTIME_DIR", folder}}});
  std::filesystem::remove_all(folder);
  // A crash would pass this check too, with its exit code of -1; the signal check below rules that
  // out.
  EXPECT_NE(bare.exit_code, 0);
  EXPECT_EQ(bare.signal, 0);
  const std::string said = bare.out + bare.err;
  EXPECT_NE(said.find("Failed to start the desktop: no display can be opened (is DISPLAY set?)"), std::string::npos)
      << said;
}

TEST(EntryProcessTest, TheWorkerSwitchCountsOnlyAsTheFirstArgument) {
  // The worker role takes every later argument itself; none is a parse error.
  ProcessResult run = run_vumo({"--transcribe-worker", "--cpu-only"});
  EXPECT_EQ(run.signal, 0);
  // Which code the worker ends with is left open; only 2, the code of a parse error, is excluded.
  EXPECT_NE(run.exit_code, 2);
  EXPECT_EQ(run.err.find("Run with --help"), std::string::npos) << run.err;
}

TEST(EntryProcessTest, AClosedOutputPipeGivesAWriteErrorNotASignal) {
  // The reading end is closed before the child starts and SIGPIPE is back at its default action,
  // so the first write would kill a program that does not handle the signal itself. The exit code
  // stays 0 although the help reached nobody.
  ProcessResult run = run_vumo({"--help"}, /*closed_stdout=*/true);
  EXPECT_EQ(run.signal, 0) << "killed by signal " << run.signal;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
