/*
 * Parses the front part of a GGUF file, its metadata and tensor table, and gives typed access to
 * it; tensor data is located but not loaded. GgufFile::open drives everything: a Reader hands out
 * bytes in file order, read_value turns them into GgufValue objects, and the tensor table follows.
 * The order is bound to the file layout, since nothing seeks, and the data start can be computed
 * only once the table has been consumed. Counts and sizes are checked against limits before use,
 * and a failure gives nullopt with a message. The getters later look up a key and convert its
 * value.
 */
#include "gguf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace transcribe_impl {
namespace {

constexpr std::uint64_t kMaxKeys = 1'000'000;
constexpr std::uint64_t kMaxString = 64ull << 20;
// Counts elements, not bytes; the header limit below bounds the bytes.
constexpr std::uint64_t kMaxArray = 16ull << 20;
constexpr std::uint64_t kMaxTensors = 1u << 16;
constexpr std::uint32_t kMaxDims = 4;
// 256 MiB for metadata and tensor table together, measured by Reader::offset_.
constexpr std::uint64_t kMaxHeader = 256ull << 20;

// A buffered reader over a file descriptor that keeps its position and
// refuses to read past the header limit.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // Copies n bytes, refilling the buffer as often as needed, so a value may straddle two fills.
  // False on end of file, on a read error or once the header limit is passed; `out` may then be
  // partly written.
  bool bytes(void* out, std::size_t n) {
    auto* dst = static_cast<unsigned char*>(out);
    while (n > 0) {
      if (pos_ == len_) {
        if (!fill()) return false;
      }
      std::size_t take = std::min(n, len_ - pos_);
      std::memcpy(dst, buf_ + pos_, take);
      pos_ += take;
      dst += take;
      n -= take;
      offset_ += take;
    }
    return offset_ <= kMaxHeader;
  }
  // Copies raw bytes without swapping, so file and host must share a byte order, and T must be
  // trivially copyable.
  template <class T>
  bool pod(T& v) { return bytes(&v, sizeof v); }
  // A string is a 64-bit length followed by its bytes, without a terminator. The length is checked
  // before resize, so a corrupt one cannot ask for a huge allocation.
  bool string(std::string& s) {
    std::uint64_t n = 0;
    if (!pod(n) || n > kMaxString) return false;
    s.resize(n);
    return n == 0 || bytes(s.data(), n);
  }
  // Bytes handed out so far, not the position of the descriptor, which runs ahead by whatever is
  // still buffered. open needs this number to find the start of the tensor data.
  std::uint64_t offset() const { return offset_; }

 private:
  // Overwrites the buffer, so it may be called only when all of it has been consumed. A read
  // interrupted by a signal is retried; end of file and real errors both give false.
  bool fill() {
    for (;;) {
      ssize_t got = ::read(fd_, buf_, sizeof buf_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      pos_ = 0;
      len_ = static_cast<std::size_t>(got);
      return true;
    }
  }
  int fd_;
  unsigned char buf_[1 << 16];
  std::size_t pos_ = 0, len_ = 0;
  std::uint64_t offset_ = 0;
};

bool read_value(Reader& r, GgufType type, GgufValue& out, int depth);

// Widens each number to one of three types: unsigned to uint64, signed to int64, floating point to
// double. The accessors thus have few cases to handle, while `type` keeps the width used in the
// file. Array and unknown types end in the default case.
bool read_scalar(Reader& r, GgufType type, GgufValue& out) {
  out.type = type;
  switch (type) {
    case GgufType::U8: { std::uint8_t v; if (!r.pod(v)) return false; out.data = std::uint64_t{v}; return true; }
    case GgufType::I8: { std::int8_t v; if (!r.pod(v)) return false; out.data = std::int64_t{v}; return true; }
    case GgufType::U16: { std::uint16_t v; if (!r.pod(v)) return false; out.data = std::uint64_t{v}; return true; }
    case GgufType::I16: { std::int16_t v; if (!r.pod(v)) return false; out.data = std::int64_t{v}; return true; }
    case GgufType::U32: { std::uint32_t v; if (!r.pod(v)) return false; out.data = std::uint64_t{v}; return true; }
    case GgufType::I32: { std::int32_t v; if (!r.pod(v)) return false; out.data = std::int64_t{v}; return true; }
    case GgufType::U64: { std::uint64_t v; if (!r.pod(v)) return false; out.data = v; return true; }
    case GgufType::I64: { std::int64_t v; if (!r.pod(v)) return false; out.data = v; return true; }
    case GgufType::F32: { float v; if (!r.pod(v)) return false; out.data = double{v}; return true; }
    case GgufType::F64: { double v; if (!r.pod(v)) return false; out.data = v; return true; }
    case GgufType::Bool: { std::uint8_t v; if (!r.pod(v)) return false; out.data = v != 0; return true; }
    case GgufType::String: { std::string s; if (!r.string(s)) return false; out.data = std::move(s); return true; }
    default: return false;
  }
}

bool read_value(Reader& r, GgufType type, GgufValue& out, int depth) {
  if (type != GgufType::Array) return read_scalar(r, type, out);
  if (depth > 0) return false;  // nested arrays are not part of the format we accept
  std::uint32_t elem = 0;
  std::uint64_t count = 0;
  if (!r.pod(elem) || !r.pod(count)) return false;
  // 12 is the highest type number accepted and 9 is the array type itself, so an array of arrays
  // is refused here.
  if (elem > 12 || elem == 9 || count > kMaxArray) return false;
  out.type = GgufType::Array;
  out.element_type = static_cast<GgufType>(elem);
  std::vector<GgufValue> items;
  // The reservation is capped, so a file that claims millions of elements but ends early does not
  // cost their memory up front; beyond 4096 the vector grows as elements arrive.
  items.reserve(std::min<std::uint64_t>(count, 4096));
  for (std::uint64_t i = 0; i < count; ++i) {
    GgufValue v;
    if (!read_scalar(r, out.element_type, v)) return false;
    items.push_back(std::move(v));
  }
  out.data = std::move(items);
  return true;
}

}  // namespace

// Bytes per element. 0 marks a type that is not supported, and open refuses a file containing such
// a tensor.
std::uint64_t ggml_type_width(std::uint32_t type) {
  switch (type) {
    case 0: return 4;   // F32
    case 1: return 2;   // F16
    case 24: return 1;  // I8
    case 25: return 2;  // I16
    case 26: return 4;  // I32
    case 27: return 8;  // I64
    case 28: return 8;  // F64
    default: return 0;
  }
}

std::optional<std::string> GgufValue::as_string() const {
  if (auto* s = std::get_if<std::string>(&data)) return *s;
  return std::nullopt;
}

// An unsigned value above the int64 maximum gives nullopt instead of wrapping to a negative
// number. Booleans count as 1 or 0; floating-point values are not converted.
std::optional<std::int64_t> GgufValue::as_int() const {
  if (auto* u = std::get_if<std::uint64_t>(&data)) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (auto* i = std::get_if<std::int64_t>(&data)) return *i;
  if (auto* b = std::get_if<bool>(&data)) return *b ? 1 : 0;
  return std::nullopt;
}

// Accepts integers as well, which may be rounded above 2^53. Booleans are not numbers here, unlike
// in as_int.
std::optional<double> GgufValue::as_number() const {
  if (auto* d = std::get_if<double>(&data)) return *d;
  if (auto* u = std::get_if<std::uint64_t>(&data)) return static_cast<double>(*u);
  if (auto* i = std::get_if<std::int64_t>(&data)) return static_cast<double>(*i);
  return std::nullopt;
}

// Integers are accepted too, with any value but 0 meaning true.
std::optional<bool> GgufValue::as_bool() const {
  if (auto* b = std::get_if<bool>(&data)) return *b;
  if (auto i = as_int()) return *i != 0;
  return std::nullopt;
}

// One element of another type makes the whole result nullopt. An empty array gives an empty
// vector, so callers can tell it from a wrong type.
std::optional<std::vector<std::string>> GgufValue::as_string_array() const {
  auto* items = std::get_if<std::vector<GgufValue>>(&data);
  if (!items) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *items) {
    auto s = v.as_string();
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

std::optional<std::vector<double>> GgufValue::as_number_array() const {
  auto* items = std::get_if<std::vector<GgufValue>>(&data);
  if (!items) return std::nullopt;
  std::vector<double> out;
  for (const auto& v : *items) {
    auto d = v.as_number();
    if (!d) return std::nullopt;
    out.push_back(*d);
  }
  return out;
}

std::optional<GgufFile> GgufFile::open(const std::string& path, std::string& error, bool& not_found) {
  not_found = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Tells a missing path from a file that exists but cannot be opened. errno is read here,
    // before other calls can change it.
    not_found = errno == ENOENT || errno == ENOTDIR;
    error = std::strerror(errno);
    return std::nullopt;
  }
  // Closes the descriptor on each of the many returns below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Checks the open descriptor, not the path, so the type and size belong to the very file being
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return std::nullopt;
  }
  GgufFile file;
  file.path_ = path;
  file.file_size_ = static_cast<std::uint64_t>(st.st_size);

  Reader r(fd);
  char magic[4];
  std::uint32_t version = 0;
  std::uint64_t n_tensors = 0, n_kv = 0;
  if (!r.bytes(magic, 4) || std::memcmp(magic, "GGUF", 4) != 0) {
    error = "not a GGUF file";
    return std::nullopt;
  }
  if (!r.pod(version) || (version != 2 && version != 3)) {
    error = "unsupported GGUF version";
    return std::nullopt;
  }
  if (!r.pod(n_tensors) || !r.pod(n_kv) || n_kv > kMaxKeys || n_tensors > kMaxTensors) {
    error = "GGUF header out of range";
    return std::nullopt;
  }
  for (std::uint64_t i = 0; i < n_kv; ++i) {
    std::string key;
    std::uint32_t type = 0;
    GgufValue value;
    if (!r.string(key) || !r.pod(type) || type > 12 || !read_value(r, static_cast<GgufType>(type), value, 0)) {
      error = "malformed GGUF metadata";
      return std::nullopt;
    }
    // When a key occurs twice, the later value replaces the earlier one.
    file.values_[std::move(key)] = std::move(value);
  }
  std::uint64_t alignment = 32;
  if (auto a = file.get_int("general.alignment")) {
    // a & (a - 1) is zero only for powers of two: 32 & 31 = 0, but 48 & 47 = 32. A missing or
    // non-integer key leaves the default of 32.
    if (*a <= 0 || *a > 65536 || (*a & (*a - 1)) != 0) {
      error = "bad GGUF alignment";
      return std::nullopt;
    }
    alignment = static_cast<std::uint64_t>(*a);
  }
  for (std::uint64_t i = 0; i < n_tensors; ++i) {
    GgufTensor t;
    std::uint32_t n_dims = 0;
    if (!r.string(t.name) || !r.pod(n_dims) || n_dims == 0 || n_dims > kMaxDims) {
      error = "malformed GGUF tensor table";
      return std::nullopt;
    }
    std::uint64_t elements = 1;
    for (std::uint32_t d = 0; d < n_dims; ++d) {
      std::uint64_t dim = 0;
      // Tests by division before multiplying, so the product cannot overflow. A dimension of 0
      // skips the division and makes the tensor empty.
      if (!r.pod(dim) || (dim != 0 && elements > std::numeric_limits<std::uint64_t>::max() / dim)) {
        error = "malformed GGUF tensor table";
        return std::nullopt;
      }
      elements *= dim;
      t.dims.push_back(dim);
    }
    if (!r.pod(t.type) || !r.pod(t.offset)) {
      error = "malformed GGUF tensor table";
      return std::nullopt;
    }
    std::uint64_t width = ggml_type_width(t.type);
    if (width == 0 || elements > std::numeric_limits<std::uint64_t>::max() / width) {
      error = "unsupported GGUF tensor type";
      return std::nullopt;
    }
    t.size = elements * width;
    file.tensors_.push_back(std::move(t));
  }
  // Rounds the end of the table up to the alignment: at offset 1000 with alignment 32, (1000 + 31)
  // / 32 * 32 = 1024.
  std::uint64_t data_start = (r.offset() + alignment - 1) / alignment * alignment;
  for (auto& t : file.tensors_) {
    // Written with subtractions in this order so that no unsigned step wraps. For a file of 2000
    // bytes, data start 1024 and offset 512, 2000 - 512 - 1024 = 464 bytes remain: a tensor of 400
    // bytes fits, one of 500 does not.
    if (t.offset > file.file_size_ || data_start > file.file_size_ - t.offset ||
        t.size > file.file_size_ - t.offset - data_start) {
      error = "GGUF tensor data lies outside the file";
      return std::nullopt;
    }
    // From here on the offset counts from the start of the file instead of the start of the data
    // section.
    t.offset += data_start;
  }
  return file;
}

// The pointer refers to a value held by this object, so it must not be used after the object is
// gone. Null means there is no such key.
const GgufValue* GgufFile::find(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

std::optional<std::string> GgufFile::get_string(std::string_view key) const {
  auto* v = find(key);
  return v ? v->as_string() : std::nullopt;
}

// nullopt covers both a missing key and a value that does not convert, so callers that use
// value_or treat the two alike; find tells them apart.
std::optional<std::int64_t> GgufFile::get_int(std::string_view key) const {
  auto* v = find(key);
  return v ? v->as_int() : std::nullopt;
}

std::optional<bool> GgufFile::get_bool(std::string_view key) const {
  auto* v = find(key);
  return v ? v->as_bool() : std::nullopt;
}

// A linear search in table order, so the first of two tensors with the same name is returned. Null
// when there is none.
const GgufTensor* GgufFile::tensor(std::string_view name) const {
  for (const auto& t : tensors_) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace transcribe_impl
