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
#include "sys/stat_linux.h"

namespace tovrix {

namespace {

// The identity of a folder, to make sure that ".." leads back to the
// folder a walk came down from and not to wherever it was moved meanwhile.
struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FolderId&) const = default;
};

Result<FolderId> idOf(int fd, const std::string& shown) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::fromErrno(errno, shown);
  return FolderId{st.st_dev, st.st_ino};
}

// The entries of the folder open as `fd`, read through a descriptor of
// its own; a type the folder does not give is asked without following.
Result<std::vector<DirEntry>> entriesIn(int fd, const std::string& shown) {
  int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return Error::fromErrno(errno, shown);
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    int code = errno;
    ::close(own);
    return Error::fromErrno(code, shown);
  }
  std::vector<DirEntry> entries;
  errno = 0;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    FileType type = FileType::kOther;
    switch (ent->d_type) {
      case DT_REG: type = FileType::kRegular; break;
      case DT_DIR: type = FileType::kFolder; break;
      case DT_LNK: type = FileType::kLink; break;
      case DT_UNKNOWN: {
        struct stat st;
        type = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? typeOf(st.st_mode) : FileType::kOther;
        break;
      }
      default: break;
    }
    entries.push_back({std::move(name), type});
    errno = 0;
  }
  int code = errno;
  ::closedir(dir);
  if (code != 0) return Error::fromErrno(code, shown);
  return entries;
}

// Climbs from the folder open as `current` to its parent, which must be the
// folder `expected` (a tree walked without recursion holds one descriptor,
// not one per level, and finds its way back through "..").
Status climb(File& current, const FolderId& expected, const std::string& shown) {
  int up = ::openat(current.fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (up < 0) return Error::fromErrno(errno, shown);
  File parent(up);
  TRY_ASSIGN(FolderId id, idOf(parent.fd(), shown));
  // Moved away while it was walked: what ".." names now is another folder.
  if (!(id == expected)) return Error::fromErrno(EBUSY, shown);
  current = std::move(parent);
  return Status();
}

// One folder on the way down a walk: its entries, sorted, and the next one.
struct WalkLevel {
  std::vector<DirEntry> entries;
  size_t next = 0;
  size_t path_length = 0;  // of the folder's own path
  FolderId id;
};

}  // namespace

Status walkTree(const Context& ctx, const std::string& folder,
                const std::function<Status(const WalkEntry&)>& visit) {
  TRY(ctx.check());
  TRY(visit(WalkEntry{folder, true, false}));
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno, folder);
  File current(fd, folder);
  std::string path = folder;
  std::vector<WalkLevel> levels;
  auto enter = [&]() -> Status {
    WalkLevel level;
    TRY_ASSIGN(level.entries, entriesIn(current.fd(), path));
    std::sort(level.entries.begin(), level.entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    TRY_ASSIGN(level.id, idOf(current.fd(), path));
    level.path_length = path.size();
    levels.push_back(std::move(level));
    return Status();
  };
  TRY(enter());
  while (!levels.empty()) {
    WalkLevel& level = levels.back();
    if (level.next == level.entries.size()) {
      levels.pop_back();
      if (levels.empty()) break;
      path.resize(levels.back().path_length);
      TRY(climb(current, levels.back().id, path));
      continue;
    }
    const DirEntry& entry = level.entries[level.next++];
    TRY(ctx.check());
    path.resize(level.path_length);
    if (path.empty() || path.back() != '/') path += '/';
    path += entry.name;
    WalkEntry item{path, entry.type == FileType::kFolder, entry.type == FileType::kRegular,
                   entry.type == FileType::kLink};
    TRY(visit(item));
    if (!item.folder) continue;
    int child = ::openat(current.fd(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) return Error::fromErrno(errno, path);
    current = File(child);
    TRY(enter());
  }
  return Status();
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error::fromErrno(errno, path);
  return Status();
}

bool removeEmptyFolder(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

namespace {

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

// One folder on the way down a removal: its name in its parent, its
// identity and the names in it still to remove.
struct RemovalLevel {
  std::string name;
  FolderId id;
  std::vector<DirEntry> entries;
  size_t next = 0;
};

}  // namespace

Status emptyFolder(File folder, const std::string& shown, std::string_view keep) {
  std::vector<RemovalLevel> levels;
  auto enter = [&](std::string name) -> Status {
    RemovalLevel level;
    level.name = std::move(name);
    TRY_ASSIGN(level.id, idOf(folder.fd(), shown));
    TRY_ASSIGN(level.entries, entriesIn(folder.fd(), shown));
    levels.push_back(std::move(level));
    return Status();
  };
  TRY(enter(shown));
  while (!levels.empty()) {
    RemovalLevel& level = levels.back();
    if (level.next == level.entries.size()) {
      if (levels.size() == 1) return Status();
      std::string done = std::move(level.name);
      levels.pop_back();
      TRY(climb(folder, levels.back().id, shown));
      if (::unlinkat(folder.fd(), done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return Error::fromErrno(errno, done);
      }
      continue;
    }
    const DirEntry& entry = level.entries[level.next++];
    if (levels.size() == 1 && !keep.empty() && entry.name == keep) continue;
    // A folder reported as one is not unlinked first: that only fails.
    if (entry.type != FileType::kFolder) {
      if (::unlinkat(folder.fd(), entry.name.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR && errno != EPERM) return Error::fromErrno(errno, entry.name);
    }
    int child = openFolderToEmpty(folder.fd(), entry.name);
    if (child < 0) {
      if (errno == ENOENT) continue;
      // Replaced by a link or a file since it was listed: removed as one.
      if ((errno == ELOOP || errno == ENOTDIR) && ::unlinkat(folder.fd(), entry.name.c_str(), 0) == 0) continue;
      return Error::fromErrno(errno, entry.name);
    }
    folder = File(child);
    TRY(enter(entry.name));
  }
  return Status();
}

Status removeEntryAt(int parent, const std::string& name) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return Status();
  if (errno != EISDIR && errno != EPERM) return Error::fromErrno(errno, name);
  int code = errno;
  int fd = openFolderToEmpty(parent, name);
  if (fd < 0) {
    if (errno == ENOENT) return Status();
    // Not a folder after all: the unlink's own refusal is the answer.
    return Error::fromErrno(errno == ENOTDIR ? code : errno, name);
  }
  TRY(emptyFolder(File(fd), name));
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
