// gguf-pack: stores files as blobs of one GGUF model file, with metadata keys.
//
//   gguf-pack -o OUT.gguf [--meta KEY=TYPE:VALUE]... [--blob NAME=FILE]... [--dir PREFIX=DIR]...
//
// TYPE is one of str, bool (true/false), u32, i32, f32, strs (comma-separated
// strings), f32s (comma-separated numbers). Metadata keys are written in the
// order given. --dir adds every regular file below DIR under PREFIX/, in
// name order.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/gguf/gguf_writer.h"

namespace fs = std::filesystem;

namespace {

// Returns the exit status 2 so that a caller can print and leave in one return statement; a failed
// write ends with 1 instead.
int usage(const std::string& why) {
  std::fprintf(stderr, "gguf-pack: %s\nusage: gguf-pack -o OUT.gguf [--meta KEY=TYPE:VALUE]... "
               "[--blob NAME=FILE]... [--dir PREFIX=DIR]...\n", why.c_str());
  return 2;
}

// Keeps empty pieces: "a,,b" gives three and "a," gives two. An empty string gives one empty
// piece, not none, so callers that want an empty list must test for it first.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

template <class T>
bool parse_number(const std::string& s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Both checks are needed: from_chars stops without an error at the first character it cannot
  // use, so "12x" parses as 12 and only the end pointer shows the leftover. An empty string, a
  // leading space or "-1" for an unsigned type gives an error code.
  return ec == std::errc() && p == s.data() + s.size();
}

// On false, `error` is set and nothing has been stored in `w` for this spec.
bool add_meta(vumo::gguf::Writer& w, const std::string& spec, std::string& error) {
  auto eq = spec.find('=');
  // The colon is looked for only after the first '=', so a key may hold colons and a value may
  // hold both: "a:b=str:x=y:z" gives key "a:b", type "str" and value "x=y:z".
  auto colon = eq == std::string::npos ? std::string::npos : spec.find(':', eq);
  if (eq == std::string::npos || colon == std::string::npos) {
    error = "bad --meta " + spec;
    return false;
  }
  std::string key = spec.substr(0, eq), type = spec.substr(eq + 1, colon - eq - 1), value = spec.substr(colon + 1);
  if (type == "str") {
    // A bool with another value matches no branch and ends in the type error below.
    w.set_string(key, value);
  } else if (type == "bool" && (value == "true" || value == "false")) {
    w.set_bool(key, value == "true");
  } else if (type == "u32") {
    std::uint32_t v;
    if (!parse_number(value, v)) return error = "bad u32 " + value, false;
    w.set_u32(key, v);
  } else if (type == "i32") {
    std::int32_t v;
    if (!parse_number(value, v)) return error = "bad i32 " + value, false;
    w.set_i32(key, v);
  } else if (type == "f32") {
    float v;
    if (!parse_number(value, v)) return error = "bad f32 " + value, false;
    w.set_f32(key, v);
  } else if (type == "strs") {
    w.set_string_array(key, value.empty() ? std::vector<std::string>{} : split(value, ','));
  } else if (type == "f32s") {
    std::vector<float> values;
    // An empty value gives an empty array, but an empty piece, as in "1,,2", is refused.
    for (const auto& part : value.empty() ? std::vector<std::string>{} : split(value, ',')) {
      float v;
      if (!parse_number(part, v)) return error = "bad f32 " + part, false;
      values.push_back(v);
    }
    w.set_f32_array(key, values);
  } else {
    error = "bad --meta type in " + spec;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vumo::gguf::Writer w;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Each option takes a value, so this comes before the option's name is looked at.
    if (i + 1 >= argc) return usage("missing value after " + arg);
    std::string value = argv[++i];
    if (arg == "-o") {
      out = value;
    } else if (arg == "--meta") {
      std::string error;
      if (!add_meta(w, value, error)) return usage(error);
    } else if (arg == "--blob" || arg == "--dir") {
      auto eq = value.find('=');
      if (eq == std::string::npos) return usage("bad " + arg + " " + value);
      std::string name = value.substr(0, eq);
      fs::path path = value.substr(eq + 1);
      if (arg == "--blob") {
        w.add_blob_file(name, path);
        continue;
      }
      std::error_code ec;
      std::vector<fs::path> files;
      for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->is_regular_file()) files.push_back(it->path());
      }
      // A failed listing step also ends the loop, so without this check a partial list would be
      // packed.
      if (ec) return usage("cannot list " + path.string() + ": " + ec.message());
      // Directory iteration has no set order; sorting makes the blob order repeatable.
      std::sort(files.begin(), files.end());
      // With voices=/d, the file /d/a/b.bin is stored as "voices/a/b.bin".
      for (const auto& f : files) w.add_blob_file(name + "/" + fs::relative(f, path).generic_string(), f);
    } else {
      return usage("unknown argument " + arg);
    }
  }
  if (out.empty()) return usage("no output file (-o)");
  if (auto ok = w.write(out); !ok) {
    std::fprintf(stderr, "gguf-pack: %s\n", ok.error().c_str());
    return 1;
  }
  return 0;
}
