#include "managers/model/gguf_metadata.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace vumo::model {
namespace {

constexpr std::size_t kFirstPassBytes = 64 * 1024;
constexpr std::size_t kMaxPassBytes = 16 * 1024 * 1024;
constexpr std::uint64_t kMaxKeyValueCount = 1'000'000;
constexpr std::uint64_t kMaxStringBytes = 64ull * 1024 * 1024;
constexpr std::uint64_t kMaxArrayCount = 16ull * 1024 * 1024;
constexpr std::uint64_t kMaxDecodedArrayCount = 4096;
constexpr std::size_t kArrayReserveCap = 1024;
constexpr std::uint32_t kMaxType = 12;

constexpr std::array<std::string_view, 7> kWantedKeys{
    "general.architecture",       "general.name",
    "general.languages",          "stt.variant",
    "stt.capability.streaming",   "stt.capability.translate",
    "stt.capability.lang_detect",
};

// Why a parse pass stopped before it produced the key map.
struct Incomplete {
  std::uint64_t needed_end;  // offset just past the item that did not fit
};
struct Invalid {
  std::string_view message;  // kept for debugging; callers only see "nothing"
};

std::uint64_t fixed_width(std::uint32_t type) {
  switch (static_cast<GgufType>(type)) {
    case GgufType::Uint8:
    case GgufType::Int8:
    case GgufType::Bool:
      return 1;
    case GgufType::Uint16:
    case GgufType::Int16:
      return 2;
    case GgufType::Uint32:
    case GgufType::Int32:
    case GgufType::Float32:
      return 4;
    case GgufType::Uint64:
    case GgufType::Int64:
    case GgufType::Float64:
      return 8;
    default:
      return 0;  // STRING and ARRAY have no fixed width
  }
}

// Walks the bytes of one pass. Every item checks that it lies inside what was
// read; the first item that does not throws `Incomplete`, a broken rule
// throws `Invalid`.
class Parser {
 public:
  Parser(const std::uint8_t* data, std::uint64_t size) : data_(data), size_(size) {}

  GgufKeyMap parse() {
    need(4);
    if (std::memcmp(data_, "GGUF", 4) != 0) throw Invalid{"bad magic"};
    need(8);
    std::uint32_t version = load<std::uint32_t>(4);
    if (version != 2 && version != 3) throw Invalid{"unsupported version"};
    need(24);
    std::uint64_t count = load<std::uint64_t>(16);
    if (count > kMaxKeyValueCount) throw Invalid{"too many key/value pairs"};
    pos_ = 24;

    GgufKeyMap keys;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::string_view key = read_raw_string();
      std::uint32_t type = read<std::uint32_t>();
      // The wanted keys are ASCII, so comparing the raw bytes gives the same
      // answer as comparing the decoded text.
      if (std::find(kWantedKeys.begin(), kWantedKeys.end(), key) != kWantedKeys.end()) {
        std::string owned(key);
        keys.insert_or_assign(std::move(owned), decode(type));
        if (keys.size() == kWantedKeys.size()) break;
      } else {
        skip(type);
      }
    }
    return keys;
  }

 private:
  // Checks that `n` more bytes from the current offset were read.
  std::uint64_t need(std::uint64_t n) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(pos_, n, &end)) throw Invalid{"length overflow"};
    if (end > size_) throw Incomplete{end};
    return end;
  }

  template <class T>
  T load(std::uint64_t at) const {
    T v;
    std::memcpy(&v, data_ + at, sizeof(T));  // GGUF is little-endian, as is every target
    return v;
  }

  template <class T>
  T read() {
    std::uint64_t end = need(sizeof(T));
    T v = load<T>(pos_);
    pos_ = end;
    return v;
  }

  std::uint64_t read_string_length() {
    std::uint64_t len = read<std::uint64_t>();
    if (len > kMaxStringBytes) throw Invalid{"string length too large"};
    return len;
  }

  std::string_view read_raw_string() {
    std::uint64_t len = read_string_length();
    std::uint64_t end = need(len);
    std::string_view s(reinterpret_cast<const char*>(data_ + pos_), len);
    pos_ = end;
    return s;
  }

  void skip_bytes(std::uint64_t n) { pos_ = need(n); }

  void skip(std::uint32_t type) {
    if (type > kMaxType) throw Invalid{"unknown value type"};
    if (type == static_cast<std::uint32_t>(GgufType::String)) {
      skip_bytes(read_string_length());
      return;
    }
    if (type != static_cast<std::uint32_t>(GgufType::Array)) {
      skip_bytes(fixed_width(type));
      return;
    }
    std::uint32_t element = read<std::uint32_t>();
    if (element == static_cast<std::uint32_t>(GgufType::Array)) throw Invalid{"nested arrays are not allowed"};
    std::uint64_t count = read<std::uint64_t>();
    if (count > kMaxArrayCount) throw Invalid{"array length too large"};
    if (element > kMaxType) throw Invalid{"unknown array element type"};
    if (element == static_cast<std::uint32_t>(GgufType::String)) {
      for (std::uint64_t i = 0; i < count; ++i) skip_bytes(read_string_length());
      return;
    }
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, fixed_width(element), &bytes)) throw Invalid{"length overflow"};
    skip_bytes(bytes);
  }

  GgufValue decode(std::uint32_t type) {
    if (type > kMaxType) throw Invalid{"unknown value type"};
    auto t = static_cast<GgufType>(type);
    switch (t) {
      case GgufType::Uint8: return {t, std::uint64_t{read<std::uint8_t>()}};
      case GgufType::Int8: return {t, std::int64_t{read<std::int8_t>()}};
      case GgufType::Uint16: return {t, std::uint64_t{read<std::uint16_t>()}};
      case GgufType::Int16: return {t, std::int64_t{read<std::int16_t>()}};
      case GgufType::Uint32: return {t, std::uint64_t{read<std::uint32_t>()}};
      case GgufType::Int32: return {t, std::int64_t{read<std::int32_t>()}};
      case GgufType::Float32: return {t, double{read<float>()}};
      case GgufType::Bool: return {t, read<std::uint8_t>() != 0};
      case GgufType::Uint64: return {t, read<std::uint64_t>()};
      case GgufType::Int64: return {t, read<std::int64_t>()};
      case GgufType::Float64: return {t, read<double>()};
      case GgufType::String: return {t, utf8_lossy(read_raw_string())};
      case GgufType::Array: break;
    }
    std::uint32_t element = read<std::uint32_t>();
    if (element == static_cast<std::uint32_t>(GgufType::Array)) throw Invalid{"nested arrays are not allowed"};
    std::uint64_t count = read<std::uint64_t>();
    if (count > kMaxArrayCount) throw Invalid{"array length too large"};
    if (count > kMaxDecodedArrayCount) throw Invalid{"stored array length too large"};
    std::vector<GgufValue> items;
    items.reserve(std::min<std::uint64_t>(count, kArrayReserveCap));
    for (std::uint64_t i = 0; i < count; ++i) items.push_back(decode(element));
    return {t, std::move(items)};
  }

  const std::uint8_t* data_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

const std::string* string_of(const GgufKeyMap& keys, std::string_view key) {
  auto it = keys.find(key);
  if (it == keys.end() || it->second.type != GgufType::String) return nullptr;
  return &std::get<std::string>(it->second.value);
}

GgufMetadata metadata_from(const GgufKeyMap& keys) {
  GgufMetadata m;
  if (const auto* s = string_of(keys, "general.name")) m.name = *s;
  if (const auto* s = string_of(keys, "general.architecture")) m.architecture = *s;
  if (const auto* s = string_of(keys, "stt.variant")) m.variant = *s;
  if (auto it = keys.find("general.languages"); it != keys.end() && it->second.type == GgufType::Array) {
    const auto& items = std::get<std::vector<GgufValue>>(it->second.value);
    std::vector<std::string> languages;
    bool all_strings = true;
    for (const auto& item : items) {
      if (item.type != GgufType::String) {
        all_strings = false;
        break;
      }
      languages.push_back(std::get<std::string>(item.value));
    }
    if (all_strings) m.languages = std::move(languages);
  }
  m.streaming = gguf_flag(keys, "stt.capability.streaming");
  m.translate = gguf_flag(keys, "stt.capability.translate");
  m.lang_detect = gguf_flag(keys, "stt.capability.lang_detect");
  m.unrecognized_architecture =
      !m.architecture ||
      std::find(KNOWN_ARCHITECTURES.begin(), KNOWN_ARCHITECTURES.end(), *m.architecture) ==
          KNOWN_ARCHITECTURES.end();
  return m;
}

// Reads up to `buffer.size()` bytes from the start of the file; nothing on
// an open or read failure.
std::optional<std::size_t> read_prefix(const std::filesystem::path& path, std::vector<std::uint8_t>& buffer) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return filled;
}

}  // namespace

std::optional<bool> gguf_flag(const GgufKeyMap& keys, std::string_view key) {
  auto it = keys.find(key);
  if (it == keys.end()) return std::nullopt;
  const GgufValue& v = it->second;
  switch (v.type) {
    case GgufType::Bool:
      return std::get<bool>(v.value);
    case GgufType::Uint8:
    case GgufType::Uint32:
      return std::get<std::uint64_t>(v.value) != 0;
    case GgufType::Int8:
    case GgufType::Int32:
      return std::get<std::int64_t>(v.value) != 0;
    default:
      return std::nullopt;
  }
}

std::optional<GgufMetadata> read_gguf_metadata(const std::filesystem::path& path,
                                               std::vector<std::size_t>* pass_sizes) {
  std::size_t size = kFirstPassBytes;
  for (;;) {
    if (pass_sizes) pass_sizes->push_back(size);
    std::optional<std::size_t> filled;
    std::optional<GgufKeyMap> keys;
    std::uint64_t needed = 0;
    {
      std::vector<std::uint8_t> buffer(size);
      filled = read_prefix(path, buffer);
      if (!filled) return std::nullopt;
      try {
        keys = Parser(buffer.data(), *filled).parse();
      } catch (const Incomplete& incomplete) {
        needed = incomplete.needed_end;
      } catch (const Invalid&) {
        return std::nullopt;
      }
    }  // the buffer is freed before the next pass allocates its own
    if (keys) return metadata_from(*keys);
    // The file ends before what its header claims.
    if (*filled < size) return std::nullopt;
    std::uint64_t next = std::max<std::uint64_t>(std::uint64_t{size} * 2, needed);
    next = std::min<std::uint64_t>(next, kMaxPassBytes);
    if (next <= size) return std::nullopt;
    size = static_cast<std::size_t>(next);
  }
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The sequence length and the allowed range of the second byte; later
    // bytes are always 80..BF. An invalid sequence is replaced by one U+FFFD
    // covering its longest valid beginning.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      unsigned char b = s[i + j];
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (j == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += j;
  }
  return out;
}

}  // namespace vumo::model
