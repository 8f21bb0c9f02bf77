#include "shell/application.h"

#include <iostream>

#include "desktop/desktop.h"
#include "embedded/page.h"
#include "engine/engine.h"

namespace tovrix {

WindowOptions desktopOptions(Desktop& desktop) {
  WindowOptions options;
  options.page = embedded::page();
  options.icon = "icon.png";
  options.bindings = desktop.bindings();
  options.onStart = [&desktop](Window& window) { desktop.startup(window); };
  options.beforeClose = [&desktop](Window& window) { return desktop.beforeClose(window); };
  return options;
}

int runApplication(std::vector<std::string> args) {
  Desktop desktop(Engine{localEngine()});  // outlives the window, whose calls it serves
  WindowOptions options = desktopOptions(desktop);
  Status taken = takeWindowArguments(args, options);
  if (!taken.ok()) {
    std::cerr << "tovrix: " << taken.text() << "\n";
    return 2;
  }
  if (!args.empty()) {
    std::cerr << "tovrix: unknown argument " << args[0] << " (tovrix --help lists the commands)\n";
    return 2;
  }
  return runWindow(options);
}

}  // namespace tovrix
