/*
 * Wraps Linux system calls and keeps no state of its own between calls. Functions that return a
 * Result or Status pass errno on with the path concerned, while the plain lookups fall back to a
 * default such as ".", "/tmp" or one core. Moving a result first tries the kernel's no-replace
 * rename and turns to a slower substitute only when that flag is refused.
 */
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/paths.h"
#include "sys/platform.h"

namespace tovrix {

Result<uint64_t> diskFree(const std::string& path) {
  struct statvfs info;
  if (statvfs(path.c_str(), &info) != 0) return Error::fromErrno(errno, path);
  // f_bavail leaves out blocks reserved for root and counts in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4096000.
  return uint64_t(info.f_bavail) * uint64_t(info.f_frsize);
}

Result<bool> inodesExhausted(const std::string& path) {
  struct statvfs info;
  if (statvfs(path.c_str(), &info) != 0) return Error::fromErrno(errno, path);
  // Some file systems report zero inodes in total because they have no fixed number, so a zero
  // f_favail means exhaustion only when f_files is positive.
  return info.f_files > 0 && info.f_favail == 0;
}

namespace {

// Where the file system refuses RENAME_NOREPLACE: a folder is renamed onto an
// empty folder that we created exclusively (rename replaces only an empty
// folder), a file is hard-linked to the new name and the old name dropped.
Status publishWithoutFlag(const std::string& source, const std::string& target) {
  struct stat st;
  if (lstat(source.c_str(), &st) != 0) return Error::fromErrno(errno, source);
  if (S_ISDIR(st.st_mode)) {
    if (mkdir(target.c_str(), 0700) != 0) return Error::fromErrno(errno, target);
    if (rename(source.c_str(), target.c_str()) != 0) {
      // rmdir may overwrite errno, so the rename's code is saved first.
      int code = errno;
      rmdir(target.c_str());
      return Error::fromErrno(code, target);
    }
    return Status();
  }
  // link fails with EEXIST when the target exists, which keeps the no-replace rule for files.
  if (link(source.c_str(), target.c_str()) != 0) return Error::fromErrno(errno, target);
  if (unlink(source.c_str()) != 0) return Error::fromErrno(errno, source);
  return Status();
}

}  // namespace

Status publish(const std::string& source, const std::string& target) {
  if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return Status();
  }
  // EEXIST and ENOTEMPTY come back as ErrorKind::kAlreadyExists.
  int code = errno;
  if (code == EINVAL || code == ENOSYS) return publishWithoutFlag(source, target);
  return Error::fromErrno(code, target);
}

std::string executableDir() {
  std::vector<char> buf(PATH_MAX + 1);
  // readlink adds no terminating zero, so the text is bounded by the returned length.
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return ".";
  return std::string(dirName(std::string_view(buf.data(), size_t(n))));
}

std::string tempDir() {
  const char* env = getenv("TMPDIR");
  if (env && isAbsolutePath(env)) return env;
  return "/tmp";
}

Result<std::string> realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return Error::fromErrno(errno, path);
  std::string out(resolved);
  free(resolved);
  return out;
}

unsigned processUmask() {
  // Read without changing it: umask() itself would set it for every thread.
  FILE* status = fopen("/proc/self/status", "re");
  // This value stands when the status file can't be opened or has no Umask line.
  unsigned mask = 022;
  if (!status) return mask;
  char line[256];
  while (fgets(line, sizeof line, status)) {
    if (sscanf(line, "Umask: %o", &mask) == 1) break;
  }
  fclose(status);
  return mask;
}

std::string workingDir() {
  char* cwd = getcwd(nullptr, 0);
  if (!cwd) return ".";
  std::string out(cwd);
  free(cwd);
  return out;
}

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace tovrix
