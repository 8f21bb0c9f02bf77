// Loading a part of the program that lives in a shared object of its own,
// and calling its entry. The Linux version lives in module_linux.cc.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tovrix {

// Loads the shared object `path` and calls its C entry `symbol`, of the form
// int entry(int argc, char** argv), with `args`; returns what it returns.
Result<int> runModule(const std::string& path, const char* symbol, const std::vector<std::string>& args);

}  // namespace tovrix
