// The program's entry: a command word runs the command line, anything else
// opens the window, which lives in the module tovrix-window.so beside the
// program, so that commands never load the window's libraries.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "cli/cli.h"
#include "sys/module.h"
#include "sys/platform.h"

namespace {

bool commandLine(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  static constexpr std::string_view kWords[] = {"extract", "pack", "list", "info", "group", "--help", "-h", "--version"};
  for (std::string_view word : kWords) {
    if (args[0] == word) return true;
  }
  // Anything else that is no option of the window is a mistyped command.
  return args[0].rfind("--", 0) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (commandLine(args)) return tovrix::runCommandLine(args);
  std::string module = tovrix::joinPath(tovrix::executableDir(), "tovrix-window.so");
  auto ran = tovrix::runModule(module, "tovrix_run_window", args);
  if (!ran.ok()) {
    std::cerr << "tovrix: fatal: cannot load the window: " << ran.error().text() << "\n";
    return 1;
  }
  return *ran;
}
