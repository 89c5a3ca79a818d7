/*
 * Turns the byte counts of a hub transfer into paced progress events and cancels an attempt whose
 * transfer has gone quiet. The transfer side feeds `init`, `update` and `finish`, while the
 * watchdog loop polls the same state through `refresh_idle`. Both sides change the state under one
 * mutex and send events only after releasing it, so a slow sink does not block the other side.
 */
#include "managers/model/download/hub_progress.h"

#include <limits>

namespace vumo::model {

HubProgress::HubProgress(EventSink& sink, ProgressContext context, Clock& clock)
    : sink_(&sink), context_(std::move(context)), clock_(&clock), shared_(std::make_shared<Shared>()) {
  const auto now = clock_->now();
  shared_->state.last_emit = now;
  // Starting the idle time here lets the watchdog also catch a transfer that never delivers a
  // byte.
  shared_->state.last_activity = now;
}

void HubProgress::init(std::uint64_t size, std::string_view /*file_name*/) {
  std::lock_guard lock(shared_->mutex);
  auto& s = shared_->state;
  s.total = size;
  s.downloaded = 0;
  // Makes the next `update` count as the first one again.
  s.speed.reset();
  s.last_activity = clock_->now();
}

// `bytes` is the amount added since the last call, not a running total. With a total of 1000 and
// updates of 400, 400 and 300 at 0, 50 and 60 ms, the first is sent, the second is held back by
// the pacing, and the third is sent early because 1100 reaches the total.
void HubProgress::update(std::uint64_t bytes) {
  std::optional<double> speed;
  bool due = false;
  std::uint64_t downloaded = 0, total = 0;
  {
    std::lock_guard lock(shared_->mutex);
    auto& s = shared_->state;
    const auto now = clock_->now();
    s.last_activity = now;
    // The first update is sent at once and without a speed, since there is no earlier sample to
    // measure from.
    if (!s.speed) {
      s.downloaded = bytes;
      s.speed.emplace(bytes);
      s.last_emit = now;
      due = true;
    } else {
      // Pins the sum at the maximum instead of letting it wrap round to a small number.
      s.downloaded = bytes > std::numeric_limits<std::uint64_t>::max() - s.downloaded
                         ? std::numeric_limits<std::uint64_t>::max()
                         : s.downloaded + bytes;
      // A total of 0 means unknown and is never "reached", so only the pacing applies then.
      const bool reached = s.total > 0 && s.downloaded >= s.total;
      const bool paced = now >= s.last_emit && now - s.last_emit >= std::chrono::milliseconds(100);
      if (reached || paced) {
        due = true;
        s.last_emit = now;
        speed = s.speed->push_sample(s.downloaded, now);
      }
    }
    downloaded = s.downloaded;
    total = s.total;
  }
  if (due) emit(downloaded, total, speed);
}

void HubProgress::finish() {
  std::uint64_t v = 0;
  {
    std::lock_guard lock(shared_->mutex);
    // Sends the larger value as both numbers, so the last event reads as complete even when the
    // total was unknown: 0 and 700 give 700 of 700.
    v = std::max(shared_->state.total, shared_->state.downloaded);
  }
  emit(v, v, std::nullopt);
}

HubProgressState HubProgress::snapshot() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

// Repeats the current byte count when no event went out for `idle`, so the shown speed can fall
// while nothing arrives. It leaves `last_activity` alone, as these repeats must not hide a stall
// from the watchdog.
Clock::time_point HubProgress::refresh_idle(Clock::duration idle) {
  std::optional<double> speed;
  bool due = false;
  std::uint64_t downloaded = 0, total = 0;
  Clock::time_point last_activity;
  {
    std::lock_guard lock(shared_->mutex);
    auto& s = shared_->state;
    const auto now = clock_->now();
    if (s.speed && now >= s.last_emit && now - s.last_emit >= idle) {
      due = true;
      s.last_emit = now;
      speed = s.speed->push_sample(s.downloaded, now);
      downloaded = s.downloaded;
      total = s.total;
    }
    last_activity = s.last_activity;
  }
  if (due) emit(downloaded, total, speed);
  return last_activity;
}

bool stall_watchdog_check(HubProgress& progress, const CancelToken& attempt, Clock& clock,
                          Clock::duration stall_limit) {
  const auto last_activity = progress.refresh_idle(std::chrono::seconds(1));
  const auto now = clock.now();
  // Exactly the limit is not yet a stall. Only the attempt is cancelled, so the download itself
  // can retry.
  if (now > last_activity && now - last_activity > stall_limit) {
    attempt.cancel();
    return true;
  }
  return false;
}

// Returns true only when this loop itself cancelled the attempt. Sleeping comes first, so with a 1
// s period and a 60 s limit the cancel falls roughly 60 to 61 s after the last activity.
bool run_stall_watchdog(HubProgress& progress, const CancelToken& attempt, const CancelToken& stop, Clock& clock,
                        Clock::duration period, Clock::duration stall_limit) {
  for (;;) {
    if (!clock.sleep_for(period, stop)) return false;
    if (attempt.is_cancelled() || stop.is_cancelled()) return false;
    if (stall_watchdog_check(progress, attempt, clock, stall_limit)) return true;
  }
}

void HubProgress::emit(std::uint64_t downloaded, std::uint64_t total, std::optional<double> speed) const {
  report_download_progress(*sink_, context_, DownloadEvent::progress(downloaded, total, speed));
}

}  // namespace vumo::model
