/*
 * Runs the live tray sources over a settings store, a model manager and a notice store, and checks
 * the snapshot built from them. The two transcription facts are given as fixed functions, and the
 * panel theme keeps its default of not light.
 */
#include "tray/tray_live_sources.h"

#include <gtest/gtest.h>

#include "tests/support/model_fixtures.h"

namespace vumo::tray {
namespace {

using namespace vumo::model::testing;

TEST(LiveTraySources, SnapshotFromTheSettingsTheModelsAndTheNotices) {
  TempDir dir;
  SettingsHarness settings(dir.path());
  const auto catalog = small_catalog();
  const auto detector = small_detector();
  const fs::path data = dir.path() / "data";
  // The languages are written out of name order, with French before English, so the sorted list
  // checked below shows the snapshot's own sort.
  write_gguf(data / "models" / "multi.gguf",
             {.architecture = "whisper", .name = "Multi", .languages = std::vector<std::string>{"fr", "en", "de"}});
  // The spoken list names a regional German and the selection plain "de"; the menu must still show
  // a single German entry.
  settings.set([](settings::AppSettings& s) {
    s.selected_model = "multi";
    s.spoken_languages = {"de-AT"};
    s.selected_language = "de";
    s.app_language = "de";
  });
  auto options = local_manager_options(data, catalog, detector, settings);
  auto models = model::ModelManager::create(options);
  ASSERT_TRUE(models) << models.error();
  RecordingEventSink events;
  notices::NoticeStore notice_store(events);
  notice_store.store_notice({notices::NoticeCode::NoMicrophone, notices::NoticeLevel::Warning,
                             notices::NoticeSource::Dictation, std::nullopt});

  LiveTraySources sources(TrayLiveParts{.settings = &settings.store(),
                                        .models = models->get(),
                                        .notices = &notice_store,
                                        .model_loaded = [] { return true; },
                                        .file_transcription_active = [] { return false; }});
  const TraySnapshot snapshot = build_tray_snapshot(sources, TrayIconState::Idle);
  // Idle with an active notice on a panel that is not light gives the warning icon without
  // "_dark".
  EXPECT_EQ(snapshot.icon_path, kIconIdleWarning);
  EXPECT_EQ(snapshot.menu.current_model_id, "multi");
  EXPECT_EQ(snapshot.menu.app_language, "de");
  EXPECT_EQ(snapshot.menu.notice, notices::NoticeCode::NoMicrophone);
  EXPECT_TRUE(snapshot.menu.model_loaded);
  ASSERT_FALSE(snapshot.menu.models.empty());
  // Looks for its own model without fixing the rest of the list.
  EXPECT_NE(std::find(snapshot.menu.models.begin(), snapshot.menu.models.end(), TrayModelEntry{"multi", "Multi"}),
            snapshot.menu.models.end());
  ASSERT_TRUE(snapshot.menu.language);
  EXPECT_EQ(snapshot.menu.language->effective_language, "de");
  EXPECT_EQ(snapshot.menu.language->preferred, (std::vector<TrayLanguageEntry>{{"de", "German"}}));
  EXPECT_EQ(snapshot.menu.language->others,
            (std::vector<TrayLanguageEntry>{{"en", "English"}, {"fr", "French"}}));
}

}  // namespace
}  // namespace vumo::tray
