// File handles and the file-system steps that jobs use: an owned descriptor
// that closes itself, exclusive creation, positioned and batched I/O, and
// temporary folders that remove themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tovrix {

// Owns one open descriptor; closes it on destruction unless closed first.
// It remembers the path it was opened by, when there is one, so that its
// errors name the file.
class File {
 public:
  File() = default;
  explicit File(int fd, std::string path = "") : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept : fd_(other.release()), path_(std::move(other.path_)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens a regular file (or a link to one) for reading. The open itself
  // never waits: a named pipe without a writer would hold it forever, so
  // the descriptor is opened non-blocking and anything but a regular file
  // is refused with msg::kNotRegularFile before a byte is read.
  static Result<File> openRead(const std::string& path);
  // A new file that must not exist yet, opened for writing only.
  static Result<File> createNew(const std::string& path, unsigned mode = 0644);

  int fd() const { return fd_; }
  // The path given when the file was opened; empty when unknown.
  const std::string& path() const { return path_; }
  bool isOpen() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor and reports the close's own error.
  Status close();

  Result<uint64_t> size() const;
  // Reads up to `len` bytes; 0 at the end of the file.
  Result<size_t> read(void* buf, size_t len);
  // Reads up to `len` bytes at `offset`, retrying short reads until the end.
  Result<size_t> readAt(void* buf, size_t len, uint64_t offset) const;
  // Reads exactly `len` bytes at `offset`; a short read is an error.
  Status readExactlyAt(void* buf, size_t len, uint64_t offset) const;
  // Moves the read position `len` bytes on without reading them; returns
  // how far it moved. Going past the end is no error: the next read says 0.
  Result<uint64_t> skip(uint64_t len);
  Status writeAll(const void* buf, size_t len);
  // Writes all of `buf` at `offset`, leaving the file position alone.
  Status writeAllAt(const void* buf, size_t len, uint64_t offset);
  // Asks the file system to set aside `length` bytes for the file without
  // changing its size, so later writes need not allocate; a file system
  // that cannot do it is no error.
  void reserve(uint64_t length);
  // Sets the file's length.
  Status truncate(uint64_t length);
  Status sync();
  // Sets the file's modification (and access) time, in seconds since 1970.
  Status setModified(int64_t seconds);

 private:
  // What an error of `call` on this file names: its path, else the call.
  std::string subject(const char* call) const { return path_.empty() ? call : path_; }

  int fd_ = -1;
  std::string path_;
};

// A page-aligned byte buffer: the kernel copies to and from aligned memory
// markedly faster than to the 16-byte offset that large mallocs return.
class PageBuffer {
 public:
  explicit PageBuffer(size_t size) : data_(size ? new (kPage) char[size] : nullptr), size_(size) {}
  char* data() { return data_.get(); }
  size_t size() const { return size_; }

 private:
  static constexpr std::align_val_t kPage{4096};
  struct Free {
    void operator()(char* p) const { ::operator delete[](p, kPage); }
  };
  std::unique_ptr<char[], Free> data_;
  size_t size_;
};

// The error of a read that ended before `wanted` bytes.
Error shortReadError(const std::string& what);

// Appends all of `in` (from its current position) to `out` in chunks of at
// most 64 MiB, checking `ctx` before each; copy_file_range where the kernel
// allows it, large reads and writes otherwise.
Status appendFile(const Context& ctx, File& in, File& out);

// Refuses, with msg::kNotRegularFile, a path that is (or links to) a named
// pipe, a socket or a device: for inputs that another program opens by
// name, where opening one could wait forever. Anything else passes, a
// missing path too, for the caller's own checks to name.
Status refuseSpecialFile(const std::string& path);

// A folder created new with owner-only permissions under a random name
// (prefix + decimal number); removed with everything in it when dropped.
// While it exists its owner holds an exclusive flock on it, and a mark
// inside (an owner-only file that names the folder's inode and its own)
// says that this program made it. A folder whose lock is free and whose
// mark holds was left behind by a process that died (sweepAbandoned
// removes those); a folder of the same name that anyone else made, or a
// result published from inside one, carries no such mark.
class TempFolder {
 public:
  TempFolder() = default;
  TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {
    other.path_.clear();
  }
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() { remove(); }

  static Result<TempFolder> create(const std::string& parent, std::string_view prefix);
  const std::string& path() const { return path_; }
  // Removes the folder, then gives up its lock.
  void remove();

 private:
  TempFolder(std::string path, File lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::string path_;
  File lock_;  // the folder's own descriptor, holding the flock
};

// Removes the folders in `parent` named `prefix` + decimal number that
// TempFolder made (their mark holds) and whose lock nobody holds: what a
// job that was killed left behind. A folder another process still holds,
// or one without the mark, is left alone, and nothing is followed through
// a link. Returns how many were removed; a folder that cannot be read is
// no error.
int sweepAbandoned(const Context& ctx, const std::string& parent, std::string_view prefix);

// Creates a folder (not its parents); mode is applied exactly.
Status makeFolder(const std::string& path, unsigned mode);
// Gives a folder the permissions of an ordinary new folder: 0777 less the
// process's umask.
Status openUpFolder(const std::string& path);
// Removes a tree without following links inside it and without recursion,
// however deep it is; a missing path is fine.
Status removeTree(const std::string& path);

// File kinds as lstat/stat report them.
enum class FileType { kRegular, kFolder, kLink, kOther, kMissing };
struct FileInfo {
  FileType type = FileType::kMissing;
  uint64_t size = 0;
};
// Information about `path`; `follow` follows a final symbolic link.
Result<FileInfo> fileInfo(const std::string& path, bool follow);

struct DirEntry {
  std::string name;
  FileType type;  // without following links
};
// The entries of a folder ("." and ".." left out), in no particular order.
Result<std::vector<DirEntry>> listFolder(const std::string& path);

}  // namespace tovrix
