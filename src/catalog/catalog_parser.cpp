// Reading a catalog document into the native types, record by record, with the
// project's strict JSON reader: a listed key given twice in one record is an
// error naming it, a required key that never occurs is an error naming it,
// unlisted keys are read over, and in the maps (`files`, `results`,
// `accuracy`) a repeated key keeps the later value.

#include <span>
#include <utility>

#include "catalog/catalog.h"
#include "base/json/strict_reader.h"

namespace vumo::catalog {
namespace {

using json::FieldSpec;
using json::Node;
using json::Reader;
using json::RecordSpec;
using json::Result;
using json::Status;
using json::store;

// A field's position here is the number the switch in catalog() receives, so reordering this list
// without the switch would store values in the wrong members. The flag says whether the key is
// required. "results" is the fifth entry and falls to the default branch.
constexpr FieldSpec kCatalogFields[] = {
    {"schema", true}, {"transcribeCpp", true}, {"languageDetector", false}, {"models", true}, {"results", false},
};
constexpr RecordSpec kCatalogRecord{"struct Catalog", kCatalogFields};

// Twelve keys, numbered 0 to 11 for the switch in model(); "files" is 11 and takes the default
// branch. Only "minEngine" may be left out, so even an empty description or language list has to
// be written down.
constexpr FieldSpec kModelFields[] = {
    {"id", true},        {"name", true},  {"description", true}, {"repository", true},
    {"revision", true},  {"family", true}, {"languages", true},  {"capabilities", true},
    {"quant", true},     {"role", true},  {"minEngine", false},  {"files", true},
};
constexpr RecordSpec kModelRecord{"struct CatalogModel", kModelFields};

// When "timestamps" is left out, the member keeps the initial value it has in CatalogCaps.
constexpr FieldSpec kCapsFields[] = {
    {"streaming", true}, {"translate", true}, {"languageDetection", true}, {"timestamps", false},
};
constexpr RecordSpec kCapsRecord{"struct CatalogCaps", kCapsFields};

constexpr FieldSpec kFileFields[] = {{"filename", true}, {"size", true}, {"sha256", true}};
constexpr RecordSpec kFileRecord{"struct CatalogFile", kFileFields};

// Both keys are optional, so {} is a valid results record, with no accuracy cells and no speeds.
constexpr FieldSpec kResultsFields[] = {{"accuracy", false}, {"performance", false}};
constexpr RecordSpec kResultsRecord{"struct ModelResults", kResultsFields};

// Other keys of a cell, such as "ciLower", are unlisted and therefore read over.
constexpr FieldSpec kCellFields[] = {{"error", true}};
constexpr RecordSpec kCellRecord{"struct AccuracyCell", kCellFields};

constexpr FieldSpec kPerformanceFields[] = {{"accelerated", false}, {"cpu", false}};
constexpr RecordSpec kPerformanceRecord{"struct Performance", kPerformanceFields};

// Walks the JSON tree from the top record down, one method per record type. Each of these fills a
// local value through the callback given to reader_.record and returns it only if the whole record
// succeeded, so a caller gets either a complete value or the error, never a half-filled one. The
// methods are const and share nothing but the reader.
class CatalogReader {
 public:
  Result<Catalog> catalog(const Node& node) const {
    Catalog out;
    auto status = reader_.record(node, kCatalogRecord, [&](std::size_t field, const Node& v) -> Status {
      switch (field) {
        // Only the range is tested here: 4294967296 is refused because it does not fit 32 bits,
        // but an unsupported schema number such as 3 passes.
        case 0: return store(reader_.integer<std::uint32_t>(v), out.schema);
        case 1: return store(reader_.string(v), out.transcribe_cpp);
        case 2: return store(optional_string(v), out.language_detector);
        // The models stay in document order, on which the order of the registry entries depends.
        case 3: return store(reader_.sequence(v, [&](const Node& m) { return model(m); }), out.models);
        default:
          return reader_.map(v, [&](std::string_view id, const Node& r) -> Status {
            auto read = results(r);
            if (!read) return std::unexpected(std::move(read.error()));
            // A later record replaces the earlier one as a whole and is not merged with it: if the
            // first "m2" had accuracy cells and the second only a speed, the cells are gone.
            out.results.insert_or_assign(std::string(id), std::move(*read));
            return {};
          });
      }
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return out;
  }

 private:
  // Both null and a missing key leave the member empty; a value of another type is an error.
  Result<std::optional<std::string>> optional_string(const Node& v) const {
    return reader_.optional(v, [&](const Node& s) { return reader_.string(s); });
  }

  // A null speed counts as absent, so with "accelerated": null the speed score falls back to the
  // CPU speed, whereas 0 would not.
  Result<std::optional<double>> optional_number(const Node& v) const {
    return reader_.optional(v, [&](const Node& n) { return reader_.f64(n); });
  }

  Result<CatalogModel> model(const Node& node) const {
    CatalogModel out;
    auto status = reader_.record(node, kModelRecord, [&](std::size_t field, const Node& v) -> Status {
      switch (field) {
        case 0: return store(reader_.string(v), out.id);
        case 1: return store(reader_.string(v), out.name);
        case 2: return store(reader_.string(v), out.description);
        case 3: return store(reader_.string(v), out.repository);
        case 4: return store(reader_.string(v), out.revision);
        case 5: return store(reader_.string(v), out.family);
        // The elements are read as plain strings, so a null inside the list fails the document.
        case 6: return store(reader_.sequence(v, [&](const Node& s) { return reader_.string(s); }), out.languages);
        case 7: return store(capabilities(v), out.capabilities);
        case 8: return store(reader_.string(v), out.quant);
        case 9: return store(reader_.string(v), out.role);
        case 10: return store(optional_string(v), out.min_engine);
        default:
          return reader_.map(v, [&](std::string_view quant, const Node& f) -> Status {
            auto read = file(f);
            if (!read) return std::unexpected(std::move(read.error()));
            // The quantisation name is the map key, and CatalogModel::quant must equal one of
            // these keys for the model to have a default file.
            out.files.insert_or_assign(std::string(quant), std::move(*read));
            return {};
          });
      }
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return out;
  }

  Result<CatalogCaps> capabilities(const Node& node) const {
    CatalogCaps out;
    auto status = reader_.record(node, kCapsRecord, [&](std::size_t field, const Node& v) -> Status {
      switch (field) {
        case 0: return store(reader_.boolean(v), out.streaming);
        case 1: return store(reader_.boolean(v), out.translate);
        case 2: return store(reader_.boolean(v), out.language_detection);
        default: return store(reader_.boolean(v), out.timestamps);
      }
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return out;
  }

  Result<CatalogFile> file(const Node& node) const {
    CatalogFile out;
    auto status = reader_.record(node, kFileRecord, [&](std::size_t field, const Node& v) -> Status {
      switch (field) {
        case 0: return store(reader_.string(v), out.filename);
        // Accepts whole numbers up to 18446744073709551615; a negative number, 100.0 or 1.5e9 is
        // an error, not a rounded size.
        case 1: return store(reader_.integer<std::uint64_t>(v), out.size);
        default: return store(reader_.string(v), out.sha256);
      }
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return out;
  }

  Result<ModelResults> results(const Node& node) const {
    ModelResults out;
    auto status = reader_.record(node, kResultsRecord, [&](std::size_t field, const Node& v) -> Status {
      // Index 1 is "performance", so what remains is the "accuracy" map from language code to
      // cell.
      if (field == 1) return store(performance(v), out.performance);
      return reader_.map(v, [&](std::string_view language, const Node& c) -> Status {
        AccuracyCell cell;
        // The cell record lists a single key, so the callback does not need the field index.
        auto read = reader_.record(c, kCellRecord, [&](std::size_t, const Node& e) -> Status {
          return store(reader_.f64(e), cell.error);
        });
        if (!read) return read;
        out.accuracy.insert_or_assign(std::string(language), cell);
        return {};
      });
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return out;
  }

  Result<Performance> performance(const Node& node) const {
    Performance out;
    auto status = reader_.record(node, kPerformanceRecord, [&](std::size_t field, const Node& v) -> Status {
      // The conditional picks the member to write to: index 0 is "accelerated", 1 is "cpu".
      return store(optional_number(v), field == 0 ? out.accelerated : out.cpu);
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return out;
  }

  Reader reader_{json::Dialect::Text};
};

}  // namespace

// Works in two stages, first the JSON syntax of the whole text, then the records, so a syntax
// error near the end is reported ahead of a wrong type near the start. Either failure comes back
// as plain text.
std::expected<Catalog, std::string> parse_catalog(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(tree.error().text());
  auto catalog = CatalogReader().catalog(*tree);
  if (!catalog) return std::unexpected(catalog.error().text());
  return std::move(*catalog);
}

}  // namespace vumo::catalog
