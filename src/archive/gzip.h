// What a gzip file says about its decoded size, and whether that can be
// believed. A gzip member ends in a trailer whose last four bytes give the
// decoded size modulo 2^32; a file cut short ends in whatever compressed
// bytes happen to lie at the cut, which then read as a size from garbage.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tovrix {

// True when `listed`, the size the trailer of the gzip file at `path` gives,
// can be the decoded size of the whole file: deflate writes at most 1,032
// bytes per compressed byte, and needs at most 5 bytes of block headers per
// 65,535 stored bytes besides the member's own header and 8-byte trailer.
// A file that cannot be read is not plausible.
bool gzipSizePlausible(const std::string& path, uint64_t listed);

// Decodes every member of the gzip file at `path` (the output is dropped)
// and returns the whole decoded size. Fails when the data is damaged, a
// member's check value or size differs, or the file ends inside a member;
// anything after a complete member that is not another member ends the
// decoding, as it does for gzip(1). Checks `ctx` before every read.
Result<uint64_t> gzipDecodedSize(const Context& ctx, const std::string& path);

}  // namespace tovrix
