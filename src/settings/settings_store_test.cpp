/*
 * Runs the settings store against a real file in a folder of its own per test. The usual path is
 * to put a raw JSON record into the store, load it through the settings object, then compare the
 * returned record with what the store holds afterwards. Both sides open the file through one
 * registry, so a test sees the write-back of a load before it reaches the disk. Automatic saves
 * wait for a manual timer, which makes the dirty flag a reliable sign that a load changed
 * something. Tests that need a new process state rebuild the fixture or the registry by hand.
 */
#include "settings/settings_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/store/fake_save_timer.h"
#include "settings/defaults.h"
#include "settings/migrations.h"
#include "settings/settings_json.h"
#include "tests/support/temp_dir.h"

namespace vumo::settings {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::json;

// Binary mode keeps the bytes as they are, since kept copies are compared with the original byte
// for byte. The extra parentheses stop the line from being read as a function declaration. A file
// that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The settings object holds references to the registry and the environment, so it is created after
// both and destroyed before them. SetUp and TearDown are also called from inside a test to start
// over with an empty folder.
class SettingsStoreTest : public ::testing::Test {
 protected:
  // The test's name is part of the folder, so tests in one process do not meet in the same file.
  // Clearing it first removes what an aborted run may have left.
  void SetUp() override {
    root_ = vumo::testing::process_test_dir("vumo-settings") /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    // With the manual timer factory an automatic save happens when a test fires it, not after some
    // real delay.
    store::StoreOptions options;
    options.timer_factory = timers_.factory();
    registry_ = std::make_unique<store::StoreRegistry>(options);
    env_.languages = {"en-US"};
    env_.ui_languages = {"en_US"};
    // Decides which languages the seeding may pick: its test expects "xx" and "qq", which are not
    // listed, to be dropped, and "no" and "iw" to come out as the listed "nb" and "he".
    env_.catalog_languages = {"en", "de", "fr", "es", "it", "pt", "zh", "yue", "ja", "nb", "he"};
    settings_ = std::make_unique<SettingsStore>(*registry_, [this] { return path(); }, env_);
  }
  // The settings object goes before the registry it refers to, and the folder goes last.
  void TearDown() override {
    settings_.reset();
    registry_.reset();
    fs::remove_all(root_);
  }

  std::expected<fs::path, std::string> path() { return root_ / "data" / "settings_store.json"; }
  // Goes through the registry the settings object uses, so `dirty()` and `get()` show what a load
  // left in memory. The open is expected to succeed.
  std::shared_ptr<store::Store> store() { return *registry_->open(*path()); }
  void put(J stored) {
    // Saving at once leaves the store clean, so a dirty store after the next load comes from that
    // load. The assertion ends this helper, not the test that called it.
    store()->set("settings", std::move(stored));
    ASSERT_TRUE(store()->save().has_value());
  }
  // The stored record after a load, as JSON.
  J stored() { return store()->get("settings").value_or(J()); }
  // A complete current record, as stored.
  J current_record() {
    AppSettings s = get_default_settings(env_);
    // The seeding test has to empty this list again. A filled one keeps the other tests from
    // depending on which system languages are set.
    s.spoken_languages = {"en"};
    return settings_to_json_value(s);
  }
  // Loads with the standard error captured; returns the record.
  AppSettings load(std::string* log = nullptr) {
    ::testing::internal::CaptureStderr();
    // gtest allows one capture of the error stream at a time, so `load` must not be called while a
    // test is capturing by itself.
    AppSettings s = settings_->get_settings();
    std::string err = ::testing::internal::GetCapturedStderr();
    if (log) *log = err;
    return s;
  }

  fs::path root_;
  store::ManualTimers timers_;
  std::unique_ptr<store::StoreRegistry> registry_;
  // Held by reference in the settings object: a test changes the language lists here and the next
  // load uses them.
  FixedSettingsEnvironment env_;
  std::unique_ptr<SettingsStore> settings_;
};

// Moves on by one character after a hit, so overlapping hits count too: "aa" occurs twice in
// "aaa".
int count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// With no file at all the load returns the defaults without logging, and the record is in the
// store before it is on disk.
TEST_F(SettingsStoreTest, FirstRunStoresTheFreshRecord) {
  std::string log;
  AppSettings s = load(&log);
  EXPECT_EQ(s, get_default_settings(env_));
  EXPECT_EQ(log, "");
  EXPECT_EQ(stored(), settings_to_json_value(s));
  EXPECT_EQ(settings_->unreadable_file_kept(), std::nullopt);

  // The automatic save writes all 67 keys, in byte order, into a private file.
  ASSERT_TRUE(timers_.timers->back()->fire());
  J file = J::parse(read_file(*path()));
  ASSERT_EQ(file["settings"].size(), 67u);
  // The empty string sorts before any key, so the first comparison holds. The strict comparison
  // also rules out a repeated key.
  std::string previous;
  for (auto it = file["settings"].begin(); it != file["settings"].end(); ++it) {
    EXPECT_LT(previous, it.key());
    previous = it.key();
  }
  // A parsed object sorts its own keys, so the order in the file itself is checked on the raw
  // text, with the first and the last key in byte order.
  const std::string text = read_file(*path());
  EXPECT_LT(text.find("\"airpods_mode\""), text.find("\"word_correction_threshold\""));
}

// A write-back here would mean that a plain read changes the file although nothing needed repair.
TEST_F(SettingsStoreTest, CurrentRecordIsNotWrittenBack) {
  put(current_record());
  AppSettings s = load();
  EXPECT_FALSE(store()->dirty());
  EXPECT_EQ(settings_to_json_value(s), current_record());
}

// One record with three kinds of entry: a value of the wrong type, a valid value that must
// survive, and a key no setting has.
TEST_F(SettingsStoreTest, InvalidValueIsSalvaged) {
  J record = current_record();
  record["theme"] = 5;
  record["selected_model"] = "whisper-small";
  record["unknown_key"] = {{"x", 1}};
  put(record);
  std::string log;
  AppSettings s = load(&log);
  EXPECT_EQ(count(log, "Failed to parse stored settings (invalid type: integer `5`, expected string or map); "
                       "salvaging valid fields"),
            1)
      << log;
  // The shorter text matches the message for any field. One hit here and one for the theme below
  // show that nothing else was dropped, and that the unknown key went without a message.
  EXPECT_EQ(count(log, "Dropping invalid settings field"), 1) << log;
  EXPECT_EQ(count(log, "Dropping invalid settings field 'theme', keeping its default"), 1) << log;
  EXPECT_EQ(s.theme, Theme::System);
  EXPECT_EQ(s.selected_model, "whisper-small");
  EXPECT_EQ(s.spoken_languages, std::vector<std::string>{"en"});
  EXPECT_TRUE(store()->dirty());
  // The repaired record is written whole from the settings, so the theme appears with its default
  // and the unknown key is gone.
  EXPECT_EQ(stored()["theme"], "system");
  EXPECT_FALSE(stored().contains("unknown_key"));
}

// A bare string has no fields to salvage, so the load reports the parse error first and then the
// fallback, in that order.
TEST_F(SettingsStoreTest, NonObjectFallsBackToDefaults) {
  put("not settings");
  std::string log;
  AppSettings s = load(&log);
  auto parse = log.find("Failed to parse stored settings (invalid type: string \"not settings\", expected struct "
                        "AppSettings); salvaging valid fields");
  auto fallback = log.find("Stored settings are not a JSON object; falling back to defaults");
  ASSERT_NE(parse, std::string::npos) << log;
  ASSERT_NE(fallback, std::string::npos) << log;
  EXPECT_LT(parse, fallback);
  AppSettings expected = get_default_settings(env_);
  // An unreadable record is not treated as a first run. The migrations find none of their keys, so
  // these three settings get what an existing record without them gets, such as the empty marker
  // in the migration test.
  expected.whats_new_last_seen_version = "";
  expected.chinese_script = ChineseScript::AsTranscribed;
  expected.overlay_style = OverlayStyle::Live;
  EXPECT_EQ(s, expected);
  EXPECT_TRUE(stored().is_object());
}

// A record that does not read whole is never repaired silently: the file as
// it was is kept beside it, the report names what fell back to its default
// (nothing by name when the record as a whole could not be read), and the
// keys that fell back are remembered until they are set again, so that no
// default standing in for a lost value can delete anything.
TEST_F(SettingsStoreTest, ARepairKeepsACopyAndRemembersWhatFellBack) {
  J record = current_record();
  // Not the default, so a theme that was kept can be told from one that fell back.
  record["theme"] = "dark";
  struct Case {
    const char* name;
    J stored;
    std::vector<std::string> named;  // in the report
    bool theme_kept;
  };
  J unreadable_limit = record;
  // The right digits in the wrong type: one unreadable value must cost one setting only.
  unreadable_limit["history_limit"] = "20";
  // The array form: values in declaration order, here up to the limit; every
  // later setting was never in the file.
  const auto limit_at = std::find(kSettingsKeys.begin(), kSettingsKeys.end(), "history_limit");
  J short_array = J::array();
  for (auto key = kSettingsKeys.begin(); key != limit_at; ++key) short_array.push_back(record[std::string(*key)]);
  // The limit stands at index 28 of 67, so the array holds 28 values and 39 keys are expected
  // here, in declaration order.
  const std::vector<std::string> past_the_array(limit_at, kSettingsKeys.end());
  // Worked out from the key list so that the case follows a change of order. At present the theme
  // is at index 44, past the limit, and falls back.
  const bool theme_in_array =
      std::find(kSettingsKeys.begin(), limit_at, "theme") != limit_at;
  // No names means that the record as a whole was unreadable. All four cases lose the limit, which
  // the checks below rely on.
  const Case cases[] = {
      {"an old record wrapped in a list", J::array({record}), {}, false},
      {"a limit stored as text", unreadable_limit, {"history_limit"}, true},
      {"an empty array", J::array(), {}, false},
      {"an array that stops before the limit", short_array, past_the_array, theme_in_array},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings object remembers the first repair it made, so each case needs a new one.
    // Rebuilding also clears the copies kept by the case before.
    TearDown();
    SetUp();
    put(c.stored);
    // Read before the load, because the kept copy must equal the file as it was then.
    const std::string before = read_file(*path());
    AppSettings s = load();
    EXPECT_EQ(s.theme == Theme::Dark, c.theme_kept);
    EXPECT_EQ(s.history_limit, get_default_settings(env_).history_limit);
    auto report = settings_->repair_report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->fallen_back, c.named);
    ASSERT_TRUE(report->kept);
    EXPECT_EQ(report->kept->parent_path(), path()->parent_path());
    EXPECT_EQ(read_file(*report->kept), before);
    EXPECT_TRUE(settings_->fallback_keys().contains("history_limit"));
    // A second load reads the repaired record: no second copy, the same report.
    load();
    EXPECT_EQ(settings_->repair_report()->kept, report->kept);
    // The user sets the limit: it no longer counts as a fallback, also after a restart.
    ASSERT_TRUE(settings_->update_settings([](AppSettings& a) { a.history_limit = 20; }));
    // Setting the value does not end the fallback by itself; this call takes the key out of the
    // remembered set.
    ASSERT_TRUE(settings_->clear_fallback("history_limit"));
    EXPECT_FALSE(settings_->fallback_keys().contains("history_limit"));
    // Acts as a restart: a new registry has to read the file again, so the checks below see what
    // reached the disk. The settings object must go before the registry it refers to.
    settings_.reset();
    registry_ = std::make_unique<store::StoreRegistry>(store::StoreOptions{.timer_factory = timers_.factory()});
    settings_ = std::make_unique<SettingsStore>(*registry_, [this] { return path(); }, env_);
    EXPECT_EQ(settings_->get_settings().history_limit, 20u);
    EXPECT_FALSE(settings_->fallback_keys().contains("history_limit"));
    // The report belongs to the settings object that made the repair, and the repaired record
    // gives the new one nothing to report.
    EXPECT_FALSE(settings_->repair_report());
  }
  // A record that reads is not reported.
  TearDown();
  SetUp();
  put(record);
  load();
  EXPECT_FALSE(settings_->repair_report());
  EXPECT_TRUE(settings_->fallback_keys().empty());
}

// A record may also be an array of values without names. It is read by position and stored again
// as an object.
TEST_F(SettingsStoreTest, ArrayFormIsUsedAndRewrittenAsObject) {
  J positional = J::array();
  J record = current_record();
  record["theme"] = "dark";
  // Expected as live below: without key names the migration takes the record for one that has no
  // overlay style and sets it anew.
  record["overlay_style"] = "minimal";
  // The position alone says which setting a value belongs to, so the array must follow
  // `kSettingsKeys` exactly.
  for (auto key : kSettingsKeys) positional.push_back(record[std::string(key)]);
  put(positional);
  AppSettings s = load();
  EXPECT_EQ(s.theme, Theme::Dark);
  EXPECT_EQ(s.overlay_style, OverlayStyle::Live);  // migrations see no keys
  EXPECT_EQ(s.whats_new_last_seen_version, "");
  EXPECT_TRUE(stored().is_object());
}

TEST_F(SettingsStoreTest, DefaultBindingsAreMergedIn) {
  J record = current_record();
  record.erase("bindings");
  put(record);
  EXPECT_EQ(load().bindings, default_bindings());
  EXPECT_TRUE(store()->dirty());

  record = current_record();
  // Only one binding is stored, with a key of the user's own. The merge must add the two missing
  // ones, three in all, and leave this one as it is.
  record["bindings"] = {{"cancel", {{"id", "cancel"}, {"name", "Mine"}, {"description", ""},
                                    {"default_binding", "escape"}, {"current_binding", "f12"}}}};
  put(record);
  AppSettings s = load();
  ASSERT_EQ(s.bindings.size(), 3u);
  EXPECT_EQ(s.bindings.at("cancel").current_binding, "f12");
  EXPECT_EQ(s.bindings.at("transcribe"), default_bindings().at("transcribe"));
}

TEST_F(SettingsStoreTest, ProviderUpkeepWritesBack) {
  J record = current_record();
  // Relies on the provider at index 3 being a built-in one with the Anthropic format. The load
  // must put the format right and store it.
  record["post_process_providers"][3]["api_format"] = "openai";
  put(record);
  AppSettings s = load();
  EXPECT_EQ(s.post_process_providers[3].api_format, PostProcessApiFormat::Anthropic);
  EXPECT_EQ(stored()["post_process_providers"][3]["api_format"], "anthropic");
}

// A test case changes a complete current record, so it differs from one in nothing but the keys it
// names. `expected` lists only the members the case is about.
struct MigrationCase {
  const char* name;
  J changes;                      // merged into a complete current record
  std::vector<const char*> removed;  // keys taken out of it
  J expected;                     // members of the loaded record's store form
};

TEST_F(SettingsStoreTest, Migrations) {
  // The first two cases differ in the version alone: without one, "cpu" becomes "auto", while
  // version 1 keeps "cpu". Both lose the device position 3, a number where later records hold an
  // id as text.
  const MigrationCase cases[] = {
      {"old version with a device position", {{"transcribe_gpu_device", 3}, {"transcribe_accelerator", "cpu"}},
       {"settings_schema_version"},
       {{"transcribe_accelerator", "auto"}, {"transcribe_gpu_device", nullptr}, {"settings_schema_version", 2}}},
      {"version 1 with a device position",
       {{"transcribe_gpu_device", 3}, {"transcribe_accelerator", "cpu"}, {"settings_schema_version", 1}}, {},
       {{"transcribe_accelerator", "cpu"}, {"transcribe_gpu_device", nullptr}, {"settings_schema_version", 2}}},
      {"version 1 gpu", {{"transcribe_gpu_device", "vk:1"}, {"transcribe_accelerator", "gpu"}, {"settings_schema_version", 1}},
       {}, {{"transcribe_accelerator", "auto"}, {"transcribe_gpu_device", nullptr}}},
      {"version 2 gpu without device", {{"transcribe_accelerator", "gpu"}, {"transcribe_gpu_device", nullptr}}, {},
       {{"transcribe_accelerator", "auto"}}},
      {"version 2 gpu with device", {{"transcribe_accelerator", "gpu"}, {"transcribe_gpu_device", "vk:1"}}, {},
       {{"transcribe_accelerator", "gpu"}, {"transcribe_gpu_device", "vk:1"}}},
      {"push to talk true", {{"push_to_talk", true}}, {"shortcut_activation"}, {{"shortcut_activation", "push_to_talk"}}},
      {"push to talk false", {{"push_to_talk", false}}, {"shortcut_activation"}, {{"shortcut_activation", "toggle"}}},
      {"push to talk string", {{"push_to_talk", "yes"}}, {"shortcut_activation"},
       {{"shortcut_activation", "hold_or_toggle"}}},
      {"zh-Hant without script", {{"selected_language", "zh-Hant"}}, {"chinese_script"},
       {{"chinese_script", "traditional_tw"}, {"selected_language", "zh"}}},
      {"zh-Hans without script", {{"selected_language", "zh-Hans"}}, {"chinese_script"},
       {{"chinese_script", "simplified"}, {"selected_language", "zh"}}},
      {"lower-case zh-hans without script", {{"selected_language", "zh-hans"}}, {"chinese_script"},
       {{"chinese_script", "as_transcribed"}, {"selected_language", "zh-hans"}}},
      {"legacy traditional with yue", {{"chinese_script", "traditional"}, {"spoken_languages", {"en", "yue"}}}, {},
       {{"chinese_script", "traditional_hk"}}},
      {"overlay none", {{"overlay_position", "none"}}, {"overlay_style"},
       {{"overlay_style", "none"}, {"overlay_position", "bottom"}}},
      {"overlay top", {{"overlay_position", "top"}}, {"overlay_style"},
       {{"overlay_style", "live"}, {"overlay_position", "top"}}},
      {"onboarding from the selected model", {{"selected_model", "whisper-small"}}, {"onboarding_completed"},
       {{"onboarding_completed", true}}},
      {"no onboarding without a model", {{"selected_model", ""}}, {"onboarding_completed"},
       {{"onboarding_completed", false}}},
      {"what's new marker", J::object(), {"whats_new_last_seen_version"}, {{"whats_new_last_seen_version", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    J record = current_record();
    record.update(c.changes);
    // Erased after the merge, so a key named in both places ends up missing.
    for (auto key : c.removed) record.erase(key);
    // One store serves all cases. Replacing and saving the record clears the dirty flag left by
    // the case before.
    put(record);
    AppSettings s = load();
    J loaded = settings_to_json_value(s);
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it) EXPECT_EQ(loaded[it.key()], it.value()) << it.key();
    // These two have nothing to migrate: a GPU with a device is already valid, and "yes" is not a
    // boolean, so the default activation stands without being stored. That record still lacks the
    // key, which is why the comparison below skips it.
    const bool unchanged = std::string(c.name) == "version 2 gpu with device" ||
                           std::string(c.name) == "push to talk string";
    EXPECT_EQ(store()->dirty(), !unchanged) << "a migrated record, and only that, is written back";
    if (!unchanged) {
      EXPECT_EQ(stored(), loaded);
    }
  }
}

TEST_F(SettingsStoreTest, LegacyTraditionalFollowsTheSystemLanguages) {
  using S = ChineseScript;
  // "en-US" with "zh-HK" gives the Hong Kong form, "zh-CN" with "zh-TW" the Taiwan form, and a
  // list without Chinese also the Taiwan form.
  struct Case { std::vector<std::string> langs; S script; };
  const Case cases[] = {{{"en-US", "zh-HK"}, S::TraditionalHk}, {{"zh-CN", "zh-TW"}, S::TraditionalTw},
                        {{"en-US"}, S::TraditionalTw}};
  for (const auto& c : cases) {
    env_.languages = c.langs;
    J record = current_record();
    record["chinese_script"] = "traditional";
    // English alone, so the system languages decide; "yue" in this list would give the Hong Kong
    // form by itself.
    record["spoken_languages"] = {"en"};
    put(record);
    EXPECT_EQ(load().chinese_script, c.script) << c.langs[0];
  }
}

TEST_F(SettingsStoreTest, SpokenLanguagesAreSeededAfterOnboarding) {
  struct Case {
    const char* name;
    std::string selected;
    std::string app;
    std::vector<std::string> system;
    std::optional<std::string> stored_script;
    std::vector<std::string> expected;
  };
  // In the first case "auto" names no language; "de", "fr" and "es" fill three places, the second
  // "de" is skipped, "it" no longer fits, and "en" is added at the end. A selected language comes
  // first, and a stored Chinese script puts "zh" ahead of the app language.
  const Case cases[] = {
      {"three then en", "auto", "de", {"fr-FR", "de-DE", "es-ES", "it-IT"}, std::nullopt, {"de", "fr", "es", "en"}},
      {"nothing covered", "auto", "xx", {"qq-QQ"}, std::nullopt, {"en"}},
      {"selected first", "pt_BR", "en", {"de-DE"}, std::nullopt, {"pt", "en", "de"}},
      {"chinese hint", "auto", "en-US", {"fr-FR"}, std::string("traditional_tw"), {"zh", "en", "fr"}},
      {"no hint for as transcribed", "auto", "en-US", {"fr-FR"}, std::string("as_transcribed"), {"en", "fr"}},
      {"legacy aliases", "no", "iw", {}, std::nullopt, {"nb", "he", "en"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.languages = c.system;
    J record = current_record();
    // Seeding needs both an onboarded record and an empty list; the last check of this test leaves
    // the record not onboarded and expects no languages.
    record["onboarding_completed"] = true;
    record["spoken_languages"] = J::array();
    record["selected_language"] = c.selected;
    record["app_language"] = c.app;
    if (c.stored_script) record["chinese_script"] = *c.stored_script;
    put(record);
    EXPECT_EQ(load().spoken_languages, c.expected);
  }

  // Not onboarded: nothing seeded.
  J record = current_record();
  record["spoken_languages"] = J::array();
  put(record);
  EXPECT_TRUE(load().spoken_languages.empty());
}

TEST_F(SettingsStoreTest, ConcurrentUpdatesOfDifferentKeysBothSurvive) {
  (void)load();
  // Each thread counts its own setting up, so the end must be 50 and 1050. If load and write were
  // not under one lock, a thread could write back an older value of the other's setting.
  constexpr int kRounds = 50;
  std::thread a([&] {
    for (int i = 1; i <= kRounds; ++i)
      ASSERT_TRUE(settings_->update_settings([i](AppSettings& s) { s.history_limit = static_cast<unsigned>(i); }));
  });
  std::thread b([&] {
    for (int i = 1; i <= kRounds; ++i)
      ASSERT_TRUE(settings_->update_settings([i](AppSettings& s) { s.paste_delay_ms = static_cast<unsigned>(1000 + i); }));
  });
  a.join();
  b.join();
  AppSettings s = settings_->get_settings();
  EXPECT_EQ(s.history_limit, static_cast<std::uint64_t>(kRounds));
  EXPECT_EQ(s.paste_delay_ms, static_cast<std::uint64_t>(1000 + kRounds));
  // Written to disk before update_settings returned.
  EXPECT_EQ(J::parse(read_file(*path()))["settings"]["paste_delay_ms"], 1000 + kRounds);
}

TEST_F(SettingsStoreTest, WritesReachTheDiskOrReportTheirFailure) {
  AppSettings s = load();
  s.theme = Theme::Dark;
  ASSERT_TRUE(settings_->write_settings(s).has_value());
  // No timer was fired, so the file can only have been written by the call itself.
  EXPECT_EQ(J::parse(read_file(*path()))["settings"]["theme"], "dark");

  fs::remove_all(root_ / "data");
  // A plain file in place of the folder makes the write fail without depending on access rights.
  // The temporary stream closes at the end of the statement.
  std::ofstream(root_ / "data") << "a file where the folder should be";
  auto written = settings_->update_settings([](AppSettings& s) { s.theme = Theme::Light; });
  ASSERT_FALSE(written.has_value());
  EXPECT_FALSE(written.error().empty());
  EXPECT_FALSE(settings_->write_settings(s).has_value());
}

TEST_F(SettingsStoreTest, UnreadableStoreFileIsKeptBeforeDefaultsReplaceIt) {
  fs::create_directories(root_ / "data");
  // Broken off in the middle of the object. It is written before the first call, because the store
  // reads the file when it is opened.
  std::ofstream(*path()) << "{\"settings\": {\"theme\": ";
  ::testing::internal::CaptureStderr();
  AppSettings s = settings_->get_settings();
  ::testing::internal::GetCapturedStderr();
  // Exactly the fresh-install record, unlike a readable file whose record is not an object.
  EXPECT_EQ(s, get_default_settings(env_));
  std::vector<fs::path> kept;
  // Found by extension, since the name also contains the time.
  for (const auto& entry : fs::directory_iterator(root_ / "data"))
    if (entry.path().extension() == ".corrupt") kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), "{\"settings\": {\"theme\": ");
  // Start-up names the kept copy to the user.
  EXPECT_EQ(settings_->unreadable_file_kept(), std::optional(kept[0]));
}

TEST_F(SettingsStoreTest, LoadedSettingsAreLoggedOnlyWhenDebugIsAdmitted) {
  (void)load();
  ::testing::internal::CaptureStderr();
  AppSettings s = settings_->load_and_log_settings();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(s, get_default_settings(env_));
  // Before logging is configured only info and above pass.
  EXPECT_EQ(err.find("Loaded settings: "), std::string::npos) << err;
}

TEST_F(SettingsStoreTest, StoreThatCannotBeOpenedIsAnErrorForTheCaller) {
  // A second settings object on the same registry whose path can never be worked out.
  SettingsStore broken(*registry_, [] { return std::expected<fs::path, std::string>(std::unexpected("no home")); },
                       env_);
  const auto opened = broken.open();
  ASSERT_FALSE(opened);
  // `open` passes the resolver's text on as it is; the updates and the log put "Failed to
  // initialize store: " before it.
  EXPECT_EQ(opened.error(), "no home");
  const auto updated = broken.update_settings([](AppSettings& s) { s.theme = Theme::Dark; });
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), "Failed to initialize store: no home");
  ASSERT_FALSE(broken.write_settings(get_default_settings(env_)));
  // A reader still gets a complete record: the fresh-install one.
  ::testing::internal::CaptureStderr();
  const AppSettings s = broken.get_settings();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(s, get_default_settings(env_));
  EXPECT_NE(err.find("Failed to initialize store: no home"), std::string::npos) << err;
}

TEST_F(SettingsStoreTest, TheStorePathIsWorkedOutOnceWhenOpened) {
  // Declared before the settings object, whose resolver counts in it by reference.
  int resolved = 0;
  SettingsStore counted(*registry_, [&]() -> std::expected<fs::path, std::string> {
    ++resolved;
    return path();
  }, env_);
  ASSERT_TRUE(counted.open());
  (void)counted.get_settings();
  ASSERT_TRUE(counted.update_settings([](AppSettings& s) { s.theme = Theme::Dark; }));
  // Opening, reading and updating share one resolved path, so a later change of the answer could
  // not split them over two files.
  EXPECT_EQ(resolved, 1);
  EXPECT_EQ(counted.get_settings().theme, Theme::Dark);
}

}  // namespace
}  // namespace vumo::settings
