/*
 * Installs an entry with one tiny icon into a temporary directory and reads the files back. One
 * case follows a first install, an identical one and a changed one; the other feeds in bad values
 * and expects a refusal with no entry left behind.
 */
#include "platform/shell/desktop_entry/desktop_entry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace vumo::shell {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

DesktopEntry entry(std::string executable) {
  DesktopEntry e{"com.vumo.dictation", "Vumo", "Offline dictation", std::move(executable), "Vumo", {}};
  // A 2 x 2 icon takes 2 * 2 * 4 = 16 bytes, the only length accepted for that size.
  e.icons.push_back({2, std::vector<std::uint8_t>(16, 0x80)});
  return e;
}

TEST(DesktopEntry, InstallsTheEntryAndItsIconAndRewritesOnlyWhatChanged) {
  testing::TempDir home;
  ASSERT_TRUE(install_desktop_entry(home.path(), entry("/opt/vumo dir/vumo")));
  const fs::path file = home.path() / "applications" / "com.vumo.dictation.desktop";
  const fs::path icon = home.path() / "icons" / "hicolor" / "2x2" / "apps" / "com.vumo.dictation.png";
  const std::string text = read(file);
  for (const char* line : {"Name=Vumo\n", "Exec=\"/opt/vumo dir/vumo\"\n", "Icon=com.vumo.dictation\n",
                           "StartupWMClass=Vumo\n", "Type=Application\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  // A PNG file starts with one non-text byte, so the letters begin at offset 1.
  EXPECT_EQ(read(icon).substr(1, 3), "PNG");

  // The same entry again touches nothing; another executable rewrites the entry.
  const auto icon_time = fs::last_write_time(icon);
  // An unchanged modification time shows that the second install did not write the file.
  const auto entry_time = fs::last_write_time(file);
  ASSERT_TRUE(install_desktop_entry(home.path(), entry("/opt/vumo dir/vumo")));
  EXPECT_EQ(fs::last_write_time(icon), icon_time);
  EXPECT_EQ(fs::last_write_time(file), entry_time);
  ASSERT_TRUE(install_desktop_entry(home.path(), entry("/usr/bin/vumo")));
  EXPECT_NE(read(file).find("Exec=\"/usr/bin/vumo\"\n"), std::string::npos);
}

TEST(DesktopEntry, RefusesWhatWouldBreakTheEntry) {
  testing::TempDir home;
  EXPECT_FALSE(install_desktop_entry(home.path(), entry("/tmp/x\nExec=/bin/evil")));
  DesktopEntry bad = entry("/usr/bin/vumo");
  bad.id = "../escape";
  EXPECT_FALSE(install_desktop_entry(home.path(), bad));
  bad = entry("/usr/bin/vumo");
  // Three bytes no longer match the 16 that size 2 calls for.
  bad.icons[0].rgba.resize(3);
  EXPECT_FALSE(install_desktop_entry(home.path(), bad));
  // Text and id are checked before any write, and a bad icon stops the install before the entry's
  // turn, so this directory is never created.
  EXPECT_FALSE(fs::exists(home.path() / "applications"));
}

}  // namespace
}  // namespace vumo::shell
