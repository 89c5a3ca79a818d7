// The shell's pieces that need no display.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "platform/shell/core/context_menu.h"
#include "platform/shell/core/desktop_theme.h"
#include "platform/shell/core/file_drop.h"
#include "platform/shell/core/shell.h"
#include "platform/shell/core/window_shape.h"

namespace vumo::shell {
namespace {

// A portal value of 1 gives dark and 2 gives light, whatever the theme name says. With 0, an
// unknown value such as 7, or no value, the name decides: "dark" counts in any letter case but
// only as a separate word, so "Yaru-DARK" is dark and "Darkmint" is light.
TEST(DesktopThemeFrom, ThePortalDecidesWhenItStatesASchemeElseTheGtkTheme) {
  struct Case {
    std::optional<std::uint32_t> portal;
    const char* gtk_theme;
    Theme expected;
  };
  const Case cases[] = {
      {1u, "Adwaita", Theme::Dark},          {2u, "Adwaita-dark", Theme::Light},
      {0u, "Adwaita-dark", Theme::Dark},     {0u, "Adwaita", Theme::Light},
      {std::nullopt, "Adwaita:dark", Theme::Dark}, {std::nullopt, "Mint-Y-Dark-Aqua", Theme::Dark},
      {std::nullopt, "Yaru-DARK", Theme::Dark},    {std::nullopt, "Darkmint", Theme::Light},
      {std::nullopt, "", Theme::Light},            {7u, "Breeze-Dark", Theme::Dark},
  };
  for (const Case& c : cases) {
    // A failure prints 99 for an absent portal value, which keeps it distinct from a real 0.
    EXPECT_EQ(desktop_theme_from(c.portal, c.gtk_theme), c.expected)
        << c.gtk_theme << " " << c.portal.value_or(99);
  }
}

// The input numbers are x, y, width, height and corner radius; the resulting bands carry no
// radius.
TEST(ShapeRectangles, ARoundedCardBecomesBandsCutAtItsCorners) {
  // A plain rectangle is one band.
  EXPECT_EQ(shape_rectangles({10, 5, 100, 40, 0}), (std::vector<PixelRect>{{10, 5, 100, 40}}));
  // Rounded corners narrow the first and last rows and keep the middle whole.
  const auto rounded = shape_rectangles({0, 0, 40, 20, 8});
  // This must stop the test on failure, because front() and back() on an empty vector are
  // undefined.
  ASSERT_FALSE(rounded.empty());
  EXPECT_GT(rounded.front().x, 0);
  EXPECT_EQ(rounded.front().y, 0);
  EXPECT_EQ(rounded.back().y + rounded.back().height, 20);
  EXPECT_EQ(rounded.back().x, rounded.front().x);  // symmetric
  int rows = 0;
  bool full_middle = false;
  for (const PixelRect& r : rounded) {
    rows += r.height;
    // Equal margins on both sides: a band starting at x = 3 has to be 34 wide, since 3 * 2 + 34 =
    // 40.
    EXPECT_EQ(r.x * 2 + r.width, 40) << "centred";
    // Finds the band that covers row 10, the middle of the card. Starting at x = 0 is enough, as
    // the centring check then forces the full width of 40.
    if (r.x == 0 && r.y <= 10 && r.y + r.height > 10) full_middle = true;
  }
  // One missing or doubly covered row would make the sum differ from the card's height.
  EXPECT_EQ(rows, 20);
  EXPECT_TRUE(full_middle);
  // A radius beyond half the height makes a pill, not a bigger cut.
  EXPECT_EQ(shape_rectangles({0, 0, 40, 20, 50}), shape_rectangles({0, 0, 40, 20, 10}));
  // Nothing drawn, nothing shown.
  EXPECT_TRUE(shape_rectangles({0, 0, 0, 30, 0}).empty());
  // Position and radius are nonzero here, so the zero height alone has to empty the result.
  EXPECT_TRUE(shape_rectangles({5, 5, 30, 0, 4}).empty());
}

TEST(LocalPathsOfUriList, KeepsLocalFilesInOrder) {
  // Comment lines, blank lines and other schemes are skipped. Percent escapes become raw bytes, so
  // %C3%A9 turns into the two UTF-8 bytes of one letter, and "localhost" counts the same as an
  // empty host.
  EXPECT_EQ(local_paths_of_uri_list("file:///tmp/a%20b.wav\r\n# a comment\r\nhttps://example.org/x.mp3\r\n"
                                    "file://localhost/home/u/%C3%A9t%C3%A9.flac\r\n\r\n"),
            (std::vector<std::string>{"/tmp/a b.wav", "/home/u/\xC3\xA9t\xC3\xA9.flac"}));
  // A file on another host must not be mistaken for the local path /x.wav.
  EXPECT_EQ(local_paths_of_uri_list("file://otherhost/x.wav\r\n"), std::vector<std::string>{});
  EXPECT_EQ(local_paths_of_uri_list(""), std::vector<std::string>{});
}

TEST(ContextMenu, KeepsOnlyTheEditingActions) {
  // Looping as int lets a failure print the action's number.
  for (int kept : {WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_CUT,
                   WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS})
    EXPECT_TRUE(keeps_context_action(kept)) << kept;
  for (int dropped : {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                      WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
                      WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
                      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_CUSTOM})
    EXPECT_FALSE(keeps_context_action(dropped)) << dropped;
}

}  // namespace
}  // namespace vumo::shell
