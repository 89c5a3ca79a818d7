/*
 * Checks the status JSON with a ModelManager working in a temporary folder, while the settings,
 * the model id and the detector's file change step by step. Each expectation builds on the
 * settings and files left by the steps before it, so their order matters.
 */
#include "commands/models/language_status_command.h"

#include <gtest/gtest.h>

#include "tests/support/model_fixtures.h"

namespace vumo::commands {
namespace {

using namespace vumo::model::testing;

class LanguageStatusCommandTest : public ::testing::Test {
 protected:
  LanguageStatusCommandTest() : settings_(dir_.path() / "settings") {
    auto o = local_manager_options(dir_.path() / "data", catalog_, detector_, settings_);
    manager_ = *model::ModelManager::create(o);
  }
  // Declared first because `settings_` is built from its path; `manager_` is last and so is
  // destroyed before everything it was created from.
  TempDir dir_;
  SettingsHarness settings_;
  std::vector<catalog::CatalogEntry> catalog_ = small_catalog();  // both list "en" and "de"
  std::optional<catalog::LanguageDetectorSpec> detector_ = small_detector();
  std::shared_ptr<model::ModelManager> manager_;
};

TEST_F(LanguageStatusCommandTest, StatusFollowsSettingsModelAndDetectorFile) {
  const std::string alpha = "acme/alpha-gguf/alpha-Q8_0.gguf";
  settings_.set([](settings::AppSettings& s) { s.selected_language = "auto"; });
  EXPECT_EQ(get_language_status(*manager_, "not-in-the-registry"), R"({"kind":"auto"})");
  settings_.set([](settings::AppSettings& s) { s.selected_language = "pt-BR"; });
  EXPECT_EQ(get_language_status(*manager_, "not-in-the-registry"), R"({"kind":"selected","language":"pt-BR"})");
  // The model lists "de" but not "de-AT", so the status names "de"; the unknown id above got
  // "pt-BR" back unchanged.
  settings_.set([](settings::AppSettings& s) { s.selected_language = "de-AT"; });
  EXPECT_EQ(get_language_status(*manager_, alpha), R"({"kind":"selected","language":"de"})");

  settings_.set([](settings::AppSettings& s) {
    s.selected_language = "auto";
    s.spoken_languages = {"de", "en"};
  });
  // The catalog's detector knows both, so "auto" needs its file.
  EXPECT_EQ(get_language_status(*manager_, alpha), R"({"kind":"detector_missing","fallback":"de"})");
  write_file(manager_->models_dir() / detector_->filename, "gguf");
  EXPECT_EQ(get_language_status(*manager_, alpha), R"({"kind":"auto"})");
  // "fr" is neither of the model's languages, so even with the detector's file present the result
  // is no_match, with "en" as the language.
  settings_.set([](settings::AppSettings& s) { s.spoken_languages = {"fr"}; });
  EXPECT_EQ(get_language_status(*manager_, alpha),
            R"({"kind":"auto_unavailable","language":"en","reason":{"kind":"no_match"}})");
}

}  // namespace
}  // namespace vumo::commands
