/*
 * Checks the built-in capability table through its public calls: who may invoke which command,
 * which paths the file commands reach, which links open, and how the glob patterns behind those
 * scopes match. The decision tests walk tables of keys, each with the expected answer for the main
 * window and for the overlay. The folder tests need a real tree on disk, because the scope
 * resolves symbolic links and dots before matching, so a fixture builds one and passes a resolver
 * that points at it.
 */
#include "app_context/capabilities.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vumo::app_context {
namespace {

namespace fs = std::filesystem;

// One row of the decision tables. The key is a bare application command name in the first test and
// a full "plugin:" key in the second; the two flags say whether each window's call is granted.
struct Case {
  std::string_view key;
  bool main;
  bool overlay;
};

TEST(AccessDecision, TheOverlayCallsOnlyTheApplicationCommandsItsPageSends) {
  const CapabilityTable& table = capability_table();
  const Case cases[] = {
      {"cancel_operation", true, true},
      {"dismiss_overlay_notice", true, true},
      {"get_appearance_settings", true, true},
      // The whole settings record holds the API keys.
      {"get_app_settings", true, false},
      {"get_default_settings", true, false},
      {"change_post_process_api_key_setting", true, false},
      {"change_binding", true, false},
      {"delete_history_entry", true, false},
      {"get_audio_file_path", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The decision carries no value, so has_value() alone means "allowed".
    EXPECT_EQ(table.check_command(c.key, kMainWindow).has_value(), c.main);
    auto overlay = table.check_command(c.key, kOverlayWindow);
    EXPECT_EQ(overlay.has_value(), c.overlay);
    // The error text exists only for a refused call; reading it from a granted one would be
    // undefined behaviour.
    if (!overlay) {
      EXPECT_EQ(overlay.error(), "Command " + std::string(c.key) + " not allowed by ACL");
    }
    // A window of any other label calls nothing.
    EXPECT_FALSE(table.check_command(c.key, "main2").has_value());
    // The empty label shows that a call without a window name gets nothing, even for commands both
    // windows may use.
    EXPECT_FALSE(table.check_command(c.key, "").has_value());
  }
}

// Every row is asked twice, once per window, with a local page, so the window label alone makes
// the difference. The malformed rows pin exact key matching: a trailing space after "check" or a
// lost "plugin:" prefix turns a key the main window holds into a refusal.
TEST(AccessDecision, DecidesPerWindow) {
  const Case cases[] = {
      // What the pages call.
      {"plugin:event|listen", true, true},
      {"plugin:event|unlisten", true, true},
      {"plugin:os|locale", true, true},
      {"plugin:event|emit", true, false},
      {"plugin:event|emit_to", true, false},
      {"plugin:app|version", true, false},
      {"plugin:dialog|open", true, false},
      {"plugin:fs|read_file", true, false},
      {"plugin:opener|open_url", true, false},
      {"plugin:process|restart", true, false},
      {"plugin:resources|close", true, false},
      {"plugin:macos-permissions|check_microphone_permission", true, false},
      // The update flow and start at login belong to the main window.
      {"plugin:updater|check", true, false},
      {"plugin:updater|download_and_install", true, false},
      {"plugin:autostart|enable", true, false},
      {"plugin:autostart|is_enabled", true, false},
      // The native side moves, shows and focuses windows; no page does.
      {"plugin:window|set_focus", false, false},
      {"plugin:window|show", false, false},
      {"plugin:window|set_theme", false, false},
      {"plugin:webview|create_webview", false, false},
      {"plugin:window|internal_toggle_maximize", true, false},
      {"plugin:window|theme", true, false},
      // Shortcuts: single registrations only.
      {"plugin:global-shortcut|register", true, false},
      {"plugin:global-shortcut|register_all", false, false},
      // Files: reading only.
      {"plugin:fs|write_file", false, false},
      {"plugin:fs|mkdir", false, false},
      {"plugin:fs|remove", false, false},
      // Plugins with no grant at all, and other os queries.
      {"plugin:clipboard-manager|read_text", false, false},
      {"plugin:log|log", false, false},
      {"plugin:os|platform", false, false},
      // Malformed or unknown keys.
      {"plugin:updater|check ", false, false},
      {"updater|check", false, false},
      {"", false, false},
  };
  const CapabilityTable& table = capability_table();
  for (const Case& c : cases) {
    EXPECT_EQ(table.check(c.key, kMainWindow, PageOrigin::Local).has_value(), c.main) << c.key;
    EXPECT_EQ(table.check(c.key, kOverlayWindow, PageOrigin::Local).has_value(), c.overlay)
        << c.key;
  }
}

TEST(AccessDecision, RefusalsNameTheCommand) {
  const CapabilityTable& table = capability_table();
  auto refused = table.check("plugin:autostart|enable", kOverlayWindow, PageOrigin::Local);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Command plugin:autostart|enable not allowed by ACL");
}

// Walks the table itself instead of a fixed list, so a newly added grant is covered at once. A
// window pattern wide enough to match "main2" or "settings" fails here. The last check keeps the
// right label and changes only the origin, so a remote page must be refused even inside the main
// window.
TEST(AccessDecision, OtherWindowsAndForeignPagesMatchNoGrant) {
  const CapabilityTable& table = capability_table();
  for (const auto& [key, grants] : table.grants()) {
    EXPECT_FALSE(table.check(key, "settings", PageOrigin::Local).has_value()) << key;
    EXPECT_FALSE(table.check(key, "main2", PageOrigin::Local).has_value()) << key;
    EXPECT_FALSE(table.check(key, kMainWindow, PageOrigin::Remote).has_value()) << key;
  }
}

// The first number counts distinct keys, the second the grants spread over them. The total exceeds
// the keys by 21, as a key may hold several grants; the three keys looked up below account for 4
// of those (1 + 2 + 1). Adding or dropping a key or a grant means updating these figures.
TEST(AccessDecision, TableHoldsEveryGrantOfTheMainWindow) {
  const CapabilityTable& table = capability_table();
  EXPECT_EQ(table.grants().size(), 153u);
  EXPECT_EQ(table.grant_count(), 174u);
  EXPECT_EQ(table.grants().at("plugin:fs|read_file").size(), 2u);
  EXPECT_EQ(table.grants().at("plugin:autostart|enable").size(), 3u);
  EXPECT_EQ(table.grants().at("plugin:updater|check").size(), 2u);
  EXPECT_EQ(command_key("dialog", "open"), "plugin:dialog|open");
}

// Builds a small data folder with two recordings and a settings file, plus a Documents folder
// outside it, so that both allowed and refused paths exist on disk. A refusal then comes from the
// scope and not from a missing file.
class FsScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own name is part of the path, which keeps the tests of this fixture apart when
    // they run in parallel processes.
    root_ = fs::temp_directory_path() /
            ("vumo-scope-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted earlier run may have left, since an old link in the tree would make
    // creating it again fail.
    fs::remove_all(root_);
    app_data_ = root_ / "data" / "com.vumo.dictation";
    fs::create_directories(app_data_ / "recordings" / "old");
    fs::create_directories(root_ / "Documents");
    for (const fs::path& p : {app_data_ / "recordings" / "vumo-1.wav",
                              app_data_ / "recordings" / "old" / "vumo-0.wav",
                              app_data_ / "settings_store.json", root_ / "Documents" / "a.txt"}) {
      std::ofstream(p) << "x";
    }
    // Answers for the data folder only; the resource folder stays unresolved. It captures the
    // fixture, so it must not outlive the test.
    dirs_ = [this](BaseDirectory base) -> std::optional<fs::path> {
      if (base == BaseDirectory::AppData) return app_data_;
      return std::nullopt;
    };
  }
  void TearDown() override { fs::remove_all(root_); }

  bool allows(const fs::path& p) const { return capability_table().fs_allows(p, dirs_); }

  fs::path root_;
  fs::path app_data_;
  DirectoryResolver dirs_;
};

TEST_F(FsScopeTest, ReachesOnlyTheRecordings) {
  EXPECT_TRUE(allows(app_data_ / "recordings" / "vumo-1.wav"));
  EXPECT_TRUE(allows(app_data_ / "recordings" / "old" / "vumo-0.wav"));
  // The file does not exist, so resolving the path must cope with a missing last part.
  EXPECT_TRUE(allows(app_data_ / "recordings" / "not-yet-written.wav"));
  // The folder itself is refused: the scope covers what lies below it, not the folder as a target.
  EXPECT_FALSE(allows(app_data_ / "recordings"));
  EXPECT_FALSE(allows(app_data_ / "settings_store.json"));
  EXPECT_FALSE(allows(app_data_));
  EXPECT_FALSE(allows(root_ / "Documents" / "a.txt"));
  // A relative path is refused even though its text looks like a recording.
  EXPECT_FALSE(allows("recordings/vumo-1.wav"));
  EXPECT_FALSE(allows(""));
}

TEST_F(FsScopeTest, DotDotAndLinksCannotLeaveTheFolder) {
  EXPECT_FALSE(allows(app_data_ / "recordings" / ".." / "settings_store.json"));
  // The four ".." steps climb from "old" to recordings, com.vumo.dictation, data and then the
  // root, so the path ends at the Documents file that really exists.
  EXPECT_FALSE(allows(app_data_ / "recordings" / "old" / ".." / ".." / ".." / ".." / "Documents" /
                      "a.txt"));
  // Both links have names inside the recordings folder and targets outside it. Matching the text
  // alone would allow them; only the resolved target gives them away.
  fs::create_symlink(root_ / "Documents" / "a.txt", app_data_ / "recordings" / "link.wav");
  fs::create_directory_symlink(root_ / "Documents", app_data_ / "recordings" / "docs");
  EXPECT_FALSE(allows(app_data_ / "recordings" / "link.wav"));
  EXPECT_FALSE(allows(app_data_ / "recordings" / "docs" / "a.txt"));
  // Dots are resolved, not banned: a path that stays inside the folder still passes.
  EXPECT_TRUE(allows(app_data_ / "recordings" / "." / "vumo-1.wav"));
}

TEST_F(FsScopeTest, DenyEntriesWinOverAllowEntries) {
  // The allow pattern crosses folders and the deny pattern does not. So "settings_store.json"
  // matches both and is denied, while "recordings/x.json" escapes "*.json" because "*" stops at
  // the slash.
  const PathScope scope{.allow = {{BaseDirectory::AppData, "**"}},
                        .deny = {{BaseDirectory::AppData, "*.json"}}};
  EXPECT_TRUE(path_scope_allows(scope, app_data_ / "recordings" / "vumo-1.wav", dirs_));
  EXPECT_FALSE(path_scope_allows(scope, app_data_ / "settings_store.json", dirs_));
  EXPECT_TRUE(path_scope_allows(scope, app_data_ / "recordings" / "x.json", dirs_));
}

// The path is one the first folder test allows, so the refusal here comes only from the resolver
// having no answer.
TEST_F(FsScopeTest, NothingIsAllowedWithoutADataDirectory) {
  DirectoryResolver none = [](BaseDirectory) { return std::optional<fs::path>{}; };
  EXPECT_FALSE(capability_table().fs_allows(app_data_ / "recordings" / "vumo-1.wav", none));
}

// The scheme must be followed by "//" for web links, so "https:example.com" fails. A space or a
// line break refuses a link whose beginning would otherwise pass.
TEST(OpenerScope, OpensOnlyWebMailAndPhoneLinks) {
  const struct {
    std::string_view url;
    bool allowed;
  } cases[] = {
      {"https://example.com/help?x=1", true},
      {"http://example.com", true},
      {"mailto:support@example.com", true},
      {"tel:+15551234", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"https:example.com", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capability_table().opener_allows(c.url), c.allowed) << c.url;
  }
}

TEST(Glob, StarsStopAtSeparatorsOnlyWhereAsked) {
  EXPECT_TRUE(glob_match("a/*", "a/b", true));
  EXPECT_FALSE(glob_match("a/*", "a/b/c", true));
  EXPECT_TRUE(glob_match("a/**", "a/b/c", true));
  EXPECT_TRUE(glob_match("a/**/*.wav", "a/b/c.wav", true));
  EXPECT_TRUE(glob_match("https://*", "https://x/y/z", false));
  EXPECT_TRUE(glob_match("v?.wav", "v1.wav", true));
  EXPECT_FALSE(glob_match("v?.wav", "v/.wav", true));
  EXPECT_FALSE(glob_match("main", "main_window", false));
}

}  // namespace
}  // namespace vumo::app_context
