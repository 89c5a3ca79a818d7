/*
 * Checks the text forms of model records, the built-in legacy entries, the catalog conversion and
 * the display names. Expected JSON for a list comes from a golden file, while the other cases
 * state their expectations inline. The catalog tests build an entry through the fixtures, convert
 * it, then change the same entry and convert it again, so the order of the steps within them
 * matters.
 */
#include "managers/model/model_info.h"

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "tests/support/model_fixtures.h"

namespace vumo::model {
namespace {

using namespace vumo::model::testing;

// A record in the shape that discovery gives a file with no catalog entry: a local source,
// downloaded and custom. It has one language, so supports_language_selection keeps its false
// default.
ModelInfo custom_model() {
  ModelInfo m;
  m.id = "my-model";
  m.name = "My Model";
  m.description = "Not officially supported";
  m.filename = "my-model.gguf";
  m.source = LocalSource{};
  m.size_mb = 12;
  m.is_downloaded = true;
  m.supported_languages = {"en"};
  m.is_custom = true;
  m.supports_streaming = true;
  return m;
}

TEST(ModelInfoJson, MatchesTheGoldenFile) {
  auto catalog = small_catalog();
  // The null file asks for the default one. The state is 1234 partial bytes, not downloaded,
  // currently downloading, so these three members differ from their defaults in the output.
  ModelInfo hub = model_info_from_catalog_entry(catalog[0], nullptr, DownloadState{1234, false, true});
  hub.accuracy_score = 0.1f;  // shortest 32-bit form: 0.1, not 0.10000000149011612
  ModelInfo odd = custom_model();
  odd.accuracy_score = std::numeric_limits<float>::infinity();  // not finite: null
  // A very small score covers the number format at the far end from 0.1.
  odd.speed_score = 1e-7f;
  // The first three records cover the url, hub and local forms of the source; the fourth adds the
  // unusual scores.
  std::vector<ModelInfo> list{legacy_models().front(), hub, custom_model(), odd};
  // Newlines at the end of the golden file are dropped below, because the written list has none.
  std::string golden = read_file(fs::path(VUMO_MODEL_TESTDATA) / "model_info_list.json");
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(model_list_json(list), golden);
}

TEST(ModelInfoJson, KeysInDeclarationOrder) {
  // Parsing into the ordered type keeps the keys as they were written, so a moved, missing or
  // extra member fails the comparison.
  auto value = json::OrderedValue::parse(model_info_json(legacy_models().front()));
  std::vector<std::string> keys;
  for (auto& [k, v] : value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "name", "description", "filename", "source", "size_mb", "is_downloaded",
                      "is_downloading", "partial_size", "accuracy_score", "speed_score", "supports_translation",
                      "is_recommended", "supported_languages", "supports_language_selection", "is_custom",
                      "supports_streaming", "supports_language_detection", "is_runnable"}));
  EXPECT_EQ(value["source"]["Url"]["url"], "https://models.vumo.app/ggml-small.bin");
  EXPECT_EQ(value["size_mb"], 465);
  EXPECT_EQ(model_info_json(custom_model()).find(R"("source":"Local")") != std::string::npos, true);
}

TEST(ModelInfoDebug, PrintsEveryFieldInOrder) {
  ModelInfo m = custom_model();
  // A url source without a digest covers the None form, which the legacy entries do not reach.
  m.source = UrlSource{"https://h/f.bin", std::nullopt};
  std::string d = model_info_debug(m);
  EXPECT_TRUE(d.starts_with(R"(ModelInfo { id: "my-model", name: "My Model", )")) << d;
  EXPECT_NE(d.find(R"(source: Url { url: "https://h/f.bin", sha256: None }, size_mb: 12, )"), std::string::npos) << d;
  EXPECT_NE(d.find(R"(accuracy_score: 0.0, speed_score: 0.0, )"), std::string::npos) << d;
  EXPECT_TRUE(d.ends_with(R"(supported_languages: ["en"], supports_language_selection: false, is_custom: true, supports_streaming: true, supports_language_detection: false, is_runnable: false })"))
      << d;
  EXPECT_EQ(model_source_debug(HuggingFaceSource{"a/b", "c"}), R"(HuggingFace { repo_id: "a/b", revision: "c" })");
  EXPECT_EQ(model_source_debug(LocalSource{}), "Local");
}

// Besides the order of the ids, this holds the link between each URL and its filename, which the
// download and the lookup on disk both rely on.
TEST(LegacyModels, FiveEntriesInOrder) {
  auto legacy = legacy_models();
  ASSERT_EQ(legacy.size(), 5u);
  std::vector<std::string> ids;
  for (const auto& m : legacy) {
    ids.push_back(m.id);
    const auto* url = std::get_if<UrlSource>(&m.source);
    // Fatal on purpose: the next line dereferences the pointer.
    ASSERT_TRUE(url);
    EXPECT_EQ(url->url, std::string(kMirrorBaseUrl) + "/" + m.filename);
    ASSERT_TRUE(url->sha256);
    // A SHA-256 digest is 32 bytes, hence 64 hexadecimal characters.
    EXPECT_EQ(url->sha256->size(), 64u);
    EXPECT_EQ(m.supported_languages.size(), 100u);
    EXPECT_TRUE(m.supports_language_selection && m.supports_language_detection);
    EXPECT_FALSE(m.is_downloaded || m.is_recommended || m.is_custom || m.supports_streaming);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"small", "medium", "turbo", "large", "breeze-asr"}));
  EXPECT_EQ(legacy[1].description, "Good accuracy, medium speed");
  EXPECT_FALSE(legacy[2].supports_translation);
}

TEST(CatalogEntryToModelInfo, DefaultAndOtherQuants) {
  // The sizes are whole MiB shifted into bytes: 400u << 20 is 419430400, which bytes_to_mb turns
  // back into 400. The entry is recommended, so the test can tell a dropped recommendation from
  // one that was not set.
  catalog::CatalogEntry e = make_entry(
      "pello-computer/parakeet-unified-en-0.6b-gguf", "Parakeet Unified English 0.6B",
      {{"parakeet-unified-en-0.6b-Q8_0.gguf", "Q8_0", 700u << 20},
       {"parakeet-unified-en-0.6b-Q4_K_M.gguf", "Q4_K_M", 400u << 20}},
      "Q8_0", 0.9f, 0.8f, true, 1u);
  ModelInfo other = model_info_from_catalog_entry(e, &e.files[1], DownloadState{});
  EXPECT_EQ(other.id, "pello-computer/parakeet-unified-en-0.6b-gguf/parakeet-unified-en-0.6b-Q4_K_M.gguf");
  EXPECT_EQ(other.name, "Parakeet Unified English 0.6B (Q4_K_M)");
  EXPECT_FALSE(other.is_recommended);
  EXPECT_EQ(other.size_mb, 400u);

  // The default file is passed explicitly here, and it has to give the entry's own id and plain
  // name, with no quant in brackets.
  ModelInfo def = model_info_from_catalog_entry(e, &e.files[0], DownloadState{5, true, false});
  EXPECT_EQ(def.id, e.id);
  EXPECT_EQ(def.name, e.name);
  EXPECT_TRUE(def.is_recommended);
  EXPECT_EQ(def.partial_size, 5u);
  EXPECT_TRUE(def.is_downloaded);
  EXPECT_EQ(def.source, ModelSource(HuggingFaceSource{e.source.repo_id, e.source.revision}));

  // A chosen quant that is missing falls back to the first (largest) file;
  // an entry without files keeps its own id and an empty file name.
  e.quant = "Q2";
  EXPECT_EQ(model_info_from_catalog_entry(e, nullptr, {}).filename, "parakeet-unified-en-0.6b-Q8_0.gguf");
  e.files.clear();
  ModelInfo empty = model_info_from_catalog_entry(e, nullptr, {});
  EXPECT_EQ(empty.id, e.id);
  EXPECT_EQ(empty.filename, "");
  EXPECT_EQ(empty.size_mb, 0u);
  // Without files the record still counts as the default one, so the recommendation stays.
  EXPECT_TRUE(empty.is_recommended);
}

TEST(CatalogEntryToModelInfo, LanguagesAreNormalised) {
  catalog::CatalogEntry e = small_catalog()[1];
  // Three of the four tags reduce to zh, and the result keeps the order of first appearance.
  e.metadata.languages = std::vector<std::string>{"zh-Hans", "zh", "en", "zh-Hant"};
  ModelInfo m = model_info_from_catalog_entry(e, nullptr, {});
  EXPECT_EQ(m.supported_languages, (std::vector<std::string>{"zh", "en"}));
  EXPECT_TRUE(m.supports_language_selection);
  e.metadata.languages = std::vector<std::string>{"en"};
  EXPECT_FALSE(model_info_from_catalog_entry(e, nullptr, {}).supports_language_selection);
  // Resetting the metadata leaves its optional members empty, so the value_or defaults decide: no
  // languages and no capabilities.
  e.metadata = {};
  m = model_info_from_catalog_entry(e, nullptr, {});
  EXPECT_TRUE(m.supported_languages.empty());
  EXPECT_FALSE(m.supports_streaming || m.supports_translation || m.supports_language_detection);
}

TEST(DisplayNameFromStem, Cases) {
  // The cases cover an upper-case form longer than its source, runs of separators, separators at
  // both ends, a two-byte first letter whose later twin stays lower case, and a word of one
  // character.
  std::vector<std::pair<std::string, std::string>> cases{
      {"my-model_v2", "My Model V2"},
      {"\xC3\x9F-model", "SS Model"},  // the sharp s upper-cases to two letters
      {"a--b", "A B"},
      {"_lead-", "Lead"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\xA9"},
      {"x", "X"},
  };
  for (const auto& [stem, name] : cases) EXPECT_EQ(display_name_from_stem(stem), name) << stem;
}

}  // namespace
}  // namespace vumo::model
