// Shared objects loaded while the program runs: a part of the program that
// lives in one of its own (runModule), and system libraries opened only when
// something first needs them (openLibrary). The Linux version lives in
// module_linux.cc.
#pragma once

#include <memory>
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

// A library's table of typed functions, filled from `soname` and kept loaded
// for the process's life: code on other threads may still call through the
// table while the process exits, and the system libraries loaded this way
// do not expect to be unloaded under them. The table is a struct whose
// fields are listed by an X-macro of (field, function) pairs;
// TOVRIX_LIBRARY_BINDINGS(LIST) fills one from it:
//
//   loadLibraryTable<CurlApi>("libcurl.so.4", TOVRIX_LIBRARY_BINDINGS(CURL_FUNCTIONS))
//
// On failure the error's text names what is missing: the library, or the
// library and its first function that is absent (the library is closed again).
template <typename Api, typename BindAll>
Result<const Api*> loadLibraryTable(const std::string& soname, BindAll bindAll) {
  auto opened = openLibrary(soname);
  if (!opened.ok()) return Error::system(soname);
  struct Loaded {
    Library library;
    Api api;
  };
  auto loaded = std::make_unique<Loaded>(Loaded{std::move(opened.value()), Api{}});
  std::string absent;
  bindAll(loaded->library, loaded->api, absent);
  if (!absent.empty()) return Error::system(absent);
  return &loaded.release()->api;  // kept for the process's life
}

// Sets `slot` to `library`'s function `symbol`, or names that function in
// `absent` when the library has none of that name. Once one is absent the
// rest are not looked for.
template <typename Function>
void bindLibraryFunction(const Library& library, const char* symbol, Function& slot, std::string& absent) {
  if (!absent.empty()) return;
  auto function = library.function<Function>(symbol);
  if (function.ok()) {
    slot = *function;
  } else {
    absent = library.name() + " " + symbol;
  }
}

#define TOVRIX_LIBRARY_BIND_ONE(field, function) ::tovrix::bindLibraryFunction(library, #function, api.field, absent);
#define TOVRIX_LIBRARY_BINDINGS(LIST) \
  [](const ::tovrix::Library& library, auto& api, std::string& absent) { LIST(TOVRIX_LIBRARY_BIND_ONE) }

// One field of a library's table: the function's own type, from its header.
#define TOVRIX_LIBRARY_FIELD(field, function) decltype(&function) field = nullptr;

}  // namespace tovrix
