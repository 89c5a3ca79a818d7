// The GGUF model file format: value types, decoded values, tensor
// descriptions, and a parser that walks a file's header item by item from
// any byte source. The parser is defensive: every length and count from the
// file is checked against fixed limits before it is used, and against the
// source's end before anything is allocated for it.
//
//   gguf::MemorySource bytes(prefix);
//   gguf::Parser p(bytes);
//   if (!p.magic() || !p.version() ...) ...;
//   auto counts = p.counts();
//   for (each key) { auto key = p.key(); auto type = p.type(); p.value(*type) or p.skip(*type); }
//
// gguf_file.h reads a whole header (metadata and tensor table) from a file.
// Values are little-endian in the file, as on every target this builds for.
//
// Thread safety: values are plain data; a parser and its source belong to one
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vumo::gguf {

// The metadata key under which a file lists the SHA-256 of each of its blobs
// (tensors), as lower-case hexadecimal strings in tensor order.
inline constexpr std::string_view kBlobDigestsKey = "vumo.blob.sha256";

enum class Type : std::uint32_t {
  U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, Bool = 7,
  String = 8, Array = 9, U64 = 10, I64 = 11, F64 = 12,
};

// One metadata value. Integers keep their signedness in `data` and their
// width in `type`; F32 and F64 are held as double; an array's elements all
// have its `element_type`. Strings are the file's bytes, unchecked.
struct Value {
  Type type = Type::U8;
  Type element_type = Type::U8;  // for arrays
  std::variant<std::uint64_t, std::int64_t, double, bool, std::string, std::vector<Value>> data;

  static Value u8(std::uint8_t v) { return {Type::U8, Type::U8, std::uint64_t{v}}; }
  static Value i8(std::int8_t v) { return {Type::I8, Type::U8, std::int64_t{v}}; }
  static Value u16(std::uint16_t v) { return {Type::U16, Type::U8, std::uint64_t{v}}; }
  static Value i16(std::int16_t v) { return {Type::I16, Type::U8, std::int64_t{v}}; }
  static Value u32(std::uint32_t v) { return {Type::U32, Type::U8, std::uint64_t{v}}; }
  static Value i32(std::int32_t v) { return {Type::I32, Type::U8, std::int64_t{v}}; }
  static Value u64(std::uint64_t v) { return {Type::U64, Type::U8, v}; }
  static Value i64(std::int64_t v) { return {Type::I64, Type::U8, v}; }
  static Value f32(float v) { return {Type::F32, Type::U8, double{v}}; }
  static Value f64(double v) { return {Type::F64, Type::U8, v}; }
  static Value boolean(bool v) { return {Type::Bool, Type::U8, v}; }
  static Value string(std::string v) { return {Type::String, Type::U8, std::move(v)}; }
  static Value array(Type element_type, std::vector<Value> items) {
    return {Type::Array, element_type, std::move(items)};
  }

  std::optional<std::string> as_string() const;
  // Any integer type (or bool) that fits in 64 signed bits.
  std::optional<std::int64_t> as_int() const;
  // Any integer or float type.
  std::optional<double> as_number() const;
  std::optional<bool> as_bool() const;  // bool, or an integer (non-zero is true)
  std::optional<std::vector<std::string>> as_string_array() const;
  std::optional<std::vector<double>> as_number_array() const;
};

// One entry of the tensor table.
struct Tensor {
  std::string name;
  std::uint32_t type = 0;  // ggml type code
  std::vector<std::uint64_t> dims;
  std::uint64_t offset = 0;  // of the data: relative to the data section as parsed, absolute in a File
  std::uint64_t size = 0;    // bytes (set by File)
};

// Byte width of one element of the ggml tensor types this project stores
// blobs as (F32, F16, I8, I16, I32, I64, F64); 0 for any other type.
std::uint64_t ggml_type_width(std::uint32_t type);

// Where the parser takes its bytes from, in order.
class Source {
 public:
  virtual ~Source() = default;
  // Copies the next `n` bytes to `out`; false when the source ends first.
  virtual bool read(void* out, std::size_t n) = 0;
  // Passes over the next `n` bytes; false when the source ends first.
  virtual bool skip(std::uint64_t n) = 0;
  // Whether `n` more bytes can be had, asked before a length from the file
  // is allocated; a source that cannot tell answers true.
  virtual bool available(std::uint64_t n) = 0;
  // Bytes taken so far.
  virtual std::uint64_t offset() const = 0;
};

// The bytes of a buffer (a prefix of a file, say). When it runs out it
// remembers how far the item that did not fit reaches.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool read(void* out, std::size_t n) override;
  bool skip(std::uint64_t n) override;
  bool available(std::uint64_t n) override;
  std::uint64_t offset() const override { return pos_; }
  // The offset just past the item that did not fit (after a false answer).
  std::uint64_t needed_end() const { return needed_end_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
  std::uint64_t needed_end_ = 0;
};

// The format's limits. A file beyond them is refused.
struct Limits {
  std::uint64_t max_keys = 1'000'000;
  std::uint64_t max_string = 64ull << 20;  // bytes of one string or key
  std::uint64_t max_array = 16ull << 20;   // elements of one array
  // Elements of one array that value() decodes (skip() passes over larger).
  std::uint64_t max_decoded_array = 16ull << 20;
  std::uint32_t max_dims = 4;  // of one tensor
};

// Why the parser stopped: the source ended before the item (Truncated), or
// the item breaks the format or a limit (Invalid). `what` says which rule.
struct ParseError {
  enum class Fault { Truncated, Invalid } fault;
  std::string_view what;
};
template <class T>
using Parsed = std::expected<T, ParseError>;

struct Counts {
  std::uint64_t tensors = 0;
  std::uint64_t keys = 0;  // at most Limits::max_keys
};

// Walks a header in file order: magic, version, counts, then `keys` times
// key + type + (value or skip), then `tensors` times tensor.
class Parser {
 public:
  explicit Parser(Source& source, const Limits& limits = {}) : in_(source), limits_(limits) {}

  Parsed<void> magic();
  Parsed<std::uint32_t> version();  // 2 or 3
  Parsed<Counts> counts();

  Parsed<std::string> key();
  Parsed<Type> type();  // a known type code
  Parsed<Value> value(Type type);
  Parsed<void> skip(Type type);

  // A tensor description; its offset is relative to the data section.
  Parsed<Tensor> tensor();

  std::uint64_t offset() const { return in_.offset(); }

 private:
  template <class T>
  Parsed<T> pod();
  Parsed<std::uint64_t> string_length();
  Parsed<std::string> string();
  Parsed<Value> scalar(Type type);
  Parsed<std::pair<Type, std::uint64_t>> array_shape();

  Source& in_;
  Limits limits_;
};

}  // namespace vumo::gguf
