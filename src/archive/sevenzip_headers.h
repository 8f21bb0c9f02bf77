// The listing of a 7Z archive read from its own headers, without the engine.
#pragma once

#include <optional>
#include <string>

#include "archive/header_listing.h"
#include "archive/records.h"
#include "base/context.h"

namespace tovrix {

// Reads the headers of the 7Z archive at `path` (its signature header, then
// the header, plain or packed with LZMA or LZMA2) into the Listing the
// engine's listing gives for it: kind "7z", the format shown, one row per
// file and folder in the archive's order (at most kMaxRows), count, total,
// the encrypted flag (entries in a block packed with AES) and the longest
// name and path. `each`, when given, receives every entry in that order,
// with its kind, packed size and modification time.
//
// Returns nothing when the archive is not plainly one for this reader: no
// 7Z signature at the start, a header that is encrypted, filtered or packed
// with another method, a checksum that does not match, sizes or counts
// that do not fit the file, anything cut short, an anti-item, a link, a
// device or other special file, a name that is not plain (see
// plainEntryName; a backslash counts as a separator, as in the engine's
// checks) or that the engine's listing would stop at, a modification time
// property that does not read, more than
// kMaxOwnHeaderBytes of header, or `ctx` ended. The caller then runs the
// engine's listing, which says what is wrong, if anything. Memory is
// bounded by the header block, itself capped; nothing is recursive.
std::optional<Listing> readSevenZipHeaders(const Context& ctx, const std::string& path,
                                           const HeaderEntryFn& each = nullptr);

}  // namespace tovrix
