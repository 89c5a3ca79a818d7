/*
 * Checks the JSON of the two query commands against a real manager over a temporary folder in
 * which only `small` has a file. Most checks parse the text first, so they depend on values and
 * not on spacing.
 */
#include "commands/models/model_query_commands.h"

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "tests/support/model_fixtures.h"

namespace vumo::commands {
namespace {

using namespace vumo::model::testing;

class ModelQueryCommandsTest : public ::testing::Test {
 protected:
  ModelQueryCommandsTest() : settings_(dir_.path() / "settings") {
    write_file(dir_.path() / "data/models/ggml-small.bin", "x");
    auto o = local_manager_options(dir_.path() / "data", catalog_, detector_, settings_);
    manager_ = *model::ModelManager::create(o);
  }
  TempDir dir_;
  SettingsHarness settings_;
  std::vector<catalog::CatalogEntry> catalog_ = small_catalog();
  std::optional<catalog::LanguageDetectorSpec> detector_;
  std::shared_ptr<model::ModelManager> manager_;
};

TEST_F(ModelQueryCommandsTest, OneModelOrNull) {
  EXPECT_EQ(get_model_info(*manager_, "nope"), "null");
  // Ids are compared with case, so a different spelling is an unknown model.
  EXPECT_EQ(get_model_info(*manager_, "SMALL"), "null");
  auto small = nlohmann::ordered_json::parse(get_model_info(*manager_, "small"));
  EXPECT_EQ(small["id"], "small");
  EXPECT_EQ(small["is_downloaded"], true);
  // Counts the keys, so a field added to or dropped from the model's JSON fails here.
  EXPECT_EQ(small.size(), 19u);
}

TEST_F(ModelQueryCommandsTest, TheWholeListInDisplayOrder) {
  auto list = nlohmann::ordered_json::parse(get_available_models(*manager_));
  ASSERT_TRUE(list.is_array());
  std::vector<std::string> ids;
  for (const auto& m : list) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"acme/alpha-gguf/alpha-Q8_0.gguf", "breeze-asr", "large", "turbo",
                                           "medium", "acme/beta-gguf/beta-F16.gguf", "small"}));
  // Compares the raw text too, which parsing would hide.
  EXPECT_EQ(get_available_models(*manager_), model::model_list_json(manager_->get_available_models()));
}

}  // namespace
}  // namespace vumo::commands
