// Keys a browser would act on and the window must not: reload, history,
// zoom, find, print, page source, saving, caret browsing and developer tools.
// Editing keys (copy, cut, paste, select all, undo, redo) are not among them.
#pragma once

#include <gdk/gdk.h>

namespace tovrix {

// True when the key press `keyval` with modifiers `state` is such a shortcut.
bool isBrowserShortcut(guint keyval, GdkModifierType state);

}  // namespace tovrix
