// JSON writers and readers of the values that cross the command bridge.
//
// `Codec<T>` writes a value into a JSON value (members in declaration order)
// and reads one back with the strict reader's error texts. This header covers
// the plain values and containers; surface_types.h (generated) specialises it
// for every named record and enum of the surface.
//
//   std::string text = ipc::to_json_text(notice);
//   auto status = ipc::from_json_text<settings::Theme>("\"dark\"");
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json/strict_reader.h"
#include "core/json/value.h"

namespace vumo::ipc {

template <class T, class = void>
struct Codec;

template <>
struct Codec<bool> {
  static json::OrderedValue write(bool v) { return json::OrderedValue(v); }
  static json::Result<bool> read(const json::Reader& r, const json::Node& n) { return r.boolean(n); }
};

template <>
struct Codec<std::string> {
  static json::OrderedValue write(const std::string& v) { return json::OrderedValue(v); }
  static json::Result<std::string> read(const json::Reader& r, const json::Node& n) { return r.string(n); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static json::OrderedValue write(T v) { return json::OrderedValue(v); }
  static json::Result<T> read(const json::Reader& r, const json::Node& n) { return r.integer<T>(n); }
};

template <>
struct Codec<float> {
  // Written with the float's own shortest digits (0.1f as 0.1); a value that
  // is not finite is written as null.
  static json::OrderedValue write(float v) {
    json::Value plain = json::f32_value(v);
    return plain.is_null() ? json::OrderedValue(nullptr) : json::OrderedValue(plain.get<double>());
  }
  static json::Result<float> read(const json::Reader& r, const json::Node& n) { return r.f32(n); }
};

template <>
struct Codec<double> {
  static json::OrderedValue write(double v) { return json::OrderedValue(v); }
  static json::Result<double> read(const json::Reader& r, const json::Node& n) { return r.f64(n); }
};

template <class T>
struct Codec<std::optional<T>> {
  static json::OrderedValue write(const std::optional<T>& v) {
    return v ? Codec<T>::write(*v) : json::OrderedValue(nullptr);
  }
  static json::Result<std::optional<T>> read(const json::Reader& r, const json::Node& n) {
    return r.optional(n, [&](const json::Node& inner) { return Codec<T>::read(r, inner); });
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static json::OrderedValue write(const std::vector<T>& v) {
    json::OrderedValue out = json::OrderedValue::array();
    for (const auto& item : v) out.push_back(Codec<T>::write(item));
    return out;
  }
  static json::Result<std::vector<T>> read(const json::Reader& r, const json::Node& n) {
    return r.sequence(n, [&](const json::Node& item) { return Codec<T>::read(r, item); });
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static json::OrderedValue write(const std::map<std::string, T>& v) {
    json::OrderedValue out = json::OrderedValue::object();
    for (const auto& [key, item] : v) out[key] = Codec<T>::write(item);
    return out;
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
  return json::write(Codec<T>::write(value));
}

// A value from JSON text (errors carry their line and column).
template <class T>
json::Result<T> from_json_text(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return std::unexpected(std::move(node.error()));
  return Codec<T>::read(json::Reader(json::Dialect::Text), *node);
}

}  // namespace vumo::ipc
