// The generated description of the command surface as constant tables, and
// the operations that turn them into type descriptions and command records.
//
// surface_collection.cpp (generated) defines `kTypeRows` and `kCommandRows`;
// types in the tables use the notation of `notation()` ("list of string",
// "u16 | null", "map of string to ShortcutBinding", a type's name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ipc/type_map.h"

namespace vumo::ipc::table {

struct FieldRow {
  std::string_view name;
  std::string_view type;
  std::string_view docs;
  bool optional = false;
};

struct VariantRow {
  std::string_view name;
  std::string_view docs;
  bool has_fields = false;
  std::span<const FieldRow> fields;
};

enum class Shape : std::uint8_t { Record, Enum, Alias };

struct TypeRow {
  std::string_view name;
  std::uint64_t id = 0;
  std::string_view docs;
  std::string_view module;
  std::string_view file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  Shape shape = Shape::Record;
  std::span<const FieldRow> fields;      // Record
  std::string_view tag;                  // Enum: empty for external tagging
  std::span<const VariantRow> variants;  // Enum
  std::string_view alias;                // Alias: the type it stands for
};

struct ArgRow {
  std::string_view name;
  std::string_view type;
};

struct CommandRow {
  std::string_view name;
  bool is_async = false;
  std::span<const ArgRow> args;
  std::string_view result;  // empty: no result type
  bool fails = false;
  std::string_view docs;
};

extern const std::span<const TypeRow> kTypeRows;
extern const std::span<const CommandRow> kCommandRows;

// Enters the type of row `index` in `types` (with every type it uses) and
// refers to it.
TypeExpr describe(TypeMap& types, std::size_t index);

// The description of a type written in the table notation, entering the named
// types it mentions. A name the tables do not describe is noted as the map's
// fault (see TypeMap::fault) and referred to as it is written.
TypeExpr parse_type(TypeMap& types, std::string_view text);

}  // namespace vumo::ipc::table
