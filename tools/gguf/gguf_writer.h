// Writes GGUF files: typed metadata keys (gguf::Value, base/gguf) in the
// order they are set, then blobs stored as one-dimensional I8 tensors (a
// file's bytes under a name).
//
//   vumo::gguf::Writer w;
//   w.set_string("general.architecture", "fixture");
//   w.set_string_array("general.languages", {"en"});
//   w.add_blob_file("model/mdef", "/usr/share/.../mdef");
//   if (auto ok = w.write("model.gguf"); !ok) fail(ok.error());
//
// The file is written to a temporary name beside the target and renamed into
// place once complete, so a reader never sees half a model. A file with
// blobs also gets the key `gguf::kBlobDigestsKey`: the SHA-256 of each blob,
// in blob order.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/gguf/gguf.h"

namespace vumo::gguf {

class Writer {
 public:
  // Sets a key (a key set twice keeps its first position and its last value).
  void set(const std::string& key, Value value);
  void set_string(const std::string& key, std::string v) { set(key, Value::string(std::move(v))); }
  void set_bool(const std::string& key, bool v) { set(key, Value::boolean(v)); }
  void set_u32(const std::string& key, std::uint32_t v) { set(key, Value::u32(v)); }
  void set_i32(const std::string& key, std::int32_t v) { set(key, Value::i32(v)); }
  void set_f32(const std::string& key, float v) { set(key, Value::f32(v)); }
  void set_string_array(const std::string& key, const std::vector<std::string>& v);
  void set_f32_array(const std::string& key, const std::vector<float>& v);

  // Blobs (tensor data). Names must be unique; a file's bytes are read when
  // the GGUF file is written.
  void add_blob(const std::string& name, std::vector<std::uint8_t> bytes);
  void add_blob_file(const std::string& name, const std::filesystem::path& source);

  // The header version written (3 by default; 2 is also valid GGUF).
  void set_version(std::uint32_t version) { version_ = version; }

  std::expected<void, std::string> write(const std::filesystem::path& path) const;

 private:
  struct Blob {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::filesystem::path source;  // used when not empty
  };
  std::vector<std::pair<std::string, Value>> values_;
  std::vector<Blob> blobs_;
  std::uint32_t version_ = 3;
};

}  // namespace vumo::gguf
