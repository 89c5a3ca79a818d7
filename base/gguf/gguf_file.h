// The whole header of a GGUF file: every metadata key with its value, and the
// tensor table with each tensor's absolute offset and size checked to lie
// inside the file. The header may take at most 256 MiB; at most 65536
// tensors, of the types ggml_type_width knows.
//
//   auto file = vumo::gguf::File::open(path);
//   if (!file) return file.error().not_found ? missing() : refuse(file.error().text);
//   auto arch = file->get_string("general.architecture");
//
// Thread safety: a File is plain data once opened.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/gguf/gguf.h"

namespace vumo::gguf {

struct OpenError {
  std::string text;        // a short description, e.g. "not a GGUF file"
  bool not_found = false;  // the file (or a folder on its path) does not exist
};

class File {
 public:
  static std::expected<File, OpenError> open(const std::string& path);

  const Value* find(std::string_view key) const;
  std::optional<std::string> get_string(std::string_view key) const;
  std::optional<std::int64_t> get_int(std::string_view key) const;
  std::optional<bool> get_bool(std::string_view key) const;

  const std::vector<Tensor>& tensors() const { return tensors_; }
  const Tensor* tensor(std::string_view name) const;
  const std::string& path() const { return path_; }
  std::uint64_t file_size() const { return file_size_; }

 private:
  std::string path_;
  std::uint64_t file_size_ = 0;
  std::map<std::string, Value, std::less<>> values_;
  std::vector<Tensor> tensors_;
};

}  // namespace vumo::gguf
