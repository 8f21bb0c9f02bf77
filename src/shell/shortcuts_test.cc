/*
 * Runs two tables of key presses through isBrowserShortcut, one of keys it must claim and one of
 * keys it must leave alone.
 */
#include "shell/shortcuts.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

namespace tovrix {
namespace {

constexpr auto kNone = GdkModifierType(0);
constexpr auto kCtrl = GDK_CONTROL_MASK;
// Joining two enum flags with | gives an integer, which C++ does not turn back into the enum
// without a cast.
constexpr auto kCtrlShift = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
constexpr auto kAlt = GDK_MOD1_MASK;

// The name serves only the failure message, where a bare key value would be hard to recognise.
struct Key {
  guint keyval;
  GdkModifierType state;
  const char* name;
};

TEST(Shortcuts, BrowserKeysAreTakenAway) {
  const Key keys[] = {
      {GDK_KEY_F5, kNone, "F5"},
      {GDK_KEY_r, kCtrl, "Ctrl+R"},
      {GDK_KEY_R, kCtrlShift, "Ctrl+Shift+R"},
      {GDK_KEY_Left, kAlt, "Alt+Left"},
      {GDK_KEY_Right, kAlt, "Alt+Right"},
      {GDK_KEY_plus, kCtrl, "Ctrl+plus"},
      {GDK_KEY_minus, kCtrl, "Ctrl+minus"},
      {GDK_KEY_0, kCtrl, "Ctrl+0"},
      {GDK_KEY_f, kCtrl, "Ctrl+F"},
      {GDK_KEY_g, kCtrl, "Ctrl+G"},
      {GDK_KEY_F3, kNone, "F3"},
      {GDK_KEY_p, kCtrl, "Ctrl+P"},
      {GDK_KEY_u, kCtrl, "Ctrl+U"},
      {GDK_KEY_s, kCtrl, "Ctrl+S"},
      {GDK_KEY_F12, kNone, "F12"},
      {GDK_KEY_I, kCtrlShift, "Ctrl+Shift+I"},
      {GDK_KEY_F7, kNone, "F7"},
      {GDK_KEY_Back, kNone, "Back"},
      {GDK_KEY_Reload, kNone, "Reload"},
  };
  for (const Key& key : keys) EXPECT_TRUE(isBrowserShortcut(key.keyval, key.state)) << key.name;
}

// Several entries differ from a claimed key by one modifier: Left is claimed with Alt but not
// alone or with Control, r only with Control, and Ctrl+C only once Shift is added.
TEST(Shortcuts, EditingAndTypingKeysStay) {
  const Key keys[] = {
      {GDK_KEY_c, kCtrl, "Ctrl+C"},
      {GDK_KEY_v, kCtrl, "Ctrl+V"},
      {GDK_KEY_x, kCtrl, "Ctrl+X"},
      {GDK_KEY_a, kCtrl, "Ctrl+A"},
      {GDK_KEY_z, kCtrl, "Ctrl+Z"},
      {GDK_KEY_Z, kCtrlShift, "Ctrl+Shift+Z"},
      {GDK_KEY_y, kCtrl, "Ctrl+Y"},
      {GDK_KEY_Left, kCtrl, "Ctrl+Left"},
      {GDK_KEY_BackSpace, kNone, "BackSpace"},
      {GDK_KEY_Left, kNone, "Left"},
      {GDK_KEY_r, kNone, "r"},
      {GDK_KEY_Tab, kNone, "Tab"},
      {GDK_KEY_Escape, kNone, "Escape"},
      {GDK_KEY_Return, kNone, "Return"},
  };
  for (const Key& key : keys) EXPECT_FALSE(isBrowserShortcut(key.keyval, key.state)) << key.name;
}

}  // namespace
}  // namespace tovrix
