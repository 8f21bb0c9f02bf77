// Operating-system services that jobs rest on: free space, the rename that
// never replaces, showing a result in the file manager, where the program
// lives, and the system's temporary folder. The Linux versions live in
// platform_linux.cc; a port supplies its own file beside it.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tovrix {

// Bytes the calling user may still write on the volume holding `path`.
Result<uint64_t> diskFree(const std::string& path);

// True when the file system holding `path` counts its file entries (inodes)
// and has none left for the calling user: it then refuses every new file
// with "no space" while it may still have bytes free.
Result<bool> inodesExhausted(const std::string& path);

// Moves a file or folder to `target` in one rename. Fails with an
// ErrorKind::kAlreadyExists error when the target exists; never replaces or
// merges into anything and never copies.
Status publish(const std::string& source, const std::string& target);

// Shows `path` selected in the desktop's file manager; where no file
// manager answers, opens the folder that holds it with the default handler.
// The Linux version lives in reveal_linux.cc.
Status reveal(const std::string& path);

// The folder that holds the running executable, or "." when unknown.
std::string executableDir();

// The system's temporary folder.
std::string tempDir();

// Resolves every symbolic link in `path` (which must exist).
Result<std::string> realPath(const std::string& path);

// The process's file-creation mask.
unsigned processUmask();

// The process's working folder.
std::string workingDir();

// The cores this process may run on (its affinity mask), at least 1.
int usableCores();

}  // namespace tovrix
