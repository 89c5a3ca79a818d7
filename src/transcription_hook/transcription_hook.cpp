/*
 * Feeds text to the user's hook program and returns either what it printed or the text unchanged.
 * A missing data directory, empty text or a path that is no regular file returns before a process
 * starts. After that, one stop token serves both the caller's cancel and a timer, and the code
 * after the run tells the two apart.
 */
#include "transcription_hook/transcription_hook.h"

#include <optional>
#include <system_error>

#include "base/log/log.h"
#include "base/sync/timer.h"
#include "base/text/unicode.h"
#include "platform/process/piped_run.h"

namespace vumo::transcription_hook {

namespace {

// True when `path` names a regular file, following links.
bool is_hook_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::is_regular_file(status);
}

}  // namespace

std::filesystem::path hook_path(const std::filesystem::path& data_dir) { return data_dir / "hooks" / "transcription"; }

std::string run_transcription_hook(const std::expected<std::filesystem::path, std::string>& data_dir,
                                   std::string text, const CancelToken& cancel, const HookOptions& options) {
  if (!data_dir) return text;
  const std::filesystem::path path = hook_path(*data_dir);
  if (text.empty()) return text;
  if (!is_hook_file(path)) return text;

  Clock& clock = options.clock ? *options.clock : SystemClock::instance();
  CancelToken stop = cancel.child();
  std::optional<Timer> limit;
  // The timer cancels the child token, not the caller's own, so reaching the limit stops only this
  // run.
  limit.emplace(clock, clock.now() + std::chrono::duration_cast<Clock::duration>(options.time_limit),
                [stop] { stop.cancel(); });

  process::SpawnOptions spawn;
  spawn.program = path.string();
  spawn.args = {path.string()};
  auto run = process::run_with_input(spawn, text, stop);
  // Both reasons to stop arrive as the same Cancelled error below, so the timer's result is
  // fetched first to tell which one it was.
  limit->cancel();
  const bool timed_out = limit->wait();
  limit.reset();

  std::string failure;
  if (!run) {
    if (run.error().kind == process::PipedRunError::Kind::Cancelled) {
      if (!timed_out) return text;  // the caller gave up; it reports that itself
      failure = "timed out";
    } else {
      failure = run.error().text();
    }
  } else if (run->status != process::ExitStatus{}) {
    failure = "exited with " + run->status.describe() + ": " + std::string(text::trim_whitespace(text::to_valid_utf8(run->err)));
  }
  if (!failure.empty()) {
    log::error(kLogTarget, "Transcription hook failed, using original text: {}", failure);
    return text;
  }
  std::string out = text::to_valid_utf8(run->out);
  // Output that is empty stays empty here; it does not bring the original text back.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vumo::transcription_hook
