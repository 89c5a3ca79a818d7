/*
 * Finds a repository's file in the cache roots by collecting snapshot folders, ranking them and
 * probing each for the file. hub_cache_roots supplies the roots, hub_snapshot_dirs orders the
 * folders across all of them, hub_cache_candidates keeps those holding an entry of the wanted
 * name, and find_in_hub_cache takes the first that is a regular file. Revisions, ref texts and
 * file names are checked before they are joined to a path. Nothing is kept between calls, so each
 * lookup sees the disk as it is then.
 */
#include "managers/model/hub_cache_lookup.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app_env/portable_mode.h"
#include "app_env/startup_cells.h"
#include "base/file/file.h"
#include "base/log/log.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "hub-client/src/cache.h"
#include "managers/model/model_fs.h"

namespace vumo::model {
namespace fs = std::filesystem;

namespace {

// The trimmed text of a ref file, when it can be read and names a plain
// folder: a ref file comes from outside and must not lead out of "snapshots".
std::optional<std::string> read_hub_ref(const fs::path& path) {
  auto read = file::read_whole_file(path);
  if (!read) return std::nullopt;
  const std::string& s = *read;
  if (!text::is_valid_utf8(s)) return std::nullopt;
  std::string value(text::trim_ascii_whitespace(s));
  // The confinement check alone would allow "a/b", which stays inside but is not a single folder
  // name, so a slash is refused too. Trimming comes first because ref files may end in a newline.
  if (!hub::is_confined_relative_path(value) || value.find('/') != std::string::npos) return std::nullopt;
  return value;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  // On an error status() returns a type that is not a directory and does not throw, so an
  // unreadable path counts as absent. Links to folders are followed.
  return fs::is_directory(fs::status(p, ec));
}

// The sort key of one snapshot folder: rank 0 for the requested revision, 1 for the commit that
// refs/main names, 2 for the rest; `root` is the index in the list of roots.
struct SnapshotRecord {
  int rank;
  std::size_t root;
  fs::path path;
};

}  // namespace

std::vector<fs::path> unique_roots(const std::vector<std::optional<fs::path>>& candidates) {
  std::vector<fs::path> out;
  for (const auto& c : candidates) {
    if (!c) continue;
    if (std::find(out.begin(), out.end(), *c) == out.end()) out.push_back(*c);
  }
  return out;
}

std::vector<fs::path> hub_cache_roots() {
  std::vector<std::optional<fs::path>> candidates;
  if (auto current = hub::hub_cache_from_env()) candidates.emplace_back(*current);
  if (app::portable_data_dir()) {
    // The user's own cache: the HF_HOME the process started with, before
    // portable mode pointed it at the portable folder.
    const std::optional<std::string>* startup = app::STARTUP_HF_HOME.get();
    // There are two ways to have no value: a null pointer, or a recorded value that is itself
    // empty. Both lead to the default cache folder.
    if (startup && *startup) {
      candidates.emplace_back(fs::path(**startup) / "hub");
    } else if (auto fallback = hub::default_hub_cache_dir()) {
      candidates.emplace_back(*fallback);
    }
  }
  return unique_roots(candidates);
}

std::vector<fs::path> hub_snapshot_dirs(const std::vector<fs::path>& roots, std::string_view repo_id,
                                        std::string_view revision) {
  const std::string folder = hub::HubRepo{std::string(repo_id), std::string(revision)}.folder_name();
  // An unusable revision only drops the two lookups built from it; refs/main and the folder
  // listing still supply candidates.
  const bool revision_usable = hub::is_confined_relative_path(revision);
  std::vector<SnapshotRecord> records;
  for (std::size_t root_index = 0; root_index < roots.size(); ++root_index) {
    const fs::path repo = roots[root_index] / folder;
    const fs::path snapshots = repo / "snapshots";
    const fs::path refs = repo / "refs";

    std::optional<std::string> resolved;
    if (revision_usable) resolved = read_hub_ref(refs / std::string(revision));
    std::optional<std::string> main_commit = read_hub_ref(refs / "main");

    // The named folders are added without waiting for the listing, so they are still found when it
    // fails. When it succeeds they appear twice, and the last loop removes the repeats.
    std::vector<fs::path> candidates;
    if (resolved) candidates.push_back(snapshots / *resolved);
    if (revision_usable) candidates.push_back(snapshots / std::string(revision));
    if (main_commit) candidates.push_back(snapshots / *main_commit);
    std::error_code ec;
    fs::directory_iterator it(snapshots, ec);
    if (ec) {
      // A missing "snapshots" folder just means that this root does not hold the repository, so it
      // is not worth a warning.
      if (ec != std::errc::no_such_file_or_directory)
        log::warn(kLogTarget, "Couldn't list HF snapshots at {}: {}", snapshots.string(), io_error_text(ec));
    } else {
      // increment(ec) reports a failure where ++ would throw; the entries gathered before the
      // failure are kept.
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        candidates.push_back(it->path());
        if (ec) break;
      }
      if (ec) log::warn(kLogTarget, "Couldn't list HF snapshots at {}: {}", snapshots.string(), io_error_text(ec));
    }

    for (auto& c : candidates) {
      if (!is_dir(c)) continue;
      std::string name = c.filename().string();
      if (!text::is_valid_utf8(name)) continue;
      int rank = 2;
      // The revision is tested before refs/main, so a folder that matches both gets rank 0, as
      // when the revision is "main" itself.
      if (name == revision || (resolved && name == *resolved)) {
        rank = 0;
      } else if (main_commit && name == *main_commit) {
        rank = 1;
      }
      records.push_back({rank, root_index, std::move(c)});
    }
  }
  // Rank outweighs root: the requested revision in the second root comes before an unrelated
  // snapshot in the first.
  std::stable_sort(records.begin(), records.end(), [](const SnapshotRecord& a, const SnapshotRecord& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.root != b.root) return a.root < b.root;
    return a.path < b.path;
  });
  std::vector<fs::path> out;
  // Copies of a path from one root have the same name and so the same rank, which makes them
  // neighbours after the sort. The paths are copied out, not moved, because the next step compares
  // with records[i - 1].
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0 && records[i].rank == records[i - 1].rank && records[i].root == records[i - 1].root &&
        records[i].path == records[i - 1].path)
      continue;
    out.push_back(records[i].path);
  }
  return out;
}

std::vector<fs::path> hub_cache_candidates(const std::vector<fs::path>& roots, std::string_view repo_id,
                                           std::string_view revision, std::string_view filename) {
  std::vector<fs::path> out;
  if (!hub::is_confined_relative_path(filename)) return out;
  for (const auto& dir : hub_snapshot_dirs(roots, repo_id, revision)) {
    fs::path candidate = dir / std::string(filename);
    std::error_code ec;
    // status() follows links and symlink_status() does not, so the second test is what lets a
    // dangling link through.
    if (fs::is_regular_file(fs::status(candidate, ec)) || fs::is_symlink(fs::symlink_status(candidate, ec)))
      out.push_back(std::move(candidate));
  }
  return out;
}

std::optional<fs::path> find_in_hub_cache(const std::vector<fs::path>& roots, std::string_view repo_id,
                                          std::string_view revision, std::string_view filename) {
  for (auto& candidate : hub_cache_candidates(roots, repo_id, revision, filename)) {
    std::error_code ec;
    // Candidates may include dangling links, so each is checked again with links followed.
    if (fs::is_regular_file(fs::status(candidate, ec))) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_in_hub_cache(std::string_view repo_id, std::string_view revision,
                                          std::string_view filename) {
  return find_in_hub_cache(hub_cache_roots(), repo_id, revision, filename);
}

}  // namespace vumo::model
