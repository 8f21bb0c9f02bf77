// The program's entry: a command word runs the command line, anything else
// opens the window, which lives in the module tovrix-window.so beside the
// program, so that commands never load the window's libraries (nor need a
// display). `tovrix FILE...` opens the window with the files.
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "cli/cli.h"
#include "sys/module.h"
#include "sys/platform.h"

namespace {

// Names a file to open rather than a mistyped command word: it exists, or
// it reads as a path or a file name.
bool namesAFile(const std::string& arg) {
  std::error_code unreadable;
  return std::filesystem::exists(arg, unreadable) || arg.find('/') != std::string::npos ||
         arg.find('.') != std::string::npos;
}

bool commandLine(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  static constexpr std::string_view kWords[] = {"extract", "pack", "list", "test", "info", "group", "--help", "-h", "--version"};
  for (std::string_view word : kWords) {
    if (args[0] == word) return true;
  }
  // The window's own options, and the files it opens; anything else is a
  // mistyped command.
  if (args[0].starts_with("-")) return false;
  return !namesAFile(args[0]);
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
