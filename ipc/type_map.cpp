/*
 * Builds type descriptions as trees and renders them as readable text. The TypeExpr factories set
 * a kind and move child types into items, whose order carries meaning. notation walks that tree
 * recursively, taking leaf names from primitive_name or the stored reference. TypeMap holds named
 * types by key, and wire_key turns snake_case names into camelCase.
 */
#include "ipc/type_map.h"

namespace vumo::ipc {

std::string_view primitive_name(Primitive p) {
  switch (p) {
    case Primitive::Bool: return "bool";
    case Primitive::String: return "string";
    case Primitive::U8: return "u8";
    case Primitive::U16: return "u16";
    case Primitive::U32: return "u32";
    case Primitive::U64: return "u64";
    case Primitive::Usize: return "usize";
    case Primitive::I32: return "i32";
    case Primitive::I64: return "i64";
    case Primitive::F32: return "f32";
    case Primitive::F64: return "f64";
  }
  return "?";
}

TypeExpr TypeExpr::of(Primitive p) {
  TypeExpr t;
  t.kind = Kind::Primitive;
  t.primitive = p;
  return t;
}

TypeExpr TypeExpr::list(TypeExpr element) {
  TypeExpr t;
  t.kind = Kind::List;
  t.items.push_back(std::move(element));
  return t;
}

TypeExpr TypeExpr::map(TypeExpr key, TypeExpr value) {
  TypeExpr t;
  t.kind = Kind::Map;
  t.items.push_back(std::move(key));
  t.items.push_back(std::move(value));
  return t;
}

TypeExpr TypeExpr::nullable(TypeExpr inner) {
  TypeExpr t;
  t.kind = Kind::Nullable;
  t.items.push_back(std::move(inner));
  return t;
}

// Sets no field, so the unit type rests entirely on the member defaults of TypeExpr.
TypeExpr TypeExpr::unit() { return TypeExpr{}; }

TypeExpr TypeExpr::named(std::string name) {
  TypeExpr t;
  t.kind = Kind::Reference;
  t.reference = std::move(name);
  return t;
}

std::string notation(const TypeExpr& type) {
  switch (type.kind) {
    case TypeExpr::Kind::Primitive: return std::string(primitive_name(type.primitive));
    // The at calls throw std::out_of_range if a node has fewer children than its kind needs.
    case TypeExpr::Kind::List: return "list of " + notation(type.items.at(0));
    case TypeExpr::Kind::Map: return "map of " + notation(type.items.at(0)) + " to " + notation(type.items.at(1));
    case TypeExpr::Kind::Nullable: return notation(type.items.at(0)) + " | null";
    case TypeExpr::Kind::Reference: return type.reference;
    case TypeExpr::Kind::Tuple: {
      if (type.items.empty()) return "null";
      std::string out = "(";
      for (std::size_t i = 0; i < type.items.size(); ++i) {
        if (i) out += ", ";
        out += notation(type.items[i]);
      }
      return out + ")";
    }
  }
  return "?";
}

// Fills in just the name and id; other fields keep their defaults.
void TypeMap::enter_placeholder(const TypeKey& key) {
  NamedType placeholder;
  placeholder.name = key.name;
  placeholder.id = key.id;
  entries_.emplace(key, std::move(placeholder));
}

// Scans linearly and ignores ids, so the first entry with a matching name wins. The pointer refers
// into entries_ and is valid only while that entry exists.
const NamedType* TypeMap::find(std::string_view name) const {
  for (const auto& [key, type] : entries_)
    if (key.name == name) return &type;
  return nullptr;
}

std::string wire_key(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool upper = false;
  for (char c : name) {
    // Leading underscore stays because out is still empty: "_foo_bar" gives "_fooBar", while
    // "a__b" gives "aB".
    if (c == '_' && !out.empty()) {
      upper = true;
      continue;
    }
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Cleared even when c is no lowercase letter, so "item_2x" gives "item2x".
    upper = false;
    out += c;
  }
  return out;
}

}  // namespace vumo::ipc
