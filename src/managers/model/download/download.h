// Direct download of one model file into its ".partial" file.
//
// Resumes an earlier partial file with an open Range request, watches the
// answer's head and the flow of data against time limits, checks every size
// it can, reports paced progress, and ends with the SHA-256 verification. It
// never gives the file its final name: the caller renames it after a
// completed (not cancelled) result. A failure keeps the partial file for the
// next attempt, except when the disk or the quota is full.
//
// Threading: `download_file` blocks the calling thread until it ends. The
// token may be cancelled from any thread; it is watched while waiting for the
// answer's head and while the body streams (not during the verification).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/events/event_sink.h"
#include "base/sync/cancel.h"
#include "managers/model/download/progress.h"

namespace vumo::model {

struct DirectDownload {
  std::string url;
  std::filesystem::path partial_path;
  std::optional<std::uint64_t> expected_size{};
  std::optional<std::string> expected_sha256{};
};

// The time limits of a download; tests shorten them.
struct DownloadLimits {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds head_timeout{60'000};    // until the answer's head
  std::chrono::milliseconds stall_timeout{60'000};   // between two pieces of data
  std::chrono::milliseconds tick{1'000};             // progress refresh while idle
  std::chrono::milliseconds report_interval{100};    // least time between two events while data flows
};

struct DownloadOutcome {
  bool cancelled = false;  // false: complete and verified at the partial path
};

std::expected<DownloadOutcome, std::string> download_file(const DirectDownload& download,
                                                          const ProgressContext& progress_context, EventSink& sink,
                                                          const CancelToken& cancel,
                                                          const DownloadLimits& limits = {});

// The start offset of a "Content-Range" value ("bytes 100-199/200" gives 100),
// or nothing when the value does not have that shape.
std::optional<std::uint64_t> parse_content_range_start(std::string_view value);

}  // namespace vumo::model
