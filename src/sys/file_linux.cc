#include "sys/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <random>

#include "base/messages.h"
#include "sys/platform.h"
#include "sys/stat_linux.h"
#include "sys/walk.h"

namespace tovrix {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::openRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int code = errno;
    TRY(refuseSpecialFile(path));  // a socket cannot be opened at all
    return Error::fromErrno(code, path);
  }
  File file(fd, path);
  struct stat st;
  if (fstat(fd, &st) != 0) return Error::fromErrno(errno, path);
  if (!S_ISREG(st.st_mode)) return Error::user(msg::kNotRegularFile);
  // Reads of a regular file never wait anyway; the flag goes for clarity.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

Status refuseSpecialFile(const std::string& path) {
  auto info = fileInfo(path, true);
  if (info.ok() && info->type == FileType::kOther) return Error::user(msg::kNotRegularFile);
  return Status();
}

Result<File> File::createNew(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Error::fromErrno(errno, path);
  return File(fd, path);
}

Status File::close() {
  int fd = release();
  if (fd < 0) return Status();
  if (::close(fd) != 0 && errno != EINTR) return Error::fromErrno(errno, subject("close"));
  return Status();
}

Result<uint64_t> File::size() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return Error::fromErrno(errno, subject("fstat"));
  return uint64_t(st.st_size);
}

Result<size_t> File::read(void* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, len);
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return Error::fromErrno(errno, subject("read"));
  }
}

Result<size_t> File::readAt(void* buf, size_t len, uint64_t offset) const {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd_, static_cast<char*>(buf) + done, len - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, subject("read"));
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return done;
}

Error shortReadError(const std::string& what) { return Error::system(what + ": unexpected EOF"); }

Status File::readExactlyAt(void* buf, size_t len, uint64_t offset) const {
  TRY_ASSIGN(size_t got, readAt(buf, len, offset));
  if (got != len) return shortReadError("read");
  return Status();
}

Status File::writeAll(const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = ::write(fd_, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, subject("write"));
    }
    p += n;
    len -= size_t(n);
  }
  return Status();
}

Status File::writeAllAt(const void* buf, size_t len, uint64_t offset) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = ::pwrite(fd_, p, len, off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, subject("write"));
    }
    p += n;
    len -= size_t(n);
    offset += uint64_t(n);
  }
  return Status();
}

void File::reserve(uint64_t length) {
  if (length > 0) (void)fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, off_t(length));
}

Status File::truncate(uint64_t length) {
  if (ftruncate(fd_, off_t(length)) != 0) return Error::fromErrno(errno, subject("truncate"));
  return Status();
}

Result<uint64_t> File::skip(uint64_t len) {
  if (len > uint64_t(std::numeric_limits<off_t>::max())) return Error::fromErrno(EINVAL, subject("lseek"));
  off_t from = ::lseek(fd_, 0, SEEK_CUR);
  if (from < 0) return Error::fromErrno(errno, subject("lseek"));
  off_t to = ::lseek(fd_, off_t(len), SEEK_CUR);
  if (to < 0) return Error::fromErrno(errno, subject("lseek"));
  return uint64_t(to - from);
}

Status File::setModified(int64_t seconds) {
  struct timespec times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
  if (futimens(fd_, times) != 0) return Error::fromErrno(errno, subject("futimens"));
  return Status();
}

Status File::sync() {
  if (fsync(fd_) != 0) return Error::fromErrno(errno, subject("fsync"));
  return Status();
}

Status appendFile(const Context& ctx, File& in, File& out) {
  constexpr size_t kChunk = size_t(64) << 20;
  bool kernel_copy = true;
  std::vector<char> buf;
  for (;;) {
    TRY(ctx.check());
    if (kernel_copy) {
      ssize_t n = copy_file_range(in.fd(), nullptr, out.fd(), nullptr, kChunk, 0);
      if (n > 0) continue;
      if (n == 0) return Status();
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        // Most often the destination is full; name the file being written.
        return Error::fromErrno(errno, out.path().empty() ? "copy" : out.path());
      }
      kernel_copy = false;  // this pair of files cannot be copied in the kernel
      buf.resize(size_t(1) << 20);
      continue;
    }
    // Fall back to 1 MiB reads, still checking the context every 64 MiB.
    for (size_t moved = 0; moved < kChunk;) {
      TRY_ASSIGN(size_t n, in.read(buf.data(), buf.size()));
      if (n == 0) return Status();
      TRY(out.writeAll(buf.data(), n));
      moved += n;
    }
  }
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
    lock_ = std::move(other.lock_);
  }
  return *this;
}

namespace {

// The file inside every folder TempFolder makes that proves the folder is
// one of ours: created new and owner-only before anything else goes in,
// and naming the inodes of the folder and of itself, which no archive
// extracted into some other folder (a result published as ".tovrix-7")
// and no copy of a work folder can know. Published results are the work
// folder's "result", never the work folder, so they never carry it.
constexpr const char* kMarkName = ".tovrix-mark";
constexpr off_t kMarkLimit = 4096;

std::string markText(ino_t folder, ino_t mark) {
  return "tovrix work folder\nfolder " + std::to_string(folder) + "\nmark " + std::to_string(mark) + "\n";
}

// Writes the mark into the new folder open as `folder`.
Status writeMark(int folder, const std::string& shown) {
  int fd = ::openat(folder, kMarkName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::fromErrno(errno, shown);
  File mark(fd, shown);
  struct stat own, made;
  if (::fchmod(fd, 0600) != 0 || ::fstat(folder, &own) != 0 || ::fstat(fd, &made) != 0) {
    return Error::fromErrno(errno, shown);
  }
  std::string text = markText(own.st_ino, made.st_ino) + "process " + std::to_string(::getpid()) + "\n";
  TRY(mark.writeAll(text.data(), text.size()));
  return mark.close();
}

// True when the folder open as `folder` is ours and holds the mark that
// writeMark wrote into it: a regular file of ours, owner-only, with one
// name, naming this folder and itself.
bool carriesOurMark(int folder) {
  struct stat own;
  if (::fstat(folder, &own) != 0 || own.st_uid != ::geteuid()) return false;
  int fd = ::openat(folder, kMarkName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  File mark(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600 ||
      st.st_nlink != 1 || st.st_size > kMarkLimit) {
    return false;
  }
  std::string text(size_t(st.st_size), '\0');
  auto got = mark.readAt(text.data(), text.size(), 0);
  if (!got.ok()) return false;
  text.resize(*got);
  return text.starts_with(markText(own.st_ino, st.st_ino));
}

// Removes the marked folder `name` in `parent` that `held` has open and
// locked: its contents first, the mark last, so that a removal cut short
// leaves a folder the next sweep still knows for ours.
Status removeMarkedFolder(int parent, const std::string& name, const File& held) {
  int own = ::fcntl(held.fd(), F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Error::fromErrno(errno, name);
  TRY(emptyFolder(File(own), name, kMarkName));
  if (::unlinkat(held.fd(), kMarkName, 0) != 0 && errno != ENOENT) return Error::fromErrno(errno, name);
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return Error::fromErrno(errno, name);
  return Status();
}

// Opens the folder `name` in `parent` (never through a link) and takes its
// exclusive lock without waiting; an empty File when either fails.
File lockFolder(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return File();
  File folder(fd);
  // flock's own header shares its name with ours; the call is made directly.
  if (::syscall(SYS_flock, fd, LOCK_EX | LOCK_NB) != 0) return File();
  return folder;
}

// True when `name` in `parent` is still the folder `held` has open: a
// sweeper may have removed it between its making and its locking.
bool stillNamed(int parent, const char* name, const File& held) {
  struct stat named, locked;
  return ::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(held.fd(), &locked) == 0 &&
         named.st_dev == locked.st_dev && named.st_ino == locked.st_ino;
}

// A name TempFolder could have made with `prefix`.
bool madeWithPrefix(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<TempFolder> TempFolder::create(const std::string& parent, std::string_view prefix) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string path = parent;
    if (path.empty() || path.back() != '/') path += '/';
    path += prefix;
    path += std::to_string(rng() % 10000000000ULL);
    if (::mkdir(path.c_str(), 0700) != 0) {
      if (errno != EEXIST) return Error::fromErrno(errno, path);
      continue;
    }
    // Locked before anything goes in; a folder that a sweeper took in the
    // moment between is given up for another name.
    File lock = lockFolder(AT_FDCWD, path.c_str());
    if (!lock.isOpen()) {
      ::rmdir(path.c_str());
      continue;
    }
    if (!stillNamed(AT_FDCWD, path.c_str(), lock)) continue;
    ::fchmod(lock.fd(), 0700);  // the umask must not widen or narrow it
    if (Status marked = writeMark(lock.fd(), path); !marked.ok()) {
      (void)removeMarkedFolder(AT_FDCWD, path, lock);
      return marked.error();
    }
    return TempFolder(std::move(path), std::move(lock));
  }
  return Error::system(parent + ": no free temporary name");
}

void TempFolder::remove() {
  if (path_.empty()) return;
  (void)removeMarkedFolder(AT_FDCWD, path_, lock_);
  path_.clear();
  lock_ = File();  // only now may anyone else take the name
}

int sweepAbandoned(const Context& ctx, const std::string& parent, std::string_view prefix) {
  int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  File parent_dir(dir, parent);
  auto entries = listFolder(parent);
  if (!entries.ok()) return 0;
  int removed = 0;
  for (const DirEntry& entry : *entries) {
    if (!ctx.check().ok()) break;
    if (entry.type != FileType::kFolder || !madeWithPrefix(entry.name, prefix)) continue;
    // Free of its lock, so no job holds it; marked, so a job of ours made it.
    File lock = lockFolder(dir, entry.name.c_str());
    if (!lock.isOpen() || !stillNamed(dir, entry.name.c_str(), lock) || !carriesOurMark(lock.fd())) continue;
    if (removeMarkedFolder(dir, entry.name, lock).ok()) ++removed;
  }
  return removed;
}

Status makeFolder(const std::string& path, unsigned mode) {
  if (::mkdir(path.c_str(), mode) != 0) return Error::fromErrno(errno, path);
  if (::chmod(path.c_str(), mode) != 0) return Error::fromErrno(errno, path);
  return Status();
}

Status openUpFolder(const std::string& path) {
  if (::chmod(path.c_str(), 0777 & ~processUmask()) != 0) return Error::fromErrno(errno, path);
  return Status();
}

Status removeTree(const std::string& path) { return removeEntryAt(AT_FDCWD, path); }

Result<FileInfo> fileInfo(const std::string& path, bool follow) {
  struct stat st;
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return Error::fromErrno(errno, path);
  return FileInfo{typeOf(st.st_mode), uint64_t(st.st_size)};
}

Result<std::vector<DirEntry>> listFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return Error::fromErrno(errno, path);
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
        auto info = fileInfo(path + "/" + name, false);
        type = info.ok() ? info->type : FileType::kOther;
        break;
      }
      default: break;
    }
    entries.push_back({std::move(name), type});
    errno = 0;
  }
  int code = errno;
  ::closedir(dir);
  if (code != 0) return Error::fromErrno(code, path);
  return entries;
}

}  // namespace tovrix
