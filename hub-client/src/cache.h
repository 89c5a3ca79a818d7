// The hub cache: where files of model-hub repositories are kept on disk.
//
//   <root>/models--owner--name/blobs/<etag>            file content, stored once
//   <root>/models--owner--name/blobs/<etag>.lock       held while a download runs
//   <root>/models--owner--name/blobs/<etag>.sync.part  unfinished transfer
//   <root>/models--owner--name/snapshots/<commit>/<file>  relative link to the blob
//   <root>/models--owner--name/refs/<revision>         the commit of a revision
//
// The root is `$HF_HOME/hub`, or `~/.cache/huggingface/hub` when HF_HOME is
// unset. All functions here only compute paths, except `write_ref`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "hub-client/src/hub_error.h"

namespace vumo::hub {

enum class RepoType : std::uint8_t { Model = 0, Dataset = 1, Space = 2 };

struct HubRepo {
  std::string repo_id;   // "owner/name"
  std::string revision;  // a branch name or a commit hash
  RepoType repo_type = RepoType::Model;

  // "models--owner--name"
  std::string folder_name() const;
  // The path of the repository on the hub: repo_id, "datasets/<id>", "spaces/<id>".
  std::string url_path() const;
};

// The text used when no home folder is known.
inline constexpr std::string_view kNoCacheDir = "Cache directory cannot be found";

// `~/.cache/huggingface/hub`, whatever HF_HOME says.
std::expected<std::filesystem::path, std::string> default_hub_cache_dir();

// `$HF_HOME/hub` when HF_HOME is set to valid UTF-8, else the default.
std::expected<std::filesystem::path, std::string> hub_cache_from_env();

class HubCache {
 public:
  explicit HubCache(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path repo_path(const HubRepo& repo) const { return root_ / repo.folder_name(); }
  // The token file beside the cache root: `$HF_HOME/token`.
  std::filesystem::path token_path() const { return root_.parent_path() / "token"; }

  // Writes refs/<revision> holding `commit` without surrounding white space.
  std::expected<void, HubError> write_ref(const HubRepo& repo, std::string_view commit) const;

 private:
  std::filesystem::path root_;
};

// A relative path of plain components ("a/b.gguf"): no empty, "." or ".."
// component and no leading "/". Names from outside must pass this before they
// become paths inside the cache.
bool is_confined_relative_path(std::string_view s);

}  // namespace vumo::hub
