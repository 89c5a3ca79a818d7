#pragma once

// The model catalog compiled into the program: every speech model the
// application can fetch and run, where its files live on the model hub, what it
// can do and how it scored in the benchmark.
//
// The document is parsed once, on the first call of load_builtin_catalog() or
// builtin_catalog() from any thread; concurrent first callers wait for that one
// parse, and afterwards the value is only read, without a lock. A compiled-in
// document that does not parse or carries another schema is a build defect:
// the build runs catalog-check, which refuses it; should one still run,
// load_builtin_catalog() returns the fixed message naming the reader's error,
// and the composition root, which asks first, stops with it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vumo::catalog {

// The only schema this build reads.
inline constexpr std::uint32_t kCatalogSchema = 2;

struct CatalogCaps {
  bool streaming = false;
  bool translate = false;
  bool language_detection = false;
  bool timestamps = false;  // absent in the document = false
};

struct CatalogFile {
  std::string filename;
  std::uint64_t size = 0;  // bytes
  std::string sha256;      // 64 lower-case hexadecimal digits
};

struct CatalogModel {
  std::string id;
  std::string name;
  std::string description;  // may be empty
  std::string repository;   // hub repository id, "owner/name"
  std::string revision;     // commit id the downloads are pinned to
  std::string family;
  std::vector<std::string> languages;  // document order, as written
  std::string quant;                   // key in `files` of the default file
  std::string role;                    // "asr", "langid", "vad", "diarize", ...
  std::optional<std::string> min_engine;
  std::unordered_map<std::string, CatalogFile> files;  // by quantisation name
  CatalogCaps capabilities;
};

struct AccuracyCell {
  double error = 0;  // error rate in percent; may exceed 100
};

struct Performance {
  std::optional<double> accelerated;  // multiple of real time with a GPU backend
  std::optional<double> cpu;          // multiple of real time on the CPU
};

struct ModelResults {
  std::unordered_map<std::string, AccuracyCell> accuracy;  // by canonical language code
  Performance performance;
};

struct Catalog {
  std::uint32_t schema = 0;
  std::string transcribe_cpp;
  std::vector<CatalogModel> models;  // document order
  std::optional<std::string> language_detector;
  std::unordered_map<std::string, ModelResults> results;  // by model id
};

// The shared spoken-language detector the catalog names.
struct LanguageDetectorSpec {
  std::string repository;
  std::string revision;
  std::string filename;
  std::string sha256;
  std::uint64_t size = 0;
  std::vector<std::string> languages;
};

// The compiled-in catalog, parsed and checked by load_catalog() on first use;
// the error is the fixed message of a build defect.
const std::expected<Catalog, std::string>& load_builtin_catalog();

// The process-wide catalog: load_builtin_catalog()'s value, or an empty
// catalog (no models) when the compiled-in text does not read.
const Catalog& builtin_catalog();

// Reads a catalog document. The error names the offending key or type with its
// line and column. The schema value is not checked here.
std::expected<Catalog, std::string> parse_catalog(std::string_view text);

// parse_catalog() followed by the schema test; the error is one of the fixed
// messages of a defective compiled-in document. What load_builtin_catalog()
// does with the compiled-in text.
std::expected<Catalog, std::string> load_catalog(std::string_view text);

// The file stored under the model's `quant` key, or nullptr.
const CatalogFile* default_quant_file(const CatalogModel& model);

// The language detector of the built-in catalog, worked out once on first use;
// empty when the catalog names none or the named model does not qualify.
const std::optional<LanguageDetectorSpec>& language_detector_spec();

// The same lookup over any catalog: the first model whose id is the catalog's
// `languageDetector` and whose role is exactly "langid", with its default file.
std::optional<LanguageDetectorSpec> find_language_detector(const Catalog& catalog);

}  // namespace vumo::catalog
