// The engine's failure as one user message.
//
// diagnose reads only what the engine reports as errors: the text after an
// error marker ("ERROR:", "Open ERROR:", "System ERROR:", "WARNING:", the
// listing's "ERROR = "), the lines of the block that such a line opens, and
// the system's "errno=N : text" lines. Fields that name a path the engine
// was given, and the item name an error line ends with, are dropped before
// the words are looked for, so an archive called workspace.zip is never a
// full disk and a folder called "My passwords" never a wrong password.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovrix {

// The first matching row's message, or the general failure message.
// `paths` are the paths the engine was given (arguments and folders).
std::string diagnose(std::string_view stderr_text, std::string_view stdout_text,
                     const std::vector<std::string>& paths);

}  // namespace tovrix
