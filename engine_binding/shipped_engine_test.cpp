// The library the program loads (no VUMO_ENGINE_LIBRARY set) is the shipped
// one: it runs the real architectures and refuses the scripted "fixture"
// architecture that only the test build has, and says so when asked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine_binding/engine_api.h"
#include "engine_binding/engine_model.h"
#include "engine_binding/engine_process.h"
#include "tests/support/engine_fixtures.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace vumo::engine;

TEST(ShippedEngine, RunsTheDefaultModelAndRefusesFixtureModels) {
  ASSERT_EQ(std::getenv(kEngineLibraryVariable), nullptr) << "this test must load the shipped library";
  ASSERT_TRUE(init_backends_default());

  auto real = EngineModel::load(VUMO_TEST_DEFAULT_MODEL, {});
  EXPECT_TRUE(real) << real.error().to_string();

  vumo::testing::TempDir dir("shipped_engine_test");
  auto path = dir.path() / "fixture.gguf";
  auto written = vumo::testing::write_fixture_model(path, {});
  ASSERT_TRUE(written) << written.error();
  auto scripted = EngineModel::load(path.string(), {});
  ASSERT_FALSE(scripted);
  EXPECT_EQ(scripted.error().kind(), EngineError::Kind::ModelLoad);
  EXPECT_NE(scripted.error().message().find("(status 5)"), std::string::npos) << scripted.error().message();  // unknown architecture
}

// What the library reports it runs is what it loads: the catalog's other
// families are refused before anything is fetched.
TEST(ShippedEngine, ReportsTheArchitecturesItRuns) {
  for (const char* runs : {"pocketsphinx", "silero_vad"}) EXPECT_TRUE(engine_runs_architecture(runs)) << runs;
  for (const char* refused : {"fixture", "whisper", "parakeet", "ecapa_tdnn", "PocketSphinx", ""})
    EXPECT_FALSE(engine_runs_architecture(refused)) << refused;
}
