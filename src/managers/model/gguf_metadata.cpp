#include "managers/model/gguf_metadata.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <variant>

#include "base/file/file.h"
#include "base/text/unicode.h"

namespace vumo::model {
namespace {

constexpr std::size_t kFirstPassBytes = 64 * 1024;
constexpr std::size_t kMaxPassBytes = 16 * 1024 * 1024;
// Arrays longer than this among the wanted keys make the file unreadable;
// others are skipped whatever their length.
constexpr std::uint64_t kMaxDecodedArrayCount = 4096;

constexpr std::array<std::string_view, 7> kWantedKeys{
    "general.architecture",       "general.name",
    "general.languages",          "stt.variant",
    "stt.capability.streaming",   "stt.capability.translate",
    "stt.capability.lang_detect",
};

// How one parse pass over a prefix of the file ended.
struct Incomplete {
  std::uint64_t needed_end;  // offset just past the item that did not fit
};
struct Invalid {};
using PassResult = std::variant<GgufKeyMap, Incomplete, Invalid>;

// Walks the key/value pairs in `prefix`, decoding the wanted keys and
// skipping the others, until all wanted keys were seen or the pairs end.
PassResult parse_pass(std::span<const std::uint8_t> prefix) {
  gguf::MemorySource source(prefix);
  gguf::Limits limits;
  limits.max_decoded_array = kMaxDecodedArrayCount;
  gguf::Parser parser(source, limits);
  auto stopped = [&](const gguf::ParseError& e) -> PassResult {
    if (e.fault == gguf::ParseError::Fault::Truncated) return Incomplete{source.needed_end()};
    return Invalid{};
  };
  if (auto ok = parser.magic(); !ok) return stopped(ok.error());
  if (auto ok = parser.version(); !ok) return stopped(ok.error());
  auto counts = parser.counts();
  if (!counts) return stopped(counts.error());

  GgufKeyMap keys;
  for (std::uint64_t i = 0; i < counts->keys; ++i) {
    auto key = parser.key();
    if (!key) return stopped(key.error());
    auto type = parser.type();
    if (!type) return stopped(type.error());
    if (std::find(kWantedKeys.begin(), kWantedKeys.end(), *key) != kWantedKeys.end()) {
      auto value = parser.value(*type);
      if (!value) return stopped(value.error());
      keys.insert_or_assign(std::move(*key), std::move(*value));
      if (keys.size() == kWantedKeys.size()) break;
    } else if (auto skipped = parser.skip(*type); !skipped) {
      return stopped(skipped.error());
    }
  }
  return keys;
}

// The text of a STRING key, invalid UTF-8 replaced.
std::optional<std::string> string_of(const GgufKeyMap& keys, std::string_view key) {
  auto it = keys.find(key);
  if (it == keys.end() || it->second.type != gguf::Type::String) return std::nullopt;
  return text::to_valid_utf8(std::get<std::string>(it->second.data));
}

GgufMetadata metadata_from(const GgufKeyMap& keys) {
  GgufMetadata m;
  m.name = string_of(keys, "general.name");
  m.architecture = string_of(keys, "general.architecture");
  m.variant = string_of(keys, "stt.variant");
  if (auto it = keys.find("general.languages"); it != keys.end() && it->second.type == gguf::Type::Array) {
    const auto& items = std::get<std::vector<gguf::Value>>(it->second.data);
    std::vector<std::string> languages;
    bool all_strings = true;
    for (const auto& item : items) {
      if (item.type != gguf::Type::String) {
        all_strings = false;
        break;
      }
      languages.push_back(text::to_valid_utf8(std::get<std::string>(item.data)));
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
  auto fd = file::open(path, file::OpenFor::Read);
  if (!fd) return std::nullopt;
  auto filled = file::read_up_to(fd->get(), std::span(buffer.data(), buffer.size()));
  if (!filled) return std::nullopt;
  return *filled;
}

}  // namespace

std::optional<bool> gguf_flag(const GgufKeyMap& keys, std::string_view key) {
  auto it = keys.find(key);
  if (it == keys.end()) return std::nullopt;
  const gguf::Value& v = it->second;
  switch (v.type) {
    case gguf::Type::Bool:
      return std::get<bool>(v.data);
    case gguf::Type::U8:
    case gguf::Type::U32:
      return std::get<std::uint64_t>(v.data) != 0;
    case gguf::Type::I8:
    case gguf::Type::I32:
      return std::get<std::int64_t>(v.data) != 0;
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
    PassResult pass;
    {
      std::vector<std::uint8_t> buffer(size);
      filled = read_prefix(path, buffer);
      if (!filled) return std::nullopt;
      pass = parse_pass(std::span(buffer.data(), *filled));
    }  // the buffer is freed before the next pass allocates its own
    if (auto* keys = std::get_if<GgufKeyMap>(&pass)) return metadata_from(*keys);
    if (std::holds_alternative<Invalid>(pass)) return std::nullopt;
    std::uint64_t needed = std::get<Incomplete>(pass).needed_end;
    // The file ends before what its header claims.
    if (*filled < size) return std::nullopt;
    std::uint64_t next = std::max<std::uint64_t>(std::uint64_t{size} * 2, needed);
    next = std::min<std::uint64_t>(next, kMaxPassBytes);
    if (next <= size) return std::nullopt;
    size = static_cast<std::size_t>(next);
  }
}

}  // namespace vumo::model
