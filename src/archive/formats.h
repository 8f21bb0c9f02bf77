// Format names, titles and single-stream detection, and the in-process
// decoding of single compressed streams (Brotli, LZ4, LZIP, XZ).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archive/records.h"
#include "base/context.h"
#include "base/error.h"

namespace tovrix {

// The display name for an archive of engine type `kind` at `path`.
std::string displayFormat(std::string_view kind, std::string_view path);
// `name` without its archive extension(s); may be empty.
std::string outputTitle(std::string_view name);
// Up to the first 512 bytes of the file; empty when it cannot be read.
std::string headerOf(const std::string& path);
// The in-process stream kind of a file, by its signature (by its name for
// Brotli, which has none), or kNone. An XZ file is one only when its index
// shows several blocks, which the in-process decoder decodes side by side;
// the engine decodes a file of one block as fast on one thread.
StreamKind streamFormat(const std::string& path);
// The decoded size of a stream of `kind` when the file says it (the index
// of an XZ file); nothing otherwise.
std::optional<uint64_t> streamSize(const std::string& path, StreamKind kind);
// "BR", "LZ4", "LZIP", "XZ", or "" for kNone: the kind's name in listings.
const char* streamKindName(StreamKind kind);
// The kind of exactly "BR", "LZ4", "LZIP" or "XZ"; nothing for anything else.
std::optional<StreamKind> parseStreamKind(std::string_view name);
// The output file name for a decoded single stream.
std::string streamName(std::string_view path);
// True for Z, BR, XZ, LZ4, LZMA, ZSTD, GZIP, LZIP, BZIP2, LZMA86 (any case).
bool isSingleStreamKind(std::string_view kind);

}  // namespace tovrix
