#include "shell/application.h"

#include <iostream>

#include "base/paths.h"
#include "desktop/desktop.h"
#include "embedded/page.h"
#include "engine/engine.h"
#include "sys/platform.h"

namespace tovrix {

WindowOptions desktopOptions(Desktop& desktop) {
  WindowOptions options;
  options.page = embedded::page();
  options.icon = "icon.png";
  options.bindings = desktop.bindings();
  options.onStart = [&desktop](Window& window) { desktop.startup(window); };
  options.onOpen = [&desktop](const std::vector<std::string>& files) { desktop.openAtStart(files); };
  options.beforeClose = [&desktop](Window& window) { return desktop.beforeClose(window); };
  options.onClosed = [&desktop] { desktop.closed(); };
  return options;
}

Result<std::vector<std::string>> filesToOpen(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  bool onlyFiles = false;
  for (const std::string& arg : args) {
    if (!onlyFiles && arg == "--") {
      onlyFiles = true;
      continue;
    }
    if (!onlyFiles && arg.size() > 1 && arg[0] == '-') {
      return Error::user("unknown argument " + arg + " (tovrix --help lists the commands)");
    }
    if (arg.empty()) continue;
    bool uri = arg.starts_with("file://");
    files.push_back(uri || isAbsolutePath(arg) ? arg : cleanPath(joinPath(workingDir(), arg)));
  }
  return files;
}

int runApplication(std::vector<std::string> args) {
  Desktop desktop(Engine{localEngine()});  // outlives the window, whose calls it serves
  WindowOptions options = desktopOptions(desktop);
  Status taken = takeWindowArguments(args, options);
  auto files = taken.ok() ? filesToOpen(args) : Result<std::vector<std::string>>(taken.error());
  if (!files.ok()) {
    std::cerr << "tovrix: " << files.error().text() << "\n";
    return 2;
  }
  options.files = std::move(files).value();
  return runWindow(options);
}

}  // namespace tovrix
