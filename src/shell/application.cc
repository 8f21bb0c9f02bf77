/*
 * Turns the window's arguments into options and hooks that call the Desktop, then hands control to
 * runWindow. The arguments are peeled in a fixed order: takeWindowArguments, then takeStartKind,
 * then filesToOpen, which refuses any flag still left before "--". The first failure skips the
 * later steps, is printed, and ends with status 2 before a window is run.
 */
#include "shell/application.h"

#include <iostream>
#include <optional>

#include "base/paths.h"
#include "desktop/desktop.h"
#include "embedded/page.h"
#include "engine/engine.h"
#include "sys/platform.h"

namespace tovrix {

// The hooks hold desktop by reference, so it must live as long as the options are in use.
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
    // A lone "-" is taken as a file name.
    if (!onlyFiles && arg.size() > 1 && arg[0] == '-') {
      return Error::user("unknown argument " + arg + " (tovrix --help lists the commands)");
    }
    if (arg.empty()) continue;
    bool uri = arg.starts_with("file://");
    files.push_back(uri || isAbsolutePath(arg) ? arg : cleanPath(joinPath(workingDir(), arg)));
  }
  return files;
}

Result<StartKind> takeStartKind(std::vector<std::string>& args) {
  std::optional<StartKind> kind;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // The "--" itself is kept, since filesToOpen needs it to accept names that start with a
      // dash.
      rest.insert(rest.end(), args.begin() + long(i), args.end());
      break;
    }
    if (arg != "--pack" && arg != "--ask-password") {
      rest.push_back(arg);
      continue;
    }
    if (kind) return Error::user("--pack and --ask-password exclude each other");
    kind = arg == "--pack" ? StartKind::kPack : StartKind::kPassword;
  }
  // Reached only on success, so a refused call leaves args as it was.
  args = std::move(rest);
  return kind.value_or(StartKind::kExtract);
}

int runApplication(std::vector<std::string> args) {
  Desktop desktop(Engine{localEngine()});  // outlives the window, whose calls it serves
  WindowOptions options = desktopOptions(desktop);
  Status taken = takeWindowArguments(args, options);
  auto kind = taken.ok() ? takeStartKind(args) : Result<StartKind>(taken.error());
  if (kind.ok()) {
    // Replaces the hook from desktopOptions, which passes no start kind.
    options.onOpen = [&desktop, opened = *kind](const std::vector<std::string>& files) {
      desktop.openAtStart(files, opened);
    };
  }
  auto files = kind.ok() ? filesToOpen(args) : Result<std::vector<std::string>>(kind.error());
  if (!files.ok()) {
    std::cerr << "tovrix: " << files.error().text() << "\n";
    return 2;
  }
  options.files = std::move(files).value();
  return runWindow(options);
}

}  // namespace tovrix
