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

bool is_folder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Copies one blob out of the model file into a new file (never following or
// replacing anything that is already there).
std::expected<void, std::string> copy_blob(int src, const gguf::Tensor& t, const std::string& dest) {
  auto out = vumo::file::open(dest, vumo::file::OpenFor::CreateNew, 0600);
  if (!out) return std::unexpected(errno_text("create " + dest, out.error().code));
  std::vector<unsigned char> buf(1 << 20);
  std::uint64_t left = t.size;
  std::uint64_t at = t.offset;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    std::span piece(buf.data(), want);
    if (!vumo::file::read_exact_at(src, piece, at) || !vumo::file::write_all(out->get(), piece)) {
      return std::unexpected("could not copy blob " + t.name);
    }
    left -= want;
    at += want;
  }
  if (!vumo::file::sync_data(out->get()) || !out->close()) return std::unexpected("could not copy blob " + t.name);
  return {};
}

}  // namespace

std::string blob_cache_root() {
  if (const char* dir = std::getenv("TRANSCRIBE_CACHE_DIR"); dir && *dir) return dir;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return std::string(xdg) + "/transcribe";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.cache/transcribe";
  return "/tmp/transcribe-cache-" + std::to_string(::getuid());
}

bool is_safe_blob_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  std::size_t start = 0;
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
  auto digest = file_sha256(file.path());
  if (!digest) return std::unexpected(digest.error());
  if (auto made = vumo::file::create_private_folders(cache_root); !made) {
    return std::unexpected(errno_text("create cache " + cache_root, made.error().code));
  }
  const std::string final_dir = cache_root + "/" + *digest;
  const std::string marker = final_dir + "/.complete";
  std::error_code ec;
  if (std::filesystem::exists(marker, ec)) return final_dir;

  std::string tmpl = cache_root + "/.unpack-XXXXXX";
  std::vector<char> tmp_name(tmpl.begin(), tmpl.end());
  tmp_name.push_back('\0');
  if (::mkdtemp(tmp_name.data()) == nullptr) return std::unexpected(errno_text("create temporary cache entry", errno));
  const std::string tmp_dir = tmp_name.data();

  auto src = vumo::file::open(file.path(), vumo::file::OpenFor::Read);
  if (!src) {
    remove_tree(tmp_dir);
    return std::unexpected(errno_text("open " + file.path(), src.error().code));
  }
  std::expected<void, std::string> result;
  for (const auto& t : file.tensors()) {
    std::string dest = tmp_dir + "/" + t.name;
    std::size_t slash = dest.rfind('/');
    if (auto made = vumo::file::create_private_folders(dest.substr(0, slash)); !made) {
      result = std::unexpected(errno_text("create " + dest.substr(0, slash), made.error().code));
      break;
    }
    result = copy_blob(src->get(), t, dest);
    if (!result) break;
  }
  src->reset();
  if (result) {
    auto mark = vumo::file::open(tmp_dir + "/.complete", vumo::file::OpenFor::CreateNew, 0600);
    if (!mark) result = std::unexpected(errno_text("mark cache entry", mark.error().code));
  }
  if (!result) {
    remove_tree(tmp_dir);
    return std::unexpected(result.error());
  }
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
