// The window as a module of its own (tovrix-window.so), loaded by the program
// only when it opens the window: the command line then never pays for the
// start-up of GTK and WebKit.
#include <string>
#include <vector>

#include "shell/application.h"

extern "C" __attribute__((visibility("default"))) int tovrix_run_window(int argc, char** argv) {
  return tovrix::runApplication(std::vector<std::string>(argv, argv + argc));
}
