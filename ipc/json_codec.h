// JSON writers and readers of the values that cross the command bridge.
//
// `Codec<T>` appends a value's compact JSON text (members in declaration
// order) and reads one back with the strict reader's error texts. This header
// covers the plain values and containers; surface_types.h (generated)
// specialises it for every named record and enum of the surface.
//
//   std::string text = ipc::to_json_text(notice);
//   auto theme = ipc::from_json_text<settings::Theme>("\"dark\"");
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/strict_reader.h"

namespace vumo::ipc {

// A JSON string literal. Non-ASCII text stays UTF-8; only the quote, the
// backslash and control characters are escaped, and bytes that are not UTF-8
// become U+FFFD.
void write_json_string(std::string& out, std::string_view s);
// Shortest round-trip digits ("0.1" for 0.1f, "300.0"); null when not finite.
void write_json_f32(std::string& out, float v);
void write_json_f64(std::string& out, double v);

template <class T, class = void>
struct Codec;

template <>
struct Codec<bool> {
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static json::Result<bool> read(const json::Reader& r, const json::Node& n) { return r.boolean(n); }
};

template <>
struct Codec<std::string> {
  static void write(std::string& out, const std::string& v) { write_json_string(out, v); }
  static json::Result<std::string> read(const json::Reader& r, const json::Node& n) { return r.string(n); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void write(std::string& out, T v) { out += std::to_string(v); }
  static json::Result<T> read(const json::Reader& r, const json::Node& n) { return r.integer<T>(n); }
};

template <>
struct Codec<float> {
  static void write(std::string& out, float v) { write_json_f32(out, v); }
  static json::Result<float> read(const json::Reader& r, const json::Node& n) { return r.f32(n); }
};

template <>
struct Codec<double> {
  static void write(std::string& out, double v) { write_json_f64(out, v); }
  static json::Result<double> read(const json::Reader& r, const json::Node& n) { return r.f64(n); }
};

template <class T>
struct Codec<std::optional<T>> {
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) Codec<T>::write(out, *v);
    else out += "null";
  }
  static json::Result<std::optional<T>> read(const json::Reader& r, const json::Node& n) {
    return r.optional(n, [&](const json::Node& inner) { return Codec<T>::read(r, inner); });
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      Codec<T>::write(out, v[i]);
    }
    out += ']';
  }
  static json::Result<std::vector<T>> read(const json::Reader& r, const json::Node& n) {
    return r.sequence(n, [&](const json::Node& item) { return Codec<T>::read(r, item); });
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static void write(std::string& out, const std::map<std::string, T>& v) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) out += ',';
      first = false;
      write_json_string(out, key);
      out += ':';
      Codec<T>::write(out, item);
    }
    out += '}';
  }
  static json::Result<std::map<std::string, T>> read(const json::Reader& r, const json::Node& n) {
    std::map<std::string, T> out;
    auto status = r.map(n, [&](std::string_view key, const json::Node& item) -> json::Status {
      auto value = Codec<T>::read(r, item);
      if (!value) return std::unexpected(std::move(value.error()));
      out.insert_or_assign(std::string(key), std::move(*value));
      return {};
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return out;
  }
};

// Compact JSON text of a value.
template <class T>
std::string to_json_text(const T& value) {
  std::string out;
  Codec<T>::write(out, value);
  return out;
}

// A value from JSON text (errors carry their line and column).
template <class T>
json::Result<T> from_json_text(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return std::unexpected(std::move(node.error()));
  return Codec<T>::read(json::Reader(json::Dialect::Text), *node);
}

}  // namespace vumo::ipc
