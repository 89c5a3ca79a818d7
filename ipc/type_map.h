// The typed layer's picture of the command bridge: type descriptions, named
// records and enums, the type map that holds each of them once, and the
// command records.
//
// The content is generated from ipc/surface.toml (see surface_types.h for the
// generated half); this header holds the data shapes and the one rule of the
// type map: a named type is entered at its first use and only referred to
// afterwards. Everything here is plain data built once on the start-up
// thread; nothing is locked.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vumo::ipc {

enum class Primitive : std::uint8_t { Bool, String, U8, U16, U32, U64, Usize, I32, I64, F32, F64 };

// "u64", "usize", "bool", ...
std::string_view primitive_name(Primitive p);

// The description of one value's type.
struct TypeExpr {
  enum class Kind : std::uint8_t { Primitive, List, Map, Nullable, Tuple, Reference };

  Kind kind = Kind::Tuple;
  Primitive primitive = Primitive::Bool;  // Kind::Primitive
  std::string reference;                  // Kind::Reference: the named type's name
  // List and Nullable: the inner type; Map: key then value; Tuple: elements.
  std::vector<TypeExpr> items;

  static TypeExpr of(Primitive p);
  static TypeExpr list(TypeExpr element);
  static TypeExpr map(TypeExpr key, TypeExpr value);
  static TypeExpr nullable(TypeExpr inner);
  static TypeExpr unit();  // the empty tuple: no value
  static TypeExpr named(std::string name);

  bool operator==(const TypeExpr&) const = default;
};

// The notation used in the tables of commands and types: "list of string",
// "map of string to ShortcutBinding", "u16 | null", "null", "HistoryEntry".
std::string notation(const TypeExpr& type);

// Where a named type is declared: its module ("src/settings") and the file,
// line and column of the declaration.
struct Location {
  std::string module;
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool operator==(const Location&) const = default;
};

struct Field {
  std::string name;  // the serialised name
  TypeExpr type;
  std::string docs;
  bool optional = false;  // the key may be missing when the record is read
  bool flatten = false;
  bool deprecated = false;
  bool operator==(const Field&) const = default;
};

inline Field make_field(std::string name, TypeExpr type, std::string docs, bool optional) {
  Field f;
  f.name = std::move(name);
  f.type = std::move(type);
  f.docs = std::move(docs);
  f.optional = optional;
  return f;
}

struct Variant {
  std::string name;  // the serialised name
  std::string docs;
  // None for a variant without fields.
  std::optional<std::vector<Field>> fields;
  bool skip = false;
  bool deprecated = false;
  bool operator==(const Variant&) const = default;
};

struct RecordBody {
  std::vector<Field> fields;
  bool operator==(const RecordBody&) const = default;
};

struct EnumBody {
  // Empty: external tagging. Otherwise the key of internal tagging.
  std::string tag;
  std::vector<Variant> variants;
  bool operator==(const EnumBody&) const = default;
};

// A named type that stands for another type (a map, for instance).
struct AliasBody {
  TypeExpr type;
  bool operator==(const AliasBody&) const = default;
};

struct NamedType {
  std::string name;
  std::uint64_t id = 0;  // stable across runs: a hash of module and name
  std::string docs;
  bool deprecated = false;
  Location defined_at;
  // monostate only while the description is being built.
  std::variant<std::monostate, RecordBody, EnumBody, AliasBody> body;
  bool operator==(const NamedType&) const = default;
};

struct TypeKey {
  std::string name;
  std::uint64_t id = 0;
  auto operator<=>(const TypeKey&) const = default;
};

// Every named type that a command or event refers to, each once, ordered by
// name and then by identity.
class TypeMap {
 public:
  // Refers to the type `name`/`id`, describing it first (`build(*this)` ->
  // NamedType) when it is new. A placeholder is entered before `build` runs,
  // so a type that refers to itself (directly or through other types) finds
  // its entry.
  template <class Build>
  TypeExpr enter(std::string_view name, std::uint64_t id, Build&& build) {
    TypeKey key{std::string(name), id};
    if (!entries_.contains(key)) {
      enter_placeholder(key);
      NamedType described = build(*this);
      entries_[key] = std::move(described);
    }
    return TypeExpr::named(std::move(key.name));
  }

  const NamedType* find(std::string_view name) const;
  const std::map<TypeKey, NamedType>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

  // A description that could not be built (a table names a type it does not
  // describe): the first such fault is kept, and whoever built the map
  // reports it instead of using the map.
  void note_fault(std::string message) {
    if (!fault_) fault_ = std::move(message);
  }
  const std::optional<std::string>& fault() const { return fault_; }

  bool operator==(const TypeMap&) const = default;

 private:
  void enter_placeholder(const TypeKey& key);

  std::map<TypeKey, NamedType> entries_;
  std::optional<std::string> fault_;
};

struct CommandRecord {
  std::string name;
  bool is_async = false;
  // snake_case parameter names; on the wire each travels under `wire_key`.
  std::vector<std::pair<std::string, TypeExpr>> args;
  // No result type at all (the command resolves with null), a value, or a
  // value and the type of its error.
  std::optional<TypeExpr> result;
  std::optional<TypeExpr> error;
  std::string docs;
  bool deprecated = false;
  bool operator==(const CommandRecord&) const = default;
};

// The description of a named type: its name, stable identity, and the
// operation that enters it in a type map and returns a reference to it.
// Specialised for every named type in surface_types.h (generated).
template <class T>
struct TypeInfo;

// The camelCase key of a snake_case parameter name ("provider_id" ->
// "providerId").
std::string wire_key(std::string_view name);

// Every command the web view may invoke, in collection order, entering each
// named type that an argument or result uses in `types` (a type the tables do
// not describe is noted as the map's fault). Generated.
std::vector<CommandRecord> collect_command_types(TypeMap& types);

}  // namespace vumo::ipc
