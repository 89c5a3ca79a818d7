/*
 * Pins the language policy with tables of inputs and expected values. The tests go from the inside
 * out: matching a code in a list, picking a language for a model, the automatic plan, the full
 * plan, then the status and its JSON text. Plans and statuses are compared as whole values through
 * their defaulted equality, so spelling, order and source must all agree. The detector's languages
 * are passed in as plain lists, which keeps the results independent of the catalog.
 */
#include "language_detection/policy/language_policy.h"

#include <gtest/gtest.h>

namespace vumo::language_detection {
namespace {

using settings::LanguageDetectionMode;
using Strings = std::vector<std::string>;
using Plan = LanguagePlan;
using Status = LanguageStatus;
using Reason = AutoUnavailableReason;

constexpr auto kWhenNeeded = LanguageDetectionMode::WhenNeeded;
constexpr auto kAlways = LanguageDetectionMode::Always;

Plan fixed(std::string language, LanguageSource source) { return {Plan::Fixed{std::move(language), source}}; }
// `labels` must be in the order of `candidates`, since the lists are compared element by element.
// Set `model_can_detect` only for plans that arise because detection is set to always.
Plan detect(Strings candidates, Strings labels, bool model_can_detect = false) {
  return {Plan::Detect{std::move(candidates), std::move(labels), model_can_detect}};
}
Plan model_decides() { return {Plan::ModelDecides{}}; }
Status unavailable(std::string language, Reason reason) {
  return {Status::AutoUnavailable{std::move(language), std::move(reason)}};
}

// "en-US" gets "en" although the exact code comes later, because the first entry with the same
// primary subtag wins. "iw" shares no subtag with "he-IL" and is found only by canonical code.
// "EN" finds nothing, as neither pass folds case.
TEST(LanguagePolicy, FindLanguageInList) {
  struct Case {
    const char* code;
    Strings list;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"en-US", {"fr", "en", "en-US"}, "en"},  // primary subtag first
      {"en", {"en-GB", "en"}, "en-GB"},        // list order decides
      {"no", {"en", "nb"}, "nb"},              // canonical mapping
      {"iw", {"he-IL"}, "he-IL"},
      {"jw", {"jv"}, "jv"},
      {"EN", {"en"}, std::nullopt},  // case-sensitive
      {"de", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_language_in_list(c.code, c.list), c.want) << c.code;
}

TEST(LanguagePolicy, PickModelLanguage) {
  EXPECT_EQ(pick_model_language({"de"}, {}), "auto");
  EXPECT_EQ(pick_model_language({"fr"}, {"de", "fr-CA", "en"}), "fr-CA");
  // Two spoken languages, both known to the model, still give English: a spoken language is used
  // only when it is the only one.
  EXPECT_EQ(pick_model_language({"fr", "de"}, {"de", "fr", "en-GB"}), "en-GB");
  EXPECT_EQ(pick_model_language({"it"}, {"de", "fr", "en"}), "en");
  EXPECT_EQ(pick_model_language({}, {"zh-Hant", "ja"}), "zh");
  EXPECT_EQ(pick_model_language({}, {"zh-Hans"}), "zh");
  EXPECT_EQ(pick_model_language({}, {"zh-Hans-CN"}), "zh-Hans-CN");
  // The primary subtag must be exactly "en". "ENG" is not taken as English and is returned merely
  // because it comes first.
  EXPECT_EQ(pick_model_language({}, {"ENG", "de"}), "ENG");
}

TEST(LanguagePolicy, ChooseAutoLanguagePlan) {
  using A = AutoLanguagePlan;
  const ModelLanguageFacts multi{{"en", "de", "fr"}, false, false};
  // The detector's list is empty here, yet the answer is `ModelDetects`: the model's own ability
  // is checked before anything else.
  EXPECT_EQ(choose_auto_language_plan({{"en", "de"}, true, false}, {"de"}, {}), A{A::ModelDetects{}});
  EXPECT_EQ(choose_auto_language_plan({}, {"de"}, {}), A{A::One{"auto"}});
  // Both entries are the same language, so the user's "fr" has no influence.
  EXPECT_EQ(choose_auto_language_plan({{"en", "en-GB"}, false, false}, {"fr"}, {}), A{A::One{"en"}});
  EXPECT_EQ(choose_auto_language_plan(multi, {"it"}, {"en"}), A{A::NoMatch{}});
  EXPECT_EQ(choose_auto_language_plan(multi, {"it", "fr"}, {}), A{A::One{"fr"}});  // one candidate, no label
  // "en" has a label and "fr" has none. All candidates are kept, and only "fr" is listed as
  // unsupported.
  EXPECT_EQ(choose_auto_language_plan(multi, {"en", "fr"}, {"en"}), (A{A::Undetectable{{"en", "fr"}, {"fr"}}}));
  // Labels are matched in lower case on canonical codes, written as the detector writes them.
  EXPECT_EQ(choose_auto_language_plan({{"EN-us", "de", "nb"}, false, false}, {"EN-us", "no"}, {"NO", "en"}),
            (A{A::Detect{{"EN-us", "nb"}, {"en", "NO"}}}));
}

// Each row runs from a selection to the final plan. Models given with a language list alone have
// both flags false, so they neither detect nor stream. The rows with `kAlways` show when a
// detecting model is overruled: with two labelled candidates or a single one, but not when a
// language is undetectable, nothing matches or the model streams.
TEST(LanguagePolicy, ResolvePlanCases) {
  struct Case {
    const char* name;
    const char* selected;
    Strings spoken;
    ModelLanguageFacts model;
    LanguageDetectionMode mode;
    Strings detector;
    Plan want;
  };
  // "es" is absent, so rows where it is a candidate beside another language can't be detected.
  // Spoken {"es", "fr"} then gives a fixed "es" on a model that can't detect, while {"de", "es"}
  // on one that can leaves the choice to the model. "iw" and "no" are matched to "he" and "nb" by
  // normalized code.
  const Strings detector = {"de", "en", "fr", "iw", "no"};
  const Case cases[] = {
      {"detect in the user's order", "auto", {"de", "en"}, {{"en-US", "de-DE", "fr"}}, kWhenNeeded, detector,
       detect({"de-DE", "en-US"}, {"de", "en"})},
      {"en taken once", "auto", {"en-US", "en", "fr"}, {{"en", "fr", "de"}}, kWhenNeeded, detector,
       detect({"en", "fr"}, {"en", "fr"})},
      {"legacy spoken code", "auto", {"no", "en"}, {{"nb", "en"}}, kWhenNeeded, detector,
       detect({"nb", "en"}, {"no", "en"})},
      {"legacy detector label", "auto", {"he", "en"}, {{"he", "en"}}, kWhenNeeded, detector,
       detect({"he", "en"}, {"iw", "en"})},
      {"unlisted selection is auto", "de", {"en", "fr"}, {{"en", "fr"}}, kWhenNeeded, detector,
       detect({"en", "fr"}, {"en", "fr"})},
      {"listed selection", "de", {"en"}, {{"de-AT", "en"}}, kWhenNeeded, detector,
       fixed("de-AT", LanguageSource::Selected)},
      {"single-language model", "auto", {"fr"}, {{"en", "en-GB"}}, kWhenNeeded, detector,
       fixed("en", LanguageSource::Model)},
      {"one spoken language fits", "auto", {"it", "fr"}, {{"en", "fr"}}, kWhenNeeded, detector,
       fixed("fr", LanguageSource::Selected)},
      {"no match takes english", "auto", {"it"}, {{"fr", "en-US", "de"}}, kWhenNeeded, detector,
       fixed("en-US", LanguageSource::Fallback)},
      {"no match takes zh", "auto", {"it"}, {{"zh-Hans", "ja"}}, kWhenNeeded, detector,
       fixed("zh", LanguageSource::Fallback)},
      {"empty spoken list", "auto", {}, {{"de", "fr", "es"}}, kWhenNeeded, detector,
       fixed("de", LanguageSource::Fallback)},
      {"detector knows one of two", "auto", {"es", "fr"}, {{"en", "fr", "es"}}, kWhenNeeded, detector,
       fixed("es", LanguageSource::Fallback)},
      {"model detects", "auto", {"de", "en"}, {{"de", "en"}, true, false}, kWhenNeeded, detector, model_decides()},
      {"always on a detecting model", "auto", {"de", "en"}, {{"de", "en"}, true, false}, kAlways, detector,
       detect({"de", "en"}, {"de", "en"}, true)},
      {"always with one spoken language", "auto", {"de"}, {{"de", "en"}, true, false}, kAlways, detector,
       fixed("de", LanguageSource::Selected)},
      {"always, undetectable", "auto", {"de", "es"}, {{"de", "es"}, true, false}, kAlways, detector,
       model_decides()},
      {"always, no match", "auto", {"it"}, {{"de", "es"}, true, false}, kAlways, detector, model_decides()},
      {"always on a streaming model", "auto", {"de", "en"}, {{"de", "en"}, true, true}, kAlways, detector,
       model_decides()},
      {"no model languages, auto", "auto", {"de"}, {}, kWhenNeeded, detector, model_decides()},
      {"no model languages, typed", "xx-YY", {"de"}, {}, kWhenNeeded, detector,
       fixed("xx-YY", LanguageSource::Selected)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_language_plan(c.selected, c.spoken, c.model, c.mode, c.detector), c.want) << c.name;
  }
}

// Covers what is shown for a selection, including models the caller doesn't know (nullopt). The
// detector's file changes the status only when a plan needs it: the same {"de", "en"} gives `Auto`
// with the file and `DetectorMissing` without it, but a model that detects by itself stays `Auto`
// without the file.
TEST(LanguagePolicy, StatusCases) {
  struct Case {
    const char* name;
    const char* selected;
    Strings spoken;
    std::optional<ModelLanguageFacts> model;
    LanguageDetectionMode mode;
    bool detector_on_disk;
    Status want;
  };
  // An unlisted "de" is reported like "auto". With spoken {"en", "fr"} it leads to detection, so
  // the missing file is shown with "en" as the fallback. With no spoken languages nothing matches,
  // and the status names the model's English with the reason `NoMatch`.
  const Case cases[] = {
      {"detector present", "auto", {"de", "en"}, ModelLanguageFacts{{"en", "de"}}, kWhenNeeded, true,
       {Status::Auto{}}},
      {"detector missing", "auto", {"de", "en"}, ModelLanguageFacts{{"en", "de"}}, kWhenNeeded, false,
       {Status::DetectorMissing{"de"}}},
      {"selected", "de", {}, ModelLanguageFacts{{"en", "de-DE"}}, kWhenNeeded, false, {Status::Selected{"de-DE"}}},
      {"unlisted selection, detection", "de", {"en", "fr"}, ModelLanguageFacts{{"en", "fr"}}, kWhenNeeded, false,
       {Status::DetectorMissing{"en"}}},
      {"unlisted selection, no match", "de", {}, ModelLanguageFacts{{"fr", "en"}}, kWhenNeeded, true,
       unavailable("en", {Reason::NoMatch{}})},
      {"single-language model", "auto", {}, ModelLanguageFacts{{"en", "en-GB"}}, kWhenNeeded, false,
       unavailable("en", {Reason::OneLanguage{}})},
      {"no match, zh", "auto", {"it"}, ModelLanguageFacts{{"zh-Hans", "ja"}}, kWhenNeeded, true,
       unavailable("zh", {Reason::NoMatch{}})},
      {"undetectable", "auto", {"es", "fr"}, ModelLanguageFacts{{"en", "fr", "es"}}, kWhenNeeded, true,
       unavailable("es", {Reason::Undetectable{{"es"}}})},
      {"always, model detects, no detector file", "auto", {"de", "en"}, ModelLanguageFacts{{"de", "en"}, true, false},
       kAlways, false, {Status::Auto{}}},
      {"always with one language", "auto", {"de"}, ModelLanguageFacts{{"de", "en"}, true, false}, kAlways, false,
       unavailable("de", {Reason::OneLanguage{}})},
      {"unknown model, auto", "auto", {"de"}, std::nullopt, kWhenNeeded, false, {Status::Auto{}}},
      {"unknown model, typed", "Klingon", {"de"}, std::nullopt, kWhenNeeded, false, {Status::Selected{"Klingon"}}},
  };
  // "es" is missing here as well. For spoken {"es", "fr"} the status therefore names "es" twice:
  // as the language used and as the one that can't be detected.
  const Strings detector = {"de", "en", "fr", "iw", "no"};
  for (const auto& c : cases) {
    // Fresh settings for each row, so nothing carries over. Fields not set here keep their
    // defaults.
    settings::AppSettings s;
    s.selected_language = c.selected;
    s.spoken_languages = c.spoken;
    s.language_detection = c.mode;
    // Calls the overload that takes the detector's languages; the shorter one would read them from
    // the catalog.
    EXPECT_EQ(language_status_for_selection(s, c.model, c.detector_on_disk, detector), c.want) << c.name;
  }
}

// Whole strings are compared, so key order and the lack of spaces are part of what is pinned. A
// reader of this JSON can tell the statuses apart by `kind`, and a reason is a nested object with
// its own `kind`.
TEST(LanguagePolicy, StatusWireForm) {
  EXPECT_EQ(to_json_text({Status::Selected{"de"}}), R"({"kind":"selected","language":"de"})");
  EXPECT_EQ(to_json_text({Status::Auto{}}), R"({"kind":"auto"})");
  EXPECT_EQ(to_json_text({Status::DetectorMissing{"de"}}), R"({"kind":"detector_missing","fallback":"de"})");
  EXPECT_EQ(to_json_text(unavailable("en", {Reason::OneLanguage{}})),
            R"({"kind":"auto_unavailable","language":"en","reason":{"kind":"one_language"}})");
  // Only this reason carries a list, and its order is kept as given.
  EXPECT_EQ(to_json_text(unavailable("es", {Reason::Undetectable{{"es", "ca"}}})),
            R"({"kind":"auto_unavailable","language":"es","reason":{"kind":"undetectable","languages":["es","ca"]}})");
  EXPECT_EQ(to_json_text(unavailable("en", {Reason::NoMatch{}})),
            R"({"kind":"auto_unavailable","language":"en","reason":{"kind":"no_match"}})");
  EXPECT_EQ(debug_name(LanguageSource::Fallback), "Fallback");
  // `to_string` gives lower case where `debug_name` gives a capital first letter, so the two can't
  // stand in for each other.
  EXPECT_EQ(to_string(LanguageSource::Detected), "detected");
}

}  // namespace
}  // namespace vumo::language_detection
