/*
 * Collects metadata and blobs in memory, then serialises them in one pass: header, key/value
 * pairs, tensor table, and the blob bytes padded to a fixed alignment. The table stands before the
 * data and the digests stand among the metadata, so write() learns every blob's size and SHA-256
 * before it emits the first byte. All output goes through one buffering object that counts its
 * position, which the padding relies on, and remembers a failed write until the last flush reports
 * it.
 */
#include "tools/gguf/gguf_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>

#include "base/file/digest.h"
#include "base/file/file.h"
#include "base/file/os_error.h"

namespace vumo::gguf {
namespace {

// GGUF's default when a file has no general.alignment key. The offsets in the tensor table and the
// padding between blobs both use it and have to agree.
constexpr std::uint64_t kAlignment = 32;
constexpr std::uint32_t kTypeI8 = 24;  // ggml's 8-bit integer tensor type

// Writes the file through a 1 MiB buffer; the first failed write is kept
// and ends the writing.
class Out {
 public:
  explicit Out(int fd) : fd_(fd) { buffer_.reserve(kBufferBytes); }
  // Copies the value's bytes as they lie in memory, so numbers take the host's byte order. The
  // argument's type sets the width in the file, which is why callers name it or cast:
  // pod<std::uint64_t>(s.size()) takes 8 bytes whatever size_t is.
  template <class T>
  void pod(T v) {
    bytes(&v, sizeof v);
  }
  // Appends first and checks the size after, so one large call can grow the buffer past 1 MiB. The
  // result of flush() is dropped here because the error stays in failed_ for the last flush.
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    buffer_.insert(buffer_.end(), b, b + n);
    at_ += n;
    if (buffer_.size() >= kBufferBytes) flush();
  }
  // A GGUF string is a 64-bit byte count and the bytes, with no terminator: "en" takes 10 bytes.
  void string(const std::string& s) {
    pod<std::uint64_t>(s.size());
    bytes(s.data(), s.size());
  }
  // Adds nothing when already aligned. At position 70 with alignment 32 the remainder is 6, so 26
  // zeros bring it to 96; an alignment above 64 may take several rounds.
  void pad_to(std::uint64_t alignment) {
    static const char zeros[64] = {};
    while (at_ % alignment != 0) bytes(zeros, std::min<std::uint64_t>(alignment - at_ % alignment, sizeof zeros));
  }
  std::uint64_t at() const { return at_; }
  // Writes what is buffered; the first failure, if any.
  std::expected<void, file::Error> flush() {
    // After a failure the descriptor is not written again, so no later bytes can land behind a
    // gap.
    if (failed_) return std::unexpected(*failed_);
    auto written = file::write_all(fd_, buffer_);
    buffer_.clear();
    if (!written) failed_ = written.error();
    return written;
  }

 private:
  static constexpr std::size_t kBufferBytes = 1 << 20;
  int fd_;
  std::vector<unsigned char> buffer_;
  std::optional<file::Error> failed_;
  // Counts bytes accepted, including those still buffered, so it gives the position of the next
  // byte and not what has reached the descriptor.
  std::uint64_t at_ = 0;
};

// Writes the value without its type tag, which the caller has already written. When the data holds
// another alternative than the type asks for, a zero or empty value of the right width goes out,
// so the fields after it stay in place.
void write_scalar(Out& out, const Value& v) {
  auto u = [&] { return std::holds_alternative<std::uint64_t>(v.data) ? std::get<std::uint64_t>(v.data) : 0; };
  auto i = [&] { return std::holds_alternative<std::int64_t>(v.data) ? std::get<std::int64_t>(v.data) : 0; };
  auto d = [&] { return std::holds_alternative<double>(v.data) ? std::get<double>(v.data) : 0.0; };
  switch (v.type) {
    case Type::U8: out.pod(static_cast<std::uint8_t>(u())); break;
    case Type::I8: out.pod(static_cast<std::int8_t>(i())); break;
    case Type::U16: out.pod(static_cast<std::uint16_t>(u())); break;
    case Type::I16: out.pod(static_cast<std::int16_t>(i())); break;
    case Type::U32: out.pod(static_cast<std::uint32_t>(u())); break;
    case Type::I32: out.pod(static_cast<std::int32_t>(i())); break;
    case Type::U64: out.pod(u()); break;
    case Type::I64: out.pod(i()); break;
    case Type::F32: out.pod(static_cast<float>(d())); break;
    case Type::F64: out.pod(d()); break;
    case Type::Bool: out.pod(static_cast<std::uint8_t>(std::get_if<bool>(&v.data) && std::get<bool>(v.data))); break;
    case Type::String:
      out.string(std::holds_alternative<std::string>(v.data) ? std::get<std::string>(v.data) : std::string());
      break;
    // An array is its element type, a 64-bit count and the bare items. Each item is written by its
    // own type, not by element_type, so the two must match for a reader to find the next item.
    // Nested arrays bring their own type and count through the recursion.
    case Type::Array: {
      static const std::vector<Value> none;
      const auto* items = std::get_if<std::vector<Value>>(&v.data);
      if (!items) items = &none;
      out.pod(static_cast<std::uint32_t>(v.element_type));
      out.pod<std::uint64_t>(items->size());
      for (const auto& item : *items) write_scalar(out, item);
      break;
    }
  }
}

}  // namespace

void Writer::set(const std::string& key, Value value) {
  for (auto& kv : values_) {
    if (kv.first == key) {
      kv.second = std::move(value);
      return;
    }
  }
  values_.emplace_back(key, std::move(value));
}

// The element type is passed explicitly, so an empty list is still stored as an array of strings.
void Writer::set_string_array(const std::string& key, const std::vector<std::string>& v) {
  std::vector<Value> items;
  for (const auto& s : v) items.push_back(Value::string(s));
  set(key, Value::array(Type::String, std::move(items)));
}

void Writer::set_f32_array(const std::string& key, const std::vector<float>& v) {
  std::vector<Value> items;
  for (float f : v) items.push_back(Value::f32(f));
  set(key, Value::array(Type::F32, std::move(items)));
}

// The empty third field marks the bytes as held in memory. Names are not checked here; write()
// refuses duplicates.
void Writer::add_blob(const std::string& name, std::vector<std::uint8_t> bytes) {
  blobs_.push_back({name, std::move(bytes), {}});
}

// Keeps only the path. write() takes the size, the digest and the bytes in separate steps, so the
// file must stay unchanged until write() returns.
void Writer::add_blob_file(const std::string& name, const std::filesystem::path& source) {
  blobs_.push_back({name, {}, source});
}

// Works on copies and leaves the writer unchanged, so it can be called again. Duplicate names and
// unreadable sources are refused before the target is touched.
std::expected<void, std::string> Writer::write(const std::filesystem::path& path) const {
  std::set<std::string> names;
  // Runs parallel to blobs_: sizes[i] belongs to blobs_[i] in both the table and the copy loop.
  std::vector<std::uint64_t> sizes;
  for (const auto& b : blobs_) {
    if (!names.insert(b.name).second) return std::unexpected("duplicate blob name " + b.name);
    if (b.source.empty()) {
      sizes.push_back(b.bytes.size());
    } else {
      std::error_code ec;
      auto size = std::filesystem::file_size(b.source, ec);
      if (ec) return std::unexpected("cannot read " + b.source.string() + ": " + ec.message());
      sizes.push_back(size);
    }
  }

  // Each blob's digest travels in the metadata, so a reader can tell a
  // damaged blob before it hands the bytes to anything that trusts them.
  std::vector<std::pair<std::string, Value>> values = values_;
  if (!blobs_.empty()) {
    std::vector<Value> digests;
    for (const auto& b : blobs_) {
      if (b.source.empty()) {
        digests.push_back(Value::string(file::sha256_hex(b.bytes)));
        continue;
      }
      auto digest = file::sha256_hex_of_file(b.source);
      if (!digest) return std::unexpected("cannot read " + b.source.string() + ": " + file::os_error_text(digest.error()));
      digests.push_back(Value::string(std::move(*digest)));
    }
    // Drops a digest key set by the caller, so the key occurs once and holds the digests computed
    // here.
    std::erase_if(values, [](const auto& kv) { return kv.first == kBlobDigestsKey; });
    values.emplace_back(std::string(kBlobDigestsKey), Value::array(Type::String, std::move(digests)));
  }

  // The file is replaced whole, so a reader never sees a part of it.
  std::string source_error;
  auto written = file::replace_file(
      path,
      [&](int fd) -> std::expected<void, file::Error> {
        Out out(fd);
        out.bytes("GGUF", 4);
        out.pod(version_);
        out.pod<std::uint64_t>(blobs_.size());
        // Counts the local copy, which may hold the digest key that values_ lacks.
        out.pod<std::uint64_t>(values.size());
        for (const auto& [key, value] : values) {
          out.string(key);
          out.pod(static_cast<std::uint32_t>(value.type));
          write_scalar(out, value);
        }
        // Offsets count from the start of the data section, not of the file.
        std::uint64_t offset = 0;
        for (std::size_t i = 0; i < blobs_.size(); ++i) {
          out.string(blobs_[i].name);
          // One dimension, whose length is the blob's size in bytes because I8 elements take one
          // byte each.
          out.pod<std::uint32_t>(1);
          out.pod<std::uint64_t>(sizes[i]);
          out.pod(kTypeI8);
          out.pod(offset);
          // Rounds up to the next multiple of 32: blobs of 3 and 13 bytes get offsets 0 and 32,
          // and a third would get 64. An empty blob adds nothing, so the next one shares its
          // offset.
          offset += (sizes[i] + kAlignment - 1) / kAlignment * kAlignment;
        }
        // The data section starts at the first aligned position after the table, the point the
        // offsets count from.
        out.pad_to(kAlignment);
        std::vector<char> buf(1 << 20);
        for (std::size_t i = 0; i < blobs_.size(); ++i) {
          const auto& b = blobs_[i];
          if (b.source.empty()) {
            out.bytes(b.bytes.data(), b.bytes.size());
          } else {
            std::ifstream in(b.source, std::ios::binary);
            std::uint64_t left = sizes[i];
            while (in && left > 0) {
              in.read(buf.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, buf.size())));
              // The last read can come up short and set the fail bit, yet gcount() still tells how
              // many bytes arrived, and those are kept.
              auto got = static_cast<std::uint64_t>(in.gcount());
              out.bytes(buf.data(), got);
              left -= got;
            }
            // Bytes are missing if the source could not be opened or has shrunk since it was
            // measured. Going on would shift every later blob away from its offset.
            if (left != 0) {
              source_error = "cannot read " + b.source.string();
              return std::unexpected(file::Error{file::Operation::Read, EIO, b.source});
            }
          }
          // Brings the real position to the rounded offset already written for the next blob.
          out.pad_to(kAlignment);
        }
        // Needed for the tail of the file, since Out does not flush on destruction. It also hands
        // back a write error kept from earlier.
        return out.flush();
      },
      0644);
  if (written) return {};
  // Tested first so the message names the unreadable source in the same words as the checks above.
  if (!source_error.empty()) return std::unexpected(source_error);
  return std::unexpected(written.error().text());
}

}  // namespace vumo::gguf
