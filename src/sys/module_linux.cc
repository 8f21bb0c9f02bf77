/*
 * Loads shared objects through dlopen in two ways: runModule calls one entry and leaves the module
 * loaded, while openLibrary hands the handle to a Library that closes it when destroyed. Both bind
 * every symbol at load, so an unresolved function fails there and not in a later call.
 */
#include "sys/module.h"

#include <dlfcn.h>

#include <utility>

namespace tovrix {

Result<int> runModule(const std::string& path, const char* symbol, const std::vector<std::string>& args) {
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return Error::system(dlerror());
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(dlsym(module, symbol));
  if (!entry) return Error::system(path + ": " + symbol + " is missing");
  // The entry takes writable strings, so it gets copies that live until it returns. Two args give
  // argc 2 and three pointers, the last null.
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The module stays loaded: its threads may outlive the call until exit.
  return entry(int(copies.size()), argv.data());
}

Library::Library(Library&& other) noexcept
    : name_(std::move(other.name_)), handle_(std::exchange(other.handle_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    // Ends the use of pointers taken from the library held until now. The exchange below leaves
    // `other` null, which its destructor skips.
    if (handle_) dlclose(handle_);
    name_ = std::move(other.name_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Library::~Library() {
  if (handle_) dlclose(handle_);
}

Result<void*> Library::find(const char* symbol) const {
  dlerror();  // a null address is an error only if dlerror says so
  void* address = dlsym(handle_, symbol);
  if (!address || dlerror()) return Error::system(name_ + ": " + symbol + " is missing");
  return address;
}

Result<Library> openLibrary(const std::string& soname) {
  void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();  // names the library itself
    return Error::system(why ? why : soname + ": cannot be loaded");
  }
  return Library(soname, handle);
}

}  // namespace tovrix
