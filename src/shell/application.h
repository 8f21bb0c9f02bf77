// The application: the one desktop service, hosted by the window.
//
// runApplication locates the engine, creates the Desktop, fills the window's
// options (the embedded page, the service's bindings, its start-up and
// before-close hooks) and runs the window until the application ends.
#pragma once

#include <string>
#include <vector>

#include "shell/shell.h"

namespace tovrix {

class Desktop;

// The window's options with `desktop` inside its hooks and bindings.
WindowOptions desktopOptions(Desktop& desktop);

// Runs the window with the arguments after the program's name (the window's
// own flags); returns the process's exit status.
int runApplication(std::vector<std::string> args);

}  // namespace tovrix
