/*
 * Checks the clean-up chain, the language code mapping and the fallback on failure. A scripted
 * identifier stands in for the real one in most tests, so that each can set the guess and then
 * look at the allowlist and the number of calls. One test uses the built-in identifier through the
 * shorter overload. The table test covers single steps and their order, while the later tests look
 * at when the text is checked for its language and what is logged when that check throws.
 */
#include "managers/transcription/text_filters.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "base/log/log_setup.h"

namespace vumo::transcription {
namespace {

using audio_toolkit::text::TextLanguageGuess;
using audio_toolkit::text::TextLanguageIdentifier;

// Scripted identifier: knows a few languages, answers one guess and records
// what it was asked.
class FakeIdentifier final : public TextLanguageIdentifier {
 public:
  std::optional<TextLanguageGuess> answer;
  // Makes `identify` throw after it has recorded the call.
  bool fail = false;
  mutable int calls = 0;
  // Empty when the last call came with a null allowlist, which is different from a call with an
  // empty list.
  mutable std::optional<std::vector<std::string>> last_allowed;

  bool knows(std::string_view code) const override {
    // "yue" is known here but has no two-letter code, and Japanese is left out; the tests use both
    // to reach the paths without a result.
    return code == "eng" || code == "deu" || code == "fra" || code == "cmn" || code == "yue";
  }
  std::optional<TextLanguageGuess> identify(std::string_view, const std::vector<std::string>* allowed) const override {
    ++calls;
    last_allowed = allowed ? std::optional(*allowed) : std::nullopt;
    if (fail) throw std::runtime_error("identifier exploded");
    return answer;
  }
};

settings::AppSettings defaults() { return settings::AppSettings{}; }

TEST(TextFilters, AllowlistMapsModelCodes) {
  FakeIdentifier identifier;
  // The result keeps the order of first appearance. "ZH" and "EN_gb" repeat languages already
  // taken, "fra" goes through the three-letter lookup, "english" has the wrong length, and "ja"
  // maps to a language the fake does not know.
  EXPECT_EQ(text_language_allowlist({"en-US", " de ", "zh-Hans", "ZH", "xx", "iw", "fra", "english", "ja", "EN_gb"},
                                    identifier),
            (std::vector<std::string>{"eng", "deu", "cmn", "fra"}));
}

TEST(TextFilters, DetectTextLanguage) {
  FakeIdentifier identifier;
  identifier.answer = TextLanguageGuess{"deu", true};
  EXPECT_EQ(detect_text_language("x", {}, identifier), "de");
  EXPECT_EQ(identifier.last_allowed, std::nullopt);  // every language

  // The allowlist follows the model's order, "deu" before "eng", and is not sorted.
  EXPECT_EQ(detect_text_language("x", {"de", "en"}, identifier), "de");
  EXPECT_EQ(identifier.last_allowed, (std::vector<std::string>{"deu", "eng"}));

  identifier.answer = TextLanguageGuess{"cmn", true};
  EXPECT_EQ(detect_text_language("x", {}, identifier), "zh");
  identifier.answer = TextLanguageGuess{"yue", true};  // no ISO 639-1 code
  EXPECT_EQ(detect_text_language("x", {}, identifier), std::nullopt);
  // A guess that is not reliable is dropped although its code would map to "en".
  identifier.answer = TextLanguageGuess{"eng", false};
  EXPECT_EQ(detect_text_language("x", {}, identifier), std::nullopt);

  // Model languages of which none maps: the identifier is not asked.
  identifier.calls = 0;
  EXPECT_EQ(detect_text_language("x", {"xx", "ja"}, identifier), std::nullopt);
  EXPECT_EQ(identifier.calls, 0);
}

// Each row gives an input, the caller's language and the expected text; the optional fields change
// the settings, the model's languages or the vocabulary flag.
TEST(TextFilters, CleanUpCases) {
  struct Case {
    const char* name;
    const char* in;
    ResolvedLanguage language;
    const char* want;
    // A plain function pointer is enough because the lambdas in the table capture nothing; null
    // leaves the default settings.
    void (*configure)(settings::AppSettings&) = nullptr;
    std::vector<std::string> model_languages = {};
    bool vocabulary_sent = false;
  };
  // Several rows work in pairs. "hmm" goes in any language, while "um" goes only with the English
  // extras. The same Chinese word becomes a different word under an unknown language but only
  // changes its characters under "yue". An own filler list replaces the built-in one, so "uh,"
  // stays when only "like" is listed.
  const Case cases[] = {
      {"empty", "", ResolvedLanguage::unknown(), ""},
      {"dots", "...", ResolvedLanguage::unknown(), ""},
      {"dash", " - ", ResolvedLanguage::unknown(), ""},
      {"english fillers capitalise", "Uh, hello. Um, how are you?", ResolvedLanguage::user_selected("en"),
       "Hello. How are you?"},
      {"lower-case filler", "hmm okay", ResolvedLanguage::unknown(), "okay"},
      {"not listed", "ummm", ResolvedLanguage::unknown(), "ummm"},
      {"any case", "UHM", ResolvedLanguage::unknown(), ""},
      {"region gets extras", "um yes", ResolvedLanguage::model_detected("en-US"), "yes"},
      {"upper-case code gets none", "um yes", ResolvedLanguage::detected("EN"), "um yes"},
      {"translation is english", "ah well", ResolvedLanguage::translated_to_english(), "well"},
      {"german extras", "äh, also ÄHM gut", ResolvedLanguage::user_selected("de"), "also gut"},
      {"line breaks", "first line\nsecond\r\n\r\nthird", ResolvedLanguage::unknown(), "first line second third"},
      {"fillers removed before repeats collapse", "no uh no no", ResolvedLanguage::unknown(), "no"},
      {"two repeats stay", "very very good", ResolvedLanguage::unknown(), "very very good"},
      {"filler removal off", "uh  no no no", ResolvedLanguage::unknown(), "uh no",
       [](settings::AppSettings& s) { s.filler_word_removal_enabled = false; }},
      {"own empty filler list", "uh hmm", ResolvedLanguage::unknown(), "uh hmm",
       [](settings::AppSettings& s) { s.custom_filler_words = std::vector<std::string>{}; }},
      {"own filler list", "like uh, like", ResolvedLanguage::user_selected("en"), "uh,",
       [](settings::AppSettings& s) { s.custom_filler_words = std::vector<std::string>{"like"}; }},
      // Custom words are corrected before fillers are removed: the merged word
      // is no longer a filler.
      {"custom words first", "uhm bop", ResolvedLanguage::unknown(), "UhmBop",
       [](settings::AppSettings& s) { s.custom_words = {"UhmBop"}; }},
      {"custom words", "we use kubernetis and chat gpt.", ResolvedLanguage::unknown(),
       "we use Kubernetes and ChatGPT.",
       [](settings::AppSettings& s) { s.custom_words = {"Kubernetes", "ChatGPT"}; }},
      {"vocabulary already sent", "kubernetis", ResolvedLanguage::unknown(), "kubernetis",
       [](settings::AppSettings& s) { s.custom_words = {"Kubernetes"}; },
       {}, true},
      {"chinese simplified", "計程車，滑鼠", ResolvedLanguage::unknown(), "出租车，鼠标",
       [](settings::AppSettings& s) { s.chinese_script = ChineseScript::Simplified; }},
      {"cantonese simplified", "計程車", ResolvedLanguage::user_selected("yue"), "计程车",
       [](settings::AppSettings& s) { s.chinese_script = ChineseScript::Simplified; }},
      {"japanese untouched", "計程車", ResolvedLanguage::user_selected("ja"), "計程車",
       [](settings::AppSettings& s) { s.chinese_script = ChineseScript::Simplified; }},
      {"as transcribed", "计程车", ResolvedLanguage::unknown(), "计程车"},
  };
  for (const auto& c : cases) {
    // The fake has no answer set, so an unknown language stays unknown through the whole chain.
    // Settings are also made anew per row, so no row affects the next.
    FakeIdentifier identifier;
    auto s = defaults();
    if (c.configure) c.configure(s);
    EXPECT_EQ(apply_text_filters(c.in, s, c.vocabulary_sent, c.language, c.model_languages, identifier), c.want)
        << c.name;
  }
}

// "um" serves as the probe: it is removed only if the language comes out as English, so the output
// shows whether the guess was used.
TEST(TextFilters, TextLanguageCheckDecidesEnglishExtras) {
  auto s = defaults();
  FakeIdentifier identifier;
  const std::vector<std::string> model = {"en", "de"};

  identifier.answer = TextLanguageGuess{"eng", true};
  EXPECT_EQ(apply_text_filters("um, fine", s, false, ResolvedLanguage::unknown(), model, identifier), "fine");
  EXPECT_EQ(identifier.last_allowed, (std::vector<std::string>{"eng", "deu"}));

  // The same guess marked unreliable leaves the language unknown, and "um" stays.
  identifier.answer = TextLanguageGuess{"eng", false};
  EXPECT_EQ(apply_text_filters("um, fine", s, false, ResolvedLanguage::unknown(), model, identifier), "um, fine");

  // A known language, the filler switch off or an own filler list: no check.
  identifier.answer = TextLanguageGuess{"eng", true};
  identifier.calls = 0;
  // The fake would still say English, so "um" surviving here shows that the caller's French was
  // kept.
  EXPECT_EQ(apply_text_filters("um, fine", s, false, ResolvedLanguage::user_selected("fr"), model, identifier),
            "um, fine");
  s.custom_filler_words = std::vector<std::string>{};
  EXPECT_EQ(apply_text_filters("um, fine", s, false, ResolvedLanguage::unknown(), model, identifier), "um, fine");
  // Settings are reset so that the filler switch alone, and not the own list from the step before,
  // prevents the check.
  s = defaults();
  s.filler_word_removal_enabled = false;
  EXPECT_EQ(apply_text_filters("um, fine", s, false, ResolvedLanguage::unknown(), model, identifier), "um, fine");
  EXPECT_EQ(identifier.calls, 0);
}

// Uses a long sentence to give the real identifier enough text for a reliable guess. "um," is
// dropped only once English is found.
TEST(TextFilters, RealIdentifierFindsEnglish) {
  const std::string text =
      "So um, this is a fairly long English sentence about the weather, which has been rather pleasant "
      "and sunny for most of the week, so we went for a walk in the park.";
  auto s = defaults();
  const std::string cleaned = apply_text_filters(text, s, false, ResolvedLanguage::unknown(), {"en", "de", "fr"});
  // Twelve characters cover "So this is a", just far enough to show that the filler between "So"
  // and "this" is gone.
  EXPECT_EQ(cleaned.substr(0, 12), "So this is a");
}

TEST(TextFilters, FailureReturnsRawTextAndLogs) {
  // Before start-up configures the log, records at info and above go to
  // standard error.
  log::reset();
  testing::internal::CaptureStderr();
  FakeIdentifier identifier;
  // The throw is reached only because the language is unknown, filler removal is on by default and
  // there is no own filler list; otherwise the identifier would not be called.
  identifier.fail = true;
  // Has outer spaces, a double space, a line break and a filler, so a clean-up that ran even in
  // part would show up in the comparison.
  const std::string raw = "  Um,  raw\n text  ";
  EXPECT_EQ(apply_text_filters(raw, defaults(), false, ResolvedLanguage::unknown(), {}, identifier), raw);
  std::vector<std::string> lines;
  std::string captured = testing::internal::GetCapturedStderr();
  // Cuts the captured output at each newline and erases what was taken; text after the last
  // newline is not counted as a line.
  for (std::size_t at; (at = captured.find('\n')) != std::string::npos; captured.erase(0, at + 1)) {
    lines.push_back(captured.substr(0, at));
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Optional transcription text post-processing panicked: identifier exploded; "
                          "using the raw transcription"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("vumo_app_lib::managers::transcription"), std::string::npos);
  // The first "raw" in the line must be the one in the fixed message; an earlier one would mean
  // that the transcript, which also contains "raw", had been written.
  EXPECT_EQ(lines[0].find("raw"), lines[0].find("raw transcription"));  // the transcript is not logged
}

TEST(TextFilters, FailurePayloadMessage) {
  EXPECT_EQ(failure_payload_message(std::make_exception_ptr(std::runtime_error("bad index"))), "bad index");
  // An `int` carries no message, so it takes the path for values that are not a `std::exception`.
  EXPECT_EQ(failure_payload_message(std::make_exception_ptr(42)), "unknown panic");
  EXPECT_EQ(ResolvedLanguage::user_selected("en").fmt_debug(), "UserSelected(\"en\")");
  EXPECT_EQ(ResolvedLanguage::translated_to_english().fmt_debug(), "TranslatedToEnglish");
  EXPECT_EQ(ResolvedLanguage::unknown().fmt_debug(), "Unknown");
}

}  // namespace
}  // namespace vumo::transcription
