/*
 * Maps a repository's id, kind and revision to cache paths and URL paths, and records the commit a
 * revision stands for. The root comes from HF_HOME or the home folder; write_ref then joins it
 * with the repository's folder name and the revision. The confined-path check is not called here,
 * so callers run it themselves on outside names.
 */
#include "hub-client/src/cache.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/file/file.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "platform/system/home_folder.h"

namespace vumo::hub {

bool is_confined_relative_path(std::string_view s) {
  if (s.empty() || s.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    auto end = s.find('/', start);
    // For "a/" the last slash leaves start equal to the size, so substr gives an empty part and
    // the path is refused.
    auto part = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string HubRepo::folder_name() const {
  std::string_view plural = repo_type == RepoType::Model ? "models" : repo_type == RepoType::Dataset ? "datasets" : "spaces";
  return text::replace_all(std::string(plural) + "--" + repo_id, "/", "--");
}

std::string HubRepo::url_path() const {
  switch (repo_type) {
    case RepoType::Model: return repo_id;
    case RepoType::Dataset: return "datasets/" + repo_id;
    case RepoType::Space: return "spaces/" + repo_id;
  }
  return repo_id;
}

std::expected<std::filesystem::path, std::string> default_hub_cache_dir() {
  auto home = platform::home_folder();
  if (!home) return std::unexpected(std::string(kNoCacheDir));
  return *home / ".cache" / "huggingface" / "hub";
}

std::expected<std::filesystem::path, std::string> hub_cache_from_env() {
  if (const char* v = std::getenv("HF_HOME"); v && text::is_valid_utf8(v)) return std::filesystem::path(v) / "hub";
  return default_hub_cache_dir();
}

std::expected<void, HubError> HubCache::write_ref(const HubRepo& repo, std::string_view commit) const {
  const auto path = repo_path(repo) / "refs" / repo.revision;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(HubError::io_errno(ec.value()));
  auto fd = file::open(path, file::OpenFor::Replace, 0644);
  if (!fd) return std::unexpected(HubError::io_errno(fd.error().code));
  // A write that ended early is reported as EIO, other failures under their own code.
  if (auto written = file::write_all(fd->get(), text::trim_ascii_whitespace(commit)); !written)
    return std::unexpected(HubError::io_errno(written.error().ended_early() ? EIO : written.error().code));
  // Closing is checked too, since some file systems report a failed write only then.
  if (auto closed = fd->close(); !closed) return std::unexpected(HubError::io_errno(closed.error().code));
  return {};
}

}  // namespace vumo::hub
