/*
 * Drives the model commands against a real model manager that works in a temporary folder. The
 * fixture writes small model files, creates the manager over them and hands it a sink that records
 * every event. The transcription side is replaced by a fake that logs loads and unloads, so a test
 * can check the returned value, the calls made, the files left on disk, the stored selection and
 * the events sent. Tests with several steps build on the state left by earlier steps, so the order
 * of their statements matters.
 */
#include "commands/models/model_commands.h"

#include <gtest/gtest.h>

#include "tests/support/model_fixtures.h"

namespace vumo::commands {
namespace {

using namespace vumo::model::testing;

// Keeps the loaded model as a plain id and lets a test set each answer through public fields.
// `calls` records only loads and unloads, in order; the notice is dropped.
class FakeTranscription final : public ModelTranscription {
 public:
  std::optional<std::string> loaded;
  bool file_busy = false;
  bool loading = false;
  std::optional<std::string> unload_error;
  std::vector<std::string> calls;
  std::function<void()> on_unload;

  bool is_file_busy() override { return file_busy; }
  // Claims the flag and tells whether this caller got it: the first call finds false, stores true
  // and returns true, and a second returns false until end_loading clears it.
  bool try_begin_loading() override { return !std::exchange(loading, true); }
  void end_loading() override { loading = false; }
  std::expected<void, std::string> load_model(std::string_view id) override {
    calls.push_back("load " + std::string(id));
    loaded = std::string(id);
    return {};
  }
  void raise_load_failed_notice(std::string_view, std::string_view) override {}
  std::optional<std::string> current_model() override { return loaded; }
  std::expected<void, std::string> unload_model() override {
    calls.push_back("unload");
    // The hook runs after the call is logged but before the failure or the reset, so it sees the
    // world exactly as it is when the unload is asked for.
    if (on_unload) on_unload();
    // A failed unload returns before the reset, so the fake still reports the model as loaded.
    if (unload_error) return std::unexpected(*unload_error);
    loaded.reset();
    return {};
  }
};

class ModelCommandsTest : public ::testing::Test {
 protected:
  ModelCommandsTest() : settings_(dir_.path() / "settings") {
    // The files must be on disk before the manager is created, so that it finds `small` and
    // `medium` as downloaded; their content plays no part.
    write_file(models() / "ggml-small.bin", "x");
    write_file(models() / "whisper-medium-q4_1.bin", "x");
    auto o = local_manager_options(dir_.path() / "data", catalog_, detector_, settings_);
    o.events = &events_;
    // Keeps the case of a cancelled download that never leaves the table from holding up the test.
    o.stopping_download_wait = std::chrono::milliseconds(1);
    manager_ = *model::ModelManager::create(o);
  }
  fs::path models() const { return dir_.path() / "data/models"; }
  // Writes the stored selection directly, bypassing set_active_model, so no load is logged.
  void select(const std::string& id) {
    settings_.set([&](settings::AppSettings& s) { s.selected_model = id; });
  }

  TempDir dir_;
  SettingsHarness settings_;
  std::vector<catalog::CatalogEntry> catalog_ = small_catalog();
  std::optional<catalog::LanguageDetectorSpec> detector_;
  RecordingEventSink events_;
  // Declared after the sink, the settings and the folder, so it is destroyed before them; the
  // manager was given a plain pointer to the sink.
  std::shared_ptr<model::ModelManager> manager_;
  FakeTranscription transcription_;
};

TEST_F(ModelCommandsTest, StatusOfTheLoadedAndTheSelectedModel) {
  // Nothing is loaded and the fake's `loading` flag is false, yet the answer is true: a missing
  // model counts as loading here.
  EXPECT_TRUE(is_model_loading(transcription_));
  EXPECT_EQ(get_transcription_model_status(transcription_), "null");
  // The status has null for no model, while the selection is a JSON string that may be empty.
  EXPECT_EQ(get_current_model(*manager_), R"("")");

  ASSERT_TRUE(set_active_model(*manager_, transcription_, "small"));
  EXPECT_FALSE(is_model_loading(transcription_));
  EXPECT_EQ(get_transcription_model_status(transcription_), R"("small")");
  EXPECT_EQ(get_current_model(*manager_), R"("small")");
  EXPECT_EQ(set_active_model(*manager_, transcription_, "turbo").error(), "Model not downloaded: turbo");
}

TEST_F(ModelCommandsTest, DeletingTheSelectedModelUnloadsAndDeselectsItFirst) {
  select("small");
  transcription_.loaded = "small";
  // Checked from inside the unload, because after delete_model returns both steps are over and
  // their order can no longer be seen.
  transcription_.on_unload = [&] { EXPECT_TRUE(fs::exists(models() / "ggml-small.bin")); };
  ASSERT_TRUE(delete_model(*manager_, transcription_, "small"));
  EXPECT_EQ(transcription_.calls, std::vector<std::string>{"unload"});
  EXPECT_EQ(settings_.get().selected_model, "");
  EXPECT_FALSE(fs::exists(models() / "ggml-small.bin"));
  EXPECT_EQ(events_.payloads("model-deleted"), std::vector<std::string>{R"("small")"});

  // Another model: nothing is unloaded, the selection stays.
  select("small");
  // Drops the "unload" left by the first deletion, so an empty list proves that deleting `medium`
  // made no call.
  transcription_.calls.clear();
  ASSERT_TRUE(delete_model(*manager_, transcription_, "medium"));
  EXPECT_TRUE(transcription_.calls.empty());
  EXPECT_EQ(settings_.get().selected_model, "small");
  EXPECT_FALSE(fs::exists(models() / "whisper-medium-q4_1.bin"));
}

TEST_F(ModelCommandsTest, DownloadFailuresAreAnnouncedAndCancelAlwaysAnswers) {
  model::ModelDownloads downloads(manager_);
  // An unknown id fails twice over: the caller gets the error and the page gets an event with the
  // same text.
  EXPECT_EQ(download_model(downloads, "nope").error(), "Model not found: nope");
  EXPECT_EQ(events_.payloads("model-download-failed"),
            std::vector<std::string>{R"({"error":"Model not found: nope","model_id":"nope"})"});

  // Nothing runs: the event is still sent and the flag is clear.
  cancel_download(downloads, "turbo");
  EXPECT_EQ(events_.payloads("model-download-cancelled"), std::vector<std::string>{R"("turbo")"});
  EXPECT_FALSE(manager_->get_model_info("turbo")->is_downloading);
}

// Every refusal must leave the model file in place and send no deletion event, whichever check
// stops the deletion.
TEST_F(ModelCommandsTest, DeletionRefusals) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string id;
    std::string error;
  };
  std::vector<Case> cases{
      {"file transcription running", [&] { transcription_.file_busy = true; }, "small",
       "The model can't change while a file is transcribing"},
      {"unload fails", [&] { transcription_.unload_error = "worker gone"; }, "small",
       "Failed to unload model: worker gone"},
      {"downloading",
       [&] {
         // Puts an entry straight into the manager's download table. The lock ends with the
         // lambda, before delete_model looks at the same table.
         std::lock_guard lock(manager_->active_downloads()->mutex);
         manager_->active_downloads()->entries.emplace("small", model::ActiveDownload{});
       },
       "small", "Model is currently downloading: small"},
      {"cancelled download that does not stop",
       [&] {
         // Here `small` is loaded but not selected. Its token is cancelled while its entry stays
         // in the table, so the deletion gives up after the short wait and answers as for a
         // running download.
         select("other");
         model::ActiveDownload stopping;
         stopping.token.cancel();
         std::lock_guard lock(manager_->active_downloads()->mutex);
         manager_->active_downloads()->entries.emplace("small", stopping);
       },
       "small", "Model is currently downloading: small"},
      {"unknown id", [] {}, "nope", "Model not found: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    select("small");
    // All cases share one fixture, so the selection, the fake and the download table are reset
    // before `arrange`; otherwise file_busy from the first case would decide the later ones.
    transcription_ = FakeTranscription();
    transcription_.loaded = "small";
    {
      std::lock_guard lock(manager_->active_downloads()->mutex);
      manager_->active_downloads()->entries.clear();
    }
    c.arrange();
    EXPECT_EQ(delete_model(*manager_, transcription_, c.id).error(), c.error);
    EXPECT_TRUE(fs::exists(models() / "ggml-small.bin"));
    // An unload that succeeded would have emptied `loaded`, so this shows the refusal came before
    // it. The failing unload is left out because there the unload is attempted.
    if (c.id == "small" && std::string(c.what) != "unload fails") {
      EXPECT_EQ(transcription_.loaded, "small");
    }
  }
  EXPECT_TRUE(events_.payloads("model-deleted").empty());
}

TEST_F(ModelCommandsTest, RetiredModelsListingAndDeletion) {
  // Leftovers come as finished folders, partial downloads and unpacking folders, and their names
  // on disk differ from the id `gigaam-v3-e2e-ctc`.
  write_file(models() / "giga-am-v3-int8" / "model.onnx", "x");
  write_file(models() / "giga-am-v3.int8.onnx.partial", "x");
  write_file(models() / "giga-am-v3-int8.extracting", "x");
  write_file(models() / "cohere-int8.partial", "x");
  write_file(models() / "moonshine-base", "x");

  // cohere-int8 is absent because a partial file alone does not list a model. The sizes are fixed
  // figures, not measured: the files hold one byte.
  EXPECT_EQ(get_retired_models(*manager_),
            R"([{"id":"moonshine-base","name":"Moonshine Base","size_mb":55,"replacement_repo":"pello-computer/moonshine-base-gguf"},)"
            R"({"id":"gigaam-v3-e2e-ctc","name":"GigaAM v3","size_mb":151,"replacement_repo":"pello-computer/gigaam-v3-e2e-ctc-gguf"}])");

  ASSERT_TRUE(delete_retired_model(*manager_, "gigaam-v3-e2e-ctc"));
  ASSERT_TRUE(delete_retired_model(*manager_, "cohere-int8"));  // only a partial file: still removed
  for (const char* gone : {"giga-am-v3-int8", "giga-am-v3.int8.onnx.partial", "giga-am-v3-int8.extracting",
                           "cohere-int8.partial"})
    EXPECT_FALSE(fs::exists(models() / gone)) << gone;
  EXPECT_TRUE(fs::exists(models() / "moonshine-base"));
  ASSERT_TRUE(delete_retired_model(*manager_, "gigaam-v3-e2e-ctc"));  // nothing left: fine
  EXPECT_EQ(delete_retired_model(*manager_, "small").error(), "Not a retired model: small");
}

TEST_F(ModelCommandsTest, RescanAddsNewFilesAndAnnouncesIt) {
  ASSERT_TRUE(rescan_local_models(*manager_));
  // The event is sent even when the scan finds nothing new, and carries no data.
  EXPECT_EQ(events_.payloads("models-updated"), std::vector<std::string>{"null"});

  write_file(models() / "fresh-model.bin", "weights");
  ASSERT_TRUE(rescan_local_models(*manager_));
  // The id is the file name without its extension, and a file that matches no catalogue entry
  // becomes a custom model.
  auto fresh = manager_->get_model_info("fresh-model");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->is_downloaded);
  EXPECT_TRUE(fresh->is_custom);
  EXPECT_EQ(events_.payloads("models-updated").size(), 2u);

  // A rescan that finds another one running does nothing and still answers null.
  manager_->rescan_in_progress() = true;
  write_file(models() / "later.bin", "weights");
  ASSERT_TRUE(rescan_local_models(*manager_));
  EXPECT_FALSE(manager_->get_model_info("later"));
  EXPECT_EQ(events_.payloads("models-updated").size(), 2u);
  manager_->rescan_in_progress() = false;
}

TEST_F(ModelCommandsTest, RescanSelectsADownloadedModelAfterOnboarding) {
  // With both files gone and only `small` written back, the rescan has a single downloaded model
  // to choose.
  fs::remove(models() / "ggml-small.bin");
  fs::remove(models() / "whisper-medium-q4_1.bin");
  settings_.set([](settings::AppSettings& s) {
    s.onboarding_completed = true;
    s.selected_model.clear();
  });
  write_file(models() / "ggml-small.bin", "x");
  ASSERT_TRUE(rescan_local_models(*manager_));
  EXPECT_EQ(settings_.get().selected_model, "small");
}

}  // namespace
}  // namespace vumo::commands
