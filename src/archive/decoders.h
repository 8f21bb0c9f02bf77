// Readers of the decoded bytes of one compressed stream: the in-process
// stream decoders and the TAR extractor read every compressed stream
// through them, so each kind is decoded and checked the same way on every
// route. Every reader checks what its format can check (gzip: each member's
// CRC-32 and length; XZ: each block's check and the index; Zstandard: the
// frame checksum; bzip2: the block and stream CRCs; LZ4: the frame
// checksums; LZIP: each member's trailer); a damaged stream fails with
// the sentence that names its kind, after the bytes decoded before it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "sys/file.h"
#include "sys/reader.h"

namespace tovrix {

// A stream being decoded.
struct DecodedStream {
  std::unique_ptr<Reader> reader;  // the decoded bytes
  // When set, the stream is good only if this answers true for the bytes
  // read once the reader ended (LZIP: the trailers' sizes and CRC-32).
  std::function<bool(uint64_t written)> verify;
  // The compressed bytes taken from the file so far, for progress.
  std::shared_ptr<const std::atomic<uint64_t>> consumed;
};

// The threads a decoder may run on: the cores this process may use, at most
// 16, or the number in TOVRIX_THREADS.
int decoderThreads();

// Opens the decoder of `kind`, an engine type or an in-process kind name in
// any case: GZIP, XZ, LZMA, ZSTD, BZIP2, LZIP, LZ4, BR. The sequential ones
// read `file` from its current position; LZIP reads it at fixed positions.
// `file` must outlive the reader. Nothing (no error) for another kind.
std::optional<Result<DecodedStream>> openDecoder(std::string_view kind, File& file);

// What the index of an XZ file says: its blocks (over every stream of it)
// and the decoded size. Fails when the file is no complete XZ file.
struct XzIndex {
  uint64_t blocks = 0;
  uint64_t size = 0;
};
Result<XzIndex> readXzIndex(const File& file);

// The decoded bytes of `in`, decoded on a thread of its own ahead of the
// reads, so that decoding overlaps whatever the caller does with the bytes;
// at most a few 1 MiB chunks wait. A failure comes after the bytes decoded
// before it. Destroying it stops and joins the thread; `in` must outlive it.
std::unique_ptr<Reader> readAhead(Reader& in);

}  // namespace tovrix
