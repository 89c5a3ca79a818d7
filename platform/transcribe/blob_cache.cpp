/*
 * Copies the blobs of a model file into a cache folder named by the SHA-256 of the whole file, and
 * returns that folder. `unpack_blobs` first checks the names and the digest list, so a file
 * refused there leaves the disk untouched, and then returns a finished entry if one exists.
 * Otherwise it fills a temporary folder, checking each blob against its digest while copying, adds
 * a marker file last and renames the folder into place. The functions keep no state between calls;
 * what they share is the cache on disk.
 */
#include "blob_cache.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/file/digest.h"
#include "base/file/file.h"

namespace transcribe_impl {
namespace {

std::string errno_text(const std::string& what, int code) { return what + ": " + std::strerror(code); }

// Errors are dropped, because this only clears up and the caller already has a result to report.
void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string damaged(const gguf::File& file, const std::string& why) {
  return "model file is damaged: " + file.path() + " (" + why + ")";
}

// The published digest of each blob, in tensor order; an error when the file
// does not carry one for every blob.
std::expected<std::vector<std::string>, std::string> blob_digests(const gguf::File& file) {
  const gguf::Value* list = file.find(gguf::kBlobDigestsKey);
  const auto* items = list ? std::get_if<std::vector<gguf::Value>>(&list->data) : nullptr;
  // The counts must match because `unpack_blobs` pairs digest i with tensor i and indexes this
  // list without another check.
  if (!items || items->size() != file.tensors().size()) return std::unexpected(damaged(file, "its blob digests are missing"));
  std::vector<std::string> digests;
  for (const auto& item : *items) {
    auto text = item.as_string();
    // 64 is the length of a SHA-256 in hexadecimal. Only the length is checked here; wrong
    // characters show up later as a mismatch in `copy_blob`.
    if (!text || text->size() != 64) return std::unexpected(damaged(file, "its blob digests are malformed"));
    digests.push_back(*text);
  }
  return digests;
}

// Copies one blob out of the model file into a new file (never following or
// replacing anything that is already there), checking it against its digest
// on the way: damaged bytes never reach the code that parses them.
std::expected<void, std::string> copy_blob(const gguf::File& file, int src, const gguf::Tensor& t,
                                           const std::string& digest, const std::string& dest) {
  // `CreateNew` also means that a second blob of the same name fails here instead of overwriting
  // the first.
  auto out = vumo::file::open(dest, vumo::file::OpenFor::CreateNew, 0600);
  if (!out) return std::unexpected(errno_text("create " + dest, out.error().code));
  // Copying in pieces of at most 1 MiB keeps memory use flat: a blob of 2.5 MiB takes three rounds
  // of 1, 1 and 0.5 MiB. An empty blob skips the loop and is still checked, against the digest of
  // no bytes.
  std::vector<unsigned char> buf(1 << 20);
  vumo::file::Sha256 sha;
  std::uint64_t left = t.size;
  std::uint64_t at = t.offset;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    std::span piece(buf.data(), want);
    if (!vumo::file::read_exact_at(src, piece, at) || !vumo::file::write_all(out->get(), piece)) {
      return std::unexpected("could not copy blob " + t.name);
    }
    sha.update(piece);
    left -= want;
    at += want;
  }
  // The digest is known only after the last piece, so on a mismatch the bad copy is already on
  // disk; the caller removes the whole temporary folder.
  if (sha.hex() != digest) return std::unexpected(damaged(file, "blob " + t.name + " does not match its digest"));
  // Closing is checked too, since a write error may be reported only then.
  if (!vumo::file::sync_data(out->get()) || !out->close()) return std::unexpected("could not copy blob " + t.name);
  return {};
}

}  // namespace

std::string blob_cache_root() {
  if (const char* dir = std::getenv("TRANSCRIBE_CACHE_DIR"); dir && *dir) return dir;
  // A relative XDG_CACHE_HOME is passed over and HOME is tried next. An empty variable counts as
  // unset in all three checks.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return std::string(xdg) + "/transcribe";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.cache/transcribe";
  // The user id keeps the folders of different users apart, as in "/tmp/transcribe-cache-1000".
  return "/tmp/transcribe-cache-" + std::to_string(::getuid());
}

bool is_safe_blob_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  std::size_t start = 0;
  // `<=` lets a trailing slash be seen: for "a/" the second round starts at 2, the size of the
  // name, finds an empty part and refuses it. For "a" the next start is 2, past the size of 1, and
  // the loop ends.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '_' || c == '-';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

std::expected<std::string, std::string> file_sha256(const std::string& path) {
  auto digest = vumo::file::sha256_hex_of_file(path);
  if (!digest) return std::unexpected(errno_text("open " + path, digest.error()));
  return *digest;
}

std::expected<std::string, std::string> unpack_blobs(const gguf::File& file, const std::string& cache_root) {
  for (const auto& t : file.tensors()) {
    if (!is_safe_blob_name(t.name)) return std::unexpected("unsafe blob name in model file: " + t.name);
  }
  auto expected_digests = blob_digests(file);
  if (!expected_digests) return std::unexpected(expected_digests.error());
  // Hashing the whole file on each call, even when the entry exists, means a changed model file
  // gets another entry and not stale blobs.
  auto digest = file_sha256(file.path());
  if (!digest) return std::unexpected(digest.error());
  if (auto made = vumo::file::create_private_folders(cache_root); !made) {
    return std::unexpected(errno_text("create cache " + cache_root, made.error().code));
  }
  const std::string final_dir = cache_root + "/" + *digest;
  const std::string marker = final_dir + "/.complete";
  std::error_code ec;
  // The marker decides, not the folder itself. The blobs of a marked entry are not checked again.
  if (std::filesystem::exists(marker, ec)) return final_dir;

  // The temporary folder lies inside the cache root so that the later rename stays on one file
  // system, where it is a single step.
  std::string tmpl = cache_root + "/.unpack-XXXXXX";
  // `mkdtemp` writes the chosen name over the X characters, so it needs a writable buffer ending
  // in a null.
  std::vector<char> tmp_name(tmpl.begin(), tmpl.end());
  tmp_name.push_back('\0');
  if (::mkdtemp(tmp_name.data()) == nullptr) return std::unexpected(errno_text("create temporary cache entry", errno));
  const std::string tmp_dir = tmp_name.data();

  auto src = vumo::file::open(file.path(), vumo::file::OpenFor::Read);
  if (!src) {
    remove_tree(tmp_dir);
    if (src.error().not_regular()) return std::unexpected("open " + file.path() + ": not a regular file");
    return std::unexpected(errno_text("open " + file.path(), src.error().code));
  }
  std::expected<void, std::string> result;
  for (std::size_t i = 0; i < file.tensors().size(); ++i) {
    const gguf::Tensor& t = file.tensors()[i];
    std::string dest = tmp_dir + "/" + t.name;
    // A slash is always found, as `dest` contains the one after `tmp_dir`. For "en-us/mdef" this
    // creates the "en-us" subfolder.
    std::size_t slash = dest.rfind('/');
    if (auto made = vumo::file::create_private_folders(dest.substr(0, slash)); !made) {
      result = std::unexpected(errno_text("create " + dest.substr(0, slash), made.error().code));
      break;
    }
    result = copy_blob(file, src->get(), t, (*expected_digests)[i], dest);
    if (!result) break;
  }
  src->reset();
  if (result) {
    // Written only after every blob has been copied and checked, since later calls trust an entry
    // by this file alone.
    auto mark = vumo::file::open(tmp_dir + "/.complete", vumo::file::OpenFor::CreateNew, 0600);
    if (!mark) result = std::unexpected(errno_text("mark cache entry", mark.error().code));
  }
  if (!result) {
    remove_tree(tmp_dir);
    return std::unexpected(result.error());
  }
  // Renaming onto a folder that has content fails, so an existing entry is not replaced. The error
  // code is saved before the clean-up, which may change `errno`.
  if (::rename(tmp_dir.c_str(), final_dir.c_str()) != 0) {
    // Another process may have finished the same entry first; theirs wins.
    int err = errno;
    remove_tree(tmp_dir);
    if (std::filesystem::exists(marker, ec)) return final_dir;
    return std::unexpected(errno_text("install cache entry " + final_dir, err));
  }
  return final_dir;
}

}  // namespace transcribe_impl
