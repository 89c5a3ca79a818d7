/*
 * Decodes a GGUF header by pulling one item at a time from a Source, whose position is the only
 * progress kept, so callers must ask for items in file order. The compound items are built from
 * fixed-width reads, and each failure travels up as a ParseError instead of an exception. Nothing
 * is rewound: after an error the source may stand in the middle of an item, so parsing has to
 * start again on a fresh source. Decoded metadata ends up in Value, whose accessors convert
 * between the stored alternatives or answer nullopt.
 */
#include "base/gguf/gguf.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vumo::gguf {
namespace {

// The highest enumerator of Type (F64). The codes run from 0 to 12 without gaps, so one comparison
// is enough before casting to Type; a new enumerator must raise this too.
constexpr std::uint32_t kMaxTypeCode = 12;

ParseError truncated(std::string_view what) { return {ParseError::Fault::Truncated, what}; }
ParseError invalid(std::string_view what) { return {ParseError::Fault::Invalid, what}; }

// Bytes of one value of a fixed-width type; 0 for STRING and ARRAY.
std::uint64_t fixed_width(Type type) {
  switch (type) {
    case Type::U8: case Type::I8: case Type::Bool: return 1;
    case Type::U16: case Type::I16: return 2;
    case Type::U32: case Type::I32: case Type::F32: return 4;
    case Type::U64: case Type::I64: case Type::F64: return 8;
    default: return 0;
  }
}

}  // namespace

// The 0 for other types is a signal to refuse the tensor, so callers must test for it before
// dividing by the width.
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

// ------------------------------------------------------------------- Value

std::optional<std::string> Value::as_string() const {
  if (auto* s = std::get_if<std::string>(&data)) return *s;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_int() const {
  if (auto* u = std::get_if<std::uint64_t>(&data)) {
    // A U64 above the signed maximum would turn negative in the cast, so it gives nullopt.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (auto* i = std::get_if<std::int64_t>(&data)) return *i;
  if (auto* b = std::get_if<bool>(&data)) return *b ? 1 : 0;
  return std::nullopt;
}

// Unlike as_int, this does not accept a bool. Integers beyond 2^53 may be rounded, as a double has
// 53 bits of precision.
std::optional<double> Value::as_number() const {
  if (auto* d = std::get_if<double>(&data)) return *d;
  if (auto* u = std::get_if<std::uint64_t>(&data)) return static_cast<double>(*u);
  if (auto* i = std::get_if<std::int64_t>(&data)) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<bool> Value::as_bool() const {
  if (auto* b = std::get_if<bool>(&data)) return *b;
  if (auto i = as_int()) return *i != 0;
  return std::nullopt;
}

// All or nothing: one element that is not a string makes the whole result nullopt. An empty array
// gives an empty vector, which stays distinct from nullopt.
std::optional<std::vector<std::string>> Value::as_string_array() const {
  auto* items = std::get_if<std::vector<Value>>(&data);
  if (!items) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *items) {
    auto s = v.as_string();
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

std::optional<std::vector<double>> Value::as_number_array() const {
  auto* items = std::get_if<std::vector<Value>>(&data);
  if (!items) return std::nullopt;
  std::vector<double> out;
  for (const auto& v : *items) {
    // Integer elements are converted too, so an array of I32 is accepted as well as one of F32.
    auto d = v.as_number();
    if (!d) return std::nullopt;
    out.push_back(*d);
  }
  return out;
}

// ------------------------------------------------------------ MemorySource

bool MemorySource::available(std::uint64_t n) {
  std::uint64_t end = 0;
  // A length near 2^64 would wrap to a small end and seem to fit; pinning it to the maximum makes
  // the comparison below fail.
  if (__builtin_add_overflow(pos_, n, &end)) end = std::numeric_limits<std::uint64_t>::max();
  if (end <= bytes_.size()) return true;
  // With 120 bytes held, position 100 and n = 50, this records 150: a caller can then retry with a
  // prefix at least that long. A later success leaves the value as it was.
  needed_end_ = end;
  return false;
}

bool MemorySource::read(void* out, std::size_t n) {
  if (!available(n)) return false;
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n > 0) std::memcpy(out, bytes_.data() + pos_, n);
  pos_ += n;
  return true;
}

bool MemorySource::skip(std::uint64_t n) {
  if (!available(n)) return false;
  pos_ += n;
  return true;
}

// ------------------------------------------------------------------ Parser

template <class T>
Parsed<T> Parser::pod() {
  // The bytes are copied straight into the object with no swapping, so T must be trivially
  // copyable and the host little-endian.
  T v;
  if (!in_.read(&v, sizeof v)) return std::unexpected(truncated("the file ends inside an item"));
  return v;
}

Parsed<void> Parser::magic() {
  char m[4];
  if (!in_.read(m, sizeof m)) return std::unexpected(truncated("the file ends inside the magic"));
  if (std::memcmp(m, "GGUF", 4) != 0) return std::unexpected(invalid("bad magic"));
  return {};
}

Parsed<std::uint32_t> Parser::version() {
  auto v = pod<std::uint32_t>();
  if (!v) return v;
  if (*v != 2 && *v != 3) return std::unexpected(invalid("unsupported version"));
  return v;
}

Parsed<Counts> Parser::counts() {
  Counts c;
  auto tensors = pod<std::uint64_t>();
  if (!tensors) return std::unexpected(tensors.error());
  auto keys = pod<std::uint64_t>();
  if (!keys) return std::unexpected(keys.error());
  // Only the key count is bounded here; the tensor count is passed on as read, and the caller must
  // limit it before looping over it.
  if (*keys > limits_.max_keys) return std::unexpected(invalid("too many key/value pairs"));
  c.tensors = *tensors;
  c.keys = *keys;
  return c;
}

Parsed<std::uint64_t> Parser::string_length() {
  auto n = pod<std::uint64_t>();
  // A length equal to the limit is accepted. Both decoding and skipping go through this check, so
  // neither lets a longer string pass.
  if (n && *n > limits_.max_string) return std::unexpected(invalid("string length too large"));
  return n;
}

Parsed<std::string> Parser::string() {
  auto n = string_length();
  if (!n) return std::unexpected(n.error());
  // Asked before the allocation: a declared length of 60 MiB with ten bytes left fails here
  // without reserving memory. It also lets a MemorySource record where the whole string ends, not
  // just its length field.
  if (!in_.available(*n)) return std::unexpected(truncated("the file ends inside a string"));
  std::string s(static_cast<std::size_t>(*n), '\0');
  if (*n > 0 && !in_.read(s.data(), s.size())) return std::unexpected(truncated("the file ends inside a string"));
  return s;
}

Parsed<std::string> Parser::key() { return string(); }

Parsed<Type> Parser::type() {
  auto t = pod<std::uint32_t>();
  if (!t) return std::unexpected(t.error());
  if (*t > kMaxTypeCode) return std::unexpected(invalid("unknown value type"));
  return static_cast<Type>(*t);
}

Parsed<std::pair<Type, std::uint64_t>> Parser::array_shape() {
  auto element = pod<std::uint32_t>();
  if (!element) return std::unexpected(element.error());
  // Refusing nested arrays keeps value() and skip() free of recursion, so the file cannot drive
  // the stack depth.
  if (*element == static_cast<std::uint32_t>(Type::Array)) {
    return std::unexpected(invalid("nested arrays are not allowed"));
  }
  auto count = pod<std::uint64_t>();
  if (!count) return std::unexpected(count.error());
  if (*count > limits_.max_array) return std::unexpected(invalid("array length too large"));
  if (*element > kMaxTypeCode) return std::unexpected(invalid("unknown array element type"));
  return std::pair{static_cast<Type>(*element), *count};
}

Parsed<Value> Parser::scalar(Type type) {
  // Raw is the width read from the file and Stored the alternative kept in the variant. The
  // explicit conversion widens and keeps the sign: an I8 byte 0xFF is read as -1 and stored as a
  // 64-bit -1.
  auto as = [&]<class Stored, class Raw>() -> Parsed<Value> {
    auto v = pod<Raw>();
    if (!v) return std::unexpected(v.error());
    return Value{type, Type::U8, Stored(*v)};
  };
  switch (type) {
    case Type::U8: return as.template operator()<std::uint64_t, std::uint8_t>();
    case Type::I8: return as.template operator()<std::int64_t, std::int8_t>();
    case Type::U16: return as.template operator()<std::uint64_t, std::uint16_t>();
    case Type::I16: return as.template operator()<std::int64_t, std::int16_t>();
    case Type::U32: return as.template operator()<std::uint64_t, std::uint32_t>();
    case Type::I32: return as.template operator()<std::int64_t, std::int32_t>();
    case Type::U64: return as.template operator()<std::uint64_t, std::uint64_t>();
    case Type::I64: return as.template operator()<std::int64_t, std::int64_t>();
    case Type::F32: return as.template operator()<double, float>();
    case Type::F64: return as.template operator()<double, double>();
    case Type::Bool: {
      // Read as a byte rather than a bool, because a bool object holding anything but 0 or 1 is
      // undefined behaviour. Any non-zero byte counts as true.
      auto v = pod<std::uint8_t>();
      if (!v) return std::unexpected(v.error());
      return Value::boolean(*v != 0);
    }
    case Type::String: {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      return Value::string(std::move(*s));
    }
    case Type::Array: break;
  }
  return std::unexpected(invalid("unknown value type"));
}

Parsed<Value> Parser::value(Type type) {
  if (type != Type::Array) return scalar(type);
  auto shape = array_shape();
  if (!shape) return std::unexpected(shape.error());
  auto [element, count] = *shape;
  // A separate limit from the one in array_shape(), since each decoded element takes a whole Value
  // in memory, far more than a one-byte element takes in the file.
  if (count > limits_.max_decoded_array) return std::unexpected(invalid("stored array length too large"));
  std::vector<Value> items;
  // The count is still only a claim by the file, so the initial reservation is capped at 4096
  // items; beyond that the vector grows only as elements are really read.
  items.reserve(std::min<std::uint64_t>(count, 4096));
  for (std::uint64_t i = 0; i < count; ++i) {
    auto item = scalar(element);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return Value::array(element, std::move(items));
}

// Must consume exactly the bytes value() would for the same type, or the next key is read from the
// wrong place.
Parsed<void> Parser::skip(Type type) {
  auto pass = [&](std::uint64_t n) -> Parsed<void> {
    if (!in_.skip(n)) return std::unexpected(truncated("the file ends inside a value"));
    return {};
  };
  if (type == Type::String) {
    auto n = string_length();
    if (!n) return std::unexpected(n.error());
    return pass(*n);
  }
  if (type != Type::Array) return pass(fixed_width(type));
  auto shape = array_shape();
  if (!shape) return std::unexpected(shape.error());
  auto [element, count] = *shape;
  // Strings carry their own lengths, so they have to be walked one by one; other elements are
  // passed over in a single step.
  if (element == Type::String) {
    for (std::uint64_t i = 0; i < count; ++i) {
      auto n = string_length();
      if (!n) return std::unexpected(n.error());
      if (auto ok = pass(*n); !ok) return ok;
    }
    return {};
  }
  std::uint64_t bytes = 0;
  // 1000 F32 elements become one skip of 4000 bytes. The width is not 0 here, as strings were
  // handled above and array_shape() refuses arrays.
  if (__builtin_mul_overflow(count, fixed_width(element), &bytes)) return std::unexpected(invalid("length overflow"));
  return pass(bytes);
}

Parsed<Tensor> Parser::tensor() {
  Tensor t;
  auto name = string();
  if (!name) return std::unexpected(name.error());
  t.name = std::move(*name);
  auto n_dims = pod<std::uint32_t>();
  if (!n_dims) return std::unexpected(n_dims.error());
  if (*n_dims == 0 || *n_dims > limits_.max_dims) return std::unexpected(invalid("bad tensor dimension count"));
  std::uint64_t elements = 1;
  for (std::uint32_t d = 0; d < *n_dims; ++d) {
    auto dim = pod<std::uint64_t>();
    if (!dim) return std::unexpected(dim.error());
    // Dividing first avoids the overflow itself: for dimensions 2^32 and 2^32 the second step
    // compares 2^32 with 2^32 - 1 and refuses. A zero dimension is allowed, and the test for it
    // prevents division by zero.
    if (*dim != 0 && elements > std::numeric_limits<std::uint64_t>::max() / *dim) {
      return std::unexpected(invalid("tensor element count overflows"));
    }
    elements *= *dim;
    t.dims.push_back(*dim);
  }
  auto type = pod<std::uint32_t>();
  if (!type) return std::unexpected(type.error());
  auto offset = pod<std::uint64_t>();
  if (!offset) return std::unexpected(offset.error());
  // The type code is stored unchecked and size stays 0; judging the type and working out the size
  // are left to the caller.
  t.type = *type;
  t.offset = *offset;
  return t;
}

}  // namespace vumo::gguf
