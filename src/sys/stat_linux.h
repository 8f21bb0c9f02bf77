// What the Linux side of sys/ reads from a stat record, shared by its units.
#pragma once

#include <sys/stat.h>

#include "sys/file.h"

namespace tovrix {

// The file type a stat mode names.
inline FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kFolder;
  if (S_ISLNK(mode)) return FileType::kLink;
  return FileType::kOther;
}

}  // namespace tovrix
