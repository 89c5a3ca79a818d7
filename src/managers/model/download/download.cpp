/*
 * Brings one URL's bytes into a partial file and verifies them. The length already on disk picks
 * the road: verify at once, resume with a Range request, or start from byte 0. The answer's head
 * is checked before the file is opened, then a loop writes pieces while watching a stall deadline
 * and a progress tick. `existing` is the trusted offset throughout: setting it to 0 turns a resume
 * into a fresh download, and `downloaded` counts from it, so it covers the whole file.
 */
#include "managers/model/download/download.h"

#include <cerrno>
#include <charconv>

#include "base/file/file.h"
#include "base/file/os_error.h"
#include "base/http/client.h"
#include "base/log/log.h"
#include "base/text/ascii.h"
#include "hub-client/src/hub_error.h"
#include "managers/model/download/verify.h"

namespace vumo::model {
namespace {

using SteadyClock = std::chrono::steady_clock;

// "60" for a whole number of seconds, "0.25" otherwise.
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  return fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

std::string io_error(int code) { return hub::os_error_text(code); }

// The `error_code` overload keeps a missing file or a failed removal from throwing.
void remove_quietly(const std::filesystem::path& p) {
  std::error_code ignored;
  std::filesystem::remove(p, ignored);
}

std::optional<std::uint64_t> file_length(const std::filesystem::path& p, int* err = nullptr) {
  std::error_code ec;
  const auto length = std::filesystem::file_size(p, ec);
  if (ec) {
    if (err) *err = ec.value();
    return std::nullopt;
  }
  return length;
}

// The text of a failed write; a write that took no byte counts as EIO.
std::string write_error(const file::Error& e) { return io_error(e.ended_early() ? EIO : e.code); }

}  // namespace

std::optional<std::uint64_t> parse_content_range_start(std::string_view value) {
  for (char c : value)
    if (!(c == '\t' || (static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 126)))
      return std::nullopt;
  auto s = text::trim_ascii_whitespace(value);
  if (s.size() < 5 || !s.starts_with("bytes")) return std::nullopt;
  auto rest = text::trim_ascii_whitespace(s.substr(5));
  auto dash = rest.find('-');
  auto number = text::trim_ascii_whitespace(rest.substr(0, dash));
  // `from_chars` takes no plus sign, so one is dropped here; a second one still makes the value
  // invalid.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(number.data(), number.data() + number.size(), v);
  // Refuses trailing characters such as "12x" as well as numbers too large for 64 bits.
  if (r.ec != std::errc() || r.ptr != number.data() + number.size()) return std::nullopt;
  return v;
}

std::expected<DownloadOutcome, std::string> download_file(const DirectDownload& download,
                                                          const ProgressContext& progress_context, EventSink& sink,
                                                          const CancelToken& cancel,
                                                          const DownloadLimits& limits) {
  const Reporter reporter(sink, progress_context);
  const auto& model_id = progress_context.model_id;
  const auto& path = download.partial_path;

  auto verify = [&]() -> std::expected<DownloadOutcome, std::string> {
    auto r = run_download_verification(path, download.expected_sha256, reporter);
    if (!r) return std::unexpected(r.error());
    return DownloadOutcome{false};
  };

  // A missing or unreadable file counts as length 0, which means a fresh download.
  std::uint64_t existing = file_length(path).value_or(0);
  // A file longer than the expected size can't be a beginning of it, so it is dropped and the
  // download starts over.
  if (download.expected_size && existing > *download.expected_size) {
    remove_quietly(path);
    existing = 0;
  }
  // Nothing is left to ask for, and a Range starting at the end of the file would be refused. An
  // expected size of 0 doesn't take this shortcut.
  if (download.expected_size && *download.expected_size != 0 && *download.expected_size == existing) {
    log::info(kDownloadLogTarget, "Partial download of {} is already full-size; verifying", model_id);
    return verify();
  }
  if (existing > 0)
    log::info(kDownloadLogTarget, "Resuming download of {} from byte {}", model_id, existing);
  else
    log::info(kDownloadLogTarget, "Starting fresh download of {} from {}", model_id, download.url);

  auto client = http::Client::create({.connect_timeout = limits.connect_timeout});
  if (!client) return std::unexpected(client.error().message);

  http::Request request{.url = download.url, .head_timeout = limits.head_timeout, .cancel = cancel};
  // With 100 bytes on disk this asks for "bytes=100-", everything from the 101st byte on.
  if (existing > 0) request.headers.push_back({"Range", fmt::format("bytes={}-", existing)});

  const auto asked = SteadyClock::now();
  auto stream = client->open(request);
  if (!stream) {
    const auto& e = stream.error();
    if (e.kind == http::Error::Kind::Cancelled) return DownloadOutcome{true};
    // A timeout that comes sooner than the head limit, such as the connect limit, keeps the
    // client's own message.
    if (e.kind == http::Error::Kind::Timeout && SteadyClock::now() - asked >= limits.head_timeout)
      return std::unexpected(
          fmt::format("no response within {}s from {}", seconds_text(limits.head_timeout), download.url));
    return std::unexpected(e.message);
  }
  const http::ResponseHead& head = stream->head();
  const int status = head.status;

  if (existing > 0) {
    if (status == 416) {
      // Without a known size, a file that is already whole also gets a 416, so the checksum
      // decides. With a known size the file is shorter than that here, so the server's object must
      // be too short.
      if (!download.expected_size && download.expected_sha256) return verify();
      remove_quietly(path);
      return std::unexpected("server object ends before the expected size (HTTP 416)");
    }
    // The server ignored the Range and sends the body from byte 0; appending it would repeat the
    // beginning. Clearing `existing` makes the open below replace the file.
    if (status == 200) {
      remove_quietly(path);
      existing = 0;
    }
  }
  if (status < 200 || status > 299)
    return std::unexpected(fmt::format("server returned HTTP {}", http::status_text(status)));
  if (existing > 0 && status == 206) {
    auto value = head.header("Content-Range");
    auto start = value ? parse_content_range_start(*value) : std::nullopt;
    // An absent or unreadable header is an empty optional, which also differs from `existing`.
    // Appending from another offset would leave a gap or an overlap.
    if (start != existing) {
      remove_quietly(path);
      return std::unexpected(fmt::format("server returned Content-Range starting at {}, expected {}",
                                         start ? fmt::format("Some({})", *start) : std::string("None"), existing));
    }
  }
  // The length of a resumed answer covers the remainder only: 400 bytes on disk and 600 advertised
  // make 1000.
  if (download.expected_size && head.content_length && existing + *head.content_length != *download.expected_size)
    return std::unexpected(fmt::format("server advertises {} bytes, expected {}", existing + *head.content_length,
                                       *download.expected_size));

  std::optional<std::uint64_t> total;
  if (download.expected_size)
    total = download.expected_size;
  else if (head.content_length)
    total = existing + *head.content_length;

  auto opened = file::open(path, existing > 0 ? file::OpenFor::Append : file::OpenFor::Replace, 0644);
  if (!opened) return std::unexpected(io_error(opened.error().code));
  file::FileDescriptor out = std::move(*opened);

  // A partial file is kept for a resume; on a full disk (or quota) there is
  // nothing a resume could add, and its bytes would starve every other
  // writer of the filesystem until then.
  auto failed_write = [&](const file::Error& e) {
    if (file::is_out_of_space(e.code)) {
      // Closed before the removal because POSIX systems free a file's blocks only once its last
      // descriptor is gone.
      out.reset();
      remove_quietly(path);
      log::warn(kDownloadLogTarget, "Removed the partial download of {} after the disk filled up", model_id);
    }
    return std::unexpected(write_error(e));
  };

  std::uint64_t downloaded = existing;
  FileProgress progress(reporter, total.value_or(0), existing);
  progress.report(downloaded, std::nullopt);
  auto last_report = SteadyClock::now();
  auto stall_deadline = last_report + limits.stall_timeout;
  auto next_tick = last_report + limits.tick;

  for (;;) {
    // Waits until the nearer of the two deadlines, so an idle stream still wakes up to refresh the
    // progress.
    auto piece = stream->next(std::min(stall_deadline, next_tick));
    if (!piece) {
      if (piece.error().kind == http::Error::Kind::Cancelled) {
        out.reset();
        return DownloadOutcome{true};
      }
      return std::unexpected(piece.error().message);
    }
    const auto now = SteadyClock::now();
    if (piece->kind == http::BodyPiece::Kind::End) break;
    if (piece->kind == http::BodyPiece::Kind::Deadline) {
      // Only arriving data moves this deadline; ticks don't, so a silent connection can't prolong
      // itself.
      if (now >= stall_deadline)
        return std::unexpected(fmt::format("transfer stalled: no data for {}s", seconds_text(limits.stall_timeout)));
      if (now >= next_tick) {
        // Ticks missed while busy are not made up for.
        next_tick = std::max(next_tick + limits.tick, now);
        // Skips the tick when data was reported less than one tick ago, so a transfer that just
        // paused doesn't report twice in a row.
        if (now - last_report >= limits.tick) {
          progress.report(downloaded, progress.speed().push_sample(downloaded, now));
          last_report = now;
        }
      }
      continue;
    }
    const auto n = piece->data.size();
    stall_deadline = now + limits.stall_timeout;
    // Checked before writing, so the file never grows past the total: at 990 of 1000 bytes, a
    // piece of 20 is refused whole.
    if (total && downloaded + n > *total) {
      out.reset();
      remove_quietly(path);
      return std::unexpected(fmt::format("server sent more than the expected {} bytes", *total));
    }
    if (auto written = file::write_all(out.get(), piece->data); !written) return failed_write(written.error());
    downloaded += n;
    if (now - last_report >= limits.report_interval) {
      progress.report(downloaded, progress.speed().push_sample(downloaded, now));
      last_report = now;
    }
  }
  // Closing can bring up a write error that was held back, so it is treated like a failed write.
  if (auto closed = out.close(); !closed) return failed_write(closed.error());
  // Sent regardless of the interval, since the last pieces may have arrived too soon after a
  // report to show.
  progress.report(downloaded, progress.speed().push_sample(downloaded, SteadyClock::now()));
  if (total) {
    int err = 0;
    // Measures the file itself rather than relying on `downloaded`. With no known total, this step
    // is skipped and only the verification remains.
    auto length = file_length(path, &err);
    if (!length) return std::unexpected(io_error(err));
    if (*length != *total) {
      remove_quietly(path);
      return std::unexpected(fmt::format("download incomplete: expected {} bytes, got {}", *total, *length));
    }
  }
  return verify();
}

}  // namespace vumo::model
