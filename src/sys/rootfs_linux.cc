// The Linux version of RootFolder: every path is resolved by openat2 with
// RESOLVE_BENEATH, which follows links inside the starting folder and fails
// with EXDEV on any step that would leave it (an absolute link, or ".."
// above the start). glibc has no wrapper for openat2, hence the raw call.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/paths.h"
#include "sys/platform.h"
#include "sys/rootfs.h"
#include "sys/stat_linux.h"

namespace tovrix {

namespace {

constexpr size_t kCopyBuffer = size_t(1) << 20;
// openat2 answers EAGAIN when a rename or mount elsewhere raced the lookup;
// the lookup is then simply repeated.
constexpr int kLookupAttempts = 32;

// openat2 on `dir` beneath `dir`; returns the descriptor or -1 with errno set.
int openBeneath(int dir, const std::string& path, uint64_t flags, uint64_t mode = 0) {
  struct open_how how = {};
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return int(fd);
    if ((errno != EAGAIN && errno != EINTR) || attempt + 1 >= kLookupAttempts) return -1;
  }
}



}  // namespace

Result<RootFolder> RootFolder::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno, path);
  RootFolder root{File(fd)};
  root.umask_ = processUmask();
  return root;
}


Result<File> RootFolder::openParent(const std::string& path) const {
  std::string dir(dirName(path));
  int fd = openBeneath(fd_.fd(), dir, O_PATH | O_DIRECTORY);
  if (fd < 0) return Error::fromErrno(errno, dir);
  return File(fd);
}

// Walks down one component at a time, each looked up beneath the folder
// reached so far, so the walk stays linear in the depth of the path and
// never leaves the root.
Status RootFolder::makeFolders(const std::string& path) const {
  // Refused as openat2 refuses an absolute path beneath a folder.
  if (isAbsolutePath(path)) return Error::fromErrno(EXDEV, path);
  std::vector<std::string> parts = pathComponents(path);
  int first = openBeneath(fd_.fd(), ".", O_PATH | O_DIRECTORY);
  if (first < 0) return Error::fromErrno(errno, ".");
  File current(first);
  std::string reached;
  for (const std::string& part : parts) {
    reached = joinPath(reached, part);
    if (::mkdirat(current.fd(), part.c_str(), 0755) == 0) {
      // The umask may have narrowed the new folder's permission.
      if (narrowedByUmask_(0755) && ::fchmodat(current.fd(), part.c_str(), 0755, 0) != 0) {
        return Error::fromErrno(errno, reached);
      }
    } else if (errno != EEXIST) {
      return Error::fromErrno(errno, reached);
    }
    // An existing name must be a folder (or a link to one beneath it).
    int next = openBeneath(current.fd(), part, O_PATH | O_DIRECTORY);
    if (next < 0) return Error::fromErrno(errno, reached);
    current = File(next);
  }
  return Status();
}

Result<File> RootFolder::createFile(const std::string& path, unsigned mode) const {
  int fd = openBeneath(fd_.fd(), path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (fd < 0) return Error::fromErrno(errno, path);
  File file(fd, path);
  if (narrowedByUmask_(mode) && ::fchmod(file.fd(), mode) != 0) return Error::fromErrno(errno, path);
  return file;
}

Status RootFolder::makeFolder(const std::string& path) const {
  TRY_ASSIGN(File parent, openParent(path));
  std::string name(baseName(path));
  if (::mkdirat(parent.fd(), name.c_str(), 0755) != 0) return Error::fromErrno(errno, path);
  if (narrowedByUmask_(0755) && ::fchmodat(parent.fd(), name.c_str(), 0755, 0) != 0) {
    return Error::fromErrno(errno, path);
  }
  return Status();
}

Status RootFolder::writeFile(const Context& ctx, const std::string& path, unsigned mode, Reader& data,
                             std::vector<char>& buffer) const {
  TRY_ASSIGN(File file, createFile(path, mode));
  if (buffer.size() < kCopyBuffer) buffer.resize(kCopyBuffer);
  CancellableReader reader(ctx, data);
  Status copied;
  for (;;) {
    Result<size_t> n = reader.read(buffer.data(), buffer.size());
    if (!n.ok()) {
      copied = n.error();
      break;
    }
    if (*n == 0) break;
    copied = file.writeAll(buffer.data(), *n);
    if (!copied.ok()) break;
  }
  Status closed = file.close();
  return copied.ok() ? closed : copied;
}

Status RootFolder::makeLink(const std::string& path, const std::string& target) const {
  TRY_ASSIGN(File parent, openParent(path));
  std::string name(baseName(path));
  if (::symlinkat(target.c_str(), parent.fd(), name.c_str()) != 0) return Error::fromErrno(errno, path);
  return Status();
}

Status RootFolder::rename(const std::string& path, const std::string& name) const {
  TRY_ASSIGN(File parent, openParent(path));
  std::string old_name(baseName(path));
  if (::renameat2(parent.fd(), old_name.c_str(), parent.fd(), name.c_str(), RENAME_NOREPLACE) != 0) {
    return Error::fromErrno(errno, path);
  }
  return Status();
}

Status RootFolder::makeHardLink(const Context& ctx, const std::string& path, const std::string& existing,
                                unsigned mode, std::vector<char>& buffer) const {
  TRY_ASSIGN(File from_parent, openParent(existing));
  TRY_ASSIGN(File to_parent, openParent(path));
  std::string from(baseName(existing));
  std::string to(baseName(path));
  // Without AT_SYMLINK_FOLLOW a link at `existing` is linked, not its target.
  if (::linkat(from_parent.fd(), from.c_str(), to_parent.fd(), to.c_str(), 0) == 0) return Status();
  if (errno != EPERM && errno != EXDEV && errno != EMLINK && errno != EOPNOTSUPP) {
    return Error::fromErrno(errno, path);
  }
  int fd = openBeneath(fd_.fd(), existing, O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return Error::fromErrno(errno, existing);
  File source(fd, existing);
  FileReader data(source);
  return writeFile(ctx, path, mode, data, buffer);
}

Status RootFolder::removeFile(const std::string& path) const {
  TRY_ASSIGN(File parent, openParent(path));
  std::string name(baseName(path));
  if (::unlinkat(parent.fd(), name.c_str(), 0) != 0) return Error::fromErrno(errno, path);
  return Status();
}

Status RootFolder::setModified(const std::string& path, int64_t seconds) const {
  TRY_ASSIGN(File parent, openParent(path));
  std::string name(baseName(path));
  struct timespec times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
  if (::utimensat(parent.fd(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return Error::fromErrno(errno, path);
  return Status();
}

Result<FileInfo> RootFolder::info(const std::string& path) const {
  int fd = openBeneath(fd_.fd(), path, O_PATH);
  if (fd < 0) return Error::fromErrno(errno, path);
  File file(fd);
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return Error::fromErrno(errno, path);
  return FileInfo{typeOf(st.st_mode), uint64_t(st.st_size)};
}

}  // namespace tovrix
