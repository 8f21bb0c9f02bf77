// The application window: a frameless GTK window hosting the page in a web view.
//
// runWindow opens the window, serves the embedded page files from the
// page's own origin (tovrix://app/, "index.html" the entry), binds the given
// methods for the page and runs until the application ends. The page reaches
// the window through the runtime script "shell.js" served beside its files
// (see shell.js for the page-side names). Every call of a bound method runs
// on a thread of its own; the Window handed to the hooks may be used from any
// thread until runWindow returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/window.h"
#include "shell/embedded.h"

namespace tovrix {

struct Colour {
  uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

struct WindowOptions {
  // The application's id (the desktop file's and the icons' name).
  std::string applicationId = "io.github.tovrix.Tovrix";
  std::string title = "Tovrix";
  int width = 1060, height = 715;
  int minWidth = 770, minHeight = 560;
  // Shown by the window and the web view before the page paints.
  Colour background{10, 17, 40, 255};
  // Served at the root of the page's origin; "index.html" is the entry.
  EmbeddedFolder page;
  // A page file used as the window's icon ("icon.png"); empty for none.
  std::string icon;
  // The web view's data (local storage) lives in this folder of the user's
  // data folder ($XDG_DATA_HOME, by default ~/.local/share).
  std::string dataName = "tovrix";
  std::vector<Binding> bindings;
  // The files to open (paths or file URIs), handed to the application as
  // GApplication's "open"; onOpen receives their local paths on the main
  // thread before the window shows. Files that are not local are dropped.
  std::vector<std::string> files;
  std::function<void(const std::vector<std::string>&)> onOpen;
  // Called once, on a thread of its own, when the window has started.
  std::function<void(Window&)> onStart;
  // Consulted before every quit, on a thread of its own, so it may ask a
  // question through the Window; true keeps the window open. Unset: every
  // quit ends the application.
  std::function<bool(Window&)> beforeClose;
  // Called once on the main thread when the window has gone, before the
  // calls still running are waited for: the place to cancel them.
  std::function<void()> onClosed;
  // Lets WebKitWebDriver drive the window; without it automation is refused.
  bool automation = false;
  // Automation only: answers for the dialogs, in order, read from a JSON
  // list (a list of paths for a file dialog, a path for a folder dialog, a
  // label for a question, null for a cancel), and a file to which every
  // dialog asked is appended as one JSON line.
  std::string dialogScript;
  std::string dialogLog;
};

// Takes the window's own command-line flags out of `args` into `options`:
// "--automation", "--dialog-script FILE", "--dialog-log FILE". Anything else
// stays in `args`; everything after "--" stays, flags or not. The dialog
// flags need "--automation".
Status takeWindowArguments(std::vector<std::string>& args, WindowOptions& options);

// Runs the window until the application ends and every call still running
// has returned. Returns the exit status: 0 after a normal end; 1 after one
// fatal line on standard error when the window cannot start (no display).
int runWindow(const WindowOptions& options);

}  // namespace tovrix
