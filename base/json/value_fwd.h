// The names of the JSON value types without the JSON library itself, for
// headers that only mention them (parameters, return types, references).
// Parsing the full library costs every file that includes it seconds of
// compile time; files that build, read or write values include
// "base/json/value.h".
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace vumo::json {

using Value = nlohmann::json;
// Keeps members in insertion order, for records written field by field.
using OrderedValue = nlohmann::ordered_json;

}  // namespace vumo::json
