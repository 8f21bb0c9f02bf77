#include "sys/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "sys/platform.h"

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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno, path);
  return File(fd, path);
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
  }
  return *this;
}

Result<TempFolder> TempFolder::create(const std::string& parent, std::string_view prefix) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string path = parent;
    if (path.empty() || path.back() != '/') path += '/';
    path += prefix;
    path += std::to_string(rng() % 10000000000ULL);
    if (::mkdir(path.c_str(), 0700) == 0) {
      ::chmod(path.c_str(), 0700);  // the umask must not widen or narrow it
      return TempFolder(std::move(path));
    }
    if (errno != EEXIST) return Error::fromErrno(errno, path);
  }
  return Error::system(parent + ": no free temporary name");
}

void TempFolder::remove() {
  if (path_.empty()) return;
  (void)removeTree(path_);
  path_.clear();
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

Status removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) {
    // A folder whose owner bits were cleared by an extracted entry: open it up and retry.
    std::error_code walk_ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             path, std::filesystem::directory_options::skip_permission_denied, walk_ec);
         !walk_ec && it != std::filesystem::recursive_directory_iterator(); it.increment(walk_ec)) {
      if (it->is_directory(walk_ec) && !it->is_symlink(walk_ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path.c_str(), 0700);
    ec.clear();
    std::filesystem::remove_all(path, ec);
    if (ec) return Error::fromErrno(ec.value(), path);
  }
  return Status();
}

namespace {
FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kFolder;
  if (S_ISLNK(mode)) return FileType::kLink;
  return FileType::kOther;
}
}  // namespace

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
