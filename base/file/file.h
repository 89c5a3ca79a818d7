// Files through one small layer: an owned descriptor, whole reads and
// writes, atomic replacement and private folders.
//
//   auto fd = vumo::file::open(path, vumo::file::OpenFor::Read);
//   if (!fd) return std::unexpected(fd.error().text());
//   std::array<unsigned char, 12> header;
//   if (auto r = vumo::file::read_exact(fd->get(), header); !r) ...
//
//   vumo::file::replace_file(settings_path, json_text, 0600);
//
// Every call blocks the calling thread for the system calls it makes (disk
// or pipe I/O) and may be made from any thread; nothing here keeps shared
// state. Interrupted system calls (EINTR) are restarted, short reads and
// writes continued. Errors are values: an `Error` carries the failed
// operation, the system's error number and the path concerned, so that each
// caller can word its own message; `text()` gives a plain default.
// Descriptors are opened close-on-exec, so no child process inherits them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vumo::file {

// What was being done when a call failed.
enum class Operation {
  Open,
  CreateTemporary,  // the temporary file of `replace_file` (path: its folder)
  Read,
  Write,
  Sync,
  Close,
  Status,
  Resize,
  Lock,
  CreateFolder,
  SetMode,
  Rename,
  Remove,
  // A file opened for reading turned out not to be a regular file (a
  // folder, pipe, socket or device): it is refused rather than read.
  CheckType,
};

struct Error {
  Operation operation = Operation::Open;
  // The system's error number (errno); 0 when no system call failed but the
  // data ran out: a read that met the end of the file before the buffer was
  // full, or a write that took no byte. For `CheckType`, EISDIR for a
  // folder and EINVAL for anything else.
  int code = 0;
  std::filesystem::path path;  // the file or folder concerned; empty when not known

  bool ended_early() const { return code == 0; }
  bool not_regular() const { return operation == Operation::CheckType; }
  // "cannot write /a/b: No space left on device (os error 28)"; without the
  // path when there is none; "unexpected end of file" / "failed to write
  // whole buffer" for an early end; "/a/b: not a regular file" for CheckType.
  std::string text() const;
};

// An owned file descriptor: closed when the owner goes, moved, never copied.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the returned descriptor.
  int release() { return std::exchange(fd_, -1); }
  // Closes now, ignoring a failure (the descriptor is gone either way).
  void reset();
  // Closes now and reports a failure (a write the system could not finish
  // may surface only here). Closing an empty owner succeeds.
  std::expected<void, Error> close();

 private:
  int fd_ = -1;
};

// How `open` opens a file.
enum class OpenFor {
  Read,       // read only; the file must exist and be a regular file (see `open`)
  Write,      // write only at explicit offsets; the file must exist
  Append,     // write only, every write at the end; the file must exist
  Replace,    // write only; created, or emptied when it exists
  CreateNew,  // write only; created, failing with EEXIST when the name is taken
};

// Opens `path` (close-on-exec); `mode` is the permission of a file it
// creates, less the process's umask. A file opened for reading is opened
// without waiting (a FIFO with no writer would block the open forever) and
// must be a regular file: anything else is refused with `CheckType`, so a
// name that points at a pipe, folder or device never hangs or confuses a
// reader.
std::expected<FileDescriptor, Error> open(const std::filesystem::path& path, OpenFor how, unsigned mode = 0644);

// Reads what is there, up to `out.size()` bytes: the count read, 0 at the
// end of the file (or when `out` is empty). Blocks until at least one byte
// or the end arrives.
std::expected<std::size_t, Error> read_some(int fd, std::span<unsigned char> out);
// Fills all of `out`; an early end of the file is an error with code 0.
std::expected<void, Error> read_exact(int fd, std::span<unsigned char> out);
// Reads until `out` is full or the file ends: the count read (less than
// `out.size()` only at the end of the file).
std::expected<std::size_t, Error> read_up_to(int fd, std::span<unsigned char> out);
// The same at `offset`, leaving the descriptor's position as it was.
std::expected<void, Error> read_exact_at(int fd, std::span<unsigned char> out, std::uint64_t offset);

// The whole content of the regular file at `path`.
std::expected<std::string, Error> read_whole_file(const std::filesystem::path& path);

// Writes all of `bytes`. A write the system takes no byte of is an error
// with code 0.
std::expected<void, Error> write_all(int fd, std::span<const unsigned char> bytes);
std::expected<void, Error> write_all(int fd, std::string_view bytes);
// The same at `offset`, leaving the descriptor's position as it was.
std::expected<void, Error> write_all_at(int fd, std::span<const unsigned char> bytes, std::uint64_t offset);
std::expected<void, Error> write_all_at(int fd, std::string_view bytes, std::uint64_t offset);

// The size in bytes of the open file.
std::expected<std::uint64_t, Error> size(int fd);
// Whether the open file is a regular file (not a folder, pipe or device).
std::expected<bool, Error> is_regular_file(int fd);
// Cuts or extends (with zeros) the open file to `length` bytes.
std::expected<void, Error> resize(int fd, std::uint64_t length);
// Waits until the file's data has reached the disk (fdatasync).
std::expected<void, Error> sync_data(int fd);

// Takes an exclusive advisory lock (flock) on the open file without
// waiting: true when taken, false when another open file holds it. The lock
// belongs to this open file and ends when its last descriptor closes, so a
// second open of the same path in this process is refused too.
std::expected<bool, Error> try_lock_exclusive(int fd);

// Removes the file at `path` (never a folder): true when removed, false when
// there was none.
std::expected<bool, Error> remove_file(const std::filesystem::path& path);

// Keeps a file that cannot be used out of the way without losing it: moves
// `path` to "<path>.<UTC time of now>.corrupt" ("<path>.20250101T120000Z.corrupt"),
// or to "<path>.<time>-N.corrupt" when that name is taken. An existing file
// is never replaced: a file is linked under the new name and then unlinked,
// so a name taken meanwhile is refused; a folder is renamed. Returns the new
// path. Error: Rename with the system's reason (EEXIST when no free name was
// found).
std::expected<std::filesystem::path, Error> keep_aside(
    const std::filesystem::path& path,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Keeps a copy of the file at `path` (which stays as it is) under the name
// `keep_aside` would give it; returns the copy's path.
std::expected<std::filesystem::path, Error> keep_copy(
    const std::filesystem::path& path,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Creates `dir` and its missing parents; each folder it creates gets mode
// 0700, folders that exist keep theirs. Succeeds when `dir` is a folder
// afterwards. Error: CreateFolder with the folder that could not be made
// (ENOTDIR when something else has its name).
std::expected<void, Error> create_private_folders(const std::filesystem::path& dir);

// Writes the new content of a file into the open descriptor it is given.
using ContentWriter = std::function<std::expected<void, Error>(int fd)>;

// Replaces the file `target` atomically: a reader sees the old content or
// the new, never a part, and a failure at any step leaves the old file as
// it was. The content goes into a temporary file created exclusively in the
// same folder (".<name>.tmp-XXXXXX"), which gets `mode` exactly (no umask),
// is flushed to disk, and renamed over `target`; the folder is then flushed
// so that the rename survives a crash. On failure the temporary file is
// removed. The folder must exist. `before_rename` (optional) runs with the
// temporary's path just before the rename.
std::expected<void, Error> replace_file(const std::filesystem::path& target, const ContentWriter& write,
                                        unsigned mode,
                                        const std::function<void(const std::filesystem::path&)>& before_rename = {});
std::expected<void, Error> replace_file(const std::filesystem::path& target, std::string_view content, unsigned mode,
                                        const std::function<void(const std::filesystem::path&)>& before_rename = {});

}  // namespace vumo::file
