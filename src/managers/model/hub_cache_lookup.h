// Finding model files in the shared model-hub cache.
//
// The hub client fills the cache (one "models--owner--name" folder per
// repository with "blobs", "snapshots/<commit>/<file>" and "refs/<name>");
// other programs on the machine may share it. These functions only read it:
// every file-system error counts as absence.
//
// Roots are searched in order: the hub client's current root first, then, in
// portable mode only, the user's own root (the HF_HOME the process started
// with, or the default cache folder), each at most once.
//
// Thread safety: no shared state; any thread, also while a download writes
// into the same cache.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::model {

// The roots to search, recomputed on every call from the environment and the
// values start-up recorded; possibly empty.
std::vector<std::filesystem::path> hub_cache_roots();

// `candidates` in order with nothing missing and every path after its first
// appearance (compared by components) left out.
std::vector<std::filesystem::path> unique_roots(const std::vector<std::optional<std::filesystem::path>>& candidates);

// The existing snapshot folders of a repository, best first: the one named by
// the revision (directly or through its ref file), then the one "refs/main"
// names, then every other one; within a rank the earlier root wins, then the
// lower path. A ref file whose text is not a plain folder name is ignored.
std::vector<std::filesystem::path> hub_snapshot_dirs(const std::vector<std::filesystem::path>& roots,
                                                     std::string_view repo_id, std::string_view revision);

// Where the file exists in those snapshot folders, in the same order: as a
// file (links followed) or as a symbolic link, also a dangling one; a folder
// of that name is left out. A file name that is not a plain relative path
// gives nothing.
std::vector<std::filesystem::path> hub_cache_candidates(const std::vector<std::filesystem::path>& roots,
                                                        std::string_view repo_id, std::string_view revision,
                                                        std::string_view filename);

// The first candidate that is a regular file (links followed), or nothing.
std::optional<std::filesystem::path> find_in_hub_cache(const std::vector<std::filesystem::path>& roots,
                                                       std::string_view repo_id, std::string_view revision,
                                                       std::string_view filename);
// The same over `hub_cache_roots()`.
std::optional<std::filesystem::path> find_in_hub_cache(std::string_view repo_id, std::string_view revision,
                                                       std::string_view filename);

}  // namespace vumo::model
