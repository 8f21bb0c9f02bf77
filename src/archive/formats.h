// Format names, titles and single-stream detection, and the in-process
// decoding of single compressed streams (Brotli, LZ4, LZIP).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tovrix {

// The display name for an archive of engine type `kind` at `path`.
std::string displayFormat(std::string_view kind, std::string_view path);
// `name` without its archive extension(s); may be empty.
std::string outputTitle(std::string_view name);
// Up to the first 512 bytes of the file; empty when it cannot be read.
std::string headerOf(const std::string& path);
// "LZ4", "LZIP", "BR", or empty.
std::string streamFormat(const std::string& path);
// The output file name for a decoded single stream.
std::string streamName(std::string_view path);
// True for Z, BR, XZ, LZ4, LZMA, ZSTD, GZIP, LZIP, BZIP2, LZMA86 (any case).
bool isSingleStreamKind(std::string_view kind);

}  // namespace tovrix
