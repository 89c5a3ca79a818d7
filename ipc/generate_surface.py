#!/usr/bin/env python3
"""Generates both sides of the command bridge from ipc/surface.toml.

    generate_surface.py SURFACE.toml SRC_DIR OUT_DIR DEPFILE

writes into OUT_DIR:
  ipc/surface_types.h     generated records and enums, `TypeInfo` and `Codec`
                          specialisations of every named type, event names
  ipc/surface_codecs_N.cpp
                          JSON writers and readers, in four parts that
                          compile side by side
  ipc/surface_collection.cpp
                          type descriptions, the command collection and the
                          typed event registrations
  ipc/command_handlers.h  one declaration per command handler and a traits
                          record per command
  bindings.ts             the typed command client of the web application

SRC_DIR is the src/ folder: the headers of existing C++ types are read there
to record where each type is declared (a type that is no longer declared
there fails the generation). Files are rewritten only when their text
changes.
"""

import json
import os
import re
import sys
import tomllib

PRIMITIVES = {
    "bool": ("Bool", "bool", "boolean"),
    "string": ("String", "std::string", "string"),
    "u8": ("U8", "std::uint8_t", "number"),
    "u16": ("U16", "std::uint16_t", "number"),
    "u32": ("U32", "std::uint32_t", "number"),
    "u64": ("U64", "std::uint64_t", "number"),
    "usize": ("Usize", "std::size_t", "number"),
    "i32": ("I32", "std::int32_t", "number"),
    "i64": ("I64", "std::int64_t", "number"),
    "f32": ("F32", "float", "number"),
    "f64": ("F64", "double", "number"),
}

EXPECTED_COMMANDS = 135


class SurfaceError(Exception):
    pass


# ---------------------------------------------------------------------------
# Type expressions: ("prim", name) ("list", t) ("map", k, v) ("nullable", t)
# ("unit",) ("ref", name)


def parse_type(text):
    s = text.strip()
    if s.endswith(" | null"):
        return ("nullable", parse_type(s[: -len(" | null")]))
    if s.startswith("list of "):
        return ("list", parse_type(s[len("list of "):]))
    if s.startswith("map of "):
        rest = s[len("map of "):]
        key, sep, value = rest.partition(" to ")
        if not sep:
            raise SurfaceError(f"bad map type {text!r}")
        return ("map", parse_type(key), parse_type(value))
    if s == "null":
        return ("unit",)
    if s in PRIMITIVES:
        return ("prim", s)
    if re.fullmatch(r"[A-Z][A-Za-z0-9]*", s):
        return ("ref", s)
    raise SurfaceError(f"bad type {text!r}")


def refs(t):
    if t[0] == "ref":
        yield t[1]
    for part in t[1:]:
        if isinstance(part, tuple):
            yield from refs(part)


def upper_camel(name):
    if re.fullmatch(r"[A-Z][A-Za-z0-9]*", name):
        return name
    return "".join(p[:1].upper() + p[1:] for p in name.split("_"))


def lower_camel(name):
    parts = name.split("_")
    return parts[0] + "".join(p[:1].upper() + p[1:] for p in parts[1:])


def kebab(name):
    return re.sub(r"(?<!^)([A-Z])", r"-\1", name).lower()


def doc_text(lines):
    return "\n".join((" " + l) if l else "" for l in lines)


def fnv1a64(text):
    h = 0xCBF29CE484222325
    for b in text.encode():
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def cpp_string(s):
    out = []
    for ch in s:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


# ---------------------------------------------------------------------------
# Reading and checking the description


class Field:
    def __init__(self, entry, all_optional=False):
        if isinstance(entry, str):
            name, sep, type_text = entry.partition(":")
            if not sep:
                raise SurfaceError(f"field {entry!r} has no type")
            entry = {"name": name.strip(), "type": type_text.strip()}
        self.name = entry["name"]
        self.type = parse_type(entry["type"])
        self.doc = entry.get("doc", [])
        self.optional = bool(entry.get("optional", False)) or all_optional
        unknown = set(entry) - {"name", "type", "doc", "optional"}
        if unknown:
            raise SurfaceError(f"field {self.name}: unknown keys {sorted(unknown)}")


class Variant:
    def __init__(self, entry):
        if isinstance(entry, str):
            entry = {"name": entry}
        self.name = entry["name"]
        self.doc = entry.get("doc", [])
        self.fields = [Field(f) for f in entry["fields"]] if "fields" in entry else None
        self.cpp = entry.get("cpp")
        self.accepts = entry.get("accepts", [])
        unknown = set(entry) - {"name", "doc", "fields", "cpp", "accepts"}
        if unknown:
            raise SurfaceError(f"variant {self.name}: unknown keys {sorted(unknown)}")


class NamedType:
    def __init__(self, entry):
        self.name = entry["name"]
        self.module = entry["module"]
        self.doc = entry.get("doc", [])
        self.kind = entry["kind"]
        self.cpp = entry.get("cpp")
        self.header = entry.get("header")
        if bool(self.cpp) != bool(self.header):
            raise SurfaceError(f"{self.name}: cpp and header go together")
        self.generated = self.cpp is None
        if self.generated:
            self.cpp = "vumo::ipc::" + self.name
        self.id = fnv1a64(self.module + "::" + self.name)
        self.fields = []
        self.variants = []
        self.tag = entry.get("tag", "")
        self.integers = bool(entry.get("integers", False))
        self.cpp_value = entry.get("cpp_value", "value")
        self.alias = None
        if self.kind == "record":
            self.fields = [Field(f, entry.get("all_optional", False)) for f in entry["fields"]]
        elif self.kind == "enum":
            self.variants = [Variant(v) for v in entry["variants"]]
        elif self.kind == "map":
            self.alias = parse_type(entry["type"])
            if self.alias[0] != "map":
                raise SurfaceError(f"{self.name}: a map type must stand for a map")
        else:
            raise SurfaceError(f"{self.name}: unknown kind {self.kind!r}")
        known = {"name", "module", "doc", "kind", "cpp", "header", "fields", "variants", "tag",
                 "integers", "cpp_value", "type", "all_optional"}
        unknown = set(entry) - known
        if unknown:
            raise SurfaceError(f"{self.name}: unknown keys {sorted(unknown)}")
        self.location = None  # (file, line, column)

    @property
    def unit_enum(self):
        return self.kind == "enum" and all(v.fields is None for v in self.variants)

    def references(self):
        for f in self.fields:
            yield from refs(f.type)
        for v in self.variants:
            for f in v.fields or []:
                yield from refs(f.type)
        if self.alias:
            yield from refs(self.alias)


class Command:
    def __init__(self, entry):
        self.name = entry["name"]
        self.is_async = bool(entry.get("async", False))
        self.args = []
        for a in entry.get("args", []):
            name, sep, type_text = a.partition(":")
            if not sep:
                raise SurfaceError(f"{self.name}: argument {a!r} has no type")
            self.args.append((name.strip(), parse_type(type_text)))
        self.returns = parse_type(entry["returns"]) if "returns" in entry else None
        self.fails = bool(entry.get("fails", False))
        if self.fails and self.returns is None:
            raise SurfaceError(f"{self.name}: a command that fails needs a result type")
        self.doc = entry.get("doc", [])
        unknown = set(entry) - {"name", "async", "args", "returns", "fails", "doc"}
        if unknown:
            raise SurfaceError(f"{self.name}: unknown keys {sorted(unknown)}")

    def references(self):
        for _, t in self.args:
            yield from refs(t)
        if self.returns:
            yield from refs(self.returns)


class Surface:
    def __init__(self, data):
        self.types = [NamedType(t) for t in data.get("type", [])]
        self.commands = [Command(c) for c in data.get("command", [])]
        self.events = [(e["name"], e["payload"]) for e in data.get("event", [])]
        self.by_name = {}
        for t in self.types:
            if t.name in self.by_name:
                raise SurfaceError(f"type {t.name} is described twice")
            self.by_name[t.name] = t
        self.check()

    def check(self):
        if len(self.commands) != EXPECTED_COMMANDS:
            raise SurfaceError(f"{len(self.commands)} commands, expected {EXPECTED_COMMANDS}")
        names = [c.name for c in self.commands]
        dupes = {n for n in names if names.count(n) > 1}
        if dupes:
            raise SurfaceError(f"commands listed twice: {sorted(dupes)}")
        for user, referenced in [(c.name, list(c.references())) for c in self.commands] + [
            (t.name, list(t.references())) for t in self.types
        ] + [(e, [p]) for e, p in self.events]:
            for r in referenced:
                if r not in self.by_name:
                    raise SurfaceError(f"{user} refers to {r}, which is not described")
        payloads = [p for _, p in self.events]
        if len(set(payloads)) != len(payloads):
            raise SurfaceError("a payload type serves two events")
        for name, payload in self.events:
            if kebab(payload) != name:
                raise SurfaceError(f"event {name} must be named after its payload {payload}")
            if self.by_name[payload].kind == "map":
                raise SurfaceError(f"event payload {payload} must be a record or an enum")
        # Every described type must be reachable from a command or an event.
        reached = set()
        todo = [r for c in self.commands for r in c.references()] + payloads
        while todo:
            n = todo.pop()
            if n in reached:
                continue
            reached.add(n)
            todo.extend(self.by_name[n].references())
        unused = sorted(set(self.by_name) - reached)
        if unused:
            raise SurfaceError(f"described but never used: {unused}")
        for t in self.types:
            for v in t.variants:
                if t.unit_enum and v.fields is not None:
                    raise SurfaceError(f"{t.name}: {v.name}")
                if v.accepts and not t.unit_enum:
                    raise SurfaceError(f"{t.name}: extra names only for enums without fields")
            if t.tag and t.unit_enum:
                raise SurfaceError(f"{t.name}: internal tagging needs variants with fields")
            if t.integers and not t.unit_enum:
                raise SurfaceError(f"{t.name}: integer reading only for enums without fields")

    def payload_of(self, event_name):
        return dict(self.events)[event_name]


def locate(surface, src_dir, deps):
    for t in surface.types:
        if t.generated:
            continue
        path = os.path.join(src_dir, t.header)
        deps.add(path)
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        short = t.cpp.rsplit("::", 1)[-1]
        pattern = re.compile(r"^\s*(?:(?:struct|class|enum class)\s+(" + re.escape(short) + r")\b\s*(?:[:{]|$)"
                             r"|using\s+(" + re.escape(short) + r")\s*=)")
        for i, line in enumerate(lines):
            m = pattern.search(line)
            if m:
                group = 1 if m.group(1) else 2
                t.location = ("src/" + t.header, i + 1, m.start(group) + 1)
                break
        if t.location is None:
            raise SurfaceError(f"{t.name}: {short} is not declared in {t.header}")


# ---------------------------------------------------------------------------
# C++


def cpp_type(surface, t):
    kind = t[0]
    if kind == "prim":
        return PRIMITIVES[t[1]][1]
    if kind == "list":
        return f"std::vector<{cpp_type(surface, t[1])}>"
    if kind == "map":
        return f"std::map<{cpp_type(surface, t[1])}, {cpp_type(surface, t[2])}>"
    if kind == "nullable":
        return f"std::optional<{cpp_type(surface, t[1])}>"
    if kind == "unit":
        return "void"
    return surface.by_name[t[1]].cpp


def default_init(surface, t):
    kind = t[0]
    if kind == "prim":
        return {"bool": " = false", "string": "", "f32": " = 0", "f64": " = 0"}.get(t[1], " = 0")
    if kind == "ref":
        nt = surface.by_name[t[1]]
        if nt.unit_enum:
            return f" = {nt.cpp}::{variant_cpp(nt.variants[0])}"
    return ""


def variant_cpp(v):
    return v.cpp or upper_camel(v.name)


def alternative_type(nt, v):
    if v.cpp and "::" in v.cpp:
        return v.cpp
    return f"{nt.cpp}::{variant_cpp(v)}"


def generation_order(surface):
    """Generated types, each after the generated types its fields use."""
    order, done = [], set()

    def visit(t, stack):
        if t.name in done:
            return
        if t.name in stack:
            raise SurfaceError(f"generated types refer to each other: {t.name}")
        for r in t.references():
            dep = surface.by_name[r]
            if dep.generated:
                visit(dep, stack | {t.name})
        done.add(t.name)
        order.append(t)

    for t in surface.types:
        if t.generated:
            visit(t, set())
    return order


def emit_header(surface):
    out = []
    w = out.append
    w("// Generated by ipc/generate_surface.py from ipc/surface.toml. Do not edit.")
    w("//")
    w("// The records and enums of the command bridge that no other module")
    w("// declares, and for every named type its description (`TypeInfo`) and its")
    w("// JSON writer and reader (`Codec`, see ipc/json_codec.h).")
    w("#pragma once")
    w("")
    w("#include <cstddef>")
    w("#include <cstdint>")
    w("#include <map>")
    w("#include <optional>")
    w("#include <string>")
    w("#include <string_view>")
    w("#include <variant>")
    w("#include <vector>")
    w("")
    w('#include "ipc/json_codec.h"')
    w('#include "ipc/type_map.h"')
    for h in sorted({t.header for t in surface.types if not t.generated}):
        w(f'#include "{h}"')
    w("")
    w("namespace vumo::ipc {")
    w("")
    for t in generation_order(surface):
        for line in t.doc:
            w(f"// {line}" if line else "//")
        t.location = ("ipc/surface_types.h", len(out) + 1, 0)
        if t.kind == "record":
            w(f"struct {t.name} {{")
            t.location = (t.location[0], t.location[1], len("struct ") + 1)
            for f in t.fields:
                w(f"  {cpp_type(surface, f.type)} {f.name}{default_init(surface, f.type)};")
            w(f"  bool operator==(const {t.name}&) const = default;")
            w("};")
        elif t.unit_enum:
            w(f"enum class {t.name} : std::uint8_t {{")
            t.location = (t.location[0], t.location[1], len("enum class ") + 1)
            w("  " + ", ".join(variant_cpp(v) for v in t.variants) + ",")
            w("};")
        else:
            w(f"struct {t.name} {{")
            t.location = (t.location[0], t.location[1], len("struct ") + 1)
            for v in t.variants:
                fields = v.fields or []
                body = " ".join(f"{cpp_type(surface, f.type)} {f.name}{default_init(surface, f.type)};" for f in fields)
                w(f"  struct {variant_cpp(v)} {{{(' ' + body + ' ') if body else ' '}"
                  f"bool operator==(const {variant_cpp(v)}&) const = default; }};")
            alts = ", ".join(variant_cpp(v) for v in t.variants)
            w(f"  std::variant<{alts}> {t.cpp_value};")
            w(f"  bool operator==(const {t.name}&) const = default;")
            w("};")
        w("")
    for t in surface.types:
        w("template <>")
        w(f"struct TypeInfo<{t.cpp}> {{")
        w(f"  static constexpr std::string_view name = {cpp_string(t.name)};")
        w(f"  static constexpr std::uint64_t id = 0x{t.id:016x}ULL;")
        w("  static TypeExpr describe(TypeMap& types);")
        w("};")
        w("template <>")
        w(f"struct Codec<{t.cpp}> {{")
        w(f"  static void write(std::string& out, const {t.cpp}& value);")
        w(f"  static json::Result<{t.cpp}> read(const json::Reader& reader, const json::Node& node);")
        w("};")
        if t.unit_enum:
            w(f"// The serialised name of a value of {t.name}.")
            w(f"std::string_view serialised_name({t.cpp} value);")
        w("")
    w("// The typed events: their names, and the payload type each one carries.")
    w("template <class T>")
    w("struct EventOf;")
    for name, payload in surface.events:
        t = surface.by_name[payload]
        w("template <>")
        w(f"struct EventOf<{t.cpp}> {{")
        w(f"  static constexpr std::string_view name = {cpp_string(name)};")
        w("};")
    w("")
    w("}  // namespace vumo::ipc")
    return "\n".join(out) + "\n"


def record_reader(surface, w, indent, spec_name, expecting, fields, target):
    """Reads `fields` of the object `node` into `target` (an lvalue)."""
    p = " " * indent
    if fields:
        w(f"{p}static constexpr json::FieldSpec {spec_name}_fields[] = {{")
        for f in fields:
            required = "false" if (f.optional or f.type[0] == "nullable") else "true"
            w(f"{p}    {{{cpp_string(f.name)}, {required}}},")
        w(f"{p}}};")
        w(f"{p}static constexpr json::RecordSpec {spec_name}{{{cpp_string(expecting)}, {spec_name}_fields}};")
    else:
        w(f"{p}static constexpr json::RecordSpec {spec_name}{{{cpp_string(expecting)}, {{}}}};")
    w(f"{p}auto status = reader.record(node_, {spec_name}, [&](std::size_t field, const json::Node& v) -> json::Status {{")
    if fields:
        w(f"{p}  switch (field) {{")
        for i, f in enumerate(fields):
            w(f"{p}    case {i}: return json::store(Codec<decltype({target}.{f.name})>::read(reader, v), {target}.{f.name});")
        w(f"{p}  }}")
    else:
        w(f"{p}  (void)field;")
        w(f"{p}  (void)v;")
    w(f"{p}  return {{}};")
    w(f"{p}}});")
    w(f"{p}if (!status) return std::unexpected(std::move(status.error()));")


def field_asserts(surface, w, owner, fields):
    for f in fields:
        w(f"static_assert(std::is_same_v<decltype({owner}::{f.name}), {cpp_type(surface, f.type)}>,")
        w(f'              "{owner}::{f.name} is not the type that the surface describes");')


def write_members(w, indent, fields, target, opening):
    """Appends `fields` of `target` as JSON members; `opening` is the text
    before the first member (the object's brace, possibly with a tag)."""
    p = " " * indent
    prefix = opening
    for f in fields:
        w(f"{p}out += {cpp_string(prefix + json.dumps(f.name) + ':')};")
        w(f"{p}Codec<decltype({target}.{f.name})>::write(out, {target}.{f.name});")
        prefix = ","
    if prefix == opening:
        w(f"{p}out += {cpp_string(opening + '}')};")
    else:
        w(f"{p}out += '}}';")


CODEC_FILES = 4


def emit_codecs(surface, w, chunk):
    for t in surface.types[chunk::CODEC_FILES]:
        C = t.cpp
        w(f"// {t.name}")
        if t.kind == "record":
            field_asserts(surface, w, C, t.fields)
            w(f"void Codec<{C}>::write(std::string& out, const {C}& value) {{")
            write_members(w, 2, t.fields, "value", "{")
            w("}")
            w(f"json::Result<{C}> Codec<{C}>::read(const json::Reader& reader, const json::Node& node_) {{")
            w(f"  {C} out{{}};")
            record_reader(surface, w, 2, "kSpec", f"struct {t.name}", t.fields, "out")
            w("  return out;")
            w("}")
        elif t.kind == "map":
            w(f"void Codec<{C}>::write(std::string& out, const {C}& value) {{")
            w(f"  Codec<{cpp_type(surface, t.alias)}>::write(out, value);")
            w("}")
            w(f"json::Result<{C}> Codec<{C}>::read(const json::Reader& reader, const json::Node& node) {{")
            w(f"  auto plain = Codec<{cpp_type(surface, t.alias)}>::read(reader, node);")
            w("  if (!plain) return std::unexpected(std::move(plain.error()));")
            w(f"  {C} out;")
            w("  for (auto& [key, item] : *plain) out.insert_or_assign(key, std::move(item));")
            w("  return out;")
            w("}")
        elif t.unit_enum:
            names = [v.name for v in t.variants]
            extra = [(a, i) for i, v in enumerate(t.variants) for a in v.accepts]
            w(f"std::string_view serialised_name({C} value) {{")
            w("  switch (value) {")
            for v in t.variants:
                w(f"    case {C}::{variant_cpp(v)}: return {cpp_string(v.name)};")
            w("  }")
            w('  return "";')
            w("}")
            w(f"void Codec<{C}>::write(std::string& out, const {C}& value) {{")
            w("  write_json_string(out, serialised_name(value));")
            w("}")
            w(f"json::Result<{C}> Codec<{C}>::read(const json::Reader& reader, const json::Node& node) {{")
            values = ", ".join(f"{C}::{variant_cpp(v)}" for v in t.variants)
            values += "".join(f", {C}::{variant_cpp(t.variants[i])}" for _, i in extra)
            w(f"  static constexpr {C} kValues[] = {{{values}}};")
            accepted = ", ".join(cpp_string(n) for n in names + [a for a, _ in extra])
            w(f"  static constexpr std::string_view kNames[] = {{{accepted}}};")
            if t.integers:
                words = re.sub(r"(?<!^)([A-Z])", r" \1", t.name).lower()
                w("  if (node.kind() == json::Kind::UInt) {")
                w(f"    if (node.as_uint() >= 1 && node.as_uint() <= {len(names)}) return kValues[node.as_uint() - 1];")
                w(f'    return std::unexpected(reader.invalid_value(node, "1-{len(names)}"));')
                w("  }")
                w("  if (node.kind() != json::Kind::String)")
                w(f'    return std::unexpected(reader.invalid_type(node, "a string or integer representing {words}"));')
            w("  auto index = reader.unit_variant(node, kNames);")
            w("  if (!index) return std::unexpected(std::move(index.error()));")
            w("  return kValues[*index];")
            w("}")
        else:
            holder = f"value.{t.cpp_value}" if t.cpp_value else "value"
            holder_type = f"decltype({C}::{t.cpp_value})" if t.cpp_value else C
            for i, v in enumerate(t.variants):
                alt = alternative_type(t, v)
                w(f"static_assert(std::is_same_v<std::variant_alternative_t<{i}, {holder_type}>, {alt}>,")
                w(f'              "{t.name}: variant {i} is not {v.name}");')
                field_asserts(surface, w, alt, v.fields or [])
            w(f"void Codec<{C}>::write(std::string& out, const {C}& value) {{")
            w(f"  const auto& held = {holder};")
            w("  switch (held.index()) {")
            for i, v in enumerate(t.variants):
                w(f"    case {i}: {{")
                fields = v.fields or []
                if fields:
                    w(f"      const auto& alt = std::get<{i}>(held);")
                if t.tag:
                    opening = "{" + json.dumps(t.tag) + ":" + json.dumps(v.name) + ("," if fields else "")
                    if fields:
                        write_members(w, 6, fields, "alt", opening)
                    else:
                        w(f"      out += {cpp_string(opening + '}')};")
                elif v.fields is None:
                    w(f"      out += {cpp_string(json.dumps(v.name))};")
                else:
                    write_members(w, 6, fields, "alt", "{" + json.dumps(v.name) + ":{")
                    w("      out += '}';")
                w("      return;")
                w("    }")
            w("  }")
            w("}")
            names = ", ".join(cpp_string(v.name) for v in t.variants)
            w(f"json::Result<{C}> Codec<{C}>::read(const json::Reader& reader, const json::Node& node) {{")
            w(f"  static constexpr std::string_view kNames[] = {{{names}}};")
            w(f"  {C} out{{}};")
            w(f"  auto& held = {'out.' + t.cpp_value if t.cpp_value else 'out'};")
            if t.tag:
                w("  if (node.kind() != json::Kind::Object)")
                w(f'    return std::unexpected(reader.invalid_type(node, "internally tagged enum {t.name}"));')
                w(f"  const json::Node* tag = node.find({cpp_string(t.tag)});")
                w(f"  if (!tag) return std::unexpected(reader.missing_field({cpp_string(t.tag)}, node));")
                w("  auto index = reader.unit_variant(*tag, kNames);")
                w("  if (!index) return std::unexpected(std::move(index.error()));")
                w("  const json::Node& node_ = node;")
                w("  switch (*index) {")
                for i, v in enumerate(t.variants):
                    w(f"    case {i}: {{")
                    w(f"      {alternative_type(t, v)} alt{{}};")
                    record_reader(surface, w, 6, "kSpec", f"struct variant {t.name}::{variant_cpp(v)}", v.fields or [], "alt")
                    w("      held = std::move(alt);")
                    w("      break;")
                    w("    }")
                w("  }")
            else:
                w("  auto status = reader.variant(node, kNames, [&](const json::Variant& chosen) -> json::Status {")
                w("    switch (chosen.index) {")
                for i, v in enumerate(t.variants):
                    w(f"      case {i}: {{")
                    if v.fields is None:
                        w("        auto unit = reader.unit(chosen);")
                        w("        if (!unit) return unit;")
                        w(f"        held = {alternative_type(t, v)}{{}};")
                        w("        return {};")
                    else:
                        w("        auto payload = reader.payload(chosen);")
                        w("        if (!payload) return std::unexpected(std::move(payload.error()));")
                        w("        const json::Node& node_ = **payload;")
                        w(f"        {alternative_type(t, v)} alt{{}};")
                        record_reader(surface, w, 8, "kSpec", f"struct variant {t.name}::{variant_cpp(v)}", v.fields, "alt")
                        w("        held = std::move(alt);")
                        w("        return {};")
                    w("      }")
                w("    }")
                w("    return {};")
                w("  });")
                w("  if (!status) return std::unexpected(std::move(status.error()));")
            w("  return out;")
            w("}")
        w("")


def notation(t):
    kind = t[0]
    if kind == "prim":
        return t[1]
    if kind == "list":
        return "list of " + notation(t[1])
    if kind == "map":
        return f"map of {notation(t[1])} to {notation(t[2])}"
    if kind == "nullable":
        return notation(t[1]) + " | null"
    if kind == "unit":
        return "null"
    return t[1]


def field_rows(fields):
    return [f"    {{{cpp_string(f.name)}, {cpp_string(notation(f.type))}, {cpp_string(doc_text(f.doc))}, "
            f"{'true' if f.optional else 'false'}}}," for f in fields]


def emit_tables(surface, w):
    w("namespace table {")
    w("namespace {")
    w("")
    for i, t in enumerate(surface.types):
        if t.fields:
            w(f"constexpr FieldRow kFields{i}[] = {{")
            for line in field_rows(t.fields):
                w(line)
            w("};")
        for j, v in enumerate(t.variants):
            if v.fields:
                w(f"constexpr FieldRow kFields{i}_{j}[] = {{")
                for line in field_rows(v.fields):
                    w(line)
                w("};")
        if t.variants:
            w(f"constexpr VariantRow kVariants{i}[] = {{")
            for j, v in enumerate(t.variants):
                fields = f"kFields{i}_{j}" if v.fields else "{}"
                w(f"    {{{cpp_string(v.name)}, {cpp_string(doc_text(v.doc))}, "
                  f"{'true' if v.fields is not None else 'false'}, {fields}}},")
            w("};")
    w("")
    w("constexpr TypeRow kTypes[] = {")
    for i, t in enumerate(surface.types):
        file, line, column = t.location
        shape = {"record": "Record", "map": "Alias"}.get(t.kind, "Enum")
        fields = f"kFields{i}" if t.fields else "{}"
        variants = f"kVariants{i}" if t.variants else "{}"
        alias = cpp_string(notation(t.alias)) if t.alias else '""'
        w(f"    {{{cpp_string(t.name)}, 0x{t.id:016x}ULL, {cpp_string(doc_text(t.doc))}, {cpp_string(t.module)},")
        w(f"     {cpp_string(file)}, {line}, {column}, Shape::{shape}, {fields}, {cpp_string(t.tag)}, {variants}, {alias}}},")
    w("};")
    w("")
    for i, c in enumerate(surface.commands):
        if c.args:
            args = ", ".join(f"{{{cpp_string(n)}, {cpp_string(notation(t))}}}" for n, t in c.args)
            w(f"constexpr ArgRow kArgs{i}[] = {{{args}}};")
    w("")
    w("constexpr CommandRow kCommands[] = {")
    for i, c in enumerate(surface.commands):
        args = f"kArgs{i}" if c.args else "{}"
        result = cpp_string(notation(c.returns)) if c.returns else '""'
        w(f"    {{{cpp_string(c.name)}, {'true' if c.is_async else 'false'}, {args}, {result}, "
          f"{'true' if c.fails else 'false'}, {cpp_string(doc_text(c.doc))}}},")
    w("};")
    w("")
    w("}  // namespace")
    w("")
    w("const std::span<const TypeRow> kTypeRows = kTypes;")
    w("const std::span<const CommandRow> kCommandRows = kCommands;")
    w("")
    w("}  // namespace table")
    w("")
    for i, t in enumerate(surface.types):
        w(f"TypeExpr TypeInfo<{t.cpp}>::describe(TypeMap& types) {{ return table::describe(types, {i}); }}")
    w("")
    w("void register_typed_events(TypedEventBuilder& builder) {")
    for name, payload in surface.events:
        C = surface.by_name[payload].cpp
        w(f"  builder.register_event_type(EventOf<{C}>::name, TypeInfo<{C}>::id, &TypeInfo<{C}>::describe);")
    w("}")


def emit_source(surface, part, chunk=0):
    out = []
    w = out.append
    w("// Generated by ipc/generate_surface.py from ipc/surface.toml. Do not edit.")
    w('#include "ipc/surface_types.h"')
    w("")
    w("#include <type_traits>")
    w("#include <utility>")
    w("")
    if part == "collection":
        w('#include "ipc/surface_table.h"')
        w('#include "ipc/typed_events.h"')
        w("")
    w("namespace vumo::ipc {")
    w("")
    if part == "codecs":
        emit_codecs(surface, w, chunk)
    else:
        emit_tables(surface, w)
    w("")
    w("}  // namespace vumo::ipc")
    return "\n".join(out) + "\n"


def handler_result(surface, c):
    if c.returns is None:
        return "void"
    value = cpp_type(surface, c.returns)
    if c.fails:
        return f"std::expected<{value}, std::string>"
    return value


def emit_handlers(surface):
    out = []
    w = out.append
    w("// Generated by ipc/generate_surface.py from ipc/surface.toml. Do not edit.")
    w("//")
    w("// One declaration per command handler. A handler is defined with its")
    w("// qualified name, so a definition whose signature differs from the")
    w("// command's description does not compile:")
    w("//")
    w("//   bool vumo::ipc::handlers::is_portable(CommandContext& ctx) { ... }")
    w("//")
    w("// Every handler receives the invocation's context first, then the command's")
    w("// wire arguments in order. A command that may fail returns")
    w("// std::expected<value, std::string>; one without a result type returns")
    w("// void. `commands::<name>` records each command's name, run mode, wire keys")
    w("// and handler type for the dispatcher.")
    w("#pragma once")
    w("")
    w("#include <array>")
    w("#include <expected>")
    w("#include <string>")
    w("#include <string_view>")
    w("#include <tuple>")
    w("")
    w('#include "ipc/surface_types.h"')
    w("")
    w("namespace vumo::ipc {")
    w("")
    w("// What the framework hands every handler besides its wire arguments (the")
    w("// application handle, managed state); defined by the dispatcher.")
    w("class CommandContext;")
    w("")
    w("namespace handler_types {")
    for c in surface.commands:
        params = ", ".join(["CommandContext&"] + [cpp_type(surface, t) for _, t in c.args])
        w(f"using {c.name} = {handler_result(surface, c)}({params});")
    w("}  // namespace handler_types")
    w("")
    w("namespace handlers {")
    for c in surface.commands:
        w(f"handler_types::{c.name} {c.name};")
    w("}  // namespace handlers")
    w("")
    w("namespace commands {")
    for c in surface.commands:
        keys = ", ".join(cpp_string(lower_camel(n)) for n, _ in c.args)
        w(f"struct {c.name} {{")
        w(f"  static constexpr std::string_view name = {cpp_string(c.name)};")
        w(f"  static constexpr bool is_async = {'true' if c.is_async else 'false'};")
        w(f"  static constexpr std::array<std::string_view, {len(c.args)}> wire_keys{{{keys}}};")
        w(f"  using Handler = handler_types::{c.name};")
        w("};")
    w("}  // namespace commands")
    w("")
    w("// Every command, in collection order.")
    w("using AllCommands = std::tuple<")
    w(",\n".join(f"    commands::{c.name}" for c in surface.commands) + ">;")
    w("")
    w("}  // namespace vumo::ipc")
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------------------
# TypeScript


def ts_type(surface, t):
    kind = t[0]
    if kind == "prim":
        return PRIMITIVES[t[1]][2]
    if kind == "list":
        inner = ts_type(surface, t[1])
        return f"({inner})[]" if "|" in inner else f"{inner}[]"
    if kind == "map":
        return f"Partial<Record<{ts_type(surface, t[1])}, {ts_type(surface, t[2])}>>"
    if kind == "nullable":
        return f"{ts_type(surface, t[1])} | null"
    if kind == "unit":
        return "null"
    return t[1]


def ts_doc(lines, indent):
    p = " " * indent
    if not lines:
        return []
    text = [l.replace("*/", "*\\/") for l in lines]
    if len(text) == 1:
        return [f"{p}/** {text[0]} */"]
    return [f"{p}/**"] + [f"{p} * {l}".rstrip() for l in text] + [f"{p} */"]


def ts_fields(surface, fields):
    parts = []
    for f in fields:
        parts.append(f"{f.name}{'?' if f.optional else ''}: {ts_type(surface, f.type)}")
    return parts


def emit_ts(surface):
    out = []
    w = out.append
    w("// Generated by ipc/generate_surface.py from ipc/surface.toml. Do not edit:")
    w("// the build rewrites this file whenever the description changes.")
    w("//")
    w("// Typed command client and typed events of the web application:")
    w("//   - one method per command, named in camelCase after the snake_case command,")
    w("//     with positional parameters in the order of the command's arguments;")
    w("//   - the argument object holds exactly those keys (camelCase), null standing")
    w("//     for an absent optional value; a command without parameters sends {};")
    w("//   - commands whose native handler can fail return Result (wrapped), the")
    w("//     others return their value directly (plain).")
    w("")
    w('import { invoke } from "./bridge";')
    w('import { typedEvent, wrapped, type Result } from "./client";')
    w("")
    w('export type { Result } from "./client";')
    w("")
    w("// ---------------------------------------------------------------------------")
    w("// Records and enums")
    w("")
    for t in sorted(surface.types, key=lambda t: t.name):
        out.extend(ts_doc(t.doc, 0))
        if t.kind == "record":
            w(f"export type {t.name} = {{")
            for f in t.fields:
                out.extend(ts_doc(f.doc, 2))
                w(f"  {f.name}{'?' if f.optional else ''}: {ts_type(surface, f.type)};")
            w("};")
        elif t.kind == "map":
            w(f"export type {t.name} = {ts_type(surface, t.alias)};")
        else:
            w(f"export type {t.name} =")
            for i, v in enumerate(t.variants):
                out.extend(ts_doc(v.doc, 2))
                end = ";" if i == len(t.variants) - 1 else ""
                if t.tag:
                    members = [f"{t.tag}: {json.dumps(v.name)}"] + ts_fields(surface, v.fields or [])
                    w(f"  | {{ {'; '.join(members)} }}{end}")
                elif v.fields is None:
                    w(f"  | {json.dumps(v.name)}{end}")
                else:
                    inner = "; ".join(ts_fields(surface, v.fields))
                    w(f"  | {{ {v.name}: {{ {inner} }} }}{end}")
        w("")
    w("// ---------------------------------------------------------------------------")
    w("// Commands")
    w("")
    w("export const commands = {")
    for c in surface.commands:
        params = ", ".join(f"{lower_camel(n)}: {ts_type(surface, t)}" for n, t in c.args)
        keys = ", ".join(lower_camel(n) for n, _ in c.args)
        argobj = f"{{ {keys} }}" if keys else "{}"
        method = lower_camel(c.name)
        out.extend(ts_doc(c.doc, 2))
        if c.returns is None:
            w(f"  async {method}({params}): Promise<void> {{")
            w(f"    await invoke<null>({json.dumps(c.name)}, {argobj});")
        else:
            value = ts_type(surface, c.returns)
            if c.fails:
                w(f"  async {method}({params}): Promise<Result<{value}, string>> {{")
                w(f"    return wrapped(invoke<{value}>({json.dumps(c.name)}, {argobj}));")
            else:
                w(f"  async {method}({params}): Promise<{value}> {{")
                w(f"    return invoke<{value}>({json.dumps(c.name)}, {argobj});")
        w("  },")
    w("};")
    w("")
    w("// ---------------------------------------------------------------------------")
    w("// Typed events")
    w("")
    w("export const events = {")
    for name, payload in sorted(surface.events):
        w(f"  {lower_camel(name.replace('-', '_'))}: typedEvent<{payload}>({json.dumps(name)}),")
    w("};")
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------------------


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    surface_path, src_dir, out_dir, depfile = argv[1:]
    try:
        with open(surface_path, "rb") as f:
            surface = Surface(tomllib.load(f))
        deps = {os.path.abspath(surface_path)}
        locate(surface, src_dir, deps)
        header = emit_header(surface)
        files = {
            "ipc/surface_types.h": header,
            **{f"ipc/surface_codecs_{i}.cpp": emit_source(surface, "codecs", i) for i in range(CODEC_FILES)},
            "ipc/surface_collection.cpp": emit_source(surface, "collection"),
            "ipc/command_handlers.h": emit_handlers(surface),
            "bindings.ts": emit_ts(surface),
        }
    except (SurfaceError, KeyError, tomllib.TOMLDecodeError) as e:
        print(f"{surface_path}: {e}", file=sys.stderr)
        return 1
    for rel, text in files.items():
        write_if_changed(os.path.join(out_dir, rel), text)
    stamp = os.path.join(out_dir, "surface.stamp")
    with open(stamp, "w") as f:
        f.write("")
    with open(depfile, "w") as f:
        f.write(stamp + ": " + " ".join(sorted(os.path.abspath(d) for d in deps)) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
