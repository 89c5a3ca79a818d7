/*
 * Runs autostart against a fresh folder and reads back the entry file it writes. The first test
 * follows one entry from absent through written twice to removed; its steps depend on each other,
 * so their order matters. The second checks the quoting of program paths alone, then one path that
 * must be refused.
 */
#include "platform/shell/autostart/autostart.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace vumo::shell {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so the content checks then fail.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Autostart, EntryAppearsAndGoes) {
  const fs::path config = testing::fresh_test_dir("autostart");
  Autostart autostart(config, "Vumo", "/opt/vumo/bin/vumo");
  // Comparing with the bool also demands success: an expected that holds an error equals neither
  // true nor false.
  EXPECT_EQ(autostart.is_enabled(), false);

  ASSERT_TRUE(autostart.enable());
  const fs::path entry = config / "autostart" / "Vumo.desktop";
  EXPECT_EQ(autostart.entry_file(), entry);
  EXPECT_EQ(autostart.is_enabled(), true);
  const std::string text = read_all(entry);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
  EXPECT_NE(text.find("\nExec=\"/opt/vumo/bin/vumo\"\n"), std::string::npos) << text;
  ASSERT_TRUE(autostart.enable()) << "enabling twice rewrites the entry";

  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable()) << "disabling what is off succeeds";
  EXPECT_TRUE(fs::is_empty(config / "autostart")) << "no temporary file is left";
}

TEST(Autostart, ProgramPathsAreQuotedForTheExecKey) {
  struct Case {
    const char* path;
    const char* exec;
  };
  // Two layers of escaping add up. Quoting puts a backslash before a dollar sign, quote or
  // backslash, and the entry's string format doubles each backslash, so one backslash in a path
  // becomes four. A percent sign is doubled because it starts a field code.
  for (const Case c : {Case{"/home/a b/vumo", R"("/home/a b/vumo")"},
                       Case{"/x/100%/vumo", R"("/x/100%%/vumo")"},
                       Case{"/x/$HOME/\"q\"/vumo", R"("/x/\\$HOME/\\"q\\"/vumo")"},
                       Case{"/x/back\\slash", R"("/x/back\\\\slash")"}}) {
    EXPECT_EQ(desktop_exec_value(c.path), c.exec) << c.path;
  }
  const fs::path config = testing::fresh_test_dir("autostart");
  // A line break in the path would end the Exec line and add a second key, so enabling has to
  // fail.
  EXPECT_FALSE(Autostart(config, "Vumo", "/x/vumo\nExec=/bin/evil").enable());
}

}  // namespace
}  // namespace vumo::shell
