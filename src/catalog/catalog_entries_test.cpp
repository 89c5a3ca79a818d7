/*
 * Checks the step from catalog models to registry entries, first on small hand-made catalogs and
 * then on the compiled-in one. make_model and results_with build the inputs; the table-driven
 * tests cover scores and descriptions, and later ones cover a full entry, the selection of models
 * and the set of language codes. The tests on the compiled-in catalog pin counts, names and
 * scores, so a change to the catalog data or to MODEL_RANKING can require new expected values
 * here.
 */
#include "catalog/catalog_entries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace vumo::catalog {
namespace {

using ::testing::ElementsAre;

// The default Q8_0 file is the middle one by size (900, 500, 300), so a test can tell the chosen
// file from the largest or the first listed. The description stays unset, and the repository holds
// one "/", as the ids checked below expect.
CatalogModel make_model(std::string id, std::vector<std::string> languages = {"en"}, std::string role = "asr") {
  CatalogModel m;
  m.id = id;
  m.name = id + " name";
  m.repository = "owner/" + id + "-gguf";
  m.revision = std::string(40, 'a');
  m.family = "parakeet";
  m.languages = std::move(languages);
  m.quant = "Q8_0";
  m.role = std::move(role);
  m.files["Q8_0"] = {id + "-Q8_0.gguf", 500, std::string(64, '0')};
  m.files["F16"] = {id + "-F16.gguf", 900, std::string(64, '1')};
  m.files["Q4_K_M"] = {id + "-Q4_K_M.gguf", 300, std::string(64, '2')};
  return m;
}

// The arguments follow the order of the Performance fields, accelerated before cpu; swapping them
// would still compile, as both are optional doubles. A code repeated in `cells` keeps the later
// error.
ModelResults results_with(std::optional<double> accelerated, std::optional<double> cpu,
                          std::vector<std::pair<std::string, double>> cells = {}) {
  ModelResults r;
  r.performance = {accelerated, cpu};
  for (auto& [code, error] : cells) r.accuracy[code] = {error};
  return r;
}

TEST(SpeedScore, FollowsTheFirstPresentSpeed) {
  struct Case {
    const char* what;
    std::optional<ModelResults> results;
    float want;
  };
  // Worked values: 25.28 gives 1 - exp(-3.16) = 0.958, rounded to 0.96, and 500 rounds to exactly
  // 1. The present 0 yields 0.1 although the CPU speed of 14 would have given 0.83.
  const Case cases[] = {
      {"accelerated 25.28", results_with(25.28, 13.955), 0.96f},
      {"accelerated 0.76", results_with(0.76, 0.62), 0.09f},
      {"cpu only", results_with(std::nullopt, 14.0), static_cast<float>(83) / 100.0f},
      {"accelerated 0 is present, so cpu is not used", results_with(0.0, 14.0), 0.1f},
      {"negative speed", results_with(-3.0, std::nullopt), 0.1f},
      {"empty performance", results_with(std::nullopt, std::nullopt), 0.1f},
      {"no results", std::nullopt, 0.1f},
      {"very fast", results_with(500.0, 1.0), 1.0f},
  };
  for (const auto& c : cases) {
    // Exact float comparison holds because the score is a whole number divided by 100.0f, which
    // gives the same float as the two-digit literal.
    EXPECT_EQ(speed_score(c.results ? &*c.results : nullptr), c.want) << c.what;
  }
}

TEST(AccuracyScore, TakesEnglishThenTheFirstLanguage) {
  struct Case {
    const char* what;
    std::vector<std::string> languages;
    std::optional<ModelResults> results;
    float want;
  };
  // An error of 3.99 gives exp(-0.266) = 0.766, so 0.77, while 184.2 falls so close to 0 that it
  // rounds to 0. In the "ru", "uk" case a cell for the second language exists and must not be
  // used.
  const Case cases[] = {
      {"english 3.99", {"en"}, results_with(1.0, 1.0, {{"en", 3.99}}), 0.77f},
      {"english 7.9", {"en"}, results_with(1.0, 1.0, {{"en", 7.9}}), 0.59f},
      {"english wins over the first language", {"de", "en"}, results_with(1.0, 1.0, {{"de", 30}, {"en", 3.99}}), 0.77f},
      {"first language ru", {"ru"}, results_with(1.0, 1.0, {{"ru", 7.9}}), 0.59f},
      {"first language is normalised", {"nb-NO", "en-GB"}, results_with(1.0, 1.0, {{"nb", 3.99}}), 0.77f},
      {"first language without a cell", {"ru", "uk"}, results_with(1.0, 1.0, {{"uk", 3.0}}), 0.0f},
      {"no languages and no english cell", {}, results_with(1.0, 1.0, {{"uk", 3.0}}), 0.0f},
      {"no results", {"en"}, std::nullopt, 0.0f},
      {"error above 100", {"en"}, results_with(1.0, 1.0, {{"en", 184.2}}), 0.0f},
      {"zero error", {"en"}, results_with(1.0, 1.0, {{"en", 0.0}}), 1.0f},
  };
  for (const auto& c : cases) {
    const auto model = make_model("m", c.languages);
    EXPECT_EQ(accuracy_score(c.results ? &*c.results : nullptr, model), c.want) << c.what;
  }
}

TEST(ComposeDescription, NamesLanguagesAndCapabilities) {
  // Generates 99 distinct two-letter codes from "aa" to "du". None of them is a legacy code that
  // normalising maps to another, so the count in the description stays 99.
  std::vector<std::string> whisper;
  for (int i = 0; i < 99; ++i) whisper.push_back(std::string(1, static_cast<char>('a' + i / 26)) +
                                                 static_cast<char>('a' + i % 26));
  struct Case {
    std::vector<std::string> languages;
    CatalogCaps caps;
    const char* want;
  };
  // The order of the words is fixed by compose_description, not by the order of the flags: the
  // last case sets streaming first, yet translation is written first. "tl" and "fil" collapse to
  // one code, which has no English name and so appears as "fil".
  const Case cases[] = {
      {{"en"}, {.streaming = true, .timestamps = true}, "English speech-to-text with streaming, timestamps."},
      {whisper,
       {.translate = true, .language_detection = true, .timestamps = true},
       "99-language speech-to-text with translation, auto language detection, timestamps."},
      {{"ar"}, {}, "Arabic speech-to-text."},
      {{}, {}, "English speech-to-text."},
      {{"en-US", "en-GB"}, {}, "English speech-to-text."},
      {{"yue"}, {}, "yue speech-to-text."},
      {{"ZH"}, {.streaming = true}, "Chinese speech-to-text with streaming."},
      {{"tl", "fil"}, {}, "fil speech-to-text."},
      {{"en", "de"}, {.streaming = true, .translate = true}, "2-language speech-to-text with translation, streaming."},
  };
  for (const auto& c : cases) {
    auto model = make_model("m", c.languages);
    model.capabilities = c.caps;
    EXPECT_EQ(compose_description(model), c.want);
  }
}

// Uses an id from MODEL_RANKING, so the ranking join is covered together with the copied fields:
// place 8, not recommended.
TEST(CatalogEntryFromModel, BuildsTheRegistryView) {
  Catalog catalog;
  auto model = make_model("parakeet-tdt-0.6b-v2", {"en-US", "en-GB"});
  model.description = "";
  model.capabilities = {.streaming = true, .timestamps = true};
  catalog.results["parakeet-tdt-0.6b-v2"] = results_with(25.28, 13.0, {{"en", 3.99}});

  const auto entry = catalog_entry_from_model(model, catalog);
  EXPECT_EQ(entry.id, "owner/parakeet-tdt-0.6b-v2-gguf/parakeet-tdt-0.6b-v2-Q8_0.gguf");
  EXPECT_EQ(entry.source.repo_id, "owner/parakeet-tdt-0.6b-v2-gguf");
  EXPECT_EQ(entry.source.revision, model.revision);
  EXPECT_EQ(entry.name, model.name);
  EXPECT_EQ(entry.description, "English speech-to-text with streaming, timestamps.");
  EXPECT_EQ(entry.quant, "Q8_0");
  std::vector<std::string> quants;
  for (const auto& f : entry.files) quants.push_back(f.quant);
  EXPECT_THAT(quants, ElementsAre("F16", "Q8_0", "Q4_K_M"));
  EXPECT_EQ(entry.files[0].filename, "parakeet-tdt-0.6b-v2-F16.gguf");
  EXPECT_EQ(entry.files[0].size, 900u);
  // The display name lives in entry.name; the metadata's own name and variant are left empty for
  // catalog entries.
  EXPECT_FALSE(entry.metadata.name);
  EXPECT_FALSE(entry.metadata.variant);
  EXPECT_EQ(entry.metadata.architecture, "parakeet");
  // The metadata keeps the tags as given, although the description above merged both into English.
  EXPECT_EQ(entry.metadata.languages, (std::vector<std::string>{"en-US", "en-GB"}));
  EXPECT_EQ(entry.metadata.streaming, true);
  EXPECT_EQ(entry.metadata.translate, false);
  EXPECT_EQ(entry.metadata.lang_detect, false);
  EXPECT_FALSE(entry.metadata.unsupported);
  EXPECT_EQ(entry.speed_score, 0.96f);
  EXPECT_EQ(entry.accuracy_score, 0.77f);
  EXPECT_EQ(entry.display_order, 8u);
  EXPECT_FALSE(entry.is_recommended);

  model.description = "Kept as written";
  EXPECT_EQ(catalog_entry_from_model(model, catalog).description, "Kept as written");
}

// Each rejected model breaks one condition: a role other than "asr", no file under its default
// quantisation, or a "/" in that file's name. Two of the eight remain, in the order they were
// added.
TEST(CatalogEntriesOf, SelectsSpeechModelsWithAUsableDefaultFile) {
  Catalog catalog;
  catalog.models.push_back(make_model("detector", {"en"}, "langid"));
  catalog.models.push_back(make_model("vad", {}, "vad"));
  catalog.models.push_back(make_model("diarizer", {"en"}, "diarize"));
  catalog.models.push_back(make_model("whisper-medium"));
  auto no_default = make_model("no-default");
  // make_model adds no file under this key, so the model has files but no default one.
  no_default.quant = "Q5_K_M";
  catalog.models.push_back(no_default);
  auto slash = make_model("slash");
  slash.files["Q8_0"].filename = "sub/slash-Q8_0.gguf";
  catalog.models.push_back(slash);
  catalog.models.push_back(make_model("Parakeet-Unified-EN-0.6b"));  // differs from a ranked id by case
  // The role is matched by case, so "ASR" is not a speech model here.
  catalog.models.push_back(make_model("ASR", {"en"}, "ASR"));
  // Every model gets results, which shows that having them does not make a model eligible.
  for (const auto& m : catalog.models) catalog.results[m.id] = results_with(10.0, 5.0, {{"en", 5.0}});

  const auto entries = catalog_entries_of(catalog);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "whisper-medium name");
  EXPECT_EQ(entries[0].display_order, 5u);
  EXPECT_TRUE(entries[0].is_recommended);
  EXPECT_EQ(entries[1].name, "Parakeet-Unified-EN-0.6b name");
  EXPECT_FALSE(entries[1].display_order);
  EXPECT_FALSE(entries[1].is_recommended);
}

// Covers a cut at "-" and at "_", upper case and the legacy codes. The second model is a language
// detector, so its "sco" must not appear; "fil" is there because of "tl" in the first model.
TEST(LanguageCodesOf, NormalisesTheSpeechModelsTags) {
  Catalog catalog;
  catalog.models.push_back(make_model("a", {"en-US", "pt_BR", "IW", "no", "tl", "jw", "yue"}));
  catalog.models.push_back(make_model("b", {"fil", "sco"}, "langid"));
  EXPECT_THAT(language_codes_of(catalog), ElementsAre("en", "fil", "he", "jv", "nb", "pt", "yue"));
}

// The entries of the compiled-in catalog.
TEST(BuiltinCatalogEntries, HoldTheSpeechModelsInDocumentOrder) {
  const auto& entries = build_catalog_entries();
  // One entry for each model with role "asr"; a model dropped for its file would lower this
  // number.
  ASSERT_EQ(entries.size(), 73u);
  EXPECT_EQ(entries.front().id,
            "pello-computer/parakeet-unified-en-0.6b-gguf/parakeet-unified-en-0.6b-Q8_0.gguf");
  EXPECT_EQ(entries.front().speed_score, 0.96f);
  EXPECT_EQ(entries.front().accuracy_score, 0.77f);
  EXPECT_EQ(entries.front().description, "Best all-around choice for English dictation");

  int ranked = 0, recommended = 0;
  for (const auto& e : entries) {
    // One "/" sits inside the repository and one stands before the file name.
    EXPECT_EQ(std::count(e.id.begin(), e.id.end(), '/'), 2) << e.id;
    EXPECT_FALSE(e.description.empty()) << e.id;
    // With a strict comparison, neighbours of equal size still count as sorted.
    EXPECT_TRUE(std::is_sorted(e.files.begin(), e.files.end(),
                               [](const auto& a, const auto& b) { return a.size > b.size; }))
        << e.id;
    ranked += e.display_order.has_value();
    recommended += e.is_recommended;
  }
  // All ten rows of MODEL_RANKING must meet an entry; a ranked id that is misspelt or absent from
  // the catalog lowers the count.
  EXPECT_EQ(ranked, 10);
  EXPECT_EQ(recommended, 5);

  // Looks entries up by display name, not by registry id, and returns a copy.
  auto find = [&](std::string_view name) {
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
    EXPECT_NE(it, entries.end()) << name;
    return *it;
  };
  // A measured but slow model, which lands just under the 0.1 of the unmeasured one on the next
  // line.
  EXPECT_EQ(find("Voxtral Mini 4B Realtime").speed_score, 0.09f);
  EXPECT_EQ(find("Voxtral Small 24B").speed_score, 0.1f);  // no speeds measured
  // exp(-9 / 15) is 0.549, which rounds to 0.55.
  EXPECT_EQ(find("Moonshine Tiny Korean").accuracy_score, 0.55f);  // from its "ko" cell, 9
  EXPECT_EQ(find("Parakeet Multitalker English").accuracy_score, 0.59f);
  EXPECT_EQ(find("Whisper Base").description,
            "99-language speech-to-text with translation, auto language detection, timestamps.");
  EXPECT_EQ(find("Nemotron Speech Streaming English 0.6B").description,
            "English speech-to-text with streaming, timestamps.");
  EXPECT_EQ(find("Moonshine Base Arabic").description, "Arabic speech-to-text.");
  EXPECT_EQ(find("Canary 1B").description, "4-language speech-to-text with translation.");
  const auto nemotron = find("Nemotron Streaming 3.5");
  EXPECT_EQ(nemotron.display_order, 2u);
  ASSERT_TRUE(nemotron.metadata.languages);
  EXPECT_EQ(nemotron.metadata.languages->front(), "en-US");  // kept as the catalog lists it
  EXPECT_EQ(find("Whisper Large v3").files.front().quant, "F16");
  EXPECT_EQ(find("MOSS Transcribe Diarize").id,
            "pello-computer/moss-transcribe-diarize-gguf/MOSS-Transcribe-Diarize-Q8_0.gguf");
}

// The slots exist before the threads start, so the captured references stay valid and each thread
// writes only its own. Leaving the inner block joins the threads, which makes the reads afterwards
// free of races.
TEST(BuiltinCatalogEntries, AreBuiltOnceForConcurrentCallers) {
  std::vector<const std::vector<CatalogEntry>*> seen(8);
  {
    std::vector<std::jthread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &build_catalog_entries(); });
  }
  for (const auto* p : seen) EXPECT_EQ(p, &build_catalog_entries());
}

TEST(CatalogLanguageCodes, CoverEverySpeechLanguageOnce) {
  const auto& codes = catalog_language_codes();
  // Counts codes after normalising, so regional variants of a language add only one.
  EXPECT_EQ(codes.size(), 101u);
  for (const char* code : {"en", "fil", "nb", "he", "jv", "yue", "zh", "ga", "sw"}) {
    EXPECT_TRUE(codes.contains(code)) << code;
  }
  for (const char* code : {"en-us", "tl", "no", "iw", "jw", "sco", "ceb"}) {
    EXPECT_FALSE(codes.contains(code)) << code;  // legacy codes, region tags and detector-only languages
  }
}

}  // namespace
}  // namespace vumo::catalog
