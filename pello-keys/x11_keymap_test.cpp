/*
 * Checks that the keysym, modifier and button mappings agree in both directions, and pins a few
 * individual results that a round trip alone would not settle.
 */
#include "pello-keys/x11_keymap.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace vumo::pello_keys::x11 {
namespace {

TEST(X11Keymap, EveryKeysymOfAKeyNamesThatKey) {
  // Walks the whole numeric range of Key, so a newly added key is covered without editing the
  // test.
  for (int code = 0; code < KEY_COUNT; ++code) {
    const Key key = static_cast<Key>(code);
    SCOPED_TRACE(std::string(format_key(key)));
    const auto keysyms = keysyms_of(key);
    // The keys expected to have no keysym; the comparison below fails both when another key lacks
    // one and when one of these gains one.
    const bool none_on_x = is_mouse_button(key) || key == Key::Dictation || key == Key::JisUnderscore;
    EXPECT_EQ(keysyms.empty(), none_on_x);
    for (auto keysym : keysyms) EXPECT_EQ(key_from_keysym(keysym), key) << std::hex << keysym;
  }
}

TEST(X11Keymap, LevelOneKeysymsOfCommonKeys) {
  EXPECT_EQ(key_from_keysym(XK_space), Key::Space);
  EXPECT_EQ(key_from_keysym(XK_a), Key::A);
  EXPECT_EQ(key_from_keysym(XK_A), Key::A);
  EXPECT_EQ(key_from_keysym(XK_KP_Begin), Key::Keypad5);  // keypad 5 with Num Lock off
  EXPECT_EQ(key_from_keysym(XK_BackSpace), Key::Delete);
  EXPECT_EQ(key_from_keysym(XK_Delete), Key::ForwardDelete);
  EXPECT_EQ(key_from_keysym(XK_Control_L), std::nullopt);  // a modifier, not a key
  EXPECT_EQ(modifier_from_keysym(XK_Control_L), Modifiers::CTRL_LEFT);
  EXPECT_EQ(modifier_from_keysym(XK_ISO_Level3_Shift), Modifiers::OPT_RIGHT);
  EXPECT_EQ(modifier_from_keysym(XK_Super_R), Modifiers::CMD_RIGHT);
  EXPECT_EQ(modifier_from_keysym(XK_space), std::nullopt);
}

TEST(X11Keymap, MouseButtons) {
  for (Key key : {Key::MouseLeft, Key::MouseRight, Key::MouseMiddle, Key::MouseX1, Key::MouseX2}) {
    auto button = button_of(key);
    // Stops the test here on nullopt, since the next line dereferences the optional.
    ASSERT_TRUE(button);
    EXPECT_EQ(key_from_button(*button), key);
  }
  for (unsigned wheel = 4; wheel <= 7; ++wheel) EXPECT_EQ(key_from_button(wheel), std::nullopt);
}

}  // namespace
}  // namespace vumo::pello_keys::x11
