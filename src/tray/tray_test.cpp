/*
 * Tests the tray from three sides: build_tray_snapshot turns the answers of a TraySources into
 * plain data, the menu builders turn that data into entries, and Tray carries both to an icon. The
 * first two groups call the functions directly and compare values, so they need no threads. The
 * fixture group drives a Tray whose sources, icon, main thread and image loader are fakes, and
 * reads the results from the fake icon and the captured log. There, a request builds its snapshot
 * on the calling thread, and the apply runs at once or waits for run_pending, depending on the
 * on_main flag.
 */
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/shell/tray/fake_tray_icon.h"
#include "tests/support/log_capture.h"
#include "tray/tray_menu.h"

namespace vumo::tray {
namespace {

using notices::Notice;
using notices::NoticeCode;
using notices::NoticeLevel;
using notices::NoticeSource;
using shell::tray::FakeTrayIcon;
using shell::tray::Image;
using shell::tray::MenuEntry;
using Ids = std::vector<std::string>;

// Answers from plain fields that a test sets before it asks for a snapshot. The defaults describe
// a quiet tray: the model "small" is selected and loaded, there are no notices, and no language
// data is known.
class FakeSources final : public TraySources {
 public:
  TraySettings settings_value{.selected_model = "small", .app_language = "en"};
  bool light = false;
  std::vector<Notice> notice_list;
  bool loaded = true;
  bool file_active = false;
  // The third value says whether the model is on disk. "gone" has false, so it must not show up in
  // a menu.
  std::vector<TrayModelInfo> model_list{{"small", "Small", true}, {"big", "Big", true}, {"gone", "Gone", false}};
  std::optional<TrayModelLanguages> languages;
  // Called at the start of every build (lets a test hold a build back).
  std::function<void()> on_build;
  // Held by settings() and notices() while they copy their field, as several requests may build at
  // the same time. Tests assign the fields directly, so they do it only while no other thread is
  // building.
  std::mutex mutex;

  TraySettings settings() override {
    // Runs before the mutex is taken. A hook that blocks one build would otherwise keep the lock
    // and stop a second build from getting past this method.
    if (on_build) on_build();
    std::lock_guard lock(mutex);
    return settings_value;
  }
  bool light_taskbar() override { return light; }
  std::vector<Notice> notices() override {
    std::lock_guard lock(mutex);
    return notice_list;
  }
  bool model_loaded() override { return loaded; }
  bool file_transcription_active() override { return file_active; }
  std::vector<TrayModelInfo> models() override { return model_list; }
  // Only "small", the selected model, can have language data. Another id gets nullopt, the same
  // answer as when the languages field is unset.
  std::optional<TrayModelLanguages> model_languages(const TraySettings&, std::string_view id) override {
    return id == "small" ? languages : std::nullopt;
  }
};

// The language stays empty for Auto, which names no language; the tests pass one for Selected and
// DetectorMissing.
TrayModelLanguages languages_of(std::vector<std::string> supported, TrayLanguageStatus::Kind kind,
                                std::string language = "") {
  return TrayModelLanguages{std::move(supported), TrayLanguageStatus{kind, std::move(language)}};
}

// Makes a one-pixel picture whose first byte is the length of the path, so a test can tell which
// file was loaded without decoding one. "resources/tray_idle.png" gives 23 and
// "resources/tray_recording.png" gives 28. Two paths of equal length would give equal images.
Image image_for(std::string_view path) {
  return Image{{static_cast<std::uint8_t>(path.size()), 0, 0, 255}, 1, 1};
}

// Wires a Tray to the fakes. The tray is the last member because it is built from references to
// the others and must be destroyed before them.
struct TrayFixture : ::testing::Test {
  FakeSources sources;
  FakeTrayIcon icon;
  ManualMainThread main;
  // Decides the path of an apply. False makes requests queue it on the manual main thread until
  // run_pending; true makes it run inside the request.
  bool on_main = false;
  // Requests decode icons on whatever thread makes them.
  std::mutex loads_mutex;
  // Records each path asked for, failed loads included, since the entry is added before
  // missing_icons is checked.
  std::vector<std::string> loads;
  std::set<std::string> missing_icons;
  Tray tray{sources, TrayEnvironment{
                         .main_thread = &main,
                         .on_main_thread = [this] { return on_main; },
                         .load_icon = [this](std::string_view path) -> std::expected<Image, std::string> {
                           std::lock_guard lock(loads_mutex);
                           loads.emplace_back(path);
                           if (missing_icons.contains(std::string(path))) return std::unexpected("No such file");
                           return image_for(path);
                         },
                     }};

  // Installing the icon does not count as a request: the tests below start from generation 0 with
  // no menu set.
  void SetUp() override { tray.set_tray_icon(&icon); }
};

// --- Snapshot ---------------------------------------------------------------

TEST(TraySnapshotTest, NoticeAndIconFollowStateNoticesAndTheme) {
  FakeSources sources;
  EXPECT_EQ(build_tray_snapshot(sources, TrayIconState::Idle).icon_path, kIconIdle);
  // With no notices the optional is empty, which is what later gives the version line its place in
  // the menu.
  EXPECT_FALSE(build_tray_snapshot(sources, TrayIconState::Idle).menu.notice);

  // The menu's notice line is the newest notice, whatever the levels.
  const notices::Notice warning{NoticeCode::MicrophoneSilent, NoticeLevel::Warning, NoticeSource::Dictation, {}};
  const notices::Notice error{NoticeCode::ModelLoadFailed, NoticeLevel::Error, NoticeSource::Model, {}};
  // The list is ordered newest first, so the error at the front is the one shown here. Swapping
  // the two below makes the warning win although an error is still in the list.
  sources.notice_list = {error, warning};
  EXPECT_EQ(build_tray_snapshot(sources, TrayIconState::Idle).menu.notice, NoticeCode::ModelLoadFailed);
  sources.notice_list = {warning, error};
  auto idle = build_tray_snapshot(sources, TrayIconState::Idle);
  // Any notice changes the idle icon to its warning form, even while the list also holds an error.
  EXPECT_EQ(idle.icon_path, kIconIdleWarning);
  EXPECT_EQ(idle.menu.notice, NoticeCode::MicrophoneSilent);
  sources.notice_list.pop_back();
  EXPECT_EQ(build_tray_snapshot(sources, TrayIconState::Idle).menu.notice, NoticeCode::MicrophoneSilent);

  sources.languages = languages_of({"en", "fr"}, TrayLanguageStatus::Kind::Auto);
  auto recording = build_tray_snapshot(sources, TrayIconState::Recording);
  // The recording icon has priority over the warning one: the notice is still in the menu but no
  // longer in the picture.
  EXPECT_EQ(recording.icon_path, kIconRecording);
  EXPECT_TRUE(recording.menu.busy);
  EXPECT_TRUE(recording.menu.notice);
  // The language row stays while a dictation runs (disabled there).
  EXPECT_TRUE(recording.menu.language);

  // A light taskbar needs the dark drawings. The switch applies to the state icons and to the idle
  // warning icon alike.
  sources.light = true;
  EXPECT_EQ(build_tray_snapshot(sources, TrayIconState::Transcribing).icon_path, kIconTranscribingDark);
  EXPECT_EQ(build_tray_snapshot(sources, TrayIconState::Idle).icon_path, kIconIdleWarningDark);
  sources.notice_list.clear();
  EXPECT_EQ(build_tray_snapshot(sources, TrayIconState::Idle).icon_path, kIconIdleDark);
}

TEST(TraySnapshotTest, ThePanelIsLightOnlyWhereItFollowsALightScheme) {
  struct Case {
    const char* desktop;
    bool scheme_light;
    bool panel_light;
  };
  // The desktop value is a colon-separated list whose names are compared whole, so "ubuntu:GNOME"
  // counts as GNOME while "GNOMEISH" does not. On GNOME, Unity, Budgie and Pantheon the panel
  // stays dark under a light scheme. "GNOME-Flashback:GNOME" follows the scheme although GNOME is
  // in its list, and so do unlisted or empty desktops.
  const Case cases[] = {
      {"GNOME", true, false},           {"ubuntu:GNOME", true, false},   {"Unity", true, false},
      {"Budgie:GNOME", true, false},    {"Pantheon", true, false},       {"GNOME-Flashback:GNOME", true, true},
      {"GNOME-Classic:GNOME", false, false}, {"KDE", true, true},       {"KDE", false, false},
      {"XFCE", true, true},             {"X-Cinnamon", true, true},      {"", true, true},
      {"", false, false},               {"GNOMEISH", true, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(panel_is_light(c.desktop, c.scheme_light), c.panel_light) << c.desktop << " " << c.scheme_light;
}

TEST(TraySnapshotTest, ModelsOnDiskSortedStablyByName) {
  FakeSources sources;
  sources.model_list = {{"b2", "Beta", true}, {"a", "Alpha", true}, {"x", "Alpha", false},
                        {"b1", "Beta", true}, {"c", "Al", true}};
  const auto models = build_tray_snapshot(sources, TrayIconState::Idle).menu.models;
  // "x" is dropped because it is not on disk. "Al" sorts before "Alpha" as its prefix, and the two
  // models named "Beta" keep their source order, b2 before b1, where sorting by id would swap
  // them.
  EXPECT_EQ(models, (std::vector<TrayModelEntry>{{"c", "Al"}, {"a", "Alpha"}, {"b2", "Beta"}, {"b1", "Beta"}}));
}

TEST(TraySnapshotTest, LanguagePartFromSpokenLanguagesAndStatus) {
  using Kind = TrayLanguageStatus::Kind;
  FakeSources sources;
  // "FR-ca" folds to "fr", which is already listed, and the model does not support "de". Neither
  // may add an entry.
  sources.settings_value.spoken_languages = {"fr", "de", "FR-ca"};
  sources.languages = languages_of({"en", "fr", "es"}, Kind::Selected, "es");
  auto language = build_tray_snapshot(sources, TrayIconState::Idle).menu.language;
  ASSERT_TRUE(language);
  // The preferred group holds the supported spoken languages and then the selected one: "fr" is
  // spoken, and "es" joins because it is selected. "en" is what remains for the second group. The
  // final true says that automatic detection can be chosen.
  EXPECT_EQ(*language, (TrayLanguageMenu{"es", {{"fr", "French"}, {"es", "Spanish"}}, {{"en", "English"}}, true}));

  // Detection wanted, two languages, no spoken languages: the others sorted by name.
  sources.settings_value.spoken_languages.clear();
  sources.languages = languages_of({"de", "fr"}, Kind::Auto);
  language = build_tray_snapshot(sources, TrayIconState::Idle).menu.language;
  ASSERT_TRUE(language);
  // Sorting goes by the shown name and not by the code: French comes before German, although "de"
  // comes before "fr".
  EXPECT_EQ(*language, (TrayLanguageMenu{"auto", {}, {{"fr", "French"}, {"de", "German"}}, true}));

  // One choice only (the fallback of a one-language model): no language part.
  sources.languages = languages_of({"en"}, Kind::DetectorMissing, "en");
  EXPECT_FALSE(build_tray_snapshot(sources, TrayIconState::Idle).menu.language);
  // A model the registry does not know, or without language selection.
  sources.languages.reset();
  EXPECT_FALSE(build_tray_snapshot(sources, TrayIconState::Idle).menu.language);
}

// --- Menus --------------------------------------------------------------------

TEST(TrayMenuTest, TheMenusForIdleBusyAndNoticeAreExactIdSequences) {
  FakeSources sources;
  sources.settings_value.spoken_languages = {"en"};
  sources.languages = languages_of({"en", "fr"}, TrayLanguageStatus::Kind::Auto);
  sources.notice_list = {{NoticeCode::PasteFailed, NoticeLevel::Error, NoticeSource::Dictation, {}}};
  const TrayStrings en = tray_strings_for("en");
  // Reduces a menu to its ids, with "-" for a separator, so that one comparison covers both the
  // rows and their order.
  auto ids = [](const std::vector<MenuEntry>& menu) {
    Ids out;
    for (const auto& e : menu) out.push_back(e.kind == MenuEntry::Kind::Separator ? "-" : e.id);
    return out;
  };

  // Every state has the same rows; a notice takes the version line's.
  auto with_notice = build_tray_menu(build_tray_snapshot(sources, TrayIconState::Idle).menu, en, true);
  EXPECT_EQ(ids(with_notice), (Ids{"notice", "-", "cancel", "-", "copy_last_transcript", "-", "model_submenu",
                                   "language_submenu", "unload_model", "-", "settings", "-", "quit"}));
  EXPECT_EQ(with_notice[0].label, "Failed to Paste Text");
  EXPECT_TRUE(with_notice[0].enabled);
  EXPECT_EQ(with_notice[10].accelerator, "Ctrl+,");
  EXPECT_EQ(with_notice[12].accelerator, "Ctrl+Q");
  // What a dictation can use or stop: Cancel while it runs, the model, the
  // language and the unload while none does.
  struct Enabled {
    bool cancel, model, language, unload;
    bool operator==(const Enabled&) const = default;
  };
  const auto enabled = [](const std::vector<MenuEntry>& menu) {
    // These positions hold only for a menu with the language row: 2 is cancel, 6 the model, 7 the
    // language and 8 the unload. Without that row the unload moves up to 7.
    return Enabled{menu[2].enabled, menu[6].enabled, menu[7].enabled, menu[8].enabled};
  };
  EXPECT_EQ(enabled(with_notice), (Enabled{false, true, true, true}));
  auto busy_with_notice = build_tray_menu(build_tray_snapshot(sources, TrayIconState::Recording).menu, en, true);
  // Going busy changes only which rows are enabled. The ids stay the same, so no row moves while a
  // dictation runs.
  EXPECT_EQ(ids(busy_with_notice), ids(with_notice));
  EXPECT_EQ(enabled(busy_with_notice), (Enabled{true, false, false, false}));

  sources.notice_list.clear();
  sources.languages.reset();
  auto plain = build_tray_menu(build_tray_snapshot(sources, TrayIconState::Idle).menu, en, true);
  EXPECT_EQ(ids(plain), (Ids{"version", "-", "cancel", "-", "copy_last_transcript", "-", "model_submenu",
                             "unload_model", "-", "settings", "-", "quit"}));
  // The version line only informs, unlike the notice in the same place, which can be clicked.
  EXPECT_FALSE(plain[0].enabled);
  EXPECT_EQ(plain[0].label, "Vumo v0.10.0");
  // The model submenu: named after the current model, which carries the mark.
  EXPECT_EQ(plain[6].label, "Small");
  ASSERT_EQ(plain[6].children.size(), 2u);
  // "Big" comes before "Small" by name, and "gone" is missing because it is not on disk, which
  // leaves two children.
  EXPECT_EQ(plain[6].children[0].id, "model_select:big");
  EXPECT_FALSE(plain[6].children[0].checked);
  EXPECT_EQ(plain[6].children[1].id, "model_select:small");
  EXPECT_TRUE(plain[6].children[1].checked);

  auto busy = build_tray_menu(build_tray_snapshot(sources, TrayIconState::Recording).menu, en, true);
  EXPECT_EQ(ids(busy), ids(plain));
  EXPECT_TRUE(busy[2].enabled);
  EXPECT_FALSE(busy[6].enabled);
  // Position 7 is the unload row here, because the language data was reset above and its row is
  // gone.
  EXPECT_FALSE(busy[7].enabled);

  // Update checks not locked: the item is there, disabled when the setting is off.
  auto snapshot = build_tray_snapshot(sources, TrayIconState::Idle).menu;
  snapshot.update_checks_enabled = false;
  auto unlocked = build_tray_menu(snapshot, en, false);
  // Settings is at 9 in this menu without a language row, and the update item takes the place
  // right after it.
  EXPECT_EQ(unlocked[10].id, "check_updates");
  EXPECT_FALSE(unlocked[10].enabled);
}

TEST(TrayMenuTest, ModelItemsFollowFileTranscriptionAndLoadedModel) {
  // The current id matches no model, so the submenu has no name to show and falls back to the
  // generic label. It stays enabled even with no children.
  TrayMenuSnapshot snapshot{.current_model_id = "nowhere", .models = {}, .app_language = "en"};
  const TrayStrings en = tray_strings_for("en");
  auto menu = build_tray_menu(snapshot, en, true);
  EXPECT_EQ(menu[6].label, "Model");
  EXPECT_TRUE(menu[6].children.empty());
  EXPECT_TRUE(menu[6].enabled);
  EXPECT_FALSE(menu[7].enabled);  // no model loaded
  snapshot.model_loaded = true;
  EXPECT_TRUE(build_tray_menu(snapshot, en, true)[7].enabled);
  // A running file transcription blocks changing and unloading the model, just as a dictation
  // does, although busy is still false and the model is loaded.
  snapshot.file_transcription_active = true;
  menu = build_tray_menu(snapshot, en, true);
  EXPECT_FALSE(menu[6].enabled);
  EXPECT_FALSE(menu[7].enabled);
}

TEST(TrayMenuTest, LanguageSubmenuGroupsAndMarks) {
  const TrayStrings en = tray_strings_for("en");
  TrayLanguageMenu language{"es", {{"fr", "French"}, {"es", "Spanish"}}, {{"en", "English"}}, true};
  MenuEntry submenu = build_language_submenu(en, language);
  EXPECT_EQ(submenu.id, "language_submenu");
  // The label shows the name found for the current code among the listed languages, so "es"
  // becomes Spanish.
  EXPECT_EQ(submenu.label, "Language (Spanish)");
  Ids ids;
  for (const auto& e : submenu.children) ids.push_back(e.kind == MenuEntry::Kind::Separator ? "-" : e.id);
  // Separators take positions too: es is child 3 and the nested submenu child 5, which the checks
  // below rely on.
  EXPECT_EQ(ids, (Ids{"language_select:auto", "-", "language_select:fr", "language_select:es", "-",
                      "language_others"}));
  EXPECT_TRUE(submenu.children[0].enabled);
  EXPECT_FALSE(submenu.children[0].checked);
  EXPECT_TRUE(submenu.children[3].checked);
  EXPECT_EQ(submenu.children[5].children,
            (std::vector<MenuEntry>{build_language_check_item("es", "en", "English", true)}));

  // Auto unavailable and nothing preferred; a code without a known name.
  language = {"xx", {}, {{"en", "English"}}, false};
  submenu = build_language_submenu(en, language);
  // "xx" is in neither group, so the code itself stands in for the name.
  EXPECT_EQ(submenu.label, "Language (xx)");
  // Auto, one separator and the nested submenu: an empty preferred group leaves no second
  // separator behind.
  ASSERT_EQ(submenu.children.size(), 3u);
  EXPECT_FALSE(submenu.children[0].enabled);
  EXPECT_EQ(submenu.children[2].id, "language_others");

  // Only preferred: no second separator, no "language_others"; Auto checked.
  language = {"auto", {{"fil", "Filipino"}}, {}, true};
  submenu = build_language_submenu(tray_strings_for("de"), language);
  // The code "auto" is replaced by the translated automatic label, not looked up among the
  // languages.
  EXPECT_EQ(submenu.label, "Sprache (Automatisch)");
  ASSERT_EQ(submenu.children.size(), 3u);
  EXPECT_TRUE(submenu.children[0].checked);
  EXPECT_EQ(submenu.children[2].id, "language_select:fil");
}

TEST(TrayMenuTest, LabelsFollowTheInterfaceLanguageInEveryLanguage) {
  TrayMenuSnapshot snapshot{.current_model_id = "", .app_language = "", .busy = false,
                            .notice = NoticeCode::NoMicrophone};
  snapshot.language = TrayLanguageMenu{"de", {{"de", "German"}}, {}, true};
  for (std::string_view key : tray_language_keys()) {
    snapshot.app_language = std::string(key);
    const TrayStrings strings = tray_strings_for(snapshot.app_language);
    const auto menu = build_tray_menu(snapshot, strings, true);
    // The row count is asserted first because the indexes below would run past the end of a
    // shorter menu. 13 is the full menu with a language row and without the update item.
    ASSERT_EQ(menu.size(), 13u) << key;
    EXPECT_EQ(menu[0].label, strings.no_microphone) << key;
    EXPECT_EQ(menu[2].label, strings.cancel) << key;
    EXPECT_EQ(menu[4].label, strings.copy_last_transcript) << key;
    EXPECT_EQ(menu[6].label, strings.model) << key;
    // The language name comes ready-made from the snapshot, so it stays "German" in every
    // interface language; only the word before it is translated.
    EXPECT_EQ(menu[7].label, strings.language + " (German)") << key;
    EXPECT_EQ(menu[7].children[0].label, strings.auto_language) << key;
    EXPECT_EQ(menu[8].label, strings.unload_model) << key;
    EXPECT_EQ(menu[10].label, strings.settings) << key;
    EXPECT_EQ(menu[12].label, strings.quit) << key;
  }
}

// --- Sync and apply -------------------------------------------------------------

TEST_F(TrayFixture, RequestsFromManyThreadsCoalesceIntoOneApply) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) {
        // Exactly one of the 200 calls changes the state. The others may build with either the old
        // or the new one, depending on timing.
        if (t == 0 && i == 24) {
          tray.set_tray_icon_state(TrayIconState::Recording);
        } else {
          tray.sync_tray();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // One more request after every thread ended: the stored snapshot is then
  // certainly the recording one.
  tray.sync_tray();
  // 201 requests leave one queued apply: while one waits, later requests only replace the snapshot
  // it will read.
  EXPECT_EQ(main.pending(), 1u);
  // Nothing reaches the icon before the main thread runs, even though the snapshots are already
  // built.
  EXPECT_TRUE(icon.menus.empty());
  EXPECT_EQ(main.run_pending(), 1u);
  ASSERT_EQ(icon.menus.size(), 1u);
  ASSERT_EQ(icon.icons.size(), 1u);
  EXPECT_EQ(icon.icons[0], image_for(kIconRecording));
  ASSERT_TRUE(icon.find("cancel"));
  EXPECT_TRUE(icon.find("cancel")->enabled);
  EXPECT_EQ(icon.tooltips, Ids{"Vumo v0.10.0"});
  // The icon is decoded by the requests that race on the first load (at
  // most one per thread), never once per request.
  EXPECT_GE(std::count(loads.begin(), loads.end(), kIconRecording), 1);
  EXPECT_LE(std::count(loads.begin(), loads.end(), kIconRecording), 8);
  // 8 threads with 25 requests each, plus the last one: each request takes a number, whether or
  // not its snapshot is used.
  EXPECT_EQ(tray.state().generation, 201u);

  // A request after the apply started queues a new one.
  tray.set_tray_icon_state(TrayIconState::Idle);
  EXPECT_EQ(main.run_pending(), 1u);
  EXPECT_EQ(icon.icons.back(), image_for(kIconIdle));
}

TEST_F(TrayFixture, OnTheMainThreadTheApplyRunsBeforeTheRequestReturns) {
  on_main = true;
  testing::LogCapture log(2, 5);
  tray.sync_tray();
  EXPECT_EQ(main.pending(), 0u);
  EXPECT_EQ(icon.menus.size(), 1u);
  EXPECT_TRUE(log.contains("tray apply: icon=resources/tray_idle.png menu=rebuilt busy=false took="));

  // Equal snapshot: nothing changes, no framework call, no summary line.
  tray.set_tray_icon_state(TrayIconState::Idle);
  EXPECT_EQ(icon.menus.size(), 1u);
  EXPECT_EQ(icon.icons.size(), 1u);
  EXPECT_TRUE(log.contains("tray apply: nothing changed"));
  // The count is still one, from the first apply, so the unchanged one wrote no summary.
  EXPECT_EQ(log.count("tray apply: icon="), 1);

  // A forced rebuild rebuilds the menu and leaves the icon.
  tray.force_tray_rebuild();
  EXPECT_EQ(icon.menus.size(), 2u);
  EXPECT_EQ(icon.icons.size(), 1u);
  EXPECT_TRUE(log.contains("icon=unchanged menu=rebuilt"));

  // A change of interface language alone relabels the menu.
  sources.settings_value.app_language = "de_AT";
  tray.sync_tray();
  ASSERT_EQ(icon.menus.size(), 3u);
  EXPECT_EQ(icon.find("quit")->label, tray_strings_for("de").quit);
  EXPECT_EQ(icon.icons.size(), 1u);
}

TEST_F(TrayFixture, AnOlderRequestFinishingLastIsDropped) {
  testing::LogCapture log(2, 5);
  std::mutex m;
  std::condition_variable cv;
  bool first_building = false, release_first = false;
  int builds = 0;
  sources.on_build = [&] {
    std::unique_lock lock(m);
    // Only the first build waits. The second returns at once, and it can take m because the wait
    // releases it.
    if (++builds != 1) return;
    first_building = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release_first; });
  };
  std::thread older([&] { tray.sync_tray(); });  // request 1, idle
  {
    std::unique_lock lock(m);
    // Makes sure that request 1 has its number and is inside its build before request 2 starts.
    // Without this wait the two could be numbered the other way round.
    cv.wait(lock, [&] { return first_building; });
  }
  tray.set_tray_icon_state(TrayIconState::Transcribing);  // request 2
  {
    std::lock_guard lock(m);
    release_first = true;
  }
  cv.notify_all();
  // Request 1 finishes only now, after request 2 has stored its snapshot, and finds a newer number
  // than its own.
  older.join();
  EXPECT_TRUE(log.contains("tray sync: request 1 superseded by 2"));
  EXPECT_EQ(tray.state().latest_snapshot->icon_path, kIconTranscribing);
  main.run_pending();
  // A single image proves that the idle snapshot of request 1 was never applied, not even briefly.
  EXPECT_EQ(icon.icons, std::vector<Image>{image_for(kIconTranscribing)});
}

TEST_F(TrayFixture, FailuresAreLoggedAndRetriedByTheNextApply) {
  on_main = true;
  testing::LogCapture log(0, 5);
  missing_icons.insert(std::string(kIconRecording));
  tray.set_tray_icon_state(TrayIconState::Recording);
  EXPECT_TRUE(log.contains("Failed to load tray icon 'resources/tray_recording.png': No such file"));
  // The first message comes from the load during the request, this one from the apply that finds
  // no image for the path.
  EXPECT_TRUE(log.contains("Tray icon 'resources/tray_recording.png' is not loaded"));
  EXPECT_TRUE(icon.icons.empty());
  EXPECT_EQ(icon.menus.size(), 1u);  // the menu part still runs
  tray.sync_tray();
  // A failed load is not remembered: the same snapshot tries the file again, so the message
  // appears twice.
  EXPECT_EQ(log.count("Failed to load tray icon"), 2);

  icon.fail_menu = "menu refused";
  // The new language makes the menu differ from the applied one. Otherwise the apply would skip
  // the menu and never meet the failure.
  sources.settings_value.app_language = "fr";
  tray.sync_tray();
  EXPECT_TRUE(log.contains("Failed to set tray menu: menu refused"));
  icon.fail_menu.reset();
  icon.fail_tooltip = "no tooltip";
  missing_icons.clear();
  tray.sync_tray();  // the menu was not recorded: rebuilt now
  EXPECT_EQ(icon.menus.size(), 2u);
  EXPECT_EQ(icon.icons, std::vector<Image>{image_for(kIconRecording)});
  EXPECT_TRUE(log.contains("Failed to set tray tooltip: no tooltip"));
  tray.sync_tray();  // a failed tooltip still counts the menu as applied
  EXPECT_EQ(icon.menus.size(), 2u);
}

TEST_F(TrayFixture, VisibilityChangesOnTheMainThreadAndIsLogged) {
  testing::LogCapture log(0, 5);
  EXPECT_TRUE(tray.tray_shown());
  tray.set_tray_visible(false);  // from another thread: queued
  EXPECT_TRUE(icon.visible);
  // tray_shown reports what has been applied, not what was asked for, so it changes only together
  // with the icon.
  EXPECT_TRUE(tray.tray_shown());
  EXPECT_EQ(main.run_pending(), 1u);
  EXPECT_FALSE(icon.visible);
  EXPECT_FALSE(tray.tray_shown());
  on_main = true;
  tray.set_tray_visible(true);
  EXPECT_TRUE(icon.visible);
  EXPECT_TRUE(tray.tray_shown());
  EXPECT_TRUE(log.contains("Tray visibility set to: false"));
  EXPECT_TRUE(log.contains("Tray visibility set to: true"));

  icon.fail_visible = "no panel";
  tray.set_tray_visible(false);
  EXPECT_TRUE(log.contains("Failed to set tray visibility: no panel"));
  EXPECT_TRUE(tray.tray_shown());  // still on screen
  tray.set_tray_icon(nullptr);
  // Without an icon nothing is on screen, whatever the last visibility was.
  EXPECT_FALSE(tray.tray_shown());
}

TEST_F(TrayFixture, WithoutATrayIconRequestsOnlyCount) {
  tray.set_tray_icon(nullptr);
  tray.set_tray_icon_state(TrayIconState::Recording);
  tray.sync_tray();
  // Both requests take a number and the state is stored, but no snapshot is built and no apply is
  // queued.
  EXPECT_EQ(tray.state().generation, 2u);
  EXPECT_EQ(tray.icon_state(), TrayIconState::Recording);
  EXPECT_FALSE(tray.state().latest_snapshot);
  EXPECT_EQ(main.pending(), 0u);
}

TEST(TrayTook, LargestUnitWithoutTrailingZeros) {
  using namespace std::chrono_literals;
  // The unit is the largest one that gives at least 1: 1500us becomes 1.5ms, while 250us stays
  // below a millisecond and keeps its unit.
  EXPECT_EQ(format_took(1500us), "1.5ms");
  EXPECT_EQ(format_took(250us), "250\xC2\xB5s");
  EXPECT_EQ(format_took(2s), "2s");
  // The fraction keeps every nanosecond: 1000001ns is one millisecond and one millionth of it.
  EXPECT_EQ(format_took(1000001ns), "1.000001ms");
  EXPECT_EQ(format_took(0ns), "0ns");
  // A negative duration is shown as zero.
  EXPECT_EQ(format_took(-5ns), "0ns");
}

}  // namespace
}  // namespace vumo::tray
