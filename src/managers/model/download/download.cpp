#include "managers/model/download/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/http/client.h"
#include "base/log/log.h"
#include "base/text/ascii.h"
#include "hub-client/src/hub_error.h"
#include "managers/model/download/verify.h"

namespace vumo::model {
namespace {

using Clock = std::chrono::steady_clock;

// "60" for a whole number of seconds, "0.25" otherwise.
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  return fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

std::string io_error(int code) { return hub::os_error_text(code); }

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ignored;
  std::filesystem::remove(p, ignored);
}

std::optional<std::uint64_t> file_length(const std::filesystem::path& p, int* err = nullptr) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    if (err) *err = errno;
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

bool write_all(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() { close(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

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
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(number.data(), number.data() + number.size(), v);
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

  std::uint64_t existing = file_length(path).value_or(0);
  if (download.expected_size && existing > *download.expected_size) {
    remove_quietly(path);
    existing = 0;
  }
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
  if (existing > 0) request.headers.push_back({"Range", fmt::format("bytes={}-", existing)});

  const auto asked = Clock::now();
  auto stream = client->open(request);
  if (!stream) {
    const auto& e = stream.error();
    if (e.kind == http::Error::Kind::Cancelled) return DownloadOutcome{true};
    if (e.kind == http::Error::Kind::Timeout && Clock::now() - asked >= limits.head_timeout)
      return std::unexpected(
          fmt::format("no response within {}s from {}", seconds_text(limits.head_timeout), download.url));
    return std::unexpected(e.message);
  }
  const http::ResponseHead& head = stream->head();
  const int status = head.status;

  if (existing > 0) {
    if (status == 416) {
      if (!download.expected_size && download.expected_sha256) return verify();
      remove_quietly(path);
      return std::unexpected("server object ends before the expected size (HTTP 416)");
    }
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
    if (start != existing) {
      remove_quietly(path);
      return std::unexpected(fmt::format("server returned Content-Range starting at {}, expected {}",
                                         start ? fmt::format("Some({})", *start) : std::string("None"), existing));
    }
  }
  if (download.expected_size && head.content_length && existing + *head.content_length != *download.expected_size)
    return std::unexpected(fmt::format("server advertises {} bytes, expected {}", existing + *head.content_length,
                                       *download.expected_size));

  std::optional<std::uint64_t> total;
  if (download.expected_size)
    total = download.expected_size;
  else if (head.content_length)
    total = existing + *head.content_length;

  const int flags = existing > 0 ? (O_WRONLY | O_APPEND | O_CLOEXEC) : (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  FileHandle file(::open(path.c_str(), flags, 0644));
  if (file.get() < 0) return std::unexpected(io_error(errno));

  std::uint64_t downloaded = existing;
  FileProgress progress(reporter, total.value_or(0), existing);
  progress.report(downloaded, std::nullopt);
  auto last_report = Clock::now();
  auto stall_deadline = last_report + limits.stall_timeout;
  auto next_tick = last_report + limits.tick;

  for (;;) {
    auto piece = stream->next(std::min(stall_deadline, next_tick));
    if (!piece) {
      if (piece.error().kind == http::Error::Kind::Cancelled) {
        file.close();
        return DownloadOutcome{true};
      }
      return std::unexpected(piece.error().message);
    }
    const auto now = Clock::now();
    if (piece->kind == http::BodyPiece::Kind::End) break;
    if (piece->kind == http::BodyPiece::Kind::Deadline) {
      if (now >= stall_deadline)
        return std::unexpected(fmt::format("transfer stalled: no data for {}s", seconds_text(limits.stall_timeout)));
      if (now >= next_tick) {
        // Ticks missed while busy are not made up for.
        next_tick = std::max(next_tick + limits.tick, now);
        if (now - last_report >= limits.tick) {
          progress.report(downloaded, progress.speed().push_sample(downloaded, now));
          last_report = now;
        }
      }
      continue;
    }
    const auto n = piece->data.size();
    stall_deadline = now + limits.stall_timeout;
    if (total && downloaded + n > *total) {
      file.close();
      remove_quietly(path);
      return std::unexpected(fmt::format("server sent more than the expected {} bytes", *total));
    }
    int err = 0;
    if (!write_all(file.get(), piece->data, err)) return std::unexpected(io_error(err));
    downloaded += n;
    if (now - last_report >= limits.report_interval) {
      progress.report(downloaded, progress.speed().push_sample(downloaded, now));
      last_report = now;
    }
  }
  if (::close(file.release()) != 0) return std::unexpected(io_error(errno));
  progress.report(downloaded, progress.speed().push_sample(downloaded, Clock::now()));
  if (total) {
    int err = 0;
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
