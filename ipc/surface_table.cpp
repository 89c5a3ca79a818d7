/*
 * Turns the constant rows of the command surface into type descriptions and command records.
 * collect_command_types walks the command rows and hands each type text to parse_type, which peels
 * off one layer of notation at a time until it reaches a primitive or a named row. A named row
 * goes through describe into the TypeMap, whose builder parses the row's own fields and so enters
 * the types they use. The shared TypeMap therefore fills up as a side effect of parsing.
 */
#include "ipc/surface_table.h"

#include <string>

namespace vumo::ipc::table {
namespace {

constexpr std::pair<std::string_view, Primitive> kPrimitives[] = {
    {"bool", Primitive::Bool}, {"string", Primitive::String}, {"u8", Primitive::U8},
    {"u16", Primitive::U16},   {"u32", Primitive::U32},       {"u64", Primitive::U64},
    {"usize", Primitive::Usize}, {"i32", Primitive::I32},     {"i64", Primitive::I64},
    {"f32", Primitive::F32},   {"f64", Primitive::F64},
};

std::vector<Field> fields_of(TypeMap& types, std::span<const FieldRow> rows) {
  std::vector<Field> out;
  out.reserve(rows.size());
  for (const FieldRow& f : rows)
    out.push_back(make_field(std::string(f.name), parse_type(types, f.type), std::string(f.docs), f.optional));
  return out;
}

NamedType build(TypeMap& types, const TypeRow& row) {
  NamedType n;
  n.name = std::string(row.name);
  n.id = row.id;
  n.docs = std::string(row.docs);
  n.defined_at = Location{std::string(row.module), std::string(row.file), row.line, row.column};
  switch (row.shape) {
    case Shape::Record:
      n.body = RecordBody{fields_of(types, row.fields)};
      break;
    case Shape::Alias:
      n.body = AliasBody{parse_type(types, row.alias)};
      break;
    case Shape::Enum: {
      EnumBody body;
      body.tag = std::string(row.tag);
      for (const VariantRow& v : row.variants) {
        Variant variant;
        variant.name = std::string(v.name);
        variant.docs = std::string(v.docs);
        // Without the flag `fields` stays unset, which keeps a plain variant distinct from one
        // that has an empty field list.
        if (v.has_fields) variant.fields = fields_of(types, v.fields);
        body.variants.push_back(std::move(variant));
      }
      n.body = std::move(body);
      break;
    }
  }
  return n;
}

// A type text that names nothing described: noted as the map's fault, and
// referred to by its text so that the description stays whole.
TypeExpr unknown_type(TypeMap& types, std::string_view text) {
  types.note_fault("the command surface names an undescribed type: " + std::string(text));
  return TypeExpr::named(std::string(text));
}

}  // namespace

TypeExpr describe(TypeMap& types, std::size_t index) {
  const TypeRow& row = kTypeRows[index];
  // The builder runs only when the type is not yet in the map; this ends the recursion for types
  // that refer to themselves or to each other.
  return types.enter(row.name, row.id, [&row](TypeMap& t) { return build(t, row); });
}

TypeExpr parse_type(TypeMap& types, std::string_view text) {
  constexpr std::string_view kNullable = " | null", kList = "list of ", kMap = "map of ", kTo = " to ";
  // The suffix is tested before the prefixes, so "list of string | null" is a nullable list and
  // not a list of nullable strings.
  if (text.ends_with(kNullable)) return TypeExpr::nullable(parse_type(types, text.substr(0, text.size() - kNullable.size())));
  if (text.starts_with(kList)) return TypeExpr::list(parse_type(types, text.substr(kList.size())));
  if (text.starts_with(kMap)) {
    std::string_view rest = text.substr(kMap.size());
    // Splits at the first separator: "map of string to map of string to u8" has the key "string"
    // and the value "map of string to u8".
    std::size_t to = rest.find(kTo);
    if (to == std::string_view::npos) return unknown_type(types, text);
    return TypeExpr::map(parse_type(types, rest.substr(0, to)), parse_type(types, rest.substr(to + kTo.size())));
  }
  if (text == "null") return TypeExpr::unit();
  for (const auto& [name, primitive] : kPrimitives)
    if (name == text) return TypeExpr::of(primitive);
  for (std::size_t i = 0; i < kTypeRows.size(); ++i)
    if (kTypeRows[i].name == text) return describe(types, i);
  return unknown_type(types, text);
}

}  // namespace vumo::ipc::table

namespace vumo::ipc {

std::vector<CommandRecord> collect_command_types(TypeMap& types) {
  std::vector<CommandRecord> out;
  out.reserve(table::kCommandRows.size());
  for (const table::CommandRow& row : table::kCommandRows) {
    CommandRecord& c = out.emplace_back();
    c.name = std::string(row.name);
    c.is_async = row.is_async;
    c.args.reserve(row.args.size());
    for (const table::ArgRow& arg : row.args) c.args.emplace_back(std::string(arg.name), table::parse_type(types, arg.type));
    // An empty text leaves the result unset, while the text "null" gives a unit result.
    if (!row.result.empty()) c.result = table::parse_type(types, row.result);
    if (row.fails) c.error = TypeExpr::of(Primitive::String);
    c.docs = std::string(row.docs);
  }
  return out;
}

}  // namespace vumo::ipc
