/*
 * Exercises `set_active_model` with a scripted transcription control, a real `ModelManager` over a
 * temporary folder and a sink that records events. The fixture starts with "before" as the stored
 * selection, so each test can tell a kept, changed or restored selection apart. Tests set the
 * fake's inputs, call `run`, then read what the fake, the settings and the sink recorded.
 */
#include "managers/model/active_model.h"

#include <gtest/gtest.h>

#include "tests/support/model_fixtures.h"

namespace vumo::model {
namespace {

using namespace vumo::model::testing;

// `file_busy`, `loading` and `load_error` are inputs a test may set; `loads`, `notices` and
// `ended` record what the switch did.
class FakeTranscription final : public TranscriptionControl {
 public:
  bool file_busy = false;
  bool loading = false;
  std::optional<std::string> load_error;
  std::vector<std::string> loads;
  std::vector<std::pair<std::string, std::string>> notices;
  int ended = 0;

  bool is_file_busy() override { return file_busy; }
  bool try_begin_loading() override {
    if (loading) return false;
    loading = true;
    return true;
  }
  void end_loading() override {
    loading = false;
    // Counted because `loading` alone can't show whether the flag was released or never taken.
    ++ended;
  }
  std::expected<void, std::string> load_model(std::string_view id) override {
    // Fails the test when a load starts without the flag being held.
    EXPECT_TRUE(loading);
    loads.emplace_back(id);
    if (load_error) return std::unexpected(*load_error);
    return {};
  }
  void raise_load_failed_notice(std::string_view name, std::string_view error) override {
    notices.emplace_back(name, error);
  }
};

class SetActiveModelTest : public ::testing::Test {
 protected:
  SetActiveModelTest() : settings_(dir_.path() / "settings") {
    // The only model file the fixture writes; the tests count on "small" being downloaded and
    // "turbo" not.
    write_file(dir_.path() / "data/models/ggml-small.bin", "x");
    auto o = local_manager_options(dir_.path() / "data", catalog_, detector_, settings_);
    manager_ = *ModelManager::create(o);
    settings_.set([](settings::AppSettings& s) { s.selected_model = "before"; });
  }
  std::expected<void, std::string> run(std::string_view id) {
    return set_active_model(*manager_, settings_.store(), transcription_, events_, id);
  }

  // Declared first because `settings_` is built from its path; members are destroyed in reverse,
  // so the folder also outlives those that use it.
  TempDir dir_;
  SettingsHarness settings_;
  std::vector<catalog::CatalogEntry> catalog_ = small_catalog();
  std::optional<catalog::LanguageDetectorSpec> detector_;
  std::shared_ptr<ModelManager> manager_;
  FakeTranscription transcription_;
  RecordingEventSink events_;
};

TEST_F(SetActiveModelTest, RefusalsInOrder) {
  transcription_.file_busy = true;
  // An unknown id is used on purpose: getting the busy text proves that this check runs before the
  // model lookup.
  EXPECT_EQ(run("nope").error(), "The model can't change while a file is transcribing");
  transcription_.file_busy = false;
  transcription_.loading = true;
  EXPECT_EQ(run("nope").error(), "Model load already in progress");
  transcription_.loading = false;
  EXPECT_EQ(run("nope").error(), "Model not found: nope");
  EXPECT_EQ(run("turbo").error(), "Model not downloaded: turbo");
  EXPECT_FALSE(transcription_.loading);  // the flag is cleared on every path
  // Four refusals but two releases: the first two calls return before the guard exists, the last
  // two after it.
  EXPECT_EQ(transcription_.ended, 2);
  EXPECT_EQ(settings_.get().selected_model, "before");
}

TEST_F(SetActiveModelTest, LoadsAndKeepsTheSelection) {
  ASSERT_TRUE(run("small").has_value());
  EXPECT_EQ(transcription_.loads, std::vector<std::string>{"small"});
  EXPECT_EQ(settings_.get().selected_model, "small");
  EXPECT_FALSE(transcription_.loading);
}

TEST_F(SetActiveModelTest, AFailedLoadRestoresThePreviousSelection) {
  for (std::string previous : {"before", ""}) {
    settings_.set([&](settings::AppSettings& s) { s.selected_model = previous; });
    transcription_.load_error = "engine said no";
    // Each round adds one notice, hence the two expected after the loop.
    EXPECT_EQ(run("small").error(), "engine said no");
    EXPECT_EQ(settings_.get().selected_model, previous);
  }
  ASSERT_EQ(transcription_.notices.size(), 2u);
  EXPECT_EQ(transcription_.notices[0], (std::pair<std::string, std::string>{"Whisper Small", "engine said no"}));
}

TEST_F(SetActiveModelTest, ImmediateUnloadOnlyStoresTheSelection) {
  settings_.set([](settings::AppSettings& s) { s.model_unload_timeout = settings::ModelUnloadTimeout::Immediately; });
  ASSERT_TRUE(run("small").has_value());
  EXPECT_TRUE(transcription_.loads.empty());
  EXPECT_EQ(settings_.get().selected_model, "small");
  EXPECT_EQ(events_.payloads("model-state-changed"),
            std::vector<std::string>{
                R"({"event_type":"selection_changed","model_id":"small","model_name":"Whisper Small","error":null})"});
}

}  // namespace
}  // namespace vumo::model
