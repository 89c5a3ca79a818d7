// A file compiled with the precompiled header: its value comes from a header
// in the header's set (check.sh puts one in front of the JSON library's).
#include <nlohmann/json.hpp>

int probe_value() { return vumo_probe_value; }
