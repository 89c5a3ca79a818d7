/*
 * Wraps the POSIX file calls and turns their failures into Error values. Exact and positional
 * transfers go through read_full and write_full, which loop over short reads and writes. Calls
 * that take only a descriptor leave the error's path empty, and callers that know the path, such
 * as read_whole_file and replace_file, fill it in. The larger operations build on these: keep_copy
 * reads the whole file and writes it under a new name, and replace_file writes a temporary file,
 * flushes it and renames it over the target.
 */
#include "base/file/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

#include "base/file/os_error.h"

namespace vumo::file {
namespace {

namespace fs = std::filesystem;

Error error(Operation operation, int code, fs::path path = {}) { return Error{operation, code, std::move(path)}; }
// Reads errno, so it must be called before any further system call can change it.
Error last_error(Operation operation, fs::path path = {}) { return error(operation, errno, std::move(path)); }

std::string_view verb(Operation operation) {
  switch (operation) {
    case Operation::Open: return "cannot open";
    case Operation::CreateTemporary: return "cannot create a file in";
    case Operation::Read: return "cannot read";
    case Operation::Write: return "cannot write";
    case Operation::Sync: return "cannot flush";
    case Operation::Close: return "cannot close";
    case Operation::Status: return "cannot read the status of";
    case Operation::Resize: return "cannot resize";
    case Operation::Lock: return "cannot lock";
    case Operation::CreateFolder: return "cannot create folder";
    case Operation::SetMode: return "cannot set the mode of";
    case Operation::Rename: return "cannot replace";
    case Operation::Remove: return "cannot remove";
    case Operation::CheckType: return "cannot read";
  }
  // Every enumerator returns above, so this answers only for a value outside the enum.
  return "cannot use";
}

// Reads into all of `out` from `offset` (or the current position when
// `offset` is empty), stopping early only at the end of the file.
std::expected<std::size_t, Error> read_full(int fd, std::span<unsigned char> out, const std::uint64_t* offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    // pread takes an absolute offset and does not move the descriptor's position, so `done` is
    // added by hand: with an offset of 4 and 10 bytes read, the next piece comes from 14. read
    // moves the position itself.
    ssize_t n = offset ? ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(*offset + done))
                       : ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error(Operation::Read));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Writes all of `bytes` at `offset`, or at the current position when `offset` is null, going on
// after each short write. When it fails, the first part of the bytes may already be in the file.
std::expected<void, Error> write_full(int fd, std::span<const unsigned char> bytes, const std::uint64_t* offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = offset ? ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(*offset + done))
                       : ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error(Operation::Write));
    // A return of 0 sets no errno, and trying again could loop forever, so code 0 marks the write
    // as cut short.
    if (n == 0) return std::unexpected(error(Operation::Write, 0));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::span<const unsigned char> as_bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace

std::string Error::text() const {
  std::string out;
  // This comes before the other cases because CheckType carries EISDIR or EINVAL, which would
  // otherwise be worded as a system error.
  if (operation == Operation::CheckType) return path.empty() ? "not a regular file" : path.string() + ": not a regular file";
  // With no errno to describe, the operation alone picks the wording: Write gives the unfinished
  // write, anything else the early end of the file.
  if (code == 0) {
    out = operation == Operation::Write ? "failed to write whole buffer" : "unexpected end of file";
    if (!path.empty()) out += " (" + path.string() + ")";
    return out;
  }
  out = verb(operation);
  if (!path.empty()) out += " " + path.string();
  return out + ": " + os_error_text(code);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
  // Without this test a self-move would close the very descriptor it should keep.
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Emptying the owner keeps the destructor or a second reset() from closing the number again,
  // when the system may already have given it to another file.
  fd_ = -1;
}

std::expected<void, Error> FileDescriptor::close() {
  if (fd_ < 0) return {};
  // Linux releases the descriptor even when close fails (EINTR included),
  // so it is never closed twice.
  const int r = ::close(std::exchange(fd_, -1));
  if (r != 0) return std::unexpected(last_error(Operation::Close));
  return {};
}

std::expected<FileDescriptor, Error> open(const fs::path& path, OpenFor how, unsigned mode) {
  int flags = O_CLOEXEC;
  switch (how) {
    case OpenFor::Read: flags |= O_RDONLY | O_NONBLOCK; break;
    case OpenFor::Write: flags |= O_WRONLY; break;
    case OpenFor::Append: flags |= O_WRONLY | O_APPEND; break;
    case OpenFor::Replace: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case OpenFor::CreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
  }
  int fd;
  do {
    // `mode` has an effect only together with O_CREAT, which here means Replace and CreateNew.
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error(Operation::Open, path));
  // Owned from here on, so the early returns below close the descriptor.
  FileDescriptor owned(fd);
  if (how == OpenFor::Read) {
    // The check looks at the open descriptor and not at the path, so the file it judges is the one
    // that will be read, even if the name is given to another file meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_error(Operation::Status, path));
    if (!S_ISREG(st.st_mode)) return std::unexpected(error(Operation::CheckType, S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path));
    // Regular files ignore O_NONBLOCK; clear it anyway so the descriptor
    // behaves as an ordinary one wherever it is handed on.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  return owned;
}

std::expected<std::string, Error> read_whole_file(const fs::path& path) {
  auto fd = open(path, OpenFor::Read);
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  std::array<unsigned char, 64 * 1024> chunk;
  // Reads until read_some returns 0 and does not rely on a size taken beforehand, so a file whose
  // length changes meanwhile is still read to its end.
  for (;;) {
    auto n = read_some(fd->get(), chunk);
    if (!n) {
      Error e = n.error();
      // read_some knows only the descriptor, so the path is added here.
      e.path = path;
      return std::unexpected(e);
    }
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

// Returns the result of one successful read, even a short one, so callers that want everything
// loop until it gives 0.
std::expected<std::size_t, Error> read_some(int fd, std::span<unsigned char> out) {
  if (out.empty()) return 0;
  for (;;) {
    ssize_t n = ::read(fd, out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error(Operation::Read));
    return static_cast<std::size_t>(n);
  }
}

// read_full gives a short count only at the end of the file, and that count becomes an error with
// code 0. The bytes before the end are then already in `out`, and the position has moved past
// them.
std::expected<void, Error> read_exact(int fd, std::span<unsigned char> out) {
  auto got = read_full(fd, out, nullptr);
  if (!got) return std::unexpected(got.error());
  if (*got < out.size()) return std::unexpected(error(Operation::Read, 0));
  return {};
}

std::expected<std::size_t, Error> read_up_to(int fd, std::span<unsigned char> out) {
  return read_full(fd, out, nullptr);
}

std::expected<void, Error> read_exact_at(int fd, std::span<unsigned char> out, std::uint64_t offset) {
  // Passing a pointer keeps offset 0 distinct from null, which stands for the current position.
  auto got = read_full(fd, out, &offset);
  if (!got) return std::unexpected(got.error());
  if (*got < out.size()) return std::unexpected(error(Operation::Read, 0));
  return {};
}

std::expected<void, Error> write_all(int fd, std::span<const unsigned char> bytes) {
  return write_full(fd, bytes, nullptr);
}

std::expected<void, Error> write_all(int fd, std::string_view bytes) { return write_full(fd, as_bytes(bytes), nullptr); }

std::expected<void, Error> write_all_at(int fd, std::span<const unsigned char> bytes, std::uint64_t offset) {
  return write_full(fd, bytes, &offset);
}

std::expected<void, Error> write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
  return write_full(fd, as_bytes(bytes), &offset);
}

std::expected<std::uint64_t, Error> size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error(Operation::Status));
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<bool, Error> is_regular_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error(Operation::Status));
  return S_ISREG(st.st_mode);
}

std::expected<void, Error> resize(int fd, std::uint64_t length) {
  int r;
  do {
    r = ::ftruncate(fd, static_cast<off_t>(length));
  } while (r != 0 && errno == EINTR);
  if (r != 0) return std::unexpected(last_error(Operation::Resize));
  return {};
}

std::expected<void, Error> sync_data(int fd) {
  if (::fdatasync(fd) != 0) return std::unexpected(last_error(Operation::Sync));
  return {};
}

std::expected<bool, Error> try_lock_exclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    // A lock held elsewhere is an ordinary answer and not a failure, so it becomes false.
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(last_error(Operation::Lock));
  }
}

std::expected<bool, Error> remove_file(const fs::path& path) {
  // unlink refuses a folder, whereas std::filesystem::remove would delete an empty one.
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(last_error(Operation::Remove, path));
}

namespace {

// "<path>.<UTC time>.corrupt", then "<path>.<UTC time>-N.corrupt" for the
// N-th attempt.
fs::path aside_name(const fs::path& path, std::chrono::system_clock::time_point now, int attempt) {
  // The stamp has whole seconds, so two calls within the same second begin with the same name, and
  // only `attempt` tells them apart.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string base = path.string() + "." + stamp;
  return attempt == 0 ? fs::path(base + ".corrupt") : fs::path(base + "-" + std::to_string(attempt) + ".corrupt");
}

}  // namespace

std::expected<fs::path, Error> keep_copy(const fs::path& path, std::chrono::system_clock::time_point now) {
  auto content = read_whole_file(path);
  if (!content) return std::unexpected(content.error());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const fs::path target = aside_name(path, now, attempt);
    // CreateNew opens with O_EXCL, so testing that the name is free and taking it are one step.
    // EEXIST leads to the next name; any other error ends the search.
    auto fd = open(target, OpenFor::CreateNew, 0600);
    if (!fd) {
      if (fd.error().code == EEXIST) continue;
      return std::unexpected(fd.error());
    }
    auto written = write_all(fd->get(), *content);
    if (written) written = sync_data(fd->get());
    // A copy that was not fully written and flushed is removed, so a path is returned only for a
    // complete one.
    if (!written) {
      (void)remove_file(target);
      return std::unexpected(written.error());
    }
    return target;
  }
  return std::unexpected(error(Operation::Rename, EEXIST, path));
}

std::expected<fs::path, Error> keep_aside(const fs::path& path, std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error(Operation::Status, path));
  // Worked out before the loop because the lstat on each target name writes into the same `st`. As
  // lstat does not follow symbolic links, a link to a folder counts as a file here.
  const bool folder = S_ISDIR(st.st_mode);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const fs::path target = aside_name(path, now, attempt);
    if (folder) {
      // A folder cannot be linked; it moves under a name that is free now.
      if (::lstat(target.c_str(), &st) == 0) continue;
      if (::rename(path.c_str(), target.c_str()) != 0) return std::unexpected(last_error(Operation::Rename, path));
      return target;
    }
    // link fails with EEXIST when the target exists, so no separate check is needed and no file is
    // replaced. Until the old name is removed both names refer to the same file, so the content
    // can be reached throughout.
    if (::link(path.c_str(), target.c_str()) == 0) {
      (void)remove_file(path);
      return target;
    }
    // Only a taken name is worth another attempt; other errors would come back with the next name
    // too.
    if (errno != EEXIST) return std::unexpected(last_error(Operation::Rename, path));
  }
  // Attempts 0 to 999 all met a taken name.
  return std::unexpected(error(Operation::Rename, EEXIST, path));
}

std::expected<void, Error> create_private_folders(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // The root is its own parent, so the second test ends the recursion there. A relative path of
  // one part has no parent and goes straight to mkdir. With only "open" present, "open/a/b" makes
  // "open/a" first and then "open/a/b". A parent's error is passed on unchanged, so it names the
  // level that failed.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_private_folders(dir.parent_path()); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error(Operation::CreateFolder, dir));
  // EEXIST: made by someone else meanwhile, or a file has the name.
  if (!fs::is_directory(dir, ec)) return std::unexpected(error(Operation::CreateFolder, ENOTDIR, dir));
  return {};
}

std::expected<void, Error> replace_file(const fs::path& target, const ContentWriter& write, unsigned mode,
                                        const std::function<void(const fs::path&)>& before_rename) {
  // rename cannot cross file systems, so the temporary file goes into the target's own folder. A
  // bare name such as "a.json" has no parent path, and "." takes its place.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string temp = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp creates the name exclusively (O_EXCL), with mode 0600.
  FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(last_error(Operation::CreateTemporary, dir));

  // Cleans up after any failure from here on. The caller builds the Error before this runs, so
  // errno is read before the close and the unlink can change it. An error without a path gets the
  // target's; a path that the writer set itself is kept.
  auto fail = [&](Error e) -> std::expected<void, Error> {
    fd.reset();
    ::unlink(temp.c_str());
    if (e.path.empty()) e.path = target;
    return std::unexpected(std::move(e));
  };
  // fchmod is not subject to the umask, so the file gets exactly `mode`, and it does so before any
  // content is written.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(last_error(Operation::SetMode));
  if (auto written = write(fd.get()); !written) return fail(written.error());
  // The flush must come before the rename: otherwise a crash could leave the target's name on a
  // file whose data never reached the disk.
  if (::fsync(fd.get()) != 0) return fail(last_error(Operation::Sync));
  // close() empties `fd` even when it fails, so the reset in `fail` does not close the number a
  // second time.
  if (auto closed = fd.close(); !closed) return fail(closed.error());
  // The temporary file is complete, flushed and closed at this point, while `target` still has its
  // old content.
  if (before_rename) before_rename(temp);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_error(Operation::Rename));

  // Make the rename itself durable; the new content is in place already, so
  // a folder that cannot be flushed is not a failure.
  if (auto folder = open(dir, OpenFor::Read)) ::fsync(folder->get());
  return {};
}

std::expected<void, Error> replace_file(const fs::path& target, std::string_view content, unsigned mode,
                                        const std::function<void(const fs::path&)>& before_rename) {
  // The lambda holds only a view of `content`. It runs before this call returns, so the caller's
  // text need not live any longer.
  return replace_file(target, [content](int fd) { return write_all(fd, content); }, mode, before_rename);
}

}  // namespace vumo::file
