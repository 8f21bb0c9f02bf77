// The in-process TAR extractor: plain TAR files and TAR inside one
// compressed stream, read in a single pass by libarchive and written
// member by member through a RootFolder, so nothing can reach outside the
// output folder whatever the archive holds.
//
// Every member is checked before anything is written for it: a safe path
// that fits the file system (4,096 bytes with the output folder, 255 a
// name), never a path through a symbolic link of the archive or through a
// file, a symbolic link's target relative and inside (lexically now, on
// disk at the end), a hard link naming an earlier member (a file, a hard
// link, whose chain ends at its file, or a symbolic link, which it copies).
// A later member of the same name replaces an earlier file or link, as tar
// does with an appended member; a folder is never replaced, nor replaces.
// Permissions lose setuid, setgid, sticky and group/other write and always
// keep owner read and write; owners are ignored; devices, FIFOs and
// sockets are skipped. Sparse files are written with their holes. Names
// that are not UTF-8 are written as stored and moved to their names in one
// code page for the whole archive at the end (chosen as for ZIP names, or
// the one asked for), with the link targets decoded alike. Symbolic links
// are made once every member has passed, and each must then resolve
// inside; folder times are restored last.
//
// The paths taken are kept as a tree of names, so a member costs the
// length of its own path however deep it goes.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "archive/records.h"
#include "base/context.h"
#include "base/error.h"

namespace tovrix {

// One member as the walk meets it, for callers that keep more than rows.
struct TarMemberInfo {
  std::string_view name;  // as stored (a legacy name undecoded: Listing::decoded maps it)
  bool folder = false;
  bool link = false;  // a symbolic or hard link
  uint64_t size = 0;
  int64_t modified = -1;  // seconds since 1970, -1 when unknown
};

// What linkedTar reads and how much it may write.
struct TarSource {
  std::string archive;  // the file
  std::string stream;   // empty for a plain TAR, else the kind of the stream around it
  std::string code_page = "";  // of names that are not UTF-8, as codePageNamed gives it; "" to choose
  uint64_t byte_limit = std::numeric_limits<uint64_t>::max();  // member bytes written at most
  int64_t entry_limit = std::numeric_limits<int64_t>::max();   // members at most
  // Told of every member that passed its checks; may be null.
  std::function<void(const TarMemberInfo&)> on_member = nullptr;
  // When set, only the members whose path (inside the output folder) it
  // accepts are written; the others are still read and checked.
  std::function<bool(const std::string& path)> chosen = nullptr;
};

// True for the stream kinds (the engine's or the in-process ones, any case)
// that linkedTar can read a TAR from.
bool tarStreamKind(std::string_view kind);

// Sets rows (the first kMaxRows members, names decoded), count, total
// (bytes of regular members, holes included), holes, the longest name and
// path, and for names that are not UTF-8 codePage and decoded, of `out`,
// also on failure; `progress` may be null. With an empty `folder` nothing
// is written and member data is skipped (without reading it, for a plain
// TAR). A failure leaves the folder's contents to be discarded.
Status linkedTar(const Context& ctx, const TarSource& source, const std::string& folder,
                 const PercentFn& progress, Listing* out);

}  // namespace tovrix
