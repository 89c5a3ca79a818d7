// Runs the vumo executable and checks what a caller sees: standard output,
// standard error and the exit code.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct ProcessResult {
  int exit_code = -1;    // when the process exited
  int signal = 0;        // when a signal ended it
  std::string out;
  std::string err;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string temp_file() {
  char name[] = "/tmp/vumo-entry-XXXXXX";
  int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  ::close(fd);
  return name;
}

// Starts vumo with `args`, standard output and error going to files, SIGPIPE
// at its default action (the test runner may ignore it, and an ignored signal
// stays ignored across exec). With `closed_stdout` the standard output is a
// pipe whose reading end is already closed.
ProcessResult run_vumo(const std::vector<std::string>& args, bool closed_stdout = false) {
  const std::string out_path = temp_file();
  const std::string err_path = temp_file();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int pipe_fds[2] = {-1, -1};
  if (closed_stdout) {
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ::close(pipe_fds[0]);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_TRUNC, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_TRUNC, 0);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> words{VUMO_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  ProcessResult run;
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, VUMO_BINARY, &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  EXPECT_EQ(spawned, 0);
  if (spawned == 0) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  }
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return run;
}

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

TEST(EntryProcessTest, WithoutTheApplicationShellItSaysSoAndFails) {
  ProcessResult bare = run_vumo({});
  EXPECT_NE(bare.exit_code, 0);
  EXPECT_EQ(bare.signal, 0);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, "error: the desktop application is not available in this build\n");

  ProcessResult headless = run_vumo({"--list-models", "--json"});
  EXPECT_NE(headless.exit_code, 0);
  EXPECT_NE(headless.exit_code, 2);
  EXPECT_EQ(headless.out, "");
  EXPECT_TRUE(headless.err.starts_with("error: ")) << headless.err;
}

TEST(EntryProcessTest, TheWorkerSwitchCountsOnlyAsTheFirstArgument) {
  // The worker role takes every later argument itself; none is a parse error.
  ProcessResult run = run_vumo({"--transcribe-worker", "--cpu-only"});
  EXPECT_EQ(run.signal, 0);
  EXPECT_NE(run.exit_code, 2);
  EXPECT_EQ(run.err.find("Run with --help"), std::string::npos) << run.err;
}

TEST(EntryProcessTest, AClosedOutputPipeGivesAWriteErrorNotASignal) {
  ProcessResult run = run_vumo({"--help"}, /*closed_stdout=*/true);
  EXPECT_EQ(run.signal, 0) << "killed by signal " << run.signal;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
