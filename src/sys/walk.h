// Walking and pruning a folder tree: a depth-first walk in a fixed order,
// and the removals that a filter makes on its way. The Linux version lives
// in walk_linux.cc.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "sys/file.h"

namespace tovrix {

// One entry met by the walk; links are not followed, so a link to a folder
// is `link`, neither `folder` nor `regular`. An entry that is none of the
// three is a special file: a named pipe, a socket or a device.
struct WalkEntry {
  std::string path;
  bool folder = false;
  bool regular = false;
  bool link = false;
};

// Walks `folder` depth first in ascending byte order of names, the folder
// itself first; `visit` gets each entry's path (relative paths joined to
// `folder`) and type. The context is checked at every entry. Stops at the
// first error `visit` or the walk returns. The walk holds one descriptor and
// the sorted names of the folders it is in, however deep the tree: it goes
// down by descriptor, never through a link, and back up through "..",
// making sure that leads to the folder it came from.
Status walkTree(const Context& ctx, const std::string& folder,
                const std::function<Status(const WalkEntry&)>& visit);

// Removes one entry that is not a folder: a file, a link (not its target)
// or a special file.
Status removeFile(const std::string& path);

// Removes `path` if it is an empty folder; false when it is not removed.
bool removeEmptyFolder(const std::string& path);

// Removes the entry `name` of the folder open as `parent` (AT_FDCWD for a
// path) and, for a folder, everything in it. Every step goes through the
// descriptor of the folder it works in and never follows a link, so a link
// met on the way is removed itself and its target is left alone. A folder
// whose owner permissions were cleared is opened up first; a missing entry
// is fine.
Status removeEntryAt(int parent, const std::string& name);

// Removes everything inside the folder open as `folder` (but a top-level
// entry named `keep`, when given), as removeEntryAt does, without recursion
// and with one descriptor at a time; `shown` names the folder in errors.
Status emptyFolder(File folder, const std::string& shown, std::string_view keep = {});

// The target of the symbolic link at `path`, as stored.
Result<std::string> linkTarget(const std::string& path);

}  // namespace tovrix
