/*
 * Turns a transfer's raw byte counts into JSON events for the sink, and measures the transfer's
 * speed. A count goes through `make_download_progress`, then `to_json`, then the sink; a
 * `std::exception` thrown on the way ends here. Speed is sampled apart from this path, and the
 * caller passes the result in with its event.
 */
#include "managers/model/download/progress.h"

#include <cmath>

#include "base/json/value.h"

namespace vumo::model {

std::string DownloadProgress::to_json() const {
  json::OrderedValue j;
  j["model_id"] = model_id;
  j["downloaded"] = downloaded;
  j["total"] = total;
  j["percentage"] = percentage;
  if (bytes_per_sec && std::isfinite(*bytes_per_sec))
    j["bytes_per_sec"] = *bytes_per_sec;
  else
    j["bytes_per_sec"] = nullptr;
  return json::write(j);
}

DownloadProgress make_download_progress(const ProgressContext& context, std::uint64_t downloaded,
                                        std::uint64_t total, std::optional<double> bytes_per_sec) {
  DownloadProgress p;
  p.model_id = context.model_id;
  p.downloaded = context.offset + downloaded;
  p.total = context.fixed_total ? *context.fixed_total : context.offset + total;
  // The total is raised to the count so the percentage stays at or below 100: a fixed total of
  // 1000 with 1200 bytes shows 1200 of 1200.
  if (p.total < p.downloaded) p.total = p.downloaded;
  p.percentage = p.total == 0 ? 0.0 : static_cast<double>(p.downloaded) / static_cast<double>(p.total) * 100.0;
  p.bytes_per_sec = bytes_per_sec;
  return p;
}

bool emit_string_event(EventSink& sink, std::string_view name, std::string_view text) {
  try {
    sink.emit(name, json::quote(text));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void report_download_progress(EventSink& sink, const ProgressContext& context, const DownloadEvent& event) {
  try {
    switch (event.kind) {
      case DownloadEvent::Kind::VerificationStarted:
        emit_string_event(sink, kEventVerificationStarted, context.model_id);
        return;
      case DownloadEvent::Kind::VerificationCompleted:
        emit_string_event(sink, kEventVerificationCompleted, context.model_id);
        return;
      case DownloadEvent::Kind::Progress:
        sink.emit(kEventDownloadProgress,
                  make_download_progress(context, event.downloaded, event.total, event.bytes_per_sec).to_json());
        return;
    }
  } catch (const std::exception&) {
    // A progress event that cannot be written or sent is dropped.
  }
}

std::optional<double> SpeedTracker::push_sample(std::uint64_t bytes, TimePoint now) {
  using std::chrono::nanoseconds;
  // Applies only while no sample is stored; later samples are kept even if the count stands still,
  // so the speed can fall.
  if (samples_.empty() && bytes <= start_offset_) return std::nullopt;
  samples_.emplace_back(now, bytes);
  // A sample time later than `now` counts as age zero. Trimming looks at the second-oldest sample,
  // so the front one may be older than five seconds and at least two samples remain.
  auto age = [now](TimePoint t) { return now > t ? now - t : TimePoint::duration::zero(); };
  while (samples_.size() >= 3 && age(samples_[1].first) >= std::chrono::seconds(5)) samples_.pop_front();
  const auto [t0, b0] = samples_.front();
  const auto a = age(t0);
  if (a < std::chrono::seconds(1)) return std::nullopt;
  const auto ns = std::chrono::duration_cast<nanoseconds>(a).count();
  const double secs = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  // A count below the oldest sample's gives 0 instead of wrapping around.
  const std::uint64_t delta = bytes >= b0 ? bytes - b0 : 0;
  return static_cast<double>(delta) / secs;
}

}  // namespace vumo::model
