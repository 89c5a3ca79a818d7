/*
 * Checks the catalog reader and the functions built on it. Small documents are assembled from one
 * model text, with edits spliced in as strings, and go through parse_catalog, load_catalog and
 * find_language_detector to show what is kept, defaulted or refused. The last tests read the
 * compiled-in document instead and pin its size, its counts and a few values, so they have to be
 * updated whenever that document changes. Error tests look mostly for fragments of the message,
 * which leaves the rest of the wording free.
 */
#include "catalog/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog_text.h"

namespace vumo::catalog {
namespace {

using ::testing::HasSubstr;

// The edits below match this text literally, spacing included, so reformatting it breaks them.
// Keys such as "license", "parameters" and "curated" are not in the reader's field list; their
// presence shows in every test that such keys are read over.
constexpr std::string_view kModel = R"({
  "id": "m1", "name": "Model One", "description": "", "repository": "owner/m1-gguf",
  "revision": "0123456789abcdef0123456789abcdef01234567", "previousRevisions": [], "license": "mit",
  "family": "parakeet", "parameters": "1M", "languages": ["en-US", "en-GB"],
  "capabilities": {"streaming": true, "translate": false, "languageDetection": true, "timestamps": true},
  "quant": "Q8_0", "role": "asr", "curated": true, "minEngine": "0.2.4",
  "files": {"Q8_0": {"filename": "m1-Q8_0.gguf", "size": 100, "sha256": "ab"},
            "F16": {"filename": "m1-F16.gguf", "size": 200, "sha256": "cd"}}
})";

// Only the first match is replaced. If the text is not found, the test is marked failed and the
// input is returned unchanged, so a stale edit cannot pass unnoticed.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "fixture lacks " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A small document: the model above (possibly edited) and the given results.
std::string document(std::string model = std::string(kModel), std::string results = R"({"m1": {}})",
                     std::string schema = "2") {
  return R"({"schema": )" + schema + R"(, "transcribeCpp": "0.4.0",
  "methodology": {"dictationSeconds": 30}, "benchmarks": {"quant": "Q8_0", "speed": {"cpu": {}}},
  "languageDetector": null,
  "models": [)" + model + R"(],
  "results": )" + results + "}\n";
}

// Edits the model before it is placed in a document. This matters for "quant": "Q8_0", which also
// occurs in the benchmarks block ahead of the models, where replacing in the whole document would
// hit it first.
std::string model_with(std::string_view from, std::string_view to) {
  return replace(std::string(kModel), from, to);
}

TEST(ParseCatalog, ReadsEveryKeptField) {
  const auto parsed = parse_catalog(document());
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->schema, 2u);
  EXPECT_EQ(parsed->transcribe_cpp, "0.4.0");
  EXPECT_FALSE(parsed->language_detector);
  ASSERT_EQ(parsed->models.size(), 1u);
  // The reference points into `parsed`, which lives until the end of the test.
  const auto& m = parsed->models[0];
  EXPECT_EQ(m.id, "m1");
  EXPECT_EQ(m.name, "Model One");
  EXPECT_EQ(m.description, "");
  EXPECT_EQ(m.repository, "owner/m1-gguf");
  EXPECT_EQ(m.revision, "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(m.family, "parakeet");
  // The reader keeps the tags as written; normalising them is left to the code that uses them.
  EXPECT_EQ(m.languages, (std::vector<std::string>{"en-US", "en-GB"}));
  EXPECT_EQ(m.quant, "Q8_0");
  EXPECT_EQ(m.role, "asr");
  EXPECT_EQ(m.min_engine, "0.2.4");
  EXPECT_TRUE(m.capabilities.streaming);
  EXPECT_FALSE(m.capabilities.translate);
  EXPECT_TRUE(m.capabilities.language_detection);
  EXPECT_TRUE(m.capabilities.timestamps);
  ASSERT_EQ(m.files.size(), 2u);
  EXPECT_EQ(m.files.at("F16").filename, "m1-F16.gguf");
  EXPECT_EQ(m.files.at("F16").size, 200u);
  EXPECT_EQ(m.files.at("F16").sha256, "cd");
  ASSERT_NE(default_quant_file(m), nullptr);
  // The model's quant is "Q8_0", so the 100-byte file is the default, not the larger F16.
  EXPECT_EQ(default_quant_file(m)->filename, "m1-Q8_0.gguf");
  // An empty results object still creates an entry for the model, which differs from having no
  // entry at all.
  ASSERT_TRUE(parsed->results.contains("m1"));
  EXPECT_TRUE(parsed->results.at("m1").accuracy.empty());
  EXPECT_FALSE(parsed->results.at("m1").performance.accelerated);
}

// Separates a missing key from a null one: "minEngine" is tried both ways and ends up empty in
// each case.
TEST(ParseCatalog, OptionalValuesTakeTheirDefaults) {
  struct Case {
    const char* what;
    std::string text;
    std::function<bool(const Catalog&)> holds;
  };
  // The last edit spans a line break and so depends on how document() lays out its text. It
  // removes the comma as well, since a trailing comma would make the document invalid.
  const Case cases[] = {
      {"timestamps missing", document(model_with(R"(, "timestamps": true)", "")),
       [](const Catalog& c) { return !c.models[0].capabilities.timestamps; }},
      {"minEngine null", document(model_with(R"("minEngine": "0.2.4")", R"("minEngine": null)")),
       [](const Catalog& c) { return !c.models[0].min_engine; }},
      {"minEngine missing", document(model_with(R"("minEngine": "0.2.4",)", "")),
       [](const Catalog& c) { return !c.models[0].min_engine; }},
      {"languageDetector missing", replace(document(), R"("languageDetector": null,)", ""),
       [](const Catalog& c) { return !c.language_detector; }},
      {"no results at all", replace(document(), R"(,
  "results": {"m1": {}})", ""),
       [](const Catalog& c) { return c.results.empty(); }},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_catalog(c.text);
    ASSERT_TRUE(parsed) << c.what << ": " << parsed.error();
    EXPECT_TRUE(c.holds(*parsed)) << c.what;
  }
}

TEST(ParseCatalog, ReadsResults) {
  // Both "en" and "m2" are given twice with different contents, so the checks can tell which
  // occurrence was kept. Repeats are allowed in these maps but not in records with fixed keys.
  const auto parsed = parse_catalog(document(std::string(kModel), R"({
    "m1": {"accuracy": {"en": {"error": 23, "ciLower": 20.1}, "de": {"error": 4.5}, "en": {"error": 7.25, "ciLower": 1}},
           "performance": {"accelerated": 25.28, "cpu": null}},
    "m2": {"performance": {}},
    "m3": {"accuracy": {"fr": {"error": 184.2, "ciLower": 150}}},
    "m2": {"performance": {"cpu": 0.56}}
  })"));
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& r1 = parsed->results.at("m1");
  // Three cells are written but two remain, because the second "en" replaces the first instead of
  // adding to it.
  EXPECT_EQ(r1.accuracy.size(), 2u);
  EXPECT_EQ(r1.accuracy.at("en").error, 7.25);  // a repeated key keeps the later value
  EXPECT_EQ(r1.accuracy.at("de").error, 4.5);
  EXPECT_EQ(r1.performance.accelerated, 25.28);
  EXPECT_FALSE(r1.performance.cpu);
  EXPECT_EQ(parsed->results.at("m2").performance.cpu, 0.56);  // the later "m2" wins
  EXPECT_FALSE(parsed->results.at("m2").performance.accelerated);
  // Errors above 100 are kept as they are; the reader sets no upper limit.
  EXPECT_EQ(parsed->results.at("m3").accuracy.at("fr").error, 184.2);

  // Shows that a number without a decimal point is accepted for a floating-point field.
  const auto whole = parse_catalog(document(std::string(kModel), R"({"m1": {"accuracy": {"en": {"error": 23}}}})"));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->results.at("m1").accuracy.at("en").error, 23.0);
}

TEST(ParseCatalog, SkipsUnknownKeysAndKeepsTheLaterFile) {
  // The unknown keys carry nested lists, objects and null, so skipping has to step over whole
  // values and not just single tokens.
  const auto parsed = parse_catalog(document(
      model_with(R"("quant": "Q8_0",)",
                 R"("quant": "Q8_0", "newKey": {"nested": [1, 2.5, null, {"a": "b"}]}, "another": null,)") +
      "", R"({"m1": {"extra": true, "accuracy": {"en": {"error": 1, "ciLower": 0.5, "n": 3}}}})"));
  ASSERT_TRUE(parsed) << parsed.error();

  // The repeated "Q8_0" also carries the largest 64-bit number as its size, so one document covers
  // both the later value winning and the upper end of the range.
  const auto files = parse_catalog(document(model_with(
      R"("F16": {"filename": "m1-F16.gguf", "size": 200, "sha256": "cd"})",
      R"("F16": {"filename": "m1-F16.gguf", "size": 200, "sha256": "cd"},
         "Q8_0": {"filename": "later-Q8_0.gguf", "size": 18446744073709551615, "sha256": "ef", "x": 1})")));
  ASSERT_TRUE(files) << files.error();
  const auto& q8 = files->models[0].files.at("Q8_0");
  EXPECT_EQ(q8.filename, "later-Q8_0.gguf");
  EXPECT_EQ(q8.size, 18446744073709551615u);
}

TEST(ParseCatalog, ResolvesStringEscapes) {
  const auto parsed = parse_catalog(document(model_with(R"("name": "Model One")", R"("name": "Caf\u00e9 \"A\"\n\ud83d\ude00")")));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->models[0].name, "Caf\xc3\xa9 \"A\"\n\xf0\x9f\x98\x80");
}

TEST(ParseCatalog, AcceptsEmptyLanguagesAndDescription) {
  // The key must be present, but its list may be empty; the voice-activity model of the
  // compiled-in catalog has no languages either.
  const auto parsed = parse_catalog(document(model_with(R"(["en-US", "en-GB"])", "[]")));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE(parsed->models[0].languages.empty());
  EXPECT_TRUE(parsed->models[0].description.empty());
}

TEST(ParseCatalog, RefusesMalformedDocuments) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> mentions;  // parts the error names
  };
  // Several cases come in pairs around a limit: 4294967296 is the first value beyond 32 bits and
  // 18446744073709551616 the first beyond 64. In "models not a list" the real list moves under the
  // unlisted key "was", so the wrong type is the only defect. The last case shows that a value
  // under a skipped key must still be valid JSON.
  const Case cases[] = {
      {"schema as a string", document(std::string(kModel), R"({})", R"("2")"), {"string", "line 1"}},
      {"schema negative", document(std::string(kModel), R"({})", "-2"), {"-2", "line 1"}},
      {"schema beyond 32 bits", document(std::string(kModel), R"({})", "4294967296"), {"4294967296"}},
      {"missing streaming", document(model_with(R"("streaming": true, )", "")), {"streaming", "line", "column"}},
      {"missing id", document(model_with(R"("id": "m1", )", "")), {"`id`"}},
      {"missing models", replace(document(), "\"models\"", "\"modelz\""), {"`models`"}},
      {"missing transcribeCpp", replace(document(), "\"transcribeCpp\"", "\"transcribe\""), {"`transcribeCpp`"}},
      {"duplicate key in a model", document(model_with(R"("name": "Model One",)", R"("name": "A", "name": "B",)")),
       {"duplicate", "`name`", "line"}},
      {"duplicate key in a capability object",
       document(model_with(R"("translate": false,)", R"("translate": false, "translate": true,)")), {"`translate`"}},
      {"duplicate key in a file", document(model_with(R"("size": 100,)", R"("size": 100, "size": 100,)")),
       {"`size`"}},
      {"duplicate top-level key", replace(document(), R"("transcribeCpp": "0.4.0",)",
                                          R"("transcribeCpp": "0.4.0", "transcribeCpp": "0.4.0",)"),
       {"`transcribeCpp`"}},
      {"duplicate error in a cell", document(std::string(kModel), R"({"m1": {"accuracy": {"en": {"error": 1, "error": 2}}}})"),
       {"`error`"}},
      {"size as an exponent", document(model_with(R"("size": 100)", R"("size": 1.5e9)")), {"line"}},
      {"size negative", document(model_with(R"("size": 100)", R"("size": -1)")), {"-1"}},
      {"size beyond 64 bits", document(model_with(R"("size": 100)", R"("size": 18446744073709551616)")), {"line"}},
      {"size as a fraction", document(model_with(R"("size": 100)", R"("size": 100.0)")), {"line"}},
      {"trailing text", document() + "x", {"trailing"}},
      {"a second value", document() + "{}", {"trailing"}},
      {"trailing comma", replace(document(), R"("parameters": "1M",)", R"("parameters": "1M",,)"), {"line"}},
      {"comment", replace(document(), R"("license": "mit",)", R"("license": "mit", // free)"), {"line"}},
      {"null description", document(model_with(R"("description": "")", R"("description": null)")), {"null"}},
      {"null in the language list", document(model_with(R"(["en-US", "en-GB"])", R"(["en", null])")), {"null"}},
      {"boolean as a string", document(model_with(R"("streaming": true)", R"("streaming": "true")")), {"string"}},
      {"error as a string", document(std::string(kModel), R"({"m1": {"accuracy": {"en": {"error": "4"}}}})"),
       {"string"}},
      {"cell without error", document(std::string(kModel), R"({"m1": {"accuracy": {"en": {"ciLower": 4}}}})"),
       {"`error`"}},
      {"speed as a string", document(std::string(kModel), R"({"m1": {"performance": {"cpu": "fast"}}})"), {"string"}},
      {"models not a list", replace(document(), R"("models": [)", R"("models": {}, "was": [)"), {"map", "sequence"}},
      {"document is a list", "[]", {"line"}},
      {"empty text", "", {"EOF"}},
      {"unterminated", document().substr(0, 100), {"EOF"}},
      {"malformed skipped value", document(model_with(R"("license": "mit")", R"("license": [1,])")), {"line"}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_catalog(c.text);
    // A document that parses by mistake is recorded and skipped, because error() may not be called
    // on a successful result, and the remaining cases still run.
    if (parsed) {
      ADD_FAILURE() << c.what << ": parsed";
      continue;
    }
    for (const auto& part : c.mentions) EXPECT_THAT(parsed.error(), HasSubstr(part)) << c.what;
  }
}

// A document with an unsupported schema number still parses; load_catalog is the function that
// turns it down, as the next test shows.
TEST(ParseCatalog, LeavesTheSchemaTestToTheCaller) {
  const auto parsed = parse_catalog(document(std::string(kModel), R"({})", "3"));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->schema, 3u);
}

TEST(LoadCatalog, ADefectiveDocumentIsAnErrorWithTheFixedMessages) {
  // The number 3 is well-formed, so this fails in the schema comparison, and the message shows the
  // value found on the left and the supported one on the right.
  const auto schema = load_catalog(document(std::string(kModel), R"({})", "3"));
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error(),
            "assertion `left == right` failed: bundled catalog.json has an unsupported schema\n  left: 3\n right: 2");
  // Here the schema is a string, so reading fails before any comparison; the message is a fixed
  // prefix followed by the reader's own text.
  const auto type = load_catalog(document(std::string(kModel), R"({})", R"("2")"));
  ASSERT_FALSE(type);
  EXPECT_THAT(type.error(), HasSubstr("bundled catalog.json is valid JSON matching the catalog schema: "));
  EXPECT_THAT(type.error(), HasSubstr("line 1"));
  const auto syntax = load_catalog(document() + "}");
  ASSERT_FALSE(syntax);
  EXPECT_THAT(syntax.error(), HasSubstr("bundled catalog.json is valid JSON matching the catalog schema: "));
  EXPECT_THAT(syntax.error(), HasSubstr("trailing"));
  const auto good = load_catalog(document());
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->schema, kCatalogSchema);
}

TEST(FindLanguageDetector, NeedsALangidModelWithItsDefaultFile) {
  // The detector is the fixture with another id and role, so it shares the repository, files and
  // languages of "m1"; the values expected below are therefore the fixture's.
  auto detector = model_with(R"("id": "m1")", R"("id": "det")");
  detector = replace(detector, R"("role": "asr")", R"("role": "langid")");
  // `named` is inserted as raw JSON, so an id needs its own quotes while null goes without them.
  // `models` may hold several objects joined by commas.
  const auto with = [&](std::string named, std::string models) {
    auto text = replace(document(models), R"("languageDetector": null)", "\"languageDetector\": " + named);
    auto parsed = parse_catalog(text);
    EXPECT_TRUE(parsed) << parsed.error();
    return find_language_detector(*parsed);
  };

  const auto found = with(R"("det")", std::string(kModel) + "," + detector);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->repository, "owner/m1-gguf");
  EXPECT_EQ(found->revision, "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(found->filename, "m1-Q8_0.gguf");
  EXPECT_EQ(found->sha256, "ab");
  EXPECT_EQ(found->size, 100u);
  EXPECT_EQ(found->languages, (std::vector<std::string>{"en-US", "en-GB"}));

  EXPECT_FALSE(with("null", std::string(kModel) + "," + detector));
  EXPECT_FALSE(with(R"("m1")", std::string(kModel) + "," + detector));  // names a speech model
  // The document itself is valid although no model has this id; the reader does not check the
  // reference, and the lookup just finds nothing.
  EXPECT_FALSE(with(R"("nobody")", std::string(kModel) + "," + detector));
  // The role fits, but the fixture lists no file under "Q4_K_M", so there is nothing to download
  // and no detector.
  EXPECT_FALSE(with(R"("det")", replace(detector, R"("quant": "Q8_0")", R"("quant": "Q4_K_M")")));
  // The first qualifying model of that id counts, even after one of another role.
  const auto second = with(R"("det")", replace(std::string(kModel), R"("id": "m1")", R"("id": "det")") + "," +
                                           replace(detector, R"("size": 100)", R"("size": 7)"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size, 7u);
}

// The compiled-in document.
TEST(BuiltinCatalog, IsTheCommittedDocument) {
  const auto text = catalog_text();
  // Pins the exact byte count, so even a change of whitespace in the document shows up here.
  EXPECT_EQ(text.size(), 190242u);
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": 2,"));
  EXPECT_TRUE(text.ends_with("}\n"));
}

TEST(BuiltinCatalog, HoldsTheReleasedModels) {
  const auto& loaded = load_builtin_catalog();
  ASSERT_TRUE(loaded) << loaded.error();
  const auto& catalog = builtin_catalog();
  // Comparing addresses shows that builtin_catalog() hands out the very object inside the loaded
  // result and not a second copy.
  EXPECT_EQ(&catalog, &*loaded);
  EXPECT_EQ(catalog.schema, 2u);
  EXPECT_EQ(catalog.transcribe_cpp, "0.4.0");
  EXPECT_EQ(catalog.language_detector, "lang-id-voxlingua107-ecapa");
  ASSERT_EQ(catalog.models.size(), 76u);
  EXPECT_EQ(catalog.models.front().id, "parakeet-unified-en-0.6b");
  // First and last ids together show that the whole list was read and its order kept.
  EXPECT_EQ(catalog.models.back().id, "whisper-tiny.en");

  std::map<std::string, int> roles;
  std::set<std::string> families;
  std::size_t files = 0;
  for (const auto& m : catalog.models) {
    ++roles[m.role];
    families.insert(m.family);
    files += m.files.size();
    // Stops at the first model without a default file and names it; such a speech model would
    // silently be missing from the registry entries.
    ASSERT_NE(default_quant_file(m), nullptr) << m.id;
  }
  // The roles add up to the 76 models, and the 73 with "asr" are the ones that can become registry
  // entries.
  EXPECT_EQ(roles, (std::map<std::string, int>{{"asr", 73}, {"diarize", 1}, {"langid", 1}, {"vad", 1}}));
  EXPECT_EQ(families.size(), 21u);
  EXPECT_EQ(files, 392u);

  EXPECT_EQ(catalog.results.size(), 73u);
  std::size_t cells = 0;
  // Sums the cells over all models, so a language lost in any one record changes the total.
  for (const auto& [id, r] : catalog.results) cells += r.accuracy.size();
  EXPECT_EQ(cells, 1033u);
  const auto& unified = catalog.results.at("parakeet-unified-en-0.6b");
  EXPECT_EQ(unified.accuracy.at("en").error, 3.99);
  EXPECT_EQ(unified.performance.accelerated, 25.28);
  EXPECT_EQ(unified.performance.cpu, 13.955);
  // No accelerated speed was recorded for this model, and the member must then be empty, not 0,
  // since the speed score treats the two differently.
  EXPECT_FALSE(catalog.results.at("Voxtral-Small-24B-2507").performance.accelerated);
  EXPECT_EQ(catalog.results.at("moonshine-tiny-ko").accuracy.at("ko").error, 9.0);

  // Picked by position, so inserting or removing a model ahead of it moves it to another index.
  const auto& vad = catalog.models[66];
  EXPECT_EQ(vad.id, "silero-vad-v6.2");
  EXPECT_TRUE(vad.languages.empty());
  EXPECT_EQ(vad.min_engine, "0.4.0");
}

TEST(BuiltinCatalog, NamesItsLanguageDetector) {
  const auto& spec = language_detector_spec();
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->repository, "pello-computer/lang-id-voxlingua107-ecapa-gguf");
  EXPECT_EQ(spec->filename, "lang-id-voxlingua107-ecapa-F16.gguf");
  EXPECT_EQ(spec->size, 45299872u);
  // 64 characters is the length of a SHA-256 digest in hexadecimal, and 40 that of a full Git
  // commit id.
  EXPECT_EQ(spec->sha256.size(), 64u);
  EXPECT_EQ(spec->revision.size(), 40u);
  EXPECT_EQ(spec->languages.size(), 107u);
  // Two calls must return the same object, which shows that the search result is kept and not
  // rebuilt each time.
  EXPECT_EQ(&spec, &language_detector_spec());
}

// Eight threads ask for the catalog at once, and each must see the address that a later call
// returns. The inner block ends by joining them, so the slots are complete before they are read.
TEST(BuiltinCatalog, IsParsedOnceForConcurrentCallers) {
  std::vector<const Catalog*> seen(8);
  {
    std::vector<std::jthread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &builtin_catalog(); });
  }
  for (const auto* p : seen) EXPECT_EQ(p, &builtin_catalog());
}

}  // namespace
}  // namespace vumo::catalog
