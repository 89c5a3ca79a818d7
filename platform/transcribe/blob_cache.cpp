#include "blob_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace transcribe_impl {
namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

bool mkdirs(const std::string& path, mode_t mode) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void remove_tree(const std::string& path) {
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string child = path + "/" + name;
      struct stat st {};
      if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        remove_tree(child);
      } else {
        ::unlink(child.c_str());
      }
    }
    ::closedir(d);
  }
  ::rmdir(path.c_str());
}

bool write_all(int fd, const unsigned char* data, std::size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, data, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// Copies one blob out of the model file into a new file (never following or
// replacing anything that is already there).
std::expected<void, std::string> copy_blob(int src, const gguf::Tensor& t, const std::string& dest) {
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return std::unexpected(errno_text("create " + dest));
  std::vector<unsigned char> buf(1 << 20);
  std::uint64_t left = t.size;
  std::uint64_t at = t.offset;
  bool ok = true;
  while (ok && left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    ssize_t got = ::pread(src, buf.data(), want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = false;
      break;
    }
    ok = write_all(out, buf.data(), static_cast<std::size_t>(got));
    left -= static_cast<std::uint64_t>(got);
    at += static_cast<std::uint64_t>(got);
  }
  ok = ok && ::fsync(out) == 0;
  ::close(out);
  if (!ok) return std::unexpected("could not copy blob " + t.name);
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("open " + path));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::vector<unsigned char> buf(1 << 20);
  while (ok) {
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(got)) == 1;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::unexpected("could not hash " + path);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::expected<std::string, std::string> unpack_blobs(const gguf::File& file, const std::string& cache_root) {
  for (const auto& t : file.tensors()) {
    if (!is_safe_blob_name(t.name)) return std::unexpected("unsafe blob name in model file: " + t.name);
  }
  auto digest = file_sha256(file.path());
  if (!digest) return std::unexpected(digest.error());
  if (!mkdirs(cache_root, 0700)) return std::unexpected(errno_text("create cache " + cache_root));
  const std::string final_dir = cache_root + "/" + *digest;
  const std::string marker = final_dir + "/.complete";
  struct stat st {};
  if (::stat(marker.c_str(), &st) == 0) return final_dir;

  std::string tmpl = cache_root + "/.unpack-XXXXXX";
  std::vector<char> tmp_name(tmpl.begin(), tmpl.end());
  tmp_name.push_back('\0');
  if (::mkdtemp(tmp_name.data()) == nullptr) return std::unexpected(errno_text("create temporary cache entry"));
  const std::string tmp_dir = tmp_name.data();

  int src = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) {
    remove_tree(tmp_dir);
    return std::unexpected(errno_text("open " + file.path()));
  }
  std::expected<void, std::string> result;
  for (const auto& t : file.tensors()) {
    std::string dest = tmp_dir + "/" + t.name;
    std::size_t slash = dest.rfind('/');
    if (!mkdirs(dest.substr(0, slash), 0700)) {
      result = std::unexpected(errno_text("create " + dest.substr(0, slash)));
      break;
    }
    result = copy_blob(src, t, dest);
    if (!result) break;
  }
  ::close(src);
  if (result) {
    int m = ::open((tmp_dir + "/.complete").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (m < 0) result = std::unexpected(errno_text("mark cache entry"));
    else ::close(m);
  }
  if (!result) {
    remove_tree(tmp_dir);
    return std::unexpected(result.error());
  }
  if (::rename(tmp_dir.c_str(), final_dir.c_str()) != 0) {
    // Another process may have finished the same entry first; theirs wins.
    int err = errno;
    remove_tree(tmp_dir);
    if (::stat(marker.c_str(), &st) == 0) return final_dir;
    errno = err;
    return std::unexpected(errno_text("install cache entry " + final_dir));
  }
  return final_dir;
}

}  // namespace transcribe_impl
