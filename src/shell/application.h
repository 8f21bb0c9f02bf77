// The application: the one desktop service, hosted by the window.
//
// runApplication locates the engine, creates the Desktop, fills the window's
// options (the embedded page, the service's bindings, its start-up, open and
// before-close hooks, the files to open) and runs the window until the
// application ends.
#pragma once

#include <string>
#include <vector>

#include "shell/shell.h"

namespace tovrix {

class Desktop;
enum class StartKind;  // desktop/desktop.h

// The window's options with `desktop` inside its hooks and bindings.
WindowOptions desktopOptions(Desktop& desktop);

// The files among the window's arguments, absolute (relative paths are taken
// from the working folder; file URIs stay as they are). An argument starting
// with "-" before "--" is refused: the window has no such flag.
Result<std::vector<std::string>> filesToOpen(const std::vector<std::string>& args);

// Takes the window's start flag out of `args` (before "--"): "--pack" opens
// the files in the packing list, "--ask-password" in the extraction list
// with the password asked for first; neither, in the extraction list.
Result<StartKind> takeStartKind(std::vector<std::string>& args);

// Runs the window with the arguments after the program's name (the window's
// own flags, the start flag, then the files to open); returns the
// process's exit status.
int runApplication(std::vector<std::string> args);

}  // namespace tovrix
