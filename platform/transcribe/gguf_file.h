// Reads the parts of a GGUF model file that the engine needs: every metadata
// key with its value, and the table of tensors (here: the blobs a backend
// unpacks). The reader is defensive: every length and offset from the file is
// checked against the file's size and fixed limits before it is used.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace transcribe_impl {

enum class GgufType : std::uint32_t {
  U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, Bool = 7,
  String = 8, Array = 9, U64 = 10, I64 = 11, F64 = 12,
};

struct GgufValue {
  GgufType type = GgufType::U8;
  GgufType element_type = GgufType::U8;  // for arrays
  std::variant<std::uint64_t, std::int64_t, double, bool, std::string, std::vector<GgufValue>> data;

  std::optional<std::string> as_string() const;
  // Any integer type (or bool) that fits in 64 signed bits.
  std::optional<std::int64_t> as_int() const;
  // Any integer or float type.
  std::optional<double> as_number() const;
  std::optional<bool> as_bool() const;  // bool, or an integer (non-zero is true)
  std::optional<std::vector<std::string>> as_string_array() const;
  std::optional<std::vector<double>> as_number_array() const;
};

struct GgufTensor {
  std::string name;
  std::uint32_t type = 0;  // ggml type code
  std::vector<std::uint64_t> dims;
  std::uint64_t offset = 0;  // absolute offset of the data in the file
  std::uint64_t size = 0;    // bytes
};

class GgufFile {
 public:
  // Reads the header of the file at path. On failure returns nullopt and sets
  // error to a short description; not_found tells a missing file apart.
  static std::optional<GgufFile> open(const std::string& path, std::string& error, bool& not_found);

  const GgufValue* find(std::string_view key) const;
  std::optional<std::string> get_string(std::string_view key) const;
  std::optional<std::int64_t> get_int(std::string_view key) const;
  std::optional<bool> get_bool(std::string_view key) const;

  const std::vector<GgufTensor>& tensors() const { return tensors_; }
  const GgufTensor* tensor(std::string_view name) const;
  const std::string& path() const { return path_; }
  std::uint64_t file_size() const { return file_size_; }

 private:
  std::string path_;
  std::uint64_t file_size_ = 0;
  std::map<std::string, GgufValue, std::less<>> values_;
  std::vector<GgufTensor> tensors_;
};

// Byte width of one element of a ggml tensor type this engine stores blobs
// as (F32, F16, I8, I16, I32, I64, F64); 0 for any other type.
std::uint64_t ggml_type_width(std::uint32_t type);

}  // namespace transcribe_impl
