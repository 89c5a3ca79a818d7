// Writes GGUF files: typed metadata keys in the order they are set, then
// blobs stored as one-dimensional I8 tensors (a file's bytes under a name).
//
//   vumo::gguf::Writer w;
//   w.set_string("general.architecture", "fixture");
//   w.set_string_array("general.languages", {"en"});
//   w.add_blob_file("model/mdef", "/usr/share/.../mdef");
//   if (auto ok = w.write("model.gguf"); !ok) fail(ok.error());
//
// The file is written to a temporary name beside the target and renamed into
// place once complete, so a reader never sees half a model.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace vumo::gguf {

enum class Type : std::uint32_t {
  U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, Bool = 7,
  String = 8, Array = 9, U64 = 10, I64 = 11, F64 = 12,
};

// One metadata value. Scalars keep their GGUF type; arrays hold elements of
// one type (element_type).
struct Value {
  Type type = Type::U8;
  Type element_type = Type::U8;
  std::variant<std::uint64_t, std::int64_t, double, bool, std::string> scalar;
  std::vector<Value> items;

  static Value u8(std::uint8_t v) { return {Type::U8, Type::U8, std::uint64_t{v}, {}}; }
  static Value i8(std::int8_t v) { return {Type::I8, Type::U8, std::int64_t{v}, {}}; }
  static Value u16(std::uint16_t v) { return {Type::U16, Type::U8, std::uint64_t{v}, {}}; }
  static Value i16(std::int16_t v) { return {Type::I16, Type::U8, std::int64_t{v}, {}}; }
  static Value u32(std::uint32_t v) { return {Type::U32, Type::U8, std::uint64_t{v}, {}}; }
  static Value i32(std::int32_t v) { return {Type::I32, Type::U8, std::int64_t{v}, {}}; }
  static Value u64(std::uint64_t v) { return {Type::U64, Type::U8, v, {}}; }
  static Value i64(std::int64_t v) { return {Type::I64, Type::U8, v, {}}; }
  static Value f32(float v) { return {Type::F32, Type::U8, double{v}, {}}; }
  static Value f64(double v) { return {Type::F64, Type::U8, v, {}}; }
  static Value boolean(bool v) { return {Type::Bool, Type::U8, v, {}}; }
  static Value string(std::string v) { return {Type::String, Type::U8, std::move(v), {}}; }
  static Value array(Type element_type, std::vector<Value> items);
};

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
