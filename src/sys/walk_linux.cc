#include "sys/walk.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/paths.h"
#include "sys/file.h"

namespace tovrix {

namespace {

Status walkFolder(const Context& ctx, const std::string& folder,
                  const std::function<Status(const WalkEntry&)>& visit) {
  TRY_ASSIGN(auto entries, listFolder(folder));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  for (const auto& entry : entries) {
    TRY(ctx.check());
    WalkEntry item{joinPath(folder, entry.name), entry.type == FileType::kFolder,
                   entry.type == FileType::kRegular};
    TRY(visit(item));
    if (item.folder) TRY(walkFolder(ctx, item.path, visit));
  }
  return Status();
}

}  // namespace

Status walkTree(const Context& ctx, const std::string& folder,
                const std::function<Status(const WalkEntry&)>& visit) {
  TRY(ctx.check());
  TRY(visit(WalkEntry{folder, true, false}));
  return walkFolder(ctx, folder, visit);
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error::fromErrno(errno, path);
  return Status();
}

bool removeEmptyFolder(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

}  // namespace tovrix
