// Shared objects loaded while the program runs: a part of the program that
// lives in one of its own (runModule), and system libraries opened only when
// something first needs them (openLibrary). The Linux version lives in
// module_linux.cc.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tovrix {

// Loads the shared object `path` and calls its C entry `symbol`, of the form
// int entry(int argc, char** argv), with `args`; returns what it returns.
Result<int> runModule(const std::string& path, const char* symbol, const std::vector<std::string>& args);

// One shared library opened by openLibrary, and the functions it exports.
// Move-only; the library is closed when its last handle goes away, so every
// pointer taken from it must be dropped first. A user that hands its
// pointers to code running until the process ends keeps its Library for the
// process's life instead (and says so where it does).
class Library {
 public:
  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library();

  // The name the library was opened by.
  const std::string& name() const { return name_; }

  // The exported function `symbol` as the function pointer type Function
  // (declare it from the library's own header, e.g.
  // decltype(&curl_easy_init), so that the type cannot drift from it). An
  // error naming the library and the symbol when it exports no such name.
  template <typename Function>
  Result<Function> function(const char* symbol) const {
    TRY_ASSIGN(void* address, find(symbol));
    return reinterpret_cast<Function>(address);
  }

 private:
  friend Result<Library> openLibrary(const std::string& soname);
  Library(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}
  Result<void*> find(const char* symbol) const;

  std::string name_;
  void* handle_ = nullptr;
};

// Opens the shared library `soname` (e.g. "libcurl.so.4") where the system
// keeps its libraries, resolving all of its symbols at once and keeping them
// to itself (they never stand in for another library's). A system error
// naming the library and why it could not be loaded when it is missing or
// broken.
Result<Library> openLibrary(const std::string& soname);

}  // namespace tovrix
