// The listing of a RAR 5 archive read from its own headers, without the engine.
#pragma once

#include <optional>
#include <string>

#include "archive/header_listing.h"
#include "archive/records.h"
#include "base/context.h"

namespace tovrix {

// Reads the block headers of the RAR 5 archive at `path` (main, file and
// service headers, each checked against its CRC32) into the Listing the
// engine's listing gives for it: kind "Rar5", the format shown, one row per
// file and folder in the archive's order (at most kMaxRows), count, total,
// the encrypted flag (files with an encryption record) and the longest
// name and path. `each`, when given, receives every entry in that order,
// with its kind, packed size (the bytes of its data) and modification time.
//
// Returns nothing when the archive is not plainly one for this reader: no
// RAR 5 signature at the start (RAR 1.5 to 4, self-extracting files),
// encrypted headers, a volume of a set, a header whose CRC32 does not
// match, sizes that do not fit the file, anything cut short before the
// end-of-archive header, a link or other redirection, a file version, an
// unknown size, a special file, a service header other than a comment,
// quick-open data or a recovery record (alternate streams, ACLs), a name
// that is not plain (see plainEntryName), or `ctx` ended. The caller then
// runs the engine's listing. Headers are read through one window of the
// file; memory stays bounded by the largest header (2 MiB at most).
std::optional<Listing> readRar5Headers(const Context& ctx, const std::string& path,
                                       const HeaderEntryFn& each = nullptr);

}  // namespace tovrix
