/*
 * Opens a GGUF file, reads its metadata and tensor table through a buffered source, and answers
 * lookups from what was kept. Opening runs in file order, because the data section's start is
 * known only once the last tensor entry has been parsed. Tensor sizes and absolute offsets are
 * then settled against the file's size, so a File is returned only if every tensor lies inside it.
 */
#include "base/gguf/gguf_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "base/file/file.h"

namespace vumo::gguf {
namespace {

// The parser does not bound the tensor count, so open() applies this limit before its loop.
constexpr std::uint64_t kMaxTensors = 1u << 16;
constexpr std::uint64_t kMaxHeader = 256ull << 20;

// A buffered reader over an open file that refuses to read past the header
// limit or the file's end.
class FileSource final : public Source {
 public:
  FileSource(int fd, std::uint64_t file_size) : fd_(fd), end_(std::min(file_size, kMaxHeader)) {}

  // The inner min keeps the subtraction from wrapping below zero.
  bool available(std::uint64_t n) override { return n <= end_ - std::min(offset_, end_); }

  bool read(void* out, std::size_t n) override {
    if (!available(n)) return false;
    auto* dst = static_cast<unsigned char*>(out);
    while (n > 0) {
      // Equal positions mean the buffer is used up, which is also the initial state, so the first
      // read triggers the first fill.
      if (pos_ == len_ && !fill()) return false;
      std::size_t take = std::min(n, len_ - pos_);
      std::memcpy(dst, buf_ + pos_, take);
      pos_ += take;
      dst += take;
      n -= take;
      offset_ += take;
    }
    return true;
  }

  // Skipped bytes still pass through the buffer, which keeps the descriptor's position and offset_
  // in step.
  bool skip(std::uint64_t n) override {
    if (!available(n)) return false;
    while (n > 0) {
      if (pos_ == len_ && !fill()) return false;
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, len_ - pos_));
      pos_ += take;
      n -= take;
      offset_ += take;
    }
    return true;
  }

  std::uint64_t offset() const override { return offset_; }

 private:
  bool fill() {
    auto got = file::read_some(fd_, std::span(buf_));
    // A read error and an early end, such as a file that shrank after its size was taken, both
    // count as the source ending.
    if (!got || *got == 0) return false;
    pos_ = 0;
    len_ = *got;
    return true;
  }
  int fd_;
  std::uint64_t end_;
  unsigned char buf_[1 << 16];
  std::size_t pos_ = 0, len_ = 0;
  std::uint64_t offset_ = 0;
};

std::unexpected<OpenError> fail(const char* text) { return std::unexpected(OpenError{text, false}); }

}  // namespace

std::expected<File, OpenError> File::open(const std::string& path) {
  auto fd = file::open(path, file::OpenFor::Read);
  if (!fd) {
    int err = fd.error().code;
    // The flag is true only when the path does not exist, so callers can tell that from other
    // failures.
    return std::unexpected(OpenError{std::strerror(err), err == ENOENT || err == ENOTDIR});
  }
  auto regular = file::is_regular_file(fd->get());
  auto size = file::size(fd->get());
  if (!regular || !*regular || !size) return fail("not a regular file");
  File file;
  file.path_ = path;
  file.file_size_ = *size;

  // The source contains a 64 KiB buffer, so it is put on the heap. The parser holds a reference to
  // it and must not outlive it.
  auto source = std::make_unique<FileSource>(fd->get(), file.file_size_);
  Parser p(*source);
  if (!p.magic()) return fail("not a GGUF file");
  if (!p.version()) return fail("unsupported GGUF version");
  auto counts = p.counts();
  if (!counts || counts->tensors > kMaxTensors) return fail("GGUF header out of range");
  for (std::uint64_t i = 0; i < counts->keys; ++i) {
    auto key = p.key();
    if (!key) return fail("malformed GGUF metadata");
    auto type = p.type();
    if (!type) return fail("malformed GGUF metadata");
    auto value = p.value(*type);
    if (!value) return fail("malformed GGUF metadata");
    // A repeated key replaces the earlier value.
    file.values_[std::move(*key)] = std::move(*value);
  }
  std::uint64_t alignment = 32;
  if (auto a = file.get_int("general.alignment")) {
    // A power of two shares no bits with its predecessor: 64 & 63 is 0, while 48 & 47 is 32 and is
    // refused. A missing or non-integer entry leaves the default of 32.
    if (*a <= 0 || *a > 65536 || (*a & (*a - 1)) != 0) return fail("bad GGUF alignment");
    alignment = static_cast<std::uint64_t>(*a);
  }
  for (std::uint64_t i = 0; i < counts->tensors; ++i) {
    auto t = p.tensor();
    if (!t) return fail("malformed GGUF tensor table");
    std::uint64_t elements = 1;
    for (auto d : t->dims) elements *= d;  // the parser checked that this cannot overflow
    std::uint64_t width = ggml_type_width(t->type);
    // The zero test comes first because it guards the division.
    if (width == 0 || elements > std::numeric_limits<std::uint64_t>::max() / width) {
      return fail("unsupported GGUF tensor type");
    }
    t->size = elements * width;
    file.tensors_.push_back(std::move(*t));
  }
  // Rounds the end of the header up to the alignment: 100 with alignment 32 gives 131 / 32 * 32 =
  // 128.
  std::uint64_t data_start = (p.offset() + alignment - 1) / alignment * alignment;
  for (auto& t : file.tensors_) {
    // Each subtraction is covered by the test before it, so none can wrap. With a file of 1000
    // bytes, data at 128, offset 800 and size 100, only 72 bytes remain and the tensor is refused.
    if (t.offset > file.file_size_ || data_start > file.file_size_ - t.offset ||
        t.size > file.file_size_ - t.offset - data_start) {
      return fail("GGUF tensor data lies outside the file");
    }
    t.offset += data_start;
  }
  return file;
}

// The pointer refers into this File and must not be used after it is gone.
const Value* File::find(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

std::optional<std::string> File::get_string(std::string_view key) const {
  auto* v = find(key);
  return v ? v->as_string() : std::nullopt;
}

// An absent key and a value of an unsuitable type both give nullopt.
std::optional<std::int64_t> File::get_int(std::string_view key) const {
  auto* v = find(key);
  return v ? v->as_int() : std::nullopt;
}

std::optional<bool> File::get_bool(std::string_view key) const {
  auto* v = find(key);
  return v ? v->as_bool() : std::nullopt;
}

// A linear scan in table order, so the first of several equal names wins.
const Tensor* File::tensor(std::string_view name) const {
  for (const auto& t : tensors_) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace vumo::gguf
