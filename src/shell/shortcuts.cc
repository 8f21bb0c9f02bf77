/*
 * Classifies a key press by testing lists in turn: keys that count alone, then those needing Alt,
 * then Control, then Control with Shift.
 */
#include "shell/shortcuts.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <initializer_list>

namespace tovrix {

namespace {

bool oneOf(guint key, std::initializer_list<guint> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

bool isBrowserShortcut(guint keyval, GdkModifierType state) {
  const guint mods = state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK);
  const bool control = mods & GDK_CONTROL_MASK;
  const bool alt = mods & GDK_MOD1_MASK;
  // With Shift or Caps Lock the R key arrives as GDK_KEY_R; lowering it lets the lists name
  // letters in lower case only.
  const guint key = gdk_keyval_to_lower(keyval);

  // Keys that mean a browser action whatever the modifiers.
  if (oneOf(key, {GDK_KEY_F3, GDK_KEY_F5, GDK_KEY_F7, GDK_KEY_F12, GDK_KEY_Back, GDK_KEY_Forward,
                  GDK_KEY_Reload, GDK_KEY_Refresh, GDK_KEY_Stop, GDK_KEY_ZoomIn, GDK_KEY_ZoomOut,
                  GDK_KEY_HomePage, GDK_KEY_Search})) {
    return true;
  }
  // Control must be up here: Ctrl+Alt+Left goes on to the Control lists, which hold no arrows, and
  // ends as false.
  if (alt && !control &&
      oneOf(key, {GDK_KEY_Left, GDK_KEY_Right, GDK_KEY_Home, GDK_KEY_KP_Left, GDK_KEY_KP_Right})) {
    return true;
  }
  if (!control) return false;
  // Zoom, find, print, reload, page source, save, history.
  if (oneOf(key, {GDK_KEY_plus, GDK_KEY_equal, GDK_KEY_minus, GDK_KEY_underscore, GDK_KEY_0, GDK_KEY_KP_Add,
                  GDK_KEY_KP_Subtract, GDK_KEY_KP_0, GDK_KEY_KP_Insert, GDK_KEY_f, GDK_KEY_g, GDK_KEY_p,
                  GDK_KEY_r, GDK_KEY_u, GDK_KEY_s, GDK_KEY_bracketleft, GDK_KEY_bracketright})) {
    return true;
  }
  // Developer tools.
  return (mods & GDK_SHIFT_MASK) && oneOf(key, {GDK_KEY_i, GDK_KEY_j, GDK_KEY_c, GDK_KEY_k});
}

}  // namespace tovrix
