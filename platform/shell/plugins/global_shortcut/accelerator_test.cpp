/*
 * Checks that differing spellings of a key combination parse to one fixed written form, and that
 * malformed text is refused.
 */
#include <gtest/gtest.h>

#include "platform/shell/plugins/global_shortcut/global_shortcut.h"

namespace vumo::shell {
namespace {

TEST(Accelerator, ReadsKeyTextAndWritesItsOwnForm) {
  struct Case {
    const char* text;
    const char* form;
  };
  const Case cases[] = {
      {"ctrl+space", "ctrl+space"},
      {" Control + Shift + SPACE ", "ctrl+shift+space"},
      {"super+alt+f12", "alt+super+f12"},
      {"meta+a", "super+a"},
      {"option+cmd+1", "alt+super+1"},
      {"shift+-", "shift+minus"},
      {"f24", "f24"},
      {"ctrl+pagedown", "ctrl+pagedown"},
  };
  for (const auto& c : cases) {
    auto accelerator = parse_accelerator(c.text);
    ASSERT_TRUE(accelerator) << c.text << ": " << accelerator.error();
    EXPECT_EQ(accelerator_text(*accelerator), c.form) << c.text;
    // Equality also compares the id, so the written form must lead back to the same registration
    // key.
    EXPECT_EQ(parse_accelerator(accelerator_text(*accelerator)), accelerator) << c.text;
  }
  // Services key registrations by id alone; a shared id would make the second combination look
  // already registered.
  EXPECT_NE(parse_accelerator("ctrl+space")->id, parse_accelerator("ctrl+shift+space")->id);
}

TEST(Accelerator, RefusesTextWithoutExactlyOneKnownMainKey) {
  // "f0" and "f25" sit just outside f1..f24, and "ctrl++a" has an empty word between its pluses.
  const char* bad[] = {"", "ctrl+", "ctrl+shift", "ctrl+foo", "a+b", "f0", "f25", "ctrl++a"};
  for (const char* text : bad) EXPECT_FALSE(parse_accelerator(text)) << text;
  EXPECT_EQ(parse_accelerator("ctrl+foo").error(), "unknown key \"foo\"");
}

}  // namespace
}  // namespace vumo::shell
