#include "transcription_hook/transcription_hook.h"

#include <optional>
#include <system_error>

#include "base/log/log.h"
#include "base/sync/timer.h"
#include "platform/process/piped_run.h"

namespace vumo::transcription_hook {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t valid_sequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < need) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < need; ++i)
    if ((b(i) & 0xC0) != 0x80) return 0;
  return need;
}

// `bytes` as UTF-8 text, each byte that starts no valid sequence replaced by
// U+FFFD.
std::string utf8_with_replacement(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t n = valid_sequence(bytes);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
  return out;
}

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
  limit.emplace(clock, clock.now() + std::chrono::duration_cast<Clock::duration>(options.time_limit),
                [stop] { stop.cancel(); });

  process::SpawnOptions spawn;
  spawn.program = path.string();
  spawn.args = {path.string()};
  auto run = process::run_with_input(spawn, text, stop);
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
    failure = "exited with " + run->status.describe() + ": " + std::string(trim(utf8_with_replacement(run->err)));
  }
  if (!failure.empty()) {
    log::error(kLogTarget, "Transcription hook failed, using original text: {}", failure);
    return text;
  }
  std::string out = utf8_with_replacement(run->out);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vumo::transcription_hook
