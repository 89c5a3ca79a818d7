// Progress of model downloads as the user interface sees it.
//
// A transfer reports its own byte counts; `report_download_progress` turns
// them into the numbers shown ("model-download-progress" with a
// `DownloadProgress`), adding the caller's offset and applying its fixed
// total. The verification events carry the bare model id as a JSON string.
// Emission failures are dropped silently: progress never stops a download.
//
// Thread safety: a `Reporter` and a `FileProgress` belong to one download
// thread. `SpeedTracker` is a plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/events/event_sink.h"

namespace vumo::model {

inline constexpr std::string_view kDownloadLogTarget = "vumo_app_lib::managers::model::download";

inline constexpr std::string_view kEventDownloadProgress = "model-download-progress";
inline constexpr std::string_view kEventVerificationStarted = "model-verification-started";
inline constexpr std::string_view kEventVerificationCompleted = "model-verification-completed";

// Payload of "model-download-progress".
struct DownloadProgress {
  std::string model_id;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  double percentage = 0;
  std::optional<double> bytes_per_sec;  // written as null when absent or not finite

  // {"model_id":..,"downloaded":..,"total":..,"percentage":..,"bytes_per_sec":..}
  std::string to_json() const;
};

// What the caller of a download lends it for its events.
struct ProgressContext {
  std::optional<std::uint64_t> fixed_total;  // shown as the total whatever the transfer says
  std::string model_id;
  std::uint64_t offset = 0;  // added to every transferred count
};

// The shown numbers for a transfer's own (downloaded, total, speed).
DownloadProgress make_download_progress(const ProgressContext& context, std::uint64_t downloaded,
                                        std::uint64_t total, std::optional<double> bytes_per_sec);

// Emits `name` with `text` as a JSON string. False when it cannot be written.
bool emit_string_event(EventSink& sink, std::string_view name, std::string_view text);

struct DownloadEvent {
  enum class Kind : std::uint8_t { Progress, VerificationStarted, VerificationCompleted };
  Kind kind = Kind::Progress;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::optional<double> bytes_per_sec;

  static DownloadEvent progress(std::uint64_t d, std::uint64_t t, std::optional<double> s) {
    return {Kind::Progress, d, t, s};
  }
  static DownloadEvent verification_started() { return {Kind::VerificationStarted, 0, 0, {}}; }
  static DownloadEvent verification_completed() { return {Kind::VerificationCompleted, 0, 0, {}}; }
};

// Turns one event of a direct download into one emitted event.
void report_download_progress(EventSink& sink, const ProgressContext& context, const DownloadEvent& event);

// The reporter of one direct download: the sink and the caller's context.
class Reporter {
 public:
  Reporter(EventSink& sink, const ProgressContext& context) : sink_(sink), context_(context) {}
  void operator()(const DownloadEvent& event) const { report_download_progress(sink_, context_, event); }
  const std::string& model_id() const { return context_.model_id; }

 private:
  EventSink& sink_;
  const ProgressContext& context_;
};

// Transfer speed over a sliding window of about five seconds.
class SpeedTracker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit SpeedTracker(std::uint64_t start_offset = 0) : start_offset_(start_offset) {}

  // Adds a sample of the byte count `bytes` at `now`; returns bytes per
  // second once the window spans at least a second.
  std::optional<double> push_sample(std::uint64_t bytes, TimePoint now);

  std::size_t sample_count() const { return samples_.size(); }
  // The oldest sample kept, if any.
  std::optional<std::pair<TimePoint, std::uint64_t>> oldest() const {
    if (samples_.empty()) return std::nullopt;
    return samples_.front();
  }

 private:
  std::deque<std::pair<TimePoint, std::uint64_t>> samples_;
  std::uint64_t start_offset_;
};

// The progress state of a direct download.
class FileProgress {
 public:
  FileProgress(const Reporter& reporter, std::uint64_t total, std::uint64_t start_offset)
      : reporter_(reporter), total_(total), speed_(start_offset) {}

  void report(std::uint64_t downloaded, std::optional<double> bytes_per_sec) const {
    reporter_(DownloadEvent::progress(downloaded, total_, bytes_per_sec));
  }
  SpeedTracker& speed() { return speed_; }

 private:
  const Reporter& reporter_;
  std::uint64_t total_;
  SpeedTracker speed_;
};

}  // namespace vumo::model
