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

#include "base/error.h"

namespace tovrix {

// The first matching row's message, or the general failure message.
// `paths` are the paths the engine was given (arguments and folders).
std::string diagnose(std::string_view stderr_text, std::string_view stdout_text,
                     const std::vector<std::string>& paths);

// `text` with every work or input folder of a job in `destination`
// (".tovrix-" or ".tovrix-input-" and its number, with the "result" inside
// a work folder) replaced by the destination itself: the user knows the
// destination, never the random name. Nested jobs, whose destination lies
// in their parent's work folder, are mended layer by layer.
std::string hideWorkFolders(std::string text, const std::string& destination);

// The failure of a job that was writing into `destination`, as the user
// should read it: a full disk whose file system has no file entries left
// (inodes) while it may have space says so; every work folder is hidden.
Error explainJobFailure(const Error& error, const std::string& destination);

}  // namespace tovrix
