// Walking and pruning a folder tree: a depth-first walk in a fixed order,
// and the removals that a filter makes on its way. The Linux version lives
// in walk_linux.cc.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tovrix {

// One entry met by the walk; links are not followed, so a link to a folder
// is neither `folder` nor `regular`.
struct WalkEntry {
  std::string path;
  bool folder = false;
  bool regular = false;
};

// Walks `folder` depth first in ascending byte order of names, the folder
// itself first; `visit` gets each entry's path (relative paths joined to
// `folder`) and type. The context is checked at every entry. Stops at the
// first error `visit` or the walk returns.
Status walkTree(const Context& ctx, const std::string& folder,
                const std::function<Status(const WalkEntry&)>& visit);

// Removes one entry that is not a folder: a file, a link (not its target)
// or a special file.
Status removeFile(const std::string& path);

// Removes `path` if it is an empty folder; false when it is not removed.
bool removeEmptyFolder(const std::string& path);

}  // namespace tovrix
