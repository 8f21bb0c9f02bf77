#include "sys/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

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
                   entry.type == FileType::kRegular, entry.type == FileType::kLink};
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

namespace {

// The names in the folder open as `fd`, read through a descriptor of its own.
Result<std::vector<std::string>> namesIn(int fd, const std::string& shown) {
  int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return Error::fromErrno(errno, shown);
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    int code = errno;
    ::close(own);
    return Error::fromErrno(code, shown);
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int code = errno;
  ::closedir(dir);
  if (code != 0) return Error::fromErrno(code, shown);
  return names;
}

// Opens the folder `name` in `parent` without following a link, giving it
// back its owner's permissions when they were taken away.
int openFolderToEmpty(int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    // A path descriptor needs no permission; chmod through /proc/self/fd
    // changes the folder it holds and cannot be turned aside by a link.
    int path_fd = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (path_fd < 0) return -1;
    ::chmod(("/proc/self/fd/" + std::to_string(path_fd)).c_str(), 0700);
    ::close(path_fd);
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0700) != 0700) ::fchmod(fd, st.st_mode | 0700);
  return fd;
}

}  // namespace

Status removeEntryAt(int parent, const std::string& name) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return Status();
  if (errno != EISDIR && errno != EPERM) return Error::fromErrno(errno, name);
  int fd = openFolderToEmpty(parent, name);
  if (fd < 0) return errno == ENOENT ? Status() : Status(Error::fromErrno(errno, name));
  Status emptied = [&]() -> Status {
    TRY_ASSIGN(auto names, namesIn(fd, name));
    for (const auto& child : names) TRY(removeEntryAt(fd, child));
    return Status();
  }();
  ::close(fd);
  TRY(emptied);
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return Error::fromErrno(errno, name);
  return Status();
}

Result<std::string> linkTarget(const std::string& path) {
  std::string target(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return Error::fromErrno(errno, path);
  target.resize(size_t(n));
  return target;
}

}  // namespace tovrix
