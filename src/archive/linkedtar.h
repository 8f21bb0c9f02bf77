// The in-process TAR extractor: plain TAR files and TAR inside one
// compressed stream, read in a single pass by libarchive and written
// member by member through a RootFolder, so nothing can reach outside the
// output folder whatever the archive holds.
//
// Every member is checked before anything is written for it: a safe path,
// never a path through a symbolic link of the archive, a link never in the
// place of a file or folder made earlier, a symbolic link's target relative
// and inside (lexically now, on disk at the end), a hard link naming an
// earlier regular member. Permissions lose setuid, setgid, sticky and
// group/other write and always keep owner read and write; owners are
// ignored; devices, FIFOs and sockets are skipped. Symbolic links are made
// once every member has passed, and each must then resolve inside.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "archive/records.h"
#include "base/context.h"
#include "base/error.h"

namespace tovrix {

// What linkedTar reads and how much it may write.
struct TarSource {
  std::string archive;  // the file
  std::string stream;   // empty for a plain TAR, else the kind of the stream around it
  uint64_t byte_limit = std::numeric_limits<uint64_t>::max();  // member bytes written at most
  int64_t entry_limit = std::numeric_limits<int64_t>::max();   // members at most
};

// True for the stream kinds (the engine's or the in-process ones, any case)
// that linkedTar can read a TAR from.
bool tarStreamKind(std::string_view kind);

// Sets rows (the first kMaxRows members), count and total (bytes of
// regular members) of `out`, also on failure; `progress` may be null. With
// an empty `folder` nothing is written and member data is skipped (plain
// TAR only). A failure leaves the folder's contents to be discarded.
Status linkedTar(const Context& ctx, const TarSource& source, const std::string& folder,
                 const PercentFn& progress, Listing* out);

}  // namespace tovrix
