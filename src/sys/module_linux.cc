#include "sys/module.h"

#include <dlfcn.h>

namespace tovrix {

Result<int> runModule(const std::string& path, const char* symbol, const std::vector<std::string>& args) {
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return Error::system(dlerror());
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(dlsym(module, symbol));
  if (!entry) return Error::system(path + ": " + symbol + " is missing");
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The module stays loaded: its threads may outlive the call until exit.
  return entry(int(copies.size()), argv.data());
}

}  // namespace tovrix
