// The program's entry: a command word runs the command line, anything else
// opens the window.
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "shell/application.h"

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
  return tovrix::runApplication(std::move(args));
}
