// File operations confined to one folder.
//
// A RootFolder is a folder opened once; every operation takes a relative
// path with "/" separators and resolves it beneath that folder. Symbolic
// links inside the folder are followed where a path is resolved, but no
// path, and no link met on the way, may lead outside it: such an operation
// fails instead of reaching out, whatever the path or the links hold. The
// Linux version (openat2 with RESOLVE_BENEATH) lives in rootfs_linux.cc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sys/file.h"
#include "sys/reader.h"

namespace tovrix {

class RootFolder {
 public:
  RootFolder() = default;

  // Opens `path` (an existing folder) as the root. New files and folders
  // get their permission exactly, whatever the umask at this moment (read
  // once here: the program never changes it).
  static Result<RootFolder> open(const std::string& path);

  // Makes the folder `path` and its missing parents, each new one with
  // permission 0755 exactly; folders that exist already are kept as they are.
  // The walk goes one component at a time, so a link on the way is followed
  // only while it stays beneath the folder that holds it.
  Status makeFolders(const std::string& path) const;

  // Makes the one folder `path`, whose parent exists and which must not,
  // with permission 0755 exactly.
  Status makeFolder(const std::string& path) const;

  // Creates the file `path`, which must not exist yet, for writing only, with
  // permission `mode` exactly (the umask does not narrow it).
  Result<File> createFile(const std::string& path, unsigned mode) const;

  // Creates the new file `path` and copies all of `data` into it through a
  // CancellableReader on `ctx` with `buffer` (resized to 1 MiB when smaller), so
  // that an ended context stops the copy at the next read. Returns the
  // copy's error if there was one, else the error of closing the file.
  Status writeFile(const Context& ctx, const std::string& path, unsigned mode, Reader& data,
                   std::vector<char>& buffer) const;

  // Creates a symbolic link at `path` whose target is `target`, as given.
  Status makeLink(const std::string& path, const std::string& target) const;

  // Renames the last component of `path` to `name` inside the same folder;
  // an existing `name` is never replaced (kAlreadyExists).
  Status rename(const std::string& path, const std::string& name) const;
  // Makes `path` a second name of the regular file `existing` (both beneath
  // the root, neither followed if it is a link); where the file system
  // refuses hard links, `path` becomes a copy of it, with permission `mode`.
  Status makeHardLink(const Context& ctx, const std::string& path, const std::string& existing, unsigned mode,
                      std::vector<char>& buffer) const;

  // Removes `path`, which must not be a folder; a link is removed, not its target.
  Status removeFile(const std::string& path) const;

  // Sets the modification (and access) time of `path` itself, a link not
  // followed, in seconds since 1970.
  Status setModified(const std::string& path, int64_t seconds) const;

  // The information of `path`, following symbolic links inside the root; a
  // link that is missing its target, forms a loop or leads outside fails.
  Result<FileInfo> info(const std::string& path) const;

 private:
  explicit RootFolder(File fd) : fd_(std::move(fd)) {}
  // True when the umask, read when the root was opened, narrows `mode`: a
  // new file or folder then gets its permission set again.
  bool narrowedByUmask_(unsigned mode) const { return (mode & umask_) != 0; }
  // The folder that holds `path`, opened beneath the root.
  Result<File> openParent(const std::string& path) const;

  File fd_;
  unsigned umask_ = 0777;
};

}  // namespace tovrix
